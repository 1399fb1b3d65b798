/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The SPI client, as a model the bench runs at the far end of the emulated bus: "cm" for
 * client model.
 *
 * It speaks the tool's protocol from the client's side (synchronisation, command frames and
 * their answers, data phases, a queue of ten 441-byte buffers that plays at a rate) and
 * frames by chip select as the hardware does: everything clocked between cm_cs_assert() and
 * cm_cs_release() is one exchange, whatever messages and transfers the host cut it into.
 * The bus is full duplex, so the byte the client sends at position k of an exchange depends
 * only on the state before the exchange and on bytes 0..k-1 it has received; what the
 * exchange was is only known at the release, where cm_cs_release() classifies it.
 *
 * Plain C11, freestanding: no heap, no global state, no C library beyond memchr, memcpy and memset.
 * The caller owns the struct and passes time in as nanoseconds on any monotonic clock, so
 * the same source runs in the bench's preloaded library and in a kernel module.
 */
#ifndef SPISIM_CLIENT_MODEL_H
#define SPISIM_CLIENT_MODEL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The wire, as the client sees it. */
#define CM_CODE_STATUS 0x80
#define CM_CODE_DATA 0x81
#define CM_CODE_RESET 0x90
#define CM_READY 0xBB
#define CM_MAX_COUNT 10
/* The count answered to a three-byte exchange with a code it does not know: none a host accepts. */
#define CM_UNKNOWN_CODE_COUNT 0xFF
#define CM_NS_PER_S 1000000000u
#define CM_BUFFER_BYTES 441
#define CM_QUEUE_BUFFERS 10
#define CM_QUEUE_BYTES (CM_BUFFER_BYTES * CM_QUEUE_BUFFERS)
/* A short block goes as a 255-byte piece and a rest of at most CM_MAX_REST bytes. */
#define CM_PIECE_BYTES 255
#define CM_MAX_REST (CM_BUFFER_BYTES - 1 - CM_PIECE_BYTES)

#define CM_MAX_FRAME_RULES 256
#define CM_MAX_STATUS_STEPS 256

/* How the queue drains. */
enum cm_play {
	CM_PLAY_REALTIME = 0, /* at the rate, against the caller's clock */
	CM_PLAY_INSTANT = 1,  /* at once: the queue is always empty */
	CM_PLAY_PER_POLL = 2, /* one buffer per status frame, no clock */
	CM_PLAY_SINK = 3,     /* no protocol: every exchange is data, answered with zeros, played at once */
};

/* What the host reads on MISO: the client's answers, or a wiring fault in their place. */
enum cm_miso {
	CM_MISO_CLIENT = 0,   /* the client's answers as it sends them */
	CM_MISO_FIXED = 1,    /* one byte every time (0x00: held low, 0xFF: not driven) */
	CM_MISO_SHIFTED = 2,  /* the client on the other clock edge: it reads MOSI and answers a bit late */
	CM_MISO_LOOPBACK = 3, /* MOSI joined to MISO, the client unplugged: every byte comes back */
	CM_MISO_NOISE = 4,    /* the client's answers with random bits flipped in every byte */
};

/* Which answer bytes a frame rule replaces. */
#define CM_SET_MARKER 1
#define CM_SET_COUNT 2
#define CM_SET_ECHO 4

struct cm_frame_rule {
	uint64_t frame; /* command frame number, from 1 */
	uint8_t set;    /* CM_SET_* bits */
	uint8_t marker;
	uint8_t count;
	uint8_t echo;
};

struct cm_status_step {
	uint8_t count;
	uint32_t repeat; /* status frames that answer count, 1 or more */
};

/*
 * The faults a run asks for: plain data, set by the caller (from a script, from module
 * parameters) at cm_init() or at any time later.
 */
struct cm_faults {
	uint64_t ready_from;    /* first synchronisation exchange answered ready, from 1; 0: never */
	uint8_t not_ready;      /* what the synchronisation exchanges before it answer (0x00 by default) */
	uint64_t jitter_seed;   /* random waits from this seed; 0: none */
	uint32_t jitter_one_in; /* one data answer in this many starts a wait (1 or more) */
	uint32_t frame_rules;   /* used entries of frame[] */
	uint32_t status_steps;  /* used entries of status[] */
	uint8_t busy;           /* 1: every status frame answers 1, once status[] is used up */
	uint8_t miso;           /* enum cm_miso */
	uint8_t miso_value;     /* CM_MISO_FIXED: the byte */
	uint64_t noise_seed;    /* CM_MISO_NOISE: the flips come from this seed alone */
	struct cm_frame_rule frame[CM_MAX_FRAME_RULES];
	struct cm_status_step status[CM_MAX_STATUS_STEPS];
};

/*
 * The client's counters, listed once, in the order the statistics show them: X(name, what it
 * counts). The struct below, the bench's live results, statistics file and summary, and the
 * kernel's stats file are made from this list.
 */
#define CM_COUNTERS(X)                                                                         \
	X(sync_exchanges, "one-byte exchanges outside a data phase")                           \
	X(ready_at, "the first synchronisation exchange answered ready; 0: none yet")           \
	X(frames, "three-byte command frames")                                                 \
	X(status_polls, "CMD_STATUS frames")                                                   \
	X(waits, "runs of consecutive status frames")                                          \
	X(resets, "CMD_RESET frames")                                                          \
	X(data_bytes, "bytes received in accepted data phases (every exchange, for a sink)")   \
	X(blocks, "blocks as the host cut them: a 255-byte piece and a short rest are one")    \
	X(underruns, "gaps in the stream: the client ran dry and data came after")            \
	X(overruns, "data phases that found no room in the queue")                             \
	X(overrun_bytes, "the bytes those data phases lost")                                   \
	X(dropped_bytes, "queued bytes a reset threw away")                                    \
	X(faults_injected, "answers a fault rule shaped")                                      \
	X(protocol_errors, "exchanges a host that follows the protocol never makes")           \
	X(played_bytes, "bytes that left the queue")

struct cm_counters {
#define CM_COUNTER_FIELD(name, what) uint64_t name;
	CM_COUNTERS(CM_COUNTER_FIELD)
#undef CM_COUNTER_FIELD
	uint64_t chunks_by_code[256]; /* data phases by the length code announced for them */
};

/* The data phases of every length code: the sum of a chunks_by_code[256]. */
uint64_t cm_chunks(const uint64_t *chunks_by_code);

/* What an exchange was. The numbers are the bench's record kinds. */
enum cm_kind {
	CM_SYNC = 0,  /* one byte outside a data phase */
	CM_FRAME = 1, /* three bytes starting with a command code */
	CM_DATA = 2,  /* the data phase announced by an accepted CMD_DATA frame; every exchange of a sink */
	CM_OTHER = 3, /* anything else: a protocol error */
};

#define CM_NO_OFFSET 0xFFFFFFFFu

/* What cm_cs_release() found; valid until the next call on the model. */
struct cm_result {
	uint8_t kind;     /* enum cm_kind */
	uint8_t code;     /* CM_FRAME: the command code; CM_DATA: the length code it was announced with */
	uint8_t accepted; /* CM_FRAME: the answer is one a host that checks it accepts; CM_SYNC: ready */
	uint8_t injected; /* a fault rule shaped the answer */
	uint8_t underrun; /* CM_DATA: it ended a gap, the client had run dry (one underrun) */
	uint8_t id;       /* CM_FRAME: the transaction id received */
	uint8_t parameter; /* CM_FRAME: byte 2 received */
	uint32_t len;     /* bytes clocked in the exchange (saturates at 0xFFFFFFFF) */
	uint32_t count;   /* CM_FRAME: the buffer count answered */
	uint32_t expect;  /* CM_FRAME, accepted CMD_DATA: the data phase announced; CM_OTHER: the
			     length the announced data phase should have had, else 0 */
	uint32_t dropped; /* CMD_RESET: queued bytes thrown away; CM_DATA: bytes with no room */
	uint32_t reset_at; /* CM_DATA: offset of the first reset code among the data, or CM_NO_OFFSET */
	uint32_t data_len; /* CM_DATA (not a sink): bytes at data */
	const uint8_t *data; /* CM_DATA (not a sink): the bytes received */
	const char *error;   /* the protocol error ("unknown-code", ...), or 0 when none */
	uint64_t dry_at_ns;  /* underrun: when the gap began */
};

/* What cm_advance() played. */
struct cm_progress {
	uint32_t played;   /* bytes that left the queue */
	uint8_t dry;        /* the queue ran dry: an underrun if data comes after, else the stream's end */
	uint64_t dry_at_ns; /* when its last byte played */
};

/* The model: owned by the caller, every field readable; write only play, rate and faults. */
struct client_model {
	uint8_t play;  /* enum cm_play */
	uint64_t rate; /* bytes per second, 1 or more */
	struct cm_faults faults;
	struct cm_counters counters;

	/* The queue: taken..head holds played bytes not yet handed on (cm_take), head..head+fill
	   the bytes waiting to play, all modulo CM_QUEUE_BYTES. */
	uint8_t queue[CM_QUEUE_BYTES];
	uint32_t head;
	uint32_t fill;
	uint32_t played_pending;

	/* Playback. */
	uint8_t streaming; /* from the first data after a reset to the stream's end or next reset */
	uint8_t dry;       /* ran dry, and no data has come since */
	uint64_t dry_at_ns; /* when it ran dry */
	uint64_t t0_ns;    /* when the current stretch of playback began */
	uint64_t played_in_stretch;

	/* The protocol. */
	uint32_t expect;      /* length of the announced data phase; 0: none announced */
	uint8_t expect_code;
	uint8_t ready_shown;  /* the client has shown CM_READY: it is in command mode */
	uint8_t last_was_status;
	uint8_t join_pending; /* the last chunk was a 255-byte piece */
	uint64_t syncs;
	uint32_t status_step; /* position in faults.status */
	uint32_t status_used; /* answers given from that step */
	uint64_t jitter_state;
	uint8_t jitter_waiting;

	/* The wire. */
	uint8_t miso_level;   /* CM_MISO_SHIFTED: the last bit the client put on MISO */
	uint8_t mosi_level;   /* CM_MISO_SHIFTED: the last bit the host put on MOSI */
	uint64_t noise_state;

	/* The exchange under way (between cm_cs_assert and cm_cs_release). */
	uint8_t selected;
	uint8_t as_data;      /* it is the announced data phase */
	uint8_t code;         /* byte 0 received */
	uint8_t id;           /* byte 1 received */
	uint8_t parameter;    /* byte 2 received */
	uint8_t sent[3];      /* bytes 0..2 the client sent */
	uint32_t len;
	uint8_t count;        /* the count worked out at byte 1 */
	uint8_t injected;
	uint8_t step_taken;   /* the count came from faults.status: the step advances at the release */
	uint8_t next_jitter_waiting;
	uint64_t next_jitter_state;
	uint8_t data[CM_BUFFER_BYTES]; /* the data phase as it arrives */
	struct cm_result result;
};

/* n / d, and n % d in *rem: the kernel has no plain 64-bit division on 32-bit targets. */
uint64_t cm_div_rem(uint64_t n, uint32_t d, uint32_t *rem);

/* A new run: forgets everything, takes the play mode, the rate and the faults (0: none, the
   client ready at once). */
void cm_init(struct client_model *m, uint8_t play, uint64_t rate, const struct cm_faults *faults);

/* The defaults a run without faults has. */
void cm_default_faults(struct cm_faults *faults);

/* Chip select asserted: a new exchange begins. */
void cm_cs_assert(struct client_model *m, uint64_t now_ns);

/* n bytes of the exchange under way: tx the bytes received (0: zeros), rx (may be 0) the
   bytes the client sends back beside them. Every byte of rx is written. */
void cm_clock(struct client_model *m, const uint8_t *tx, uint8_t *rx, uint32_t n, uint64_t now_ns);

/* Chip select released: the exchange ends and takes effect. Returns what it was; the
   counters in m->counters are already up to date. */
const struct cm_result *cm_cs_release(struct client_model *m, uint64_t now_ns);

/* Real-time playback up to now_ns; the other modes play nothing here. Call it whenever time
   has passed, before the other calls. */
struct cm_progress cm_advance(struct client_model *m, uint64_t now_ns);

/* The stream's end: whatever is queued plays at once, and a dry queue at the end is no
   underrun. Returns those bytes. */
uint32_t cm_play_out(struct client_model *m, uint64_t now_ns);

/* Played bytes not yet handed on, oldest first: sets *run to the next piece and returns its
   length, 0 when none is left. Call it until it returns 0 after every call that can play
   (cm_advance, cm_clock for a sink, cm_cs_release, cm_play_out): played bytes that are not
   taken hold room in the queue. */
uint32_t cm_take(struct client_model *m, const uint8_t **run);

/* cm_take in two steps, for a taker that writes the bytes somewhere and may die on the way (a
   process killed while it holds the board): cm_peek gives the next piece and leaves it, and
   cm_handed_on lets go of its first n bytes once they are written. A taker that dies between
   the two leaves the piece to the next, who writes it again in the same place. */
uint32_t cm_peek(const struct client_model *m, const uint8_t **run);
void cm_handed_on(struct client_model *m, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* SPISIM_CLIENT_MODEL_H */
