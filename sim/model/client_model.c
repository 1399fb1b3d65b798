// SPDX-License-Identifier: GPL-2.0 OR MIT
/*
 * The SPI client model: the tool's protocol from the other end, framed by chip select.
 * See client_model.h for the calls; this file reads beside the host's side of the protocol.
 */
#include "client_model.h"

#ifdef __KERNEL__
#include <linux/math64.h>
#include <linux/string.h>
#else
/* The only library calls, declared here so that the file needs no hosted header. */
void *memchr(const void *s, int c, size_t n);
void *memcpy(void *to, const void *from, size_t n);
void *memset(void *to, int c, size_t n);
#endif

#define DEFAULT_JITTER_ONE_IN 256u

uint64_t cm_div_rem(uint64_t n, uint32_t d, uint32_t *rem)
{
#ifdef __KERNEL__
	return div_u64_rem(n, d, rem);
#else
	*rem = (uint32_t)(n % d);
	return n / d;
#endif
}

uint64_t cm_chunks(const uint64_t *chunks_by_code)
{
	uint64_t sum = 0;
	unsigned int code;

	for (code = 0; code < 256; code++)
		sum += chunks_by_code[code];
	return sum;
}

void cm_default_faults(struct cm_faults *faults)
{
	memset(faults, 0, sizeof(*faults));
	faults->ready_from = 1;
	faults->jitter_one_in = DEFAULT_JITTER_ONE_IN;
}

void cm_init(struct client_model *m, uint8_t play, uint64_t rate, const struct cm_faults *faults)
{
	memset(m, 0, sizeof(*m));
	m->play = play;
	m->rate = rate != 0 ? rate : 1;
	if (faults)
		memcpy(&m->faults, faults, sizeof(*faults));
	else
		cm_default_faults(&m->faults);
	/* Lines pulled up: high until something drives them. */
	m->miso_level = 1;
	m->mosi_level = 1;
}

/* --- playback ------------------------------------------------------------------------------ */

/* Bytes that play in ns at the rate, and the time n bytes take; split so neither overflows. */
static uint64_t bytes_in(const struct client_model *m, uint64_t ns)
{
	uint32_t part;
	uint32_t unused;
	uint64_t whole = cm_div_rem(ns, CM_NS_PER_S, &part);

	return whole * m->rate + cm_div_rem((uint64_t)part * m->rate, CM_NS_PER_S, &unused);
}

static uint64_t time_of(const struct client_model *m, uint64_t bytes)
{
	uint32_t part;
	uint32_t unused;
	uint32_t rate = (uint32_t)m->rate;
	uint64_t whole = cm_div_rem(bytes, rate, &part);

	return whole * CM_NS_PER_S + cm_div_rem((uint64_t)part * CM_NS_PER_S, rate, &unused);
}

/* The n oldest queued bytes play: they become played bytes for cm_take. */
static void play(struct client_model *m, uint32_t n)
{
	m->head = (m->head + n) % CM_QUEUE_BYTES;
	m->fill -= n;
	m->played_pending += n;
	m->counters.played_bytes += n;
}

struct cm_progress cm_advance(struct client_model *m, uint64_t now_ns)
{
	struct cm_progress p = { 0 };
	uint64_t due_total;
	uint64_t due;

	if (m->play != CM_PLAY_REALTIME || !m->streaming || m->dry)
		return p;
	due_total = bytes_in(m, now_ns > m->t0_ns ? now_ns - m->t0_ns : 0);
	if (due_total <= m->played_in_stretch)
		return p;
	due = due_total - m->played_in_stretch;
	if (due <= m->fill) {
		play(m, (uint32_t)due);
		m->played_in_stretch += due;
		p.played = (uint32_t)due;
		return p;
	}
	/* The queue emptied before now, when its last byte played: a gap if data comes after,
	   the stream's end if none does. */
	p.dry_at_ns = m->t0_ns + time_of(m, m->played_in_stretch + m->fill);
	p.played = m->fill;
	p.dry = 1;
	m->played_in_stretch += m->fill;
	play(m, m->fill);
	m->dry = 1;
	m->dry_at_ns = p.dry_at_ns;
	return p;
}

uint32_t cm_play_out(struct client_model *m, uint64_t now_ns)
{
	uint32_t rest = m->fill;

	(void)now_ns;
	play(m, rest);
	m->streaming = 0;
	m->dry = 0;
	return rest;
}

uint32_t cm_peek(const struct client_model *m, const uint8_t **run)
{
	uint32_t at = (m->head + CM_QUEUE_BYTES - m->played_pending) % CM_QUEUE_BYTES;
	uint32_t n = m->played_pending;

	if (n > CM_QUEUE_BYTES - at)
		n = CM_QUEUE_BYTES - at;
	*run = m->queue + at;
	return n;
}

void cm_handed_on(struct client_model *m, uint32_t n)
{
	m->played_pending -= n < m->played_pending ? n : m->played_pending;
}

uint32_t cm_take(struct client_model *m, const uint8_t **run)
{
	uint32_t n = cm_peek(m, run);

	cm_handed_on(m, n);
	return n;
}

/* Queues n bytes as far as there is room, played or not; returns the bytes that fit. */
static uint32_t enqueue(struct client_model *m, const uint8_t *p, uint32_t n)
{
	uint32_t room = CM_QUEUE_BYTES - m->fill - m->played_pending;
	uint32_t fit = n < room ? n : room;
	uint32_t done = 0;

	while (done < fit) {
		uint32_t tail = (m->head + m->fill) % CM_QUEUE_BYTES;
		uint32_t run = CM_QUEUE_BYTES - tail < fit - done ? CM_QUEUE_BYTES - tail : fit - done;

		if (p)
			memcpy(m->queue + tail, p + done, run);
		else
			memset(m->queue + tail, 0, run);
		m->fill += run;
		done += run;
	}
	return fit;
}

/* Whole free buffers when fill bytes wait, but 1 when not even one is free: "send, then wait". */
static uint8_t buffer_count(uint32_t fill)
{
	uint32_t whole = (CM_QUEUE_BYTES - fill) / CM_BUFFER_BYTES;

	return (uint8_t)(whole == 0 ? 1 : whole);
}

/* --- fault rules --------------------------------------------------------------------------- */

static const struct cm_frame_rule *frame_rule_for(const struct client_model *m, uint64_t frame)
{
	uint32_t i;

	for (i = 0; i < m->faults.frame_rules && i < CM_MAX_FRAME_RULES; i++)
		if (m->faults.frame[i].frame == frame)
			return &m->faults.frame[i];
	return 0;
}

/* True one time in one_in, from the seed (xorshift64*); works on *state. */
static uint8_t jitter_hit(const struct client_model *m, uint64_t *state, uint32_t one_in)
{
	uint32_t rem;

	if (*state == 0)
		*state = (m->faults.jitter_seed * 0x9E3779B97F4A7C15ull) | 1u;
	*state ^= *state >> 12;
	*state ^= *state << 25;
	*state ^= *state >> 27;
	(void)cm_div_rem((*state * 0x2545F4914F6CDD1Dull) >> 33, one_in != 0 ? one_in : 1, &rem);
	return rem == 0;
}

/* --- the wire ---------------------------------------------------------------------------- */

/* A client on the other clock edge: each bit a bit late, the line's last level first. */
static uint8_t late_bit(uint8_t *level, uint8_t byte)
{
	uint8_t late = (uint8_t)((*level << 7) | (byte >> 1));

	*level = byte & 1u;
	return late;
}

/* Bits flipped on a noisy line: never none, so no answer comes through whole. */
static uint8_t noise_mask(struct client_model *m)
{
	uint8_t mask;

	if (m->noise_state == 0)
		m->noise_state = (m->faults.noise_seed * 0x9E3779B97F4A7C15ull) | 1u;
	m->noise_state ^= m->noise_state >> 12;
	m->noise_state ^= m->noise_state << 25;
	m->noise_state ^= m->noise_state >> 27;
	mask = (uint8_t)((m->noise_state * 0x2545F4914F6CDD1Dull) >> 56);
	return mask != 0 ? mask : 0x01;
}

/* What the host reads on MISO while the client sends out. */
static uint8_t on_miso(struct client_model *m, uint8_t out)
{
	uint8_t wire = out;

	if (m->faults.miso == CM_MISO_FIXED)
		wire = m->faults.miso_value;
	else if (m->faults.miso == CM_MISO_SHIFTED)
		wire = late_bit(&m->miso_level, out);
	else if (m->faults.miso == CM_MISO_NOISE)
		wire = out ^ noise_mask(m);
	if (wire != out)
		m->injected = 1;
	return wire;
}

/* What the client reads on MOSI while the host sends in. */
static uint8_t on_mosi(struct client_model *m, uint8_t in)
{
	return m->faults.miso == CM_MISO_SHIFTED ? late_bit(&m->mosi_level, in) : in;
}

/* --- one exchange, byte by byte ------------------------------------------------------------ */

/* Byte 0 goes out before anything has arrived: the client's state alone decides it. Until it
   has shown ready it answers as to a synchronisation; then with the next frame's marker. */
static uint8_t first_byte(const struct client_model *m)
{
	const struct cm_frame_rule *rule;

	if (m->play == CM_PLAY_SINK || m->expect != 0)
		return 0x00;
	if (!m->ready_shown)
		return m->faults.ready_from != 0 && m->syncs + 1 >= m->faults.ready_from ? CM_READY :
											    m->faults.not_ready;
	rule = frame_rule_for(m, m->counters.frames + 1);
	return rule && (rule->set & CM_SET_MARKER) ? rule->marker : CM_READY;
}

void cm_cs_assert(struct client_model *m, uint64_t now_ns)
{
	(void)now_ns;
	m->selected = 1;
	m->as_data = m->play != CM_PLAY_SINK && m->expect != 0;
	m->len = 0;
	m->code = 0;
	m->id = 0;
	m->parameter = 0;
	m->injected = 0;
	m->step_taken = 0;
	m->sent[0] = first_byte(m);
	if (m->sent[0] == CM_READY)
		m->ready_shown = 1;
	m->sent[1] = 0;
	m->sent[2] = 0;
}

/* Byte 1 goes out while the id arrives: the count, worked out from the code alone. Nothing
   changes yet; the release makes it take effect if the exchange was a frame. */
static uint8_t count_for(struct client_model *m, uint8_t code)
{
	const struct cm_frame_rule *rule = frame_rule_for(m, m->counters.frames + 1);
	uint8_t count = 0;

	m->next_jitter_state = m->jitter_state;
	m->next_jitter_waiting = m->jitter_waiting;
	if (code == CM_CODE_STATUS) {
		uint32_t fill = m->fill;

		/* Per-poll playback plays one buffer for the poll before it answers. */
		if (m->play == CM_PLAY_PER_POLL && m->streaming)
			fill = fill >= CM_BUFFER_BYTES ? fill - CM_BUFFER_BYTES : 0;
		count = buffer_count(fill);
		if (m->status_step < m->faults.status_steps && m->status_step < CM_MAX_STATUS_STEPS) {
			count = m->faults.status[m->status_step].count;
			m->step_taken = 1;
			m->injected = 1;
		} else if (m->faults.busy) {
			count = 1;
			m->injected = 1;
		} else if (m->jitter_waiting) {
			/* A random wait goes on one poll in two. */
			m->next_jitter_waiting = jitter_hit(m, &m->next_jitter_state, 2);
			if (m->next_jitter_waiting) {
				count = 1;
				m->injected = 1;
			}
		}
	} else if (code == CM_CODE_DATA) {
		count = buffer_count(m->fill);
		if (m->faults.jitter_seed != 0 &&
		    jitter_hit(m, &m->next_jitter_state, m->faults.jitter_one_in)) {
			count = 1;
			m->next_jitter_waiting = 1;
			m->injected = 1;
		}
	}
	if (rule) {
		if (rule->set & CM_SET_COUNT)
			count = rule->count;
		m->injected = 1;
	}
	m->count = count;
	return count;
}

static uint8_t is_code(uint8_t code)
{
	return code == CM_CODE_STATUS || code == CM_CODE_DATA || code == CM_CODE_RESET;
}

/* The byte sent at position k of a frame (0 to 2), given the bytes received before it. */
static uint8_t next_byte(struct client_model *m, uint32_t k)
{
	const struct cm_frame_rule *rule;

	if (k == 0)
		return m->sent[0];
	if (k == 1)
		return is_code(m->code) ? count_for(m, m->code) : CM_UNKNOWN_CODE_COUNT;
	if (!is_code(m->code))
		return 0x00;
	rule = frame_rule_for(m, m->counters.frames + 1);
	return rule && (rule->set & CM_SET_ECHO) ? rule->echo : m->id;
}

/* Past the frame's three bytes, and all through a data phase or a sink, the client sends zeros. */
static uint8_t answers_zeros(const struct client_model *m)
{
	return m->as_data || m->play == CM_PLAY_SINK || m->len >= 3;
}

void cm_clock(struct client_model *m, const uint8_t *tx, uint8_t *rx, uint32_t n, uint64_t now_ns)
{
	uint32_t i;
	uint32_t rest;

	if (!m->selected)
		cm_cs_assert(m, now_ns);
	/* Unplugged: the wire hands MOSI back, and the client hears nothing. */
	if (m->faults.miso == CM_MISO_LOOPBACK) {
		if (rx && tx)
			memcpy(rx, tx, n);
		else if (rx)
			memset(rx, 0, n);
		m->len = m->len + n < m->len ? 0xFFFFFFFFu : m->len + n;
		return;
	}
	for (i = 0; i < n && !answers_zeros(m); i++) {
		uint32_t k = m->len;
		uint8_t in = on_mosi(m, tx ? tx[i] : 0);
		uint8_t out = on_miso(m, next_byte(m, k));

		/* What the host saw: it accepts or refuses the answer by these. */
		m->sent[k] = out;
		if (rx)
			rx[i] = out;
		if (k == 0)
			m->code = in;
		else if (k == 1)
			m->id = in;
		else
			m->parameter = in;
		m->len++;
	}
	/* The rest in one piece: the answer is zeros, the data phase keeps what fits its buffer. */
	rest = n - i;
	if (rest == 0)
		return;
	if (m->faults.miso == CM_MISO_CLIENT) {
		if (rx)
			memset(rx + i, 0, rest);
	} else {
		uint32_t j;

		/* A faulty line changes the zeros too, byte by byte. */
		for (j = i; j < n; j++) {
			uint8_t wire = on_miso(m, 0);

			if (rx)
				rx[j] = wire;
		}
	}
	if (m->as_data && m->len < CM_BUFFER_BYTES) {
		uint32_t keep = CM_BUFFER_BYTES - m->len < rest ? CM_BUFFER_BYTES - m->len : rest;
		uint32_t j;

		if (tx)
			memcpy(m->data + m->len, tx + i, keep);
		else
			memset(m->data + m->len, 0, keep);
		/* The other clock edge garbles the data as it does everything. */
		if (m->faults.miso == CM_MISO_SHIFTED)
			for (j = 0; j < keep; j++)
				m->data[m->len + j] = on_mosi(m, m->data[m->len + j]);
	}
	if (m->play == CM_PLAY_SINK) {
		uint32_t fit = enqueue(m, tx ? tx + i : 0, rest);

		m->counters.data_bytes += rest;
		m->counters.overrun_bytes += rest - fit;
		play(m, fit);
	}
	m->len = m->len + rest < m->len ? 0xFFFFFFFFu : m->len + rest;
}

/* --- what the exchange was ----------------------------------------------------------------- */

static void count_block(struct client_model *m, uint8_t code)
{
	uint8_t rest = code >= 1 && code <= CM_MAX_REST;

	if (!(m->join_pending && rest))
		m->counters.blocks++;
	m->join_pending = code == CM_PIECE_BYTES;
}

static void protocol_error(struct client_model *m, struct cm_result *r, const char *reason)
{
	r->kind = CM_OTHER;
	r->error = reason;
	m->counters.protocol_errors++;
}

static void end_sync(struct client_model *m, struct cm_result *r)
{
	r->kind = CM_SYNC;
	r->accepted = m->sent[0] == CM_READY;
	m->counters.sync_exchanges++;
	m->syncs++;
	if (r->accepted && m->counters.ready_at == 0)
		m->counters.ready_at = m->syncs;
	if (!r->accepted) {
		r->injected = 1;
		m->counters.faults_injected++;
	}
}

static void play_one_buffer(struct client_model *m, uint64_t now_ns)
{
	if (!m->streaming)
		return;
	if (m->fill >= CM_BUFFER_BYTES) {
		play(m, CM_BUFFER_BYTES);
		return;
	}
	play(m, m->fill);
	if (!m->dry) {
		m->dry = 1;
		m->dry_at_ns = now_ns;
	}
}

static void end_frame(struct client_model *m, struct cm_result *r, uint64_t now_ns)
{
	uint8_t code = m->code;

	r->kind = CM_FRAME;
	r->code = code;
	r->id = m->id;
	r->parameter = m->parameter;
	r->count = m->count;
	r->injected = m->injected;
	r->accepted = m->sent[0] == CM_READY && m->sent[1] <= CM_MAX_COUNT && m->sent[2] == m->id;
	m->counters.frames++;
	m->jitter_state = m->next_jitter_state;
	m->jitter_waiting = m->next_jitter_waiting;
	if (m->injected)
		m->counters.faults_injected++;
	if (code == CM_CODE_STATUS) {
		m->counters.status_polls++;
		if (!m->last_was_status)
			m->counters.waits++;
		if (m->step_taken && ++m->status_used == m->faults.status[m->status_step].repeat) {
			m->status_step++;
			m->status_used = 0;
		}
		if (m->play == CM_PLAY_PER_POLL)
			play_one_buffer(m, now_ns);
	} else if (code == CM_CODE_DATA) {
		/* A host that checks the answer as it must sends no data after one it rejects. */
		if (r->accepted) {
			m->expect = m->parameter == 0 ? CM_BUFFER_BYTES : m->parameter;
			m->expect_code = m->parameter;
			r->expect = m->expect;
		}
	} else {
		/* The queue empties without playing, and playback waits for the next data. */
		r->dropped = m->fill;
		m->counters.resets++;
		m->counters.dropped_bytes += m->fill;
		m->head = (m->head + m->fill) % CM_QUEUE_BYTES;
		m->fill = 0;
		m->streaming = 0;
		m->dry = 0;
		m->join_pending = 0;
	}
	m->last_was_status = code == CM_CODE_STATUS;
}

/* Offset of the first reset code among n bytes, or CM_NO_OFFSET; eight bytes at a time, since
   every data phase is scanned whole. */
static uint32_t find_reset(const uint8_t *p, uint32_t n)
{
	const uint8_t *at = memchr(p, CM_CODE_RESET, n);

	return at ? (uint32_t)(at - p) : CM_NO_OFFSET;
}

static void end_data(struct client_model *m, struct cm_result *r, uint64_t now_ns)
{
	uint8_t code = m->expect_code;
	uint32_t len = m->len;
	uint32_t fit;

	r->expect = m->expect;
	m->expect = 0;
	if (len != r->expect) {
		protocol_error(m, r, "wrong-data-length");
		return;
	}
	r->expect = 0;
	r->kind = CM_DATA;
	r->code = code;
	r->data = m->data;
	r->data_len = len;
	m->counters.data_bytes += len;
	m->counters.chunks_by_code[code]++;
	count_block(m, code);
	/* The reset code never belongs in data: the host must have replaced it. */
	r->reset_at = find_reset(m->data, len);
	if (r->reset_at != CM_NO_OFFSET) {
		protocol_error(m, r, "reset-code-in-data");
		r->kind = CM_DATA;
	}
	/* Into the queue as far as it has room; the rest is lost. */
	fit = enqueue(m, m->data, len);
	if (fit < len) {
		r->dropped = len - fit;
		m->counters.overruns++;
		m->counters.overrun_bytes += len - fit;
	}
	/* Data after the client ran dry: the gap was an underrun. */
	if (m->streaming && m->dry) {
		m->counters.underruns++;
		r->underrun = 1;
		r->dry_at_ns = m->dry_at_ns;
	}
	/* Playback starts with the first data after a reset, and again after running dry. */
	if (!m->streaming || m->dry) {
		m->streaming = 1;
		m->dry = 0;
		m->t0_ns = now_ns;
		m->played_in_stretch = 0;
	}
	if (m->play == CM_PLAY_INSTANT)
		play(m, m->fill);
}

const struct cm_result *cm_cs_release(struct client_model *m, uint64_t now_ns)
{
	struct cm_result *r = &m->result;
	uint32_t len = m->len;

	memset(r, 0, sizeof(*r));
	r->len = len;
	r->reset_at = CM_NO_OFFSET;
	m->selected = 0;
	if (m->faults.miso == CM_MISO_LOOPBACK) {
		/* No client: the exchange is the wire's alone, no protocol error of the host. */
		r->kind = CM_OTHER;
		r->injected = 1;
		m->counters.faults_injected++;
		m->last_was_status = 0;
		return r;
	}
	if (m->play == CM_PLAY_SINK) {
		r->kind = CM_DATA;
		m->counters.blocks++;
		return r;
	}
	if (m->as_data) {
		end_data(m, r, now_ns);
		m->last_was_status = 0;
		return r;
	}
	if (len == 1) {
		end_sync(m, r);
		m->last_was_status = 0;
		return r;
	}
	if (len == 3 && is_code(m->code)) {
		end_frame(m, r, now_ns);
		return r;
	}
	if (len == 0)
		protocol_error(m, r, "empty-transfer");
	else if (len == 3)
		protocol_error(m, r, "unknown-code");
	else if (len > 3 && is_code(m->code))
		protocol_error(m, r, "frame-runs-on");
	else
		protocol_error(m, r, "unexpected-length");
	m->last_was_status = 0;
	return r;
}
