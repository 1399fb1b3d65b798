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
 *   control   directives, one a line: the client's mode and faults, failed
 *             transfers, then "start" for a new run and "end" when the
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

#define SPISIM_NAME		"spisim"
#define SPISIM_VERSION		"1.0"
#define SPISIM_BUS		1
#define SPISIM_MAX_HZ		4000000
#define SPISIM_MIN_HZ		10000
#define SPISIM_MAX_ERRORS	16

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

static const char *const spisim_play_names[] = {
	[CM_PLAY_REALTIME] = "realtime",
	[CM_PLAY_INSTANT] = "instant",
	[CM_PLAY_PER_POLL] = "per-poll",
	[CM_PLAY_SINK] = "sink",
};

struct spisim_counters {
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

/* "transfer-error K ERRNO": transfer K of the run fails with -ERRNO. */
struct spisim_error_rule {
	u64 transfer;
	int err;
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
	struct spisim_counters counters;
	bool wire_time;
	struct spisim_error_rule errors[SPISIM_MAX_ERRORS];
	unsigned int error_rules;
	/*
	 * Chip select is asserted; the client hears of it with the first byte
	 * clocked, so that a frame whose transfers all failed never reaches it.
	 */
	bool cs_active;
	bool frame_failed;

	/* Settings for the next "start", changed by control directives. */
	struct mutex cfg_lock;
	struct cm_faults staged;
	u8 staged_play;
	u64 staged_rate;
	bool staged_wire_time;
	struct spisim_error_rule staged_errors[SPISIM_MAX_ERRORS];
	unsigned int staged_error_rules;

	u8 *capture;
	size_t capture_cap;
	size_t capture_len;
};

static struct platform_device *spisim_pdev;

static int spisim_play_from_name(const char *name)
{
	int i;

	for (i = 0; i < ARRAY_SIZE(spisim_play_names); i++)
		if (!strcmp(name, spisim_play_names[i]))
			return i;
	return -EINVAL;
}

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

/* The error a transfer-error rule gives this transfer, or 0. */
static int spisim_error_for(struct spisim *sim, u64 transfer)
{
	unsigned int i;

	for (i = 0; i < sim->error_rules; i++)
		if (sim->errors[i].transfer == transfer)
			return sim->errors[i].err;
	return 0;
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
	struct spisim_counters *c = &sim->counters;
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
	err = spisim_error_for(sim, c->transfers);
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
	struct spisim_counters c;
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

	seq_printf(s, "play=%s\n", mode < ARRAY_SIZE(spisim_play_names) ?
		   spisim_play_names[mode] : "?");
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
	spisim_counter(s, "sync_exchanges", m->sync_exchanges);
	spisim_counter(s, "ready_at", m->ready_at);
	spisim_counter(s, "frames", m->frames);
	spisim_counter(s, "status_polls", m->status_polls);
	spisim_counter(s, "waits", m->waits);
	spisim_counter(s, "resets", m->resets);
	spisim_counter(s, "data_bytes", m->data_bytes);
	spisim_counter(s, "blocks", m->blocks);
	for (code = 0; code < ARRAY_SIZE(m->chunks_by_code); code++)
		if (m->chunks_by_code[code])
			seq_printf(s, "chunks_code_%d=%llu\n", code,
				   m->chunks_by_code[code]);
	spisim_counter(s, "played_bytes", m->played_bytes);
	spisim_counter(s, "underruns", m->underruns);
	spisim_counter(s, "overruns", m->overruns);
	spisim_counter(s, "overrun_bytes", m->overrun_bytes);
	spisim_counter(s, "dropped_bytes", m->dropped_bytes);
	spisim_counter(s, "faults_injected", m->faults_injected);
	spisim_counter(s, "protocol_errors", m->protocol_errors);
	kfree(m);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(spisim_stats);

/* Settings back to the module's parameters, no faults. */
static void spisim_clear(struct spisim *sim)
{
	int mode = spisim_play_from_name(play);

	cm_default_faults(&sim->staged);
	sim->staged_error_rules = 0;
	sim->staged_play = mode < 0 ? CM_PLAY_INSTANT : mode;
	sim->staged_rate = rate ? rate : 1;
	sim->staged_wire_time = wire_time;
}

/* A new run with the staged settings: fresh client, counters and capture. */
static void spisim_start(struct spisim *sim)
{
	unsigned long flags;

	spin_lock_irqsave(&sim->lock, flags);
	cm_init(&sim->model, sim->staged_play, sim->staged_rate, &sim->staged);
	memset(&sim->counters, 0, sizeof(sim->counters));
	memcpy(sim->errors, sim->staged_errors, sizeof(sim->errors));
	sim->error_rules = sim->staged_error_rules;
	/* The line keeps its level: a frame under way goes on, to a new client. */
	sim->frame_failed = false;
	sim->wire_time = sim->staged_wire_time;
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

static int spisim_u8(const char *word, u8 *value)
{
	return word ? kstrtou8(word, 0, value) : -EINVAL;
}

/* "frame N [marker V] [count V] [echo V]" */
static int spisim_frame_rule(struct spisim *sim, char *args)
{
	struct cm_faults *f = &sim->staged;
	struct cm_frame_rule rule = { 0 };
	char *word = strsep(&args, " \t");
	u32 i;
	int ret;

	if (!word || kstrtou64(word, 0, &rule.frame) || !rule.frame)
		return -EINVAL;
	while ((word = strsep(&args, " \t"))) {
		if (!*word)
			continue;
		if (!strcmp(word, "marker")) {
			rule.set |= CM_SET_MARKER;
			ret = spisim_u8(strsep(&args, " \t"), &rule.marker);
		} else if (!strcmp(word, "count")) {
			rule.set |= CM_SET_COUNT;
			ret = spisim_u8(strsep(&args, " \t"), &rule.count);
		} else if (!strcmp(word, "echo")) {
			rule.set |= CM_SET_ECHO;
			ret = spisim_u8(strsep(&args, " \t"), &rule.echo);
		} else {
			ret = -EINVAL;
		}
		if (ret)
			return ret;
	}
	for (i = 0; i < f->frame_rules; i++)
		if (f->frame[i].frame == rule.frame)
			return -EEXIST;
	if (f->frame_rules >= CM_MAX_FRAME_RULES)
		return -ENOSPC;
	f->frame[f->frame_rules++] = rule;
	return 0;
}

/* "status C C ...", C a count or CxR for C given R times ("00x5": 0 five times). */
static int spisim_status_steps(struct spisim *sim, char *args)
{
	struct cm_faults *f = &sim->staged;
	struct cm_status_step step;
	char *word, *times;

	while ((word = strsep(&args, " \t"))) {
		if (!*word)
			continue;
		memset(&step, 0, sizeof(step));
		step.repeat = 1;
		if (kstrtou8(word, 0, &step.count)) {
			times = strrchr(word, 'x');
			if (!times)
				return -EINVAL;
			*times++ = '\0';
			if (kstrtou8(word, 0, &step.count) ||
			    kstrtou32(times, 10, &step.repeat) || !step.repeat)
				return -EINVAL;
		}
		if (f->status_steps >= CM_MAX_STATUS_STEPS)
			return -ENOSPC;
		f->status[f->status_steps++] = step;
	}
	return 0;
}

static const struct {
	const char *name;
	int err;
} spisim_errnos[] = {
	{ "EIO", EIO }, { "EINVAL", EINVAL }, { "ETIMEDOUT", ETIMEDOUT },
	{ "EPROTO", EPROTO }, { "EREMOTEIO", EREMOTEIO }, { "ECOMM", ECOMM },
	{ "ESHUTDOWN", ESHUTDOWN }, { "EBUSY", EBUSY }, { "EAGAIN", EAGAIN },
	{ "ENODEV", ENODEV }, { "ENOMEM", ENOMEM }, { "EFAULT", EFAULT },
};

/* "transfer-error K ERRNO", ERRNO a name above or a number. */
static int spisim_error_rule(struct spisim *sim, char *args)
{
	struct spisim_error_rule rule = { 0 };
	char *word = strsep(&args, " \t");
	char *name = args ? strim(args) : NULL;
	unsigned int i;

	if (!word || kstrtou64(word, 0, &rule.transfer) || !rule.transfer ||
	    !name)
		return -EINVAL;
	for (i = 0; i < ARRAY_SIZE(spisim_errnos); i++)
		if (!strcmp(name, spisim_errnos[i].name))
			rule.err = spisim_errnos[i].err;
	if (!rule.err && (kstrtoint(name, 0, &rule.err) || rule.err <= 0 ||
			  rule.err >= MAX_ERRNO))
		return -EINVAL;
	for (i = 0; i < sim->staged_error_rules; i++)
		if (sim->staged_errors[i].transfer == rule.transfer)
			return -EEXIST;
	if (sim->staged_error_rules >= SPISIM_MAX_ERRORS)
		return -ENOSPC;
	sim->staged_errors[sim->staged_error_rules++] = rule;
	return 0;
}

static int spisim_command(struct spisim *sim, char *line)
{
	char *word = strsep(&line, " \t");
	char *arg;
	int mode;

	if (!word || !*word)
		return 0;
	if (!strcmp(word, "clear")) {
		spisim_clear(sim);
	} else if (!strcmp(word, "start")) {
		spisim_start(sim);
	} else if (!strcmp(word, "end")) {
		spisim_end(sim);
	} else if (!strcmp(word, "play")) {
		mode = spisim_play_from_name(line ? strim(line) : "");
		if (mode < 0)
			return mode;
		sim->staged_play = mode;
	} else if (!strcmp(word, "rate")) {
		if (!line || kstrtou64(strim(line), 0, &sim->staged_rate) ||
		    !sim->staged_rate)
			return -EINVAL;
	} else if (!strcmp(word, "wire-time")) {
		if (!line || kstrtobool(strim(line), &sim->staged_wire_time))
			return -EINVAL;
	} else if (!strcmp(word, "ready-from")) {
		if (!line || kstrtou64(strim(line), 0, &sim->staged.ready_from) ||
		    !sim->staged.ready_from)
			return -EINVAL;
	} else if (!strcmp(word, "ready")) {
		arg = line ? strim(line) : "";
		if (strcmp(arg, "never"))
			return -EINVAL;
		sim->staged.ready_from = 0;
	} else if (!strcmp(word, "frame")) {
		return line ? spisim_frame_rule(sim, line) : -EINVAL;
	} else if (!strcmp(word, "status")) {
		return line ? spisim_status_steps(sim, line) : -EINVAL;
	} else if (!strcmp(word, "transfer-error")) {
		return line ? spisim_error_rule(sim, line) : -EINVAL;
	} else if (!strcmp(word, "busy")) {
		if (line && *strim(line))
			return -EINVAL;
		sim->staged.busy = 1;
	} else if (!strcmp(word, "jitter")) {
		word = line ? strsep(&line, " \t") : NULL;
		if (!word || kstrtou64(word, 0, &sim->staged.jitter_seed))
			return -EINVAL;
		if (line && *strim(line) &&
		    (kstrtou32(strim(line), 0, &sim->staged.jitter_one_in) ||
		     !sim->staged.jitter_one_in))
			return -EINVAL;
	} else {
		return -EINVAL;
	}
	return 0;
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
	mutex_lock(&sim->cfg_lock);
	cursor = buf;
	while (!ret && (line = strsep(&cursor, "\n")))
		ret = spisim_command(sim, strim(line));
	mutex_unlock(&sim->cfg_lock);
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
	spisim_clear(sim);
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

	if (spisim_play_from_name(play) < 0) {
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
