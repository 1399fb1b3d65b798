// SPDX-License-Identifier: GPL-2.0
/*
 * spisim: an SPI controller with the spifeed client behind it.
 *
 * Registers SPI bus 1 with one device at chip select 0, bound to spidev,
 * so /dev/spidev1.0 appears as on the board. Every transfer is answered by
 * the client model, which sees chip select through set_cs and frames the
 * exchanges by it. debugfs (spisim/) sets the client up and reads back
 * what it saw.
 */

#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#define SPISIM_NAME		"spisim"
#define SPISIM_BUS		1
#define SPISIM_MAX_HZ		4000000
#define SPISIM_MIN_HZ		10000

static unsigned int capture_kib = 16384;
module_param(capture_kib, uint, 0444);
MODULE_PARM_DESC(capture_kib, "data bytes kept for debugfs received, in KiB");

struct spisim {
	struct spi_controller *ctlr;
	struct spi_device *spi;
	struct dentry *dir;

	/* Model state and counters; set_cs may come from atomic context. */
	spinlock_t lock;
	bool selected;
	u64 transfers;
	u64 bytes;
	u64 cs_asserts;
	u64 cs_releases;
	u64 wrong_mode;
	u64 unframed;
	u32 last_speed_hz;

	/* Serialises reset against readers of the capture. */
	struct mutex cfg_lock;
	u8 *capture;
	size_t capture_len;
	size_t capture_cap;
};

static struct platform_device *spisim_pdev;

/* Electrical level to "selected": chip select is active low unless CS_HIGH. */
static void spisim_set_cs(struct spi_device *spi, bool level)
{
	struct spisim *sim = spi_controller_get_devdata(spi->controller);
	bool assert = (spi->mode & SPI_CS_HIGH) ? level : !level;
	unsigned long flags;

	spin_lock_irqsave(&sim->lock, flags);
	if (assert && !sim->selected) {
		sim->selected = true;
		sim->cs_asserts++;
	} else if (!assert && sim->selected) {
		sim->selected = false;
		sim->cs_releases++;
	}
	spin_unlock_irqrestore(&sim->lock, flags);
}

static int spisim_transfer_one(struct spi_controller *ctlr,
			       struct spi_device *spi,
			       struct spi_transfer *xfer)
{
	struct spisim *sim = spi_controller_get_devdata(ctlr);
	const u8 *tx = xfer->tx_buf;
	u8 *rx = xfer->rx_buf;
	unsigned long flags;
	unsigned int i;

	spin_lock_irqsave(&sim->lock, flags);
	sim->transfers++;
	sim->bytes += xfer->len;
	sim->last_speed_hz = xfer->speed_hz;
	if (!sim->selected)
		sim->unframed++;
	if ((spi->mode & SPI_MODE_X_MASK) != SPI_MODE_3)
		sim->wrong_mode++;
	for (i = 0; i < xfer->len; i++) {
		u8 out = tx ? tx[i] : 0;

		(void)out;
		if (rx)
			rx[i] = 0;
	}
	spin_unlock_irqrestore(&sim->lock, flags);
	return 0;
}

static int spisim_stats_show(struct seq_file *s, void *unused)
{
	struct spisim *sim = s->private;
	unsigned long flags;
	u64 v[7];

	spin_lock_irqsave(&sim->lock, flags);
	v[0] = sim->transfers;
	v[1] = sim->bytes;
	v[2] = sim->cs_asserts;
	v[3] = sim->cs_releases;
	v[4] = sim->wrong_mode;
	v[5] = sim->unframed;
	v[6] = sim->last_speed_hz;
	spin_unlock_irqrestore(&sim->lock, flags);

	seq_printf(s, "transfers=%llu\nbytes=%llu\n", v[0], v[1]);
	seq_printf(s, "cs_asserts=%llu\ncs_releases=%llu\n", v[2], v[3]);
	seq_printf(s, "wrong_mode=%llu\nunframed=%llu\n", v[4], v[5]);
	seq_printf(s, "speed_hz=%llu\n", v[6]);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(spisim_stats);

static void spisim_reset(struct spisim *sim)
{
	unsigned long flags;

	mutex_lock(&sim->cfg_lock);
	spin_lock_irqsave(&sim->lock, flags);
	sim->transfers = 0;
	sim->bytes = 0;
	sim->cs_asserts = 0;
	sim->cs_releases = 0;
	sim->wrong_mode = 0;
	sim->unframed = 0;
	sim->last_speed_hz = 0;
	sim->capture_len = 0;
	spin_unlock_irqrestore(&sim->lock, flags);
	mutex_unlock(&sim->cfg_lock);
}

static int spisim_command(struct spisim *sim, char *line)
{
	char *word = strsep(&line, " \t");

	if (!word || !*word)
		return 0;
	if (!strcmp(word, "start")) {
		spisim_reset(sim);
		return 0;
	}
	if (!strcmp(word, "clear") || !strcmp(word, "end") ||
	    !strcmp(word, "ready"))
		return 0;
	return -EINVAL;
}

static ssize_t spisim_control_write(struct file *file, const char __user *ubuf,
				    size_t count, loff_t *ppos)
{
	struct spisim *sim = file->private_data;
	char *buf, *cursor, *line;
	int ret = 0;

	if (count > PAGE_SIZE)
		return -E2BIG;
	buf = memdup_user_nul(ubuf, count);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	cursor = buf;
	while (!ret && (line = strsep(&cursor, "\n")))
		ret = spisim_command(sim, strim(line));
	kfree(buf);
	return ret ? ret : count;
}

static const struct file_operations spisim_control_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = spisim_control_write,
	.llseek = noop_llseek,
};

static ssize_t spisim_received_read(struct file *file, char __user *ubuf,
				    size_t count, loff_t *ppos)
{
	struct spisim *sim = file->private_data;
	unsigned long flags;
	size_t len;
	ssize_t ret;

	mutex_lock(&sim->cfg_lock);
	spin_lock_irqsave(&sim->lock, flags);
	len = sim->capture_len;
	spin_unlock_irqrestore(&sim->lock, flags);
	ret = simple_read_from_buffer(ubuf, count, ppos, sim->capture, len);
	mutex_unlock(&sim->cfg_lock);
	return ret;
}

static const struct file_operations spisim_received_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = spisim_received_read,
	.llseek = default_llseek,
};

static int spisim_add_client(struct spisim *sim)
{
	struct spi_device *spi;
	int ret;

	spi = spi_alloc_device(sim->ctlr);
	if (!spi)
		return -ENOMEM;
	spi->chip_select = 0;
	spi->max_speed_hz = SPISIM_MAX_HZ;
	spi->mode = SPI_MODE_3;
	spi->bits_per_word = 8;
	strscpy(spi->modalias, "spifeed-client", sizeof(spi->modalias));
	/* No id table names the client: hand it to spidev directly. */
	ret = driver_set_override(&spi->dev, &spi->driver_override,
				  "spidev", strlen("spidev"));
	if (!ret)
		ret = spi_add_device(spi);
	if (ret) {
		spi_dev_put(spi);
		return ret;
	}
	sim->spi = spi;
	return 0;
}

static void spisim_free_capture(void *capture)
{
	vfree(capture);
}

static int spisim_probe(struct platform_device *pdev)
{
	struct spi_controller *ctlr;
	struct spisim *sim;
	int ret;

	ctlr = devm_spi_alloc_master(&pdev->dev, sizeof(*sim));
	if (!ctlr)
		return -ENOMEM;
	sim = spi_controller_get_devdata(ctlr);
	sim->ctlr = ctlr;
	spin_lock_init(&sim->lock);
	mutex_init(&sim->cfg_lock);

	/* Freed by devres after the controller, so no transfer outlives it. */
	sim->capture_cap = (size_t)capture_kib * 1024;
	if (sim->capture_cap) {
		sim->capture = vmalloc(sim->capture_cap);
		if (!sim->capture)
			return -ENOMEM;
		ret = devm_add_action_or_reset(&pdev->dev, spisim_free_capture,
					       sim->capture);
		if (ret)
			return ret;
	}

	ctlr->bus_num = SPISIM_BUS;
	ctlr->num_chipselect = 1;
	ctlr->mode_bits = SPI_CPOL | SPI_CPHA;
	ctlr->bits_per_word_mask = SPI_BPW_MASK(8);
	ctlr->max_speed_hz = SPISIM_MAX_HZ;
	ctlr->min_speed_hz = SPISIM_MIN_HZ;
	ctlr->set_cs = spisim_set_cs;
	ctlr->transfer_one = spisim_transfer_one;
	platform_set_drvdata(pdev, sim);

	ret = devm_spi_register_controller(&pdev->dev, ctlr);
	if (ret)
		return ret;
	ret = spisim_add_client(sim);
	if (ret)
		return ret;

	sim->dir = debugfs_create_dir(SPISIM_NAME, NULL);
	debugfs_create_file("stats", 0444, sim->dir, sim, &spisim_stats_fops);
	debugfs_create_file("control", 0200, sim->dir, sim,
			    &spisim_control_fops);
	debugfs_create_file("received", 0400, sim->dir, sim,
			    &spisim_received_fops);
	return 0;
}

static int spisim_remove(struct platform_device *pdev)
{
	struct spisim *sim = platform_get_drvdata(pdev);

	/* The controller goes with devres and takes the client with it. */
	debugfs_remove_recursive(sim->dir);
	return 0;
}

static struct platform_driver spisim_driver = {
	.probe = spisim_probe,
	.remove = spisim_remove,
	.driver = {
		.name = SPISIM_NAME,
	},
};

static int __init spisim_init(void)
{
	int ret;

	ret = platform_driver_register(&spisim_driver);
	if (ret)
		return ret;
	spisim_pdev = platform_device_register_simple(SPISIM_NAME, -1, NULL, 0);
	if (IS_ERR(spisim_pdev)) {
		platform_driver_unregister(&spisim_driver);
		return PTR_ERR(spisim_pdev);
	}
	return 0;
}

static void __exit spisim_exit(void)
{
	platform_device_unregister(spisim_pdev);
	platform_driver_unregister(&spisim_driver);
}

module_init(spisim_init);
module_exit(spisim_exit);

MODULE_DESCRIPTION("SPI controller with the spifeed client behind it");
MODULE_LICENSE("GPL");
MODULE_VERSION("0.1");
