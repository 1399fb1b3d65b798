// SPDX-License-Identifier: GPL-2.0
/*
 * spisim: an SPI controller with the spifeed client behind it.
 *
 * Registers SPI bus 1 with one device at chip select 0, bound to spidev,
 * so /dev/spidev1.0 appears as on the board. Every transfer is answered by
 * the client model (sim/model/client_model.c, the bench's own), which sees chip
 * select through set_cs and frames the exchanges by it: whatever is clocked
 * between an assert and the release is one exchange to the client.
 *
 * debugfs spisim/ holds the interface:
 *   control   directives, one a line, in the bench's own grammar
 *             (sim/model/directives.c): the client's mode and faults, failed
 *             transfers; then "start" for a new run and "end" when the
 *             stream is over
 *   stats     the counters as key=value lines
 *   received  the data bytes the client accepted, in order
 */

#include <linux/debugfs.h>
#include <linux/hrtimer.h>
#include <linux/ktime.h>
#include <linux/math64.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/platform_device.h>
#include <linux/sched.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/spinlock.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/vmalloc.h>

#include "../sim/model/client_model.h"
#include "../sim/model/directives.h"

#define SPISIM_NAME		"spisim"
#define SPISIM_VERSION		"1.0"
#define SPISIM_BUS		1
#define SPISIM_MAX_HZ		4000000
#define SPISIM_MIN_HZ		10000
/* The longest control line; a write is at most this long too. */
#define SPISIM_LINE_MAX		PAGE_SIZE

static char *play = "instant";
module_param(play, charp, 0444);
MODULE_PARM_DESC(play, "client's playback after \"clear\": realtime, instant, per-poll or sink");

static unsigned int rate = 44100;
module_param(rate, uint, 0444);
MODULE_PARM_DESC(rate, "real-time playback rate after \"clear\", bytes per second");

static bool wire_time;
module_param(wire_time, bool, 0444);
MODULE_PARM_DESC(wire_time, "after \"clear\": each transfer takes its bits' time at its speed");

static unsigned int capture_kib = 16384;
module_param(capture_kib, uint, 0444);
MODULE_PARM_DESC(capture_kib, "data bytes kept for debugfs received, in KiB");

struct spisim_ctlr_counters {
	u64 transfers;		/* transfers that reached the controller */
	u64 failed;		/* of those, failed by a transfer-error rule */
	u64 clocked;		/* bytes clocked in either direction */
	u64 exchanges;		/* chip-select frames the client saw */
	u64 unframed;		/* transfers with chip select not asserted */
	u64 wrong_mode;		/* transfers in a mode other than 3 */
	u64 wire_ns;		/* time spent on the wire, with wire time on */
	u64 captured;		/* data bytes kept in the capture */
	u32 min_speed_hz;
	u32 max_speed_hz;
};

struct spisim {
	struct spi_controller *ctlr;
	struct spi_device *spi;
	struct dentry *dir;

	/*
	 * The model, the counters and the capture's length; set_cs may be
	 * called from atomic context, so a spinlock.
	 */
	spinlock_t lock;
	struct client_model model;
	struct spisim_ctlr_counters counters;
	bool wire_time;
	/* "transfer-error K ERRNO": transfer K of the run fails with -ERRNO. */
	struct cm_transfer_rule errors[CM_MAX_TRANSFER_RULES];
	u32 error_rules;
	u64 rule_frames[CM_RULE_CODES];	/* frames of each kind the rules count */
	/*
	 * Chip select is asserted; the client hears of it with the first byte
	 * clocked, so that a frame whose transfers all failed never reaches it.
	 */
	bool cs_active;
	bool frame_failed;

	/* Settings for the next "start", changed by control directives. */
	struct mutex cfg_lock;
	struct cm_settings staged;

	u8 *capture;
	size_t capture_cap;
	size_t capture_len;
};

static struct platform_device *spisim_pdev;

/* An open control file: the start of a line that a later write (or the close) ends. */
struct spisim_writer {
	struct spisim *sim;
	size_t len;
	char line[SPISIM_LINE_MAX];
};

/* Played bytes hold room in the client's queue until they are taken. */
static void spisim_drop_played(struct spisim *sim)
{
	const u8 *run;

	while (cm_take(&sim->model, &run))
		;
}

static void spisim_advance(struct spisim *sim, u64 now)
{
	cm_advance(&sim->model, now);
	spisim_drop_played(sim);
}

/* Electrical level to "selected": chip select is active low unless CS_HIGH. */
static void spisim_set_cs(struct spi_device *spi, bool level)
{
	struct spisim *sim = spi_controller_get_devdata(spi->controller);
	bool assert = (spi->mode & SPI_CS_HIGH) ? level : !level;
	const struct cm_result *r;
	unsigned long flags;
	u64 now = ktime_get_ns();
	size_t room;

	spin_lock_irqsave(&sim->lock, flags);
	spisim_advance(sim, now);
	if (assert && !sim->cs_active) {
		sim->cs_active = true;
		sim->frame_failed = false;
	} else if (!assert && sim->cs_active) {
		sim->cs_active = false;
		if (!sim->model.selected) {
			/* Nothing clocked: an empty frame, unless a failure ate it. */
			if (sim->frame_failed)
				goto out;
			cm_cs_assert(&sim->model, now);
		}
		sim->counters.exchanges++;
		r = cm_cs_release(&sim->model, now);
		spisim_drop_played(sim);
		if (r->kind == CM_DATA && r->data && r->data_len) {
			room = sim->capture_cap - sim->capture_len;
			if (r->data_len <= room) {
				memcpy(sim->capture + sim->capture_len, r->data,
				       r->data_len);
				sim->capture_len += r->data_len;
				sim->counters.captured += r->data_len;
			}
		}
	}
out:
	spin_unlock_irqrestore(&sim->lock, flags);
}

/* The error a transfer-error rule gives this transfer, or 0 (the grammar's own reading). */
static int spisim_error_for(struct spisim *sim, u64 transfer, const u8 *tx, unsigned int len)
{
	static const u8 zeros[3];

	return cm_transfer_error(sim->errors, sim->error_rules, transfer, tx ? tx : zeros, tx ? len : 0,
				 sim->rule_frames);
}

/* Sleeps until the transfer's bits would have left the wire. */
static void spisim_wire_wait(struct spisim *sim, ktime_t start,
			     struct spi_transfer *xfer)
{
	u64 ns = div_u64((u64)xfer->len * 8 * NSEC_PER_SEC, xfer->speed_hz);
	ktime_t until = ktime_add_ns(start, ns);
	unsigned long flags;

	while (ktime_before(ktime_get(), until)) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_hrtimeout_range(&until, 0, HRTIMER_MODE_ABS);
	}
	spin_lock_irqsave(&sim->lock, flags);
	sim->counters.wire_ns += ns;
	spin_unlock_irqrestore(&sim->lock, flags);
}

static int spisim_transfer_one(struct spi_controller *ctlr,
			       struct spi_device *spi,
			       struct spi_transfer *xfer)
{
	static const u8 zeros[64];
	struct spisim *sim = spi_controller_get_devdata(ctlr);
	struct spisim_ctlr_counters *c = &sim->counters;
	ktime_t start = ktime_get();
	const u8 *tx = xfer->tx_buf;
	u8 *rx = xfer->rx_buf;
	unsigned int done, n;
	unsigned long flags;
	bool wire;
	int err;

	spin_lock_irqsave(&sim->lock, flags);
	spisim_advance(sim, ktime_to_ns(start));
	c->transfers++;
	err = spisim_error_for(sim, c->transfers, tx, xfer->len);
	if (err) {
		/* Fails before it drives the bus: the client sees nothing. */
		c->failed++;
		sim->frame_failed = true;
		spin_unlock_irqrestore(&sim->lock, flags);
		return -err;
	}
	c->clocked += xfer->len;
	if (!c->min_speed_hz || xfer->speed_hz < c->min_speed_hz)
		c->min_speed_hz = xfer->speed_hz;
	if (xfer->speed_hz > c->max_speed_hz)
		c->max_speed_hz = xfer->speed_hz;
	if (!sim->cs_active)
		c->unframed++;
	if ((spi->mode & SPI_MODE_X_MASK) != SPI_MODE_3)
		c->wrong_mode++;
	if (!sim->model.selected)
		cm_cs_assert(&sim->model, ktime_to_ns(start));
	if (tx) {
		cm_clock(&sim->model, tx, rx, xfer->len, ktime_to_ns(start));
	} else {
		/* No transmit buffer: the line stays low. */
		for (done = 0; done < xfer->len; done += n) {
			n = min_t(unsigned int, xfer->len - done, sizeof(zeros));
			cm_clock(&sim->model, zeros, rx ? rx + done : NULL, n,
				 ktime_to_ns(start));
		}
	}
	/* A sink plays as it receives. */
	spisim_drop_played(sim);
	wire = sim->wire_time;
	spin_unlock_irqrestore(&sim->lock, flags);

	if (wire && xfer->speed_hz)
		spisim_wire_wait(sim, start, xfer);
	return 0;
}

static void spisim_counter(struct seq_file *s, const char *key, u64 value)
{
	seq_printf(s, "%s=%llu\n", key, value);
}

static int spisim_stats_show(struct seq_file *s, void *unused)
{
	struct spisim *sim = s->private;
	struct cm_counters *m;
	struct spisim_ctlr_counters c;
	unsigned long flags;
	u8 mode;
	u64 r;
	int code;

	m = kmalloc(sizeof(*m), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	spin_lock_irqsave(&sim->lock, flags);
	spisim_advance(sim, ktime_get_ns());
	*m = sim->model.counters;
	c = sim->counters;
	mode = sim->model.play;
	r = sim->model.rate;
	spin_unlock_irqrestore(&sim->lock, flags);

	seq_printf(s, "play=%s\n", cm_play_name(mode));
	spisim_counter(s, "rate", r);
	spisim_counter(s, "transfers", c.transfers);
	spisim_counter(s, "failed_transfers", c.failed);
	spisim_counter(s, "clocked_bytes", c.clocked);
	spisim_counter(s, "exchanges", c.exchanges);
	spisim_counter(s, "unframed", c.unframed);
	spisim_counter(s, "wrong_mode", c.wrong_mode);
	spisim_counter(s, "min_speed_hz", c.min_speed_hz);
	spisim_counter(s, "max_speed_hz", c.max_speed_hz);
	spisim_counter(s, "wire_ns", c.wire_ns);
	spisim_counter(s, "captured_bytes", c.captured);
#define SPISIM_CLIENT_COUNTER(name, what) spisim_counter(s, #name, m->name);
	CM_COUNTERS(SPISIM_CLIENT_COUNTER)
#undef SPISIM_CLIENT_COUNTER
	for (code = 0; code < ARRAY_SIZE(m->chunks_by_code); code++)
		if (m->chunks_by_code[code])
			seq_printf(s, "chunks_code_%d=%llu\n", code,
				   m->chunks_by_code[code]);
	kfree(m);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(spisim_stats);

/* The module's parameters, no faults: the settings after "clear". */
static void spisim_defaults(struct cm_settings *s)
{
	int mode = cm_play_from_name(play, strlen(play));

	cm_default_settings(s);
	s->play = mode < 0 ? CM_PLAY_INSTANT : mode;
	s->rate = clamp_t(u64, rate, 1, CM_MAX_RATE);
	s->wire_time = wire_time;
}

/* A new run with the staged settings: fresh client, counters and capture. */
static void spisim_start(struct spisim *sim)
{
	const struct cm_settings *s = &sim->staged;
	unsigned long flags;

	spin_lock_irqsave(&sim->lock, flags);
	cm_init(&sim->model, s->play, s->rate, &s->faults);
	memset(&sim->counters, 0, sizeof(sim->counters));
	memcpy(sim->errors, s->transfer, sizeof(sim->errors));
	sim->error_rules = s->transfer_rules;
	memset(sim->rule_frames, 0, sizeof(sim->rule_frames));
	/* The line keeps its level: a frame under way goes on, to a new client. */
	sim->frame_failed = false;
	sim->wire_time = s->wire_time;
	sim->capture_len = 0;
	spin_unlock_irqrestore(&sim->lock, flags);
}

/* The stream is over (the host closed the device): the queue plays out. */
static void spisim_end(struct spisim *sim)
{
	unsigned long flags;

	spin_lock_irqsave(&sim->lock, flags);
	cm_play_out(&sim->model, ktime_get_ns());
	spisim_drop_played(sim);
	spin_unlock_irqrestore(&sim->lock, flags);
}

/*
 * One control line, read into s: the shared directives, and the module's own
 * "clear", "start" and "end". Those act on the run only when act is set; without
 * it the line is only checked (s is then a scratch copy of the staged settings).
 */
static int spisim_line(struct spisim *sim, struct cm_settings *s,
		       const char *text, size_t len, bool act)
{
	char reason[128];
	struct cm_word word;
	struct cm_line line;
	int verdict;

	verdict = cm_line_start(&line, text, len, reason, sizeof(reason));
	if (verdict == CM_APPLIED && cm_next_word(&line, &word)) {
		if (word.n == 5 && !memcmp(word.p, "clear", 5)) {
			verdict = cm_line_done(&line, word);
			if (verdict == CM_APPLIED)
				spisim_defaults(s);
		} else if ((word.n == 5 && !memcmp(word.p, "start", 5)) ||
			   (word.n == 3 && !memcmp(word.p, "end", 3))) {
			verdict = cm_line_done(&line, word);
			if (verdict == CM_APPLIED && act && word.n == 5)
				spisim_start(sim);
			else if (verdict == CM_APPLIED && act)
				spisim_end(sim);
		} else {
			verdict = cm_apply_directive(s, &line, word);
		}
	}
	switch (verdict) {
	case CM_APPLIED:
		return 0;
	case CM_TWICE:
		pr_info(SPISIM_NAME ": control: %s\n", reason);
		return -EEXIST;
	case CM_FULL:
		pr_info(SPISIM_NAME ": control: %s\n", reason);
		return -ENOSPC;
	default:
		pr_info(SPISIM_NAME ": control: %s\n", reason);
		return -EINVAL;
	}
}

/* Runs the lines of text on the settings, or on a scratch copy when check. */
static int spisim_lines(struct spisim *sim, struct cm_settings *s,
			const char *text, size_t len, bool act)
{
	const char *end = text + len;
	const char *eol;
	int ret;

	while (text < end) {
		eol = memchr(text, '\n', end - text);
		if (!eol)
			eol = end;
		ret = spisim_line(sim, s, text, eol - text, act);
		if (ret)
			return ret;
		text = eol + 1;
	}
	return 0;
}

/*
 * Whole lines of a write: every one is checked on a copy of the staged
 * settings before any takes effect, so a write with a bad line changes
 * nothing and may be sent again once mended.
 */
static int spisim_control(struct spisim *sim, const char *text, size_t len)
{
	struct cm_settings *scratch;
	int ret;

	scratch = kvmalloc(sizeof(*scratch), GFP_KERNEL);
	if (!scratch)
		return -ENOMEM;
	mutex_lock(&sim->cfg_lock);
	*scratch = sim->staged;
	ret = spisim_lines(sim, scratch, text, len, false);
	if (!ret)
		ret = spisim_lines(sim, &sim->staged, text, len, true);
	mutex_unlock(&sim->cfg_lock);
	kvfree(scratch);
	return ret;
}

static int spisim_control_open(struct inode *inode, struct file *file)
{
	struct spisim_writer *w = kvzalloc(sizeof(*w), GFP_KERNEL);

	if (!w)
		return -ENOMEM;
	w->sim = inode->i_private;
	file->private_data = w;
	return 0;
}

/*
 * A write takes effect up to its last newline; what follows is the start of a
 * line, kept for the next write or the close. A write whose lines fail leaves
 * that start as it was.
 */
static ssize_t spisim_control_write(struct file *file, const char __user *ubuf,
				    size_t count, loff_t *ppos)
{
	struct spisim_writer *w = file->private_data;
	size_t total = w->len + count;
	size_t whole, rest;
	char *text;
	int ret;

	if (count > SPISIM_LINE_MAX)
		return -E2BIG;
	text = kvmalloc(total, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	memcpy(text, w->line, w->len);
	if (copy_from_user(text + w->len, ubuf, count)) {
		kvfree(text);
		return -EFAULT;
	}
	/* The file has no proxy (its close must answer): hold off removal here. */
	ret = debugfs_file_get(file->f_path.dentry);
	if (ret) {
		kvfree(text);
		return ret;
	}
	for (whole = total; whole > 0 && text[whole - 1] != '\n'; whole--)
		;
	rest = total - whole;
	if (rest > SPISIM_LINE_MAX) {
		ret = -E2BIG;
	} else {
		ret = whole ? spisim_control(w->sim, text, whole) : 0;
		if (!ret) {
			memcpy(w->line, text + whole, rest);
			w->len = rest;
		}
	}
	debugfs_file_put(file->f_path.dentry);
	kvfree(text);
	return ret ? ret : count;
}

/* The close: a last line without its newline takes effect now, or close fails. */
static int spisim_control_flush(struct file *file, fl_owner_t id)
{
	struct spisim_writer *w = file->private_data;
	int ret;

	if (!(file->f_mode & FMODE_WRITE) || !w->len)
		return 0;
	ret = debugfs_file_get(file->f_path.dentry);
	if (ret)
		return ret;
	ret = spisim_control(w->sim, w->line, w->len);
	debugfs_file_put(file->f_path.dentry);
	w->len = 0;
	return ret;
}

static int spisim_control_release(struct inode *inode, struct file *file)
{
	kvfree(file->private_data);
	return 0;
}

static const struct file_operations spisim_control_fops = {
	.owner = THIS_MODULE,
	.open = spisim_control_open,
	.write = spisim_control_write,
	.flush = spisim_control_flush,
	.release = spisim_control_release,
	.llseek = noop_llseek,
};

static ssize_t spisim_received_read(struct file *file, char __user *ubuf,
				    size_t count, loff_t *ppos)
{
	struct spisim *sim = file->private_data;
	unsigned long flags;
	size_t len;
	ssize_t ret;

	/* "start" empties the capture under cfg_lock; bytes below len stay. */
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
	spisim_defaults(&sim->staged);
	spisim_start(sim);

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
	debugfs_create_file_unsafe("control", 0200, sim->dir, sim,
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

	if (cm_play_from_name(play, strlen(play)) < 0) {
		pr_err(SPISIM_NAME ": play=%s: not realtime, instant, per-poll or sink\n",
		       play);
		return -EINVAL;
	}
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
MODULE_VERSION(SPISIM_VERSION);
