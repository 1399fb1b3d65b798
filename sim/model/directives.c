/* SPDX-License-Identifier: GPL-2.0 OR MIT */
/*
 * The one grammar of the run's directives (see directives.h). A directive is one entry of
 * the table at the end of this file: its keyword and the function that reads its words.
 */
#include "directives.h"

#include <linux/errno.h>
#ifdef __KERNEL__
#include <linux/string.h>
#else
/* The only library call, declared here so that the file needs no hosted header. */
void *memset(void *to, int c, size_t n);
#endif

/* C libraries name these values twice; the kernel's headers lack ENOTSUP. */
#ifndef ENOTSUP
#define ENOTSUP EOPNOTSUPP
#endif

/* Works on true arrays only: an array parameter has decayed to a pointer, and the division would
   then give a meaningless count. */
#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

/* ---- words ---------------------------------------------------------------------------- */

static int is_blank(char c)
{
	/* '\n' is not a blank here, so a newline left in the text handed to cm_line_start() would
	   become part of a word. */
	return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

static size_t text_len(const char *text)
{
	size_t n = 0;

	while (text[n] != '\0')
		n++;
	return n;
}

/* Whole-word, case-sensitive comparison of a counted word with a NUL-terminated text. The test for
   the text's end inside the loop stops a longer word from reading past it ("ready-from" against
   "ready"), and the final test refuses a mere prefix ("read" against "ready"). */
static int same(struct cm_word w, const char *text)
{
	size_t i;

	for (i = 0; i < w.n; i++)
		if (text[i] == '\0' || text[i] != w.p[i])
			return 0;
	return text[w.n] == '\0';
}

/* ---- reasons -------------------------------------------------------------------------- */

/* One argument of a reason: a word, or a number when p is 0. */
struct arg {
	/* Borrowed, not NUL-terminated: the characters must stay valid until say() has copied them. A
	   null p is what marks a number, so an empty word still needs a non-null p. */
	const char *p;
	size_t n;
	uint64_t v;
};

static struct arg W(struct cm_word w)
{
	struct arg a = { w.p, w.n, 0 };

	return a;
}

static struct arg S(const char *text)
{
	struct arg a = { text, text_len(text), 0 };

	return a;
}

static struct arg N(uint64_t v)
{
	struct arg a = { 0, 0, v };

	return a;
}

/* A bounded writer over the caller's error buffer: size counts the room for the final NUL, len
   does not. */
struct out {
	char *p;
	size_t size;
	size_t len;
};

static void put(struct out *o, const char *p, size_t n)
{
	size_t i;

	/* Stops one byte short of size, so that say() has room for its NUL; a reason that is too long
	   is cut, not refused. */
	for (i = 0; i < n && o->len + 1 < o->size; i++)
		o->p[o->len++] = p[i];
}

static void put_number(struct out *o, uint64_t v)
{
	/* 20 digits hold the largest 64-bit value. They come out lowest first, so the array fills from
	   its right end: 305 leaves '3', '0', '5' in cells 17 to 19 and put() starts at cell 17. */
	char digits[20];
	size_t n = 0;

	uint32_t digit;

	/* The body runs at least once, so that 0 prints as "0" and not as nothing. */
	do {
		v = cm_div_rem(v, 10, &digit);
		digits[sizeof(digits) - 1 - n] = (char)('0' + digit);
		n++;
	} while (v != 0);
	put(o, digits + sizeof(digits) - n, n);
}

/* Writes reason into err, each '%' replaced by the next argument; returns verdict. */
static int say(struct cm_line *l, int verdict, const char *reason, const struct arg *args, size_t n_args)
{
	struct out o = { l->err, l->err_size, 0 };
	size_t next = 0;
	const char *c;

	/* A caller that wants no text passes no buffer; the verdict is the same either way. */
	if (l->err == 0 || l->err_size == 0)
		return verdict;
	for (c = reason; *c != '\0'; c++) {
		/* Once the arguments are used up, a further '%' is copied as it stands. */
		if (*c != '%' || next == n_args) {
			put(&o, c, 1);
		} else if (args[next].p == 0) {
			put_number(&o, args[next++].v);
		} else {
			/* Long words are clipped to CM_QUOTE_MAX, so that one huge word in a script does not
			   push the rest of the reason out of the buffer. */
			put(&o, args[next].p, args[next].n > CM_QUOTE_MAX ? CM_QUOTE_MAX : args[next].n);
			next++;
		}
	}
	o.p[o.len] = '\0';
	return verdict;
}

static int fail(struct cm_line *l, const char *reason)
{
	return say(l, CM_BAD, reason, 0, 0);
}

static int fail1(struct cm_line *l, const char *reason, struct arg a)
{
	return say(l, CM_BAD, reason, &a, 1);
}

static int fail2(struct cm_line *l, const char *reason, struct arg a, struct arg b)
{
	const struct arg args[] = { a, b };

	return say(l, CM_BAD, reason, args, COUNT_OF(args));
}

/* The way for code outside this file to report in the same form. It takes words only, at most four
   of them: later ones are ignored and their '%' stays in the text. */
int cm_line_fail(struct cm_line *l, int verdict, const char *reason, const struct cm_word *words,
		 size_t n_words)
{
	struct arg args[4];
	size_t i;

	for (i = 0; i < n_words && i < COUNT_OF(args); i++)
		args[i] = W(words[i]);
	return say(l, verdict, reason, args, i);
}

/* ---- numbers, errnos, play modes ------------------------------------------------------ */

int cm_parse_number(const char *text, size_t len, uint64_t max, uint64_t *out)
{
	/* Digits only, no sign and no blanks. On failure *out is left untouched, and callers rely on
	   it: read_jitter() and status_step() put their default there beforehand. */
	uint64_t value = 0;
	/* limit and last are the quotient and remainder of the largest value, so the overflow test
	   runs before the multiplication. In decimal, 18446744073709551615 passes because its last
	   digit equals last (5), while the same number ending in 6 is refused. */
	uint64_t limit = CM_U64_MAX / 10;
	unsigned int last = CM_U64_MAX % 10;
	unsigned int base = 10;
	unsigned int digit;
	size_t i;

	/* The prefix counts only with a digit position after it: "0x" alone stays decimal and then
	   fails on the 'x'. */
	if (len > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		base = 16;
		limit = CM_U64_MAX / 16;
		last = CM_U64_MAX % 16;
		text += 2;
		len -= 2;
	}
	if (len == 0)
		return 0;
	for (i = 0; i < len; i++) {
		const char c = text[i];

		if (c >= '0' && c <= '9')
			digit = (unsigned int)(c - '0');
		else if (base == 16 && c >= 'a' && c <= 'f')
			digit = (unsigned int)(c - 'a' + 10);
		else if (base == 16 && c >= 'A' && c <= 'F')
			digit = (unsigned int)(c - 'A' + 10);
		else
			return 0;
		/* Refuse what does not fit in 64 bits rather than let it wrap. */
		if (value > limit || (value == limit && digit > last))
			return 0;
		value = value * base + digit;
	}
	if (value > max)
		return 0;
	*out = value;
	return 1;
}

/* Every name Linux gives an errno, with the C library's aliases. */
#define E(name) { #name, name }
/* The # operator takes the name before macro expansion, so an alias such as EWOULDBLOCK keeps its
   own spelling beside the value it shares. Values are positive, as the headers define them. */
static const struct {
	const char *name;
	int32_t value;
} errnos[] = {
	E(EPERM), E(ENOENT), E(ESRCH), E(EINTR), E(EIO), E(ENXIO), E(E2BIG), E(ENOEXEC), E(EBADF),
	E(ECHILD), E(EAGAIN), E(ENOMEM), E(EACCES), E(EFAULT), E(ENOTBLK), E(EBUSY), E(EEXIST),
	E(EXDEV), E(ENODEV), E(ENOTDIR), E(EISDIR), E(EINVAL), E(ENFILE), E(EMFILE), E(ENOTTY),
	E(ETXTBSY), E(EFBIG), E(ENOSPC), E(ESPIPE), E(EROFS), E(EMLINK), E(EPIPE), E(EDOM),
	E(ERANGE), E(EDEADLK), E(ENAMETOOLONG), E(ENOLCK), E(ENOSYS), E(ENOTEMPTY), E(ELOOP),
	E(ENOMSG), E(EIDRM), E(ECHRNG), E(EL2NSYNC), E(EL3HLT), E(EL3RST), E(ELNRNG), E(EUNATCH),
	E(ENOCSI), E(EL2HLT), E(EBADE), E(EBADR), E(EXFULL), E(ENOANO), E(EBADRQC), E(EBADSLT),
	E(EBFONT), E(ENOSTR), E(ENODATA), E(ETIME), E(ENOSR), E(ENONET), E(ENOPKG), E(EREMOTE),
	E(ENOLINK), E(EADV), E(ESRMNT), E(ECOMM), E(EPROTO), E(EMULTIHOP), E(EDOTDOT), E(EBADMSG),
	E(EOVERFLOW), E(ENOTUNIQ), E(EBADFD), E(EREMCHG), E(ELIBACC), E(ELIBBAD), E(ELIBSCN),
	E(ELIBMAX), E(ELIBEXEC), E(EILSEQ), E(ERESTART), E(ESTRPIPE), E(EUSERS), E(ENOTSOCK),
	E(EDESTADDRREQ), E(EMSGSIZE), E(EPROTOTYPE), E(ENOPROTOOPT), E(EPROTONOSUPPORT),
	E(ESOCKTNOSUPPORT), E(EOPNOTSUPP), E(EPFNOSUPPORT), E(EAFNOSUPPORT), E(EADDRINUSE),
	E(EADDRNOTAVAIL), E(ENETDOWN), E(ENETUNREACH), E(ENETRESET), E(ECONNABORTED),
	E(ECONNRESET), E(ENOBUFS), E(EISCONN), E(ENOTCONN), E(ESHUTDOWN), E(ETOOMANYREFS),
	E(ETIMEDOUT), E(ECONNREFUSED), E(EHOSTDOWN), E(EHOSTUNREACH), E(EALREADY), E(EINPROGRESS),
	E(ESTALE), E(EUCLEAN), E(ENOTNAM), E(ENAVAIL), E(EISNAM), E(EREMOTEIO), E(EDQUOT),
	E(ENOMEDIUM), E(EMEDIUMTYPE), E(ECANCELED), E(ENOKEY), E(EKEYEXPIRED), E(EKEYREVOKED),
	E(EKEYREJECTED), E(EOWNERDEAD), E(ENOTRECOVERABLE), E(ERFKILL), E(EHWPOISON),
	E(EWOULDBLOCK), E(EDEADLOCK), E(ENOTSUP),
};
#undef E

/* Tries a number first, then the names, which are case-sensitive. 0 means "not an errno", and the
   text "0" gives the same result; a number above CM_MAX_ERRNO matches no name either and also ends
   as 0. */
int32_t cm_errno_from_text(const char *text, size_t len)
{
	const struct cm_word w = { text, len };
	uint64_t number = 0;
	size_t i;

	if (cm_parse_number(text, len, CM_MAX_ERRNO, &number))
		return (int32_t)number;
	for (i = 0; i < COUNT_OF(errnos); i++)
		if (same(w, errnos[i].name))
			return errnos[i].value;
	return 0;
}

/* Indexed by enum cm_play, so the position found is the mode itself. The enum must stay without
   gaps: a gap would leave a null name here, which cm_play_from_name() would pass to same(). */
static const char *const play_names[] = {
	[CM_PLAY_REALTIME] = "realtime",
	[CM_PLAY_INSTANT] = "instant",
	[CM_PLAY_PER_POLL] = "per-poll",
	[CM_PLAY_SINK] = "sink",
};

int cm_play_from_name(const char *name, size_t len)
{
	const struct cm_word w = { name, len };
	size_t i;

	for (i = 0; i < COUNT_OF(play_names); i++)
		if (same(w, play_names[i]))
			return (int)i;
	return -1;
}

/* Accepts any number, and answers "?" for one outside the table. */
const char *cm_play_name(unsigned int play)
{
	return play < COUNT_OF(play_names) ? play_names[play] : "?";
}

/* ---- lines ---------------------------------------------------------------------------- */

void cm_default_settings(struct cm_settings *s)
{
	/* The clearing has to come first, since it covers s->faults too and would wipe what
	   cm_default_faults() sets. */
	memset(s, 0, sizeof(*s));
	s->play = CM_PLAY_REALTIME;
	s->rate = CM_DEFAULT_RATE;
	cm_default_faults(&s->faults);
}

/* Prepares the cursor that cm_next_word() moves along. The text is neither copied nor changed and
   needs no final NUL; every word read later points into it, so it must outlive those words. */
int cm_line_start(struct cm_line *l, const char *text, size_t len, char *err, size_t err_size)
{
	size_t i;

	l->at = text;
	l->end = text + len;
	l->err = err;
	l->err_size = err_size;
	/* An empty reason from the start, so that err is a valid string even when nothing fails. */
	if (err != 0 && err_size > 0)
		err[0] = '\0';
	/* Runs over the whole line before the comment is cut off, so a NUL inside a comment is refused
	   as well. The fields above must be set by now, because fail() writes through them. */
	for (i = 0; i < len; i++)
		if (text[i] == '\0')
			return fail(l, "NUL byte in the script");
	/* A comment runs from '#' to the end of the line. */
	for (i = 0; i < len; i++) {
		/* A '#' needs no blank before it: "rate 5#x" is read as "rate 5". */
		if (text[i] == '#') {
			l->end = text + i;
			break;
		}
	}
	return CM_APPLIED;
}

/* Returns 1 and the next word, or 0 at the end of the line, in which case *w is not written and
   must not be used. */
int cm_next_word(struct cm_line *l, struct cm_word *w)
{
	while (l->at < l->end && is_blank(*l->at))
		l->at++;
	if (l->at == l->end)
		return 0;
	w->p = l->at;
	while (l->at < l->end && !is_blank(*l->at))
		l->at++;
	w->n = (size_t)(l->at - w->p);
	return 1;
}

/* The last step of a directive with a fixed number of words: anything left on the line is an
   error, so a mistyped extra word is never silently ignored. */
int cm_line_done(struct cm_line *l, struct cm_word directive)
{
	struct cm_word extra;

	if (cm_next_word(l, &extra))
		return fail2(l, "unexpected '%' after '%'", W(extra), W(directive));
	return CM_APPLIED;
}

/* Returns CM_APPLIED or the verdict of a failure. Callers test the result with a plain if (ret),
   so CM_APPLIED has to stay 0. The directive argument only names the culprit in the reason;
   read_frame() passes a field name there. */
int cm_read_number(struct cm_line *l, struct cm_word directive, const char *what, uint64_t min,
		   uint64_t max, uint64_t *out)
{
	struct cm_word w;

	if (!cm_next_word(l, &w))
		return fail2(l, "'%' is missing its %", W(directive), S(what));
	if (cm_parse_number(w.p, w.n, max, out) && *out >= min)
		return CM_APPLIED;
	/* An upper bound of the whole 64-bit range tells the user nothing, so it is left out: "frame
	   0" gives "'frame': bad frame number '0' (1 or more)". */
	if (max == CM_U64_MAX) {
		const struct arg args[] = { W(directive), S(what), W(w), N(min) };

		return say(l, CM_BAD, "'%': bad % '%' (% or more)", args, COUNT_OF(args));
	} else {
		const struct arg args[] = { W(directive), S(what), W(w), N(min), N(max) };

		return say(l, CM_BAD, "'%': bad % '%' (% to %)", args, COUNT_OF(args));
	}
}

int cm_read_errno(struct cm_line *l, struct cm_word directive, int32_t *out)
{
	struct cm_word w;

	if (!cm_next_word(l, &w))
		return fail1(l, "'%' needs an errno (a name such as EIO, or a number)", W(directive));
	*out = cm_errno_from_text(w.p, w.n);
	/* 0 covers an unknown name, a number out of range and a literal 0 alike. Refusing it keeps 0
	   free to mean "no error" in cm_transfer_error(). */
	if (*out == 0)
		return fail1(l, "unknown errno '%'", W(w));
	return CM_APPLIED;
}

/* ---- the directives ------------------------------------------------------------------- */

/* "ready-from K [BYTE]": the exchanges before K answer BYTE (0x00 when left out), never the marker. */
static int read_ready_from(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	struct cm_word w;
	uint64_t before = 0;
	int ret = cm_read_number(l, d, "exchange number", 1, CM_U64_MAX, &s->faults.ready_from);

	if (ret)
		return ret;
	/* The word is optional: without it before stays 0. The marker is refused because an exchange
	   ahead of K that answered it would look ready too early. With "ready-from 3 0xff", exchanges
	   1 and 2 answer 0xFF and the third is the first ready one. */
	if (cm_next_word(l, &w) && (!cm_parse_number(w.p, w.n, 255, &before) || before == CM_READY))
		return fail1(l, "'ready-from': bad answer '%' (a byte 0 to 255 other than the marker 0xbb)", W(w));
	s->faults.not_ready = (uint8_t)before;
	return cm_line_done(l, d);
}

static int read_ready(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	struct cm_word w;

	if (!cm_next_word(l, &w) || !same(w, "never"))
		return fail(l, "'ready' needs 'never' (ready-from K starts later)");
	/* 0 in ready_from stands for never, which is why read_ready_from() takes no number below 1. */
	s->faults.ready_from = 0;
	s->faults.not_ready = 0;
	return cm_line_done(l, d);
}

/* "frame N [marker V] [count V] [echo V]": at least one field, each once. */
static int read_frame(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	static const struct {
		const char *name;
		uint8_t bit;
	} fields[] = { { "marker", CM_SET_MARKER }, { "count", CM_SET_COUNT }, { "echo", CM_SET_ECHO } };
	struct cm_faults *f = &s->faults;
	/* Built aside and stored only after the last word has been read, so a line that fails leaves
	   no half-made rule behind. */
	struct cm_frame_rule rule = { 0, 0, 0, 0, 0 };
	struct cm_word field;
	uint64_t n = 0;
	uint32_t i;
	int ret = cm_read_number(l, d, "frame number", 1, CM_U64_MAX, &n);

	if (ret)
		return ret;
	/* One rule at most for each frame number. This comes before the test for a full table, so a
	   repeated number is reported as such even when no entry is free. */
	for (i = 0; i < f->frame_rules; i++)
		if (f->frame[i].frame == n)
			return say(l, CM_TWICE, "frame % given twice", (struct arg[]){ N(n) }, 1);
	if (f->frame_rules == CM_MAX_FRAME_RULES)
		return say(l, CM_FULL, "too many frame rules (at most %)", (struct arg[]){ N(CM_MAX_FRAME_RULES) }, 1);
	rule.frame = n;
	/* The loop reads to the end of the line, hence no cm_line_done() at the end. */
	while (cm_next_word(l, &field)) {
		uint64_t v = 0;
		size_t k = 0;

		while (k < COUNT_OF(fields) && !same(field, fields[k].name))
			k++;
		if (k == COUNT_OF(fields))
			return fail1(l, "'frame': unknown field '%' (marker, count or echo)", W(field));
		if (rule.set & fields[k].bit)
			return fail1(l, "'frame': % given twice", W(field));
		ret = cm_read_number(l, field, "value", 0, 255, &v);
		if (ret)
			return ret;
		/* The bits tell a field given as 0 from one left out: "frame 5 count 3 echo 0" gives set 6
		   (2 + 4), count 3, echo 0, and leaves the marker alone. */
		rule.set |= fields[k].bit;
		if (fields[k].bit == CM_SET_MARKER)
			rule.marker = (uint8_t)v;
		else if (fields[k].bit == CM_SET_COUNT)
			rule.count = (uint8_t)v;
		else
			rule.echo = (uint8_t)v;
	}
	if (rule.set == 0)
		return fail1(l, "'frame %' needs marker, count or echo", N(n));
	f->frame[f->frame_rules++] = rule;
	return CM_APPLIED;
}

/* "C" or "CxR": count C, given R times. A leading "0x" is the count's hex prefix. */
static int status_step(struct cm_word w, struct cm_status_step *out)
{
	const char *x = 0;
	uint64_t count = 0;
	uint64_t repeat = 1;
	size_t count_len;
	size_t i;

	/* Looks for the separating 'x' after any hex prefix. "0x10x3" has it at index 4, so the count
	   is "0x10" (16) and the repeat 3. "0x5" is therefore the count 5 given once; a count of 0
	   given five times is written "00x5". */
	for (i = (w.n > 1 && w.p[0] == '0' && w.p[1] == 'x') ? 2 : 0; i < w.n; i++) {
		if (w.p[i] == 'x') {
			x = w.p + i;
			break;
		}
	}
	count_len = x == 0 ? w.n : (size_t)(x - w.p);
	if (!cm_parse_number(w.p, count_len, 255, &count))
		return 0;
	/* The repeat may be hexadecimal too, as in "3x0x10" (16 times). An 'x' with nothing after it
	   fails as an empty number, and the upper bound keeps the value within the 32-bit field. */
	if (x != 0 && (!cm_parse_number(x + 1, w.n - count_len - 1, 1000000000, &repeat) || repeat == 0))
		return 0;
	out->count = (uint8_t)count;
	out->repeat = (uint32_t)repeat;
	return 1;
}

static int read_status(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	struct cm_faults *f = &s->faults;
	struct cm_word w;
	int any = 0;

	(void)d;
	while (cm_next_word(l, &w)) {
		struct cm_status_step step = { 0, 0 };

		if (!status_step(w, &step))
			return fail1(l, "'status': bad count '%' (0 to 255, or CxR for C given R times)", W(w));
		if (f->status_steps == CM_MAX_STATUS_STEPS)
			return say(l, CM_FULL, "'status': too many counts (at most %)", (struct arg[]){ N(CM_MAX_STATUS_STEPS) }, 1);
		/* Appended, not replaced: several status lines add up to one sequence, in script order. */
		f->status[f->status_steps++] = step;
		any = 1;
	}
	if (!any)
		return fail(l, "'status' needs at least one count");
	return CM_APPLIED;
}

static int read_busy(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	s->faults.busy = 1;
	return cm_line_done(l, d);
}

/*
 * "jitter SEED [ONE_IN]": random waits; one data answer in ONE_IN (default 256) says 1, and
 * each status poll of such a wait says 1 again one time in two. The same seed gives the same
 * waits.
 */
static int read_jitter(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	uint64_t one_in = 256;
	struct cm_word w;
	/* The seed starts at 1 because a jitter_seed of 0 means no random waits. */
	int ret = cm_read_number(l, d, "seed", 1, CM_U64_MAX, &s->faults.jitter_seed);

	if (ret)
		return ret;
	/* Without a second word one_in keeps its 256. The bound of 2 to the power 30 makes the cast to
	   32 bits lossless. */
	if (cm_next_word(l, &w) && (!cm_parse_number(w.p, w.n, 1U << 30, &one_in) || one_in == 0))
		return fail2(l, "'jitter': bad ONE_IN '%' (1 to %)", W(w), N(1U << 30));
	s->faults.jitter_one_in = (uint32_t)one_in;
	return cm_line_done(l, d);
}

/*
 * "miso BYTE|shifted|loopback|noise SEED": what the host reads on MISO instead of the client's
 * answers: one byte every time (0x00 a line held low, 0xff one nothing drives), the client on
 * the other clock edge, MOSI joined to MISO with the client unplugged, or the client's answers
 * with bits flipped in every byte (from SEED alone). The last line wins.
 */
static int read_miso(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	struct cm_faults *f = &s->faults;
	struct cm_word w;
	uint64_t v = 0;
	int ret;

	if (!cm_next_word(l, &w))
		return fail(l, "'miso' needs a byte, shifted, loopback or noise SEED");
	if (same(w, "shifted")) {
		f->miso = CM_MISO_SHIFTED;
	} else if (same(w, "loopback")) {
		f->miso = CM_MISO_LOOPBACK;
	} else if (same(w, "noise")) {
		/* Passes the word "noise" as the name to blame, so a missing or bad seed is reported
		   against it. The mode changes only once the seed has been read. */
		ret = cm_read_number(l, w, "seed", 1, CM_U64_MAX, &f->noise_seed);
		if (ret)
			return ret;
		f->miso = CM_MISO_NOISE;
	} else if (cm_parse_number(w.p, w.n, 255, &v)) {
		f->miso = CM_MISO_FIXED;
		f->miso_value = (uint8_t)v;
	} else {
		return fail1(l, "'miso': bad value '%' (a byte 0 to 255, shifted, loopback or noise SEED)", W(w));
	}
	return cm_line_done(l, d);
}

static int read_play(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	struct cm_word w;
	int mode;

	if (!cm_next_word(l, &w))
		return fail(l, "'play' needs realtime, instant, per-poll or sink");
	mode = cm_play_from_name(w.p, w.n);
	if (mode < 0)
		return fail1(l, "'play': unknown mode '%' (realtime, instant, per-poll or sink)", W(w));
	s->play = (uint8_t)mode;
	return cm_line_done(l, d);
}

static int read_rate(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	int ret = cm_read_number(l, d, "rate", 1, CM_MAX_RATE, &s->rate);

	return ret ? ret : cm_line_done(l, d);
}

/* "wire-time [on|off]": on when the word is left out. */
static int read_wire_time(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	struct cm_word w;

	/* Set before the optional word is looked at, so that a bare "wire-time" turns it on. */
	s->wire_time = 1;
	if (cm_next_word(l, &w)) {
		if (same(w, "off"))
			s->wire_time = 0;
		else if (!same(w, "on"))
			return fail1(l, "'wire-time' takes on or off, not '%'", W(w));
	}
	return cm_line_done(l, d);
}

/* The kinds of frame a transfer-error rule may count, by name and command code. */
static const struct {
	const char *name;
	uint8_t code;
} frame_kinds[CM_RULE_CODES] = {
	{ "status", CM_CODE_STATUS },
	{ "data", CM_CODE_DATA },
	{ "reset", CM_CODE_RESET },
};

static int read_transfer_error(struct cm_settings *s, struct cm_line *l, struct cm_word d)
{
	struct cm_transfer_rule rule = { 0, 0, 0 };
	/* Remembers where the words start, so that a first word which is no kind can be read again as
	   the number. "transfer-error data 3 EIO" gives code 0x81 and number 3; "transfer-error 7 EIO"
	   steps back and gives code 0 and number 7. */
	const char *before = l->at;
	struct cm_word w;
	uint32_t i;
	int ret;

	/* An optional kind first; without one, the word is the transfer's number. */
	if (cm_next_word(l, &w))
		for (i = 0; i < CM_RULE_CODES; i++)
			if (same(w, frame_kinds[i].name))
				rule.code = frame_kinds[i].code;
	if (!rule.code)
		l->at = before;
	ret = cm_read_number(l, d, rule.code ? "frame number" : "transfer number", 1, CM_U64_MAX, &rule.transfer);
	if (ret)
		return ret;
	/* The number and the code together make the key: "data 3" and plain "3" count different things
	   and may both be given. */
	for (i = 0; i < s->transfer_rules; i++)
		if (s->transfer[i].transfer == rule.transfer && s->transfer[i].code == rule.code)
			return say(l, CM_TWICE, "transfer-error % given twice", (struct arg[]){ N(rule.transfer) }, 1);
	if (s->transfer_rules == CM_MAX_TRANSFER_RULES)
		return say(l, CM_FULL, "too many transfer errors (at most %)", (struct arg[]){ N(CM_MAX_TRANSFER_RULES) }, 1);
	ret = cm_read_errno(l, d, &rule.error);
	if (ret)
		return ret;
	s->transfer[s->transfer_rules++] = rule;
	return cm_line_done(l, d);
}

/* Returns the errno of the first rule that matches this transfer, or 0 for none. counts belongs to
   the caller and carries the frame numbers from one call to the next, so a run needs one array,
   zeroed at its start, and one call per transfer: a second call for the same transfer would count
   its frame twice. */
int32_t cm_transfer_error(const struct cm_transfer_rule *rules, uint32_t n, uint64_t seq, const uint8_t *tx,
			  uint32_t len, uint64_t counts[CM_RULE_CODES])
{
	uint64_t frame = 0;
	uint8_t code = 0;
	uint32_t i;

	/* A frame is a three-byte transfer starting with a known code; the length test comes first, so
	   tx is not read for other lengths. Counting happens even with no rules, and before the
	   search, so the first frame of a kind is number 1: with counts[1] at 2, a data frame becomes
	   number 3. */
	for (i = 0; i < CM_RULE_CODES; i++)
		if (len == 3 && tx[0] == frame_kinds[i].code) {
			code = frame_kinds[i].code;
			frame = ++counts[i];
		}
	for (i = 0; i < n; i++) {
		const struct cm_transfer_rule *r = &rules[i];

		/* A rule without a code compares with the caller's transfer number, one with a code only
		   with the number among frames of that kind. If this transfer is no frame, code is 0 and
		   no rule of the second sort can match. */
		if ((r->code == 0 && r->transfer == seq) || (r->code != 0 && r->code == code && r->transfer == frame))
			return r->error;
	}
	return 0;
}

/* Every directive: its keyword and what reads the rest of its line. */
static const struct {
	const char *keyword;
	/* Called with the cursor just after the keyword, which is passed along for use in reasons. It
	   returns CM_APPLIED or the verdict of the failure, whose reason is then in the line's buffer. */
	int (*read)(struct cm_settings *s, struct cm_line *l, struct cm_word directive);
} directives[] = {
	{ "ready-from", read_ready_from },
	{ "ready", read_ready },
	{ "frame", read_frame },
	{ "status", read_status },
	{ "busy", read_busy },
	{ "jitter", read_jitter },
	{ "miso", read_miso },
	{ "play", read_play },
	{ "rate", read_rate },
	{ "wire-time", read_wire_time },
	{ "transfer-error", read_transfer_error },
};

int cm_apply_directive(struct cm_settings *s, struct cm_line *l, struct cm_word directive)
{
	size_t i;

	/* The order of the table does not matter, since same() compares whole words: "ready" cannot
	   catch "ready-from". */
	for (i = 0; i < COUNT_OF(directives); i++)
		if (same(directive, directives[i].keyword))
			return directives[i].read(s, l, directive);
	/* The reason is written here but its verdict is dropped: CM_NOT_MINE lets the caller tell an
	   unknown keyword from a known one with bad words. */
	say(l, CM_BAD, "unknown directive '%'", (struct arg[]){ W(directive) }, 1);
	return CM_NOT_MINE;
}
