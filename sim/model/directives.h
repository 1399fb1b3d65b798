/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The directives that set up a run of the emulated bus and its client, one a line: the one
 * grammar that the bench's fault script and the kernel module's control file both read.
 *
 * A line is words between blanks; '#' starts a comment that runs to the end of the line. The
 * caller splits its text into lines, opens each with cm_line_start(), takes the first word
 * and hands it to cm_apply_directive(); a word that is none of these directives is the
 * caller's own (the bench's host-only lines, the module's clear, start and end), and the
 * helpers below read that caller's words the same way.
 *
 * Plain C11, freestanding like the client model: no heap, no global state, nothing of the C
 * library beyond memchr, memcpy and memset.
 */
#ifndef SPISIM_DIRECTIVES_H
#define SPISIM_DIRECTIVES_H

#include "client_model.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CM_DEFAULT_RATE 44100
#define CM_MAX_RATE 1000000000
#define CM_MAX_TRANSFER_RULES 256
/* The largest errno a number may give: the kernel's own limit. */
#define CM_MAX_ERRNO 4095
/* Reasons quote at most this much of a word, so one long word cannot hide the reason. */
#define CM_QUOTE_MAX 40
/* No upper bound for cm_read_number(). */
#define CM_U64_MAX (~(uint64_t)0)

/* "transfer-error K ERRNO": transfer K of the run (from 1) fails with ERRNO. "transfer-error
   status|data|reset K ERRNO": the Kth command frame of that kind fails, whatever came between. */
struct cm_transfer_rule {
	uint64_t transfer;
	int32_t error; /* positive */
	uint8_t code;  /* 0: K counts every transfer; else the command code whose frames it counts */
};

/* The command codes a rule may count, and where the caller keeps each one's frames. */
#define CM_RULE_CODES 3

/* What the directives set: the bus's part (wire time, failed transfers) and the client's. */
struct cm_settings {
	uint8_t play;      /* enum cm_play */
	uint8_t wire_time; /* 1: each transfer takes its bits' time at its speed */
	uint64_t rate;     /* bytes per second, 1 to CM_MAX_RATE */
	uint32_t transfer_rules;
	struct cm_transfer_rule transfer[CM_MAX_TRANSFER_RULES];
	struct cm_faults faults;
};

/* Real-time playback at CM_DEFAULT_RATE, no wire time, no faults. */
void cm_default_settings(struct cm_settings *s);

/* What reading a line or a directive gave. */
enum cm_verdict {
	CM_APPLIED = 0,
	CM_NOT_MINE = 1, /* not a directive of this grammar: "unknown directive" is in err */
	CM_BAD = -1,     /* a mistake: the reason is in err */
	CM_TWICE = -2,   /* a rule given twice */
	CM_FULL = -3,    /* no room for another rule */
};

struct cm_word {
	const char *p;
	size_t n;
};

/* One line, read word by word; a failure leaves its reason in err (NUL-terminated). */
struct cm_line {
	const char *at;
	const char *end;
	char *err;
	size_t err_size;
};

/* Opens len bytes of one line (no newline) for reading and cuts its comment. Returns
   CM_APPLIED, or CM_BAD for a line that holds a NUL byte. */
int cm_line_start(struct cm_line *l, const char *text, size_t len, char *err, size_t err_size);

/* The next word of the line: 1, or 0 when none is left. */
int cm_next_word(struct cm_line *l, struct cm_word *w);

/* One number in [min, max] as the next word; what names it in the reason. */
int cm_read_number(struct cm_line *l, struct cm_word directive, const char *what, uint64_t min,
		   uint64_t max, uint64_t *out);

/* An errno as the next word: a name (EIO) or a number from 1 to CM_MAX_ERRNO. */
int cm_read_errno(struct cm_line *l, struct cm_word directive, int32_t *out);

/* The directive takes no more words. */
int cm_line_done(struct cm_line *l, struct cm_word directive);

/* Writes "reason" into the line's err and returns verdict: for the caller's own words. '%'
   in reason takes the next of words (quoted as given, at most CM_QUOTE_MAX bytes). */
int cm_line_fail(struct cm_line *l, int verdict, const char *reason, const struct cm_word *words,
		 size_t n_words);

/* Applies the directive the line began with (its first word, already taken) to s. Returns
   CM_APPLIED, CM_NOT_MINE or a failure; s may then be partly changed. */
int cm_apply_directive(struct cm_settings *s, struct cm_line *l, struct cm_word directive);

/* The error the n transfer-error rules give transfer seq of the run, whose first bytes are tx
   (len of them), or 0. A three-byte transfer that starts with a command code counts as one frame
   of that code in counts, which the caller keeps for the run, zeroed at its start. */
int32_t cm_transfer_error(const struct cm_transfer_rule *rules, uint32_t n, uint64_t seq, const uint8_t *tx,
			  uint32_t len, uint64_t counts[CM_RULE_CODES]);

/* A number as the directives write it: decimal or 0x-hex, at most max. 1, or 0 when not. */
int cm_parse_number(const char *text, size_t len, uint64_t max, uint64_t *out);

/* An errno by its name (EIO) or number (5); 0 when it is neither. */
int32_t cm_errno_from_text(const char *text, size_t len);

/* A play mode (enum cm_play) by its name ("realtime", "instant", "per-poll", "sink"), or -1;
   and the name of one ("?" for none). */
int cm_play_from_name(const char *name, size_t len);
const char *cm_play_name(unsigned int play);

#ifdef __cplusplus
}
#endif

#endif /* SPISIM_DIRECTIVES_H */
