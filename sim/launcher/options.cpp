// The launcher's command line, parsed with getopt_long: every option in its long form (with its
// value as the next word or after '='), -h and -q as short ones, and the command after "--" or
// at the first word that is no option.
#include "options.hpp"

#include "script.hpp"
#include "text.hpp"
#include "trace_options.hpp"

#include <getopt.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef SPISIM_VERSION
// The fallback must be a string literal like any value the build defines, since --version prints
// it through %s.
#define SPISIM_VERSION "0"
#endif

namespace spisim {

namespace {

// Printed as it stands with fputs, so a percent sign needs no doubling. A closing parenthesis
// directly followed by a double quote would end the raw string early. Nothing ties this text to
// LONG_OPTIONS: an option added or renamed there has to be changed here by hand.
constexpr const char* HELP = R"(Usage: spisim [options] -- COMMAND [ARGS...]

Runs COMMAND with an emulated spidev device and SPI client standing in for
/dev/spidev1.0 (and /dev/spidev0.0 with --second-node), then prints a summary
of the traffic. The command's standard input, output and error pass through
untouched; spisim exits with the command's exit status (128+N when a signal N
ended it), 2 for its own usage, script and file errors, or 3 when the command
exited with 0 but an output was not written whole (a full disk).

Options:
  --script FILE   fault script: failures and answers to inject (see docs/spisim.md)
  --log FILE      transaction log: one line per open, request, transfer and close
  --log-data      put every data byte in the log, in hex
  --capture FILE  write what the client plays to FILE (raw bytes)
  --wav           write the capture as a WAV file (8-bit unsigned mono at the rate)
  --rate N        playback rate in bytes per second (default 44100)
  --instant       play everything at once: the client never makes the host wait
                  (the fastest run)
  --per-poll      play one 441-byte buffer per status poll, no clock: the same
                  input gives the same exchanges however busy the machine;
                  deterministic, not fast (each poll follows the host's own
                  pause: spifeed's 20 ms make it about twice real time); use
                  --instant for speed
  --sink          no client protocol: every transfer is data, answered with
                  zeros and played at once (for programs that only send)
  --wire-time     each message takes its bits' time on the wire (8 bits per
                  byte at the transfer's speed) before the request returns
  --second-node   a second node, /dev/spidev0.0, with a client and a lock of
                  its own, playing as the first does (the script's faults stay
                  on /dev/spidev1.0); the summary reports it once it is opened,
                  and its capture is the --capture FILE with .spidev0.0 put
                  before the extension (out.wav: out.spidev0.0.wav); the log,
                  trace, timeline and statistics are the first node's
  --vcd FILE      write a logic-analyser trace of the bus (Value Change Dump:
                  CS, SCLK, MOSI, MISO) to FILE
  --vcd-transfers N   trace only the first N transfers
  --vcd-window START:END   trace only what starts from START to END seconds
                  (trace time; END may be left out)
  --timeline FILE write an SVG picture of the run: buffers, chunks, waits
  --stdin FILE    give FILE to the command as its standard input
  --stats FILE    write the counters to FILE as key=value lines
  --summary FILE  write the summary to FILE instead of standard output
  -q, --quiet     print no summary on standard output
  --lib PATH      the libspisim.so to preload (default: next to spisim)
  --emulator CMD  start COMMAND through CMD, a user-mode emulator and its options
                  in qemu-user's style ("qemu-arm -L /usr/arm-linux-gnueabihf"), with
                  the library preloaded in the emulated program alone; a COMMAND
                  that is no program for the library's machine runs as it is,
                  without the bench (default: $SPISIM_EMULATOR; none when empty)
  --help          show this text
  --version       show the version

--rate, --instant, --per-poll, --sink and --wire-time win over the script;
--second-node and the script's 'second-node' line each switch the node on.
Outputs are never opened through a symbolic link, and none may be the input,
the script or another output: keep them in a folder of your own (mktemp -d).
)";

// The value getopt_long returns for each long option without a short form.
enum option_id : int {
    // Counting starts at 256, above every character, so that no long option's value can be
    // mistaken for 'h', 'q' or the '?' and ':' that getopt_long returns for mistakes.
    OPT_SCRIPT = 256,
    OPT_LOG,
    OPT_LOG_DATA,
    OPT_CAPTURE,
    OPT_WAV,
    OPT_RATE,
    OPT_INSTANT,
    OPT_PER_POLL,
    OPT_SINK,
    OPT_WIRE_TIME,
    OPT_SECOND_NODE,
    OPT_VCD,
    OPT_VCD_TRANSFERS,
    OPT_VCD_WINDOW,
    OPT_TIMELINE,
    OPT_STDIN,
    OPT_STATS,
    OPT_SUMMARY,
    OPT_LIB,
    OPT_EMULATOR,
    OPT_VERSION,
};

// A null third field makes getopt_long return the fourth one. "quiet" and "help" return their
// short letters, so one case in parse_options serves both forms. getopt_long also takes any
// unambiguous beginning of a name (--cap for --capture), so a new name can make a shortening
// ambiguous that worked before. The row of nulls ends the table for getopt_long and must stay
// last.
constexpr option LONG_OPTIONS[] = {
    {"script", required_argument, nullptr, OPT_SCRIPT},
    {"log", required_argument, nullptr, OPT_LOG},
    {"log-data", no_argument, nullptr, OPT_LOG_DATA},
    {"capture", required_argument, nullptr, OPT_CAPTURE},
    {"wav", no_argument, nullptr, OPT_WAV},
    {"rate", required_argument, nullptr, OPT_RATE},
    {"instant", no_argument, nullptr, OPT_INSTANT},
    {"per-poll", no_argument, nullptr, OPT_PER_POLL},
    {"sink", no_argument, nullptr, OPT_SINK},
    {"wire-time", no_argument, nullptr, OPT_WIRE_TIME},
    {"second-node", no_argument, nullptr, OPT_SECOND_NODE},
    {"vcd", required_argument, nullptr, OPT_VCD},
    {"vcd-transfers", required_argument, nullptr, OPT_VCD_TRANSFERS},
    {"vcd-window", required_argument, nullptr, OPT_VCD_WINDOW},
    {"timeline", required_argument, nullptr, OPT_TIMELINE},
    {"stdin", required_argument, nullptr, OPT_STDIN},
    {"stats", required_argument, nullptr, OPT_STATS},
    {"summary", required_argument, nullptr, OPT_SUMMARY},
    {"quiet", no_argument, nullptr, 'q'},
    {"lib", required_argument, nullptr, OPT_LIB},
    {"emulator", required_argument, nullptr, OPT_EMULATOR},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

// '+': the first word that is no option starts the command, whatever follows it. ':': getopt
// prints nothing itself and tells a missing value from an unknown option.
constexpr const char* SHORT_OPTIONS = "+:hq";

// The long option's name for getopt's value, or null for none.
const char* long_name(int id)
{
    // The closing row is walked too. An id of 0, which is what optopt holds after an unknown long
    // option, could match only that row and so gives null.
    for (const option& o : LONG_OPTIONS) {
        if (o.name != nullptr && o.val == id) {
            return o.name;
        }
    }
    return nullptr;
}

// A play mode option: one of them at most, given as often as one likes.
void choose_play(options* o, const char* mode)
{
    // Compared by text: --instant --instant passes, while --instant --sink ends the launcher with
    // both names in the message.
    if (o->play != nullptr && std::strcmp(o->play, mode) != 0) {
        usage_error("--%s and --%s exclude each other", o->play, mode);
    }
    // Only the pointer is kept. It comes from LONG_OPTIONS through long_name and so stays valid
    // for the whole run.
    o->play = mode;
}

// What getopt_long could not take, said the way the rest of the launcher's messages are.
[[noreturn]] void bad_option(int got, char** argv)
{
    // The ':' in SHORT_OPTIONS makes getopt_long return this for a missing value; without it the
    // answer would be '?', as for an unknown option.
    if (got == ':') {
        // Only long options take values: optopt is the one that lacks its value.
        usage_error("--%s needs a value (see spisim --help)", long_name(optopt));
    }
    // For --wav=x, optopt holds OPT_WAV and the message names --wav. This test has to come before
    // the next one, because optopt is not 0 here either and %c would print an option_id as some
    // stray character.
    if (long_name(optopt) != nullptr) {
        // A known option that returned '?': a long one without a value, given one with '='.
        usage_error("--%s takes no value (see spisim --help)", long_name(optopt));
    }
    // An unknown short option leaves its letter in optopt: -x is reported as '-x'. An unknown long
    // one leaves 0 and falls through to the last message.
    if (optopt != 0) {
        usage_error("unknown option '-%c' (see spisim --help)", optopt);
    }
    // An unknown or ambiguous long option: getopt_long has stepped past it.
    usage_error("unknown option '%s' (see spisim --help)", argv[optind - 1]);
}

// The checks across options, once all are in.
void check(options* o)
{
    // The command line wins over the environment. An empty --emulator value is not null, so it
    // also keeps the variable from being read.
    if (o->emulator == nullptr) {
        o->emulator = getenv("SPISIM_EMULATOR");
    }
    if (o->wav && o->capture == nullptr) {
        usage_error("--wav needs --capture FILE");
    }
    // When both are given without --vcd, the message names --vcd-transfers alone.
    if ((o->vcd_transfers != nullptr || o->vcd_window != nullptr) && o->vcd == nullptr) {
        usage_error("%s needs --vcd FILE", o->vcd_transfers != nullptr ? "--vcd-transfers" : "--vcd-window");
    }
    // The number serves this check only: options keeps the text, and the parsed value is dropped.
    // n is compared with 0 only after the parser has accepted the text.
    std::uint64_t n = 0;
    if (o->vcd_transfers != nullptr &&
        (cm_parse_number(o->vcd_transfers, std::strlen(o->vcd_transfers), UINT64_MAX, &n) == 0 || n == 0)) {
        usage_error("--vcd-transfers needs a number of transfers, 1 or more, not '%s'", o->vcd_transfers);
    }
    // Dropped after the check as well; the window stays in options as text.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (o->vcd_window != nullptr && !parse_window(o->vcd_window, std::strlen(o->vcd_window), &start, &end)) {
        usage_error("--vcd-window needs START:END in seconds, START before END (END may be left out), not '%s'",
                    o->vcd_window);
    }
    // The parser is given the upper limit, CM_MAX_RATE, and the test against 0 sets the lower one.
    // Without --rate the field stays null and nothing is checked.
    std::uint64_t rate = 0;
    if (o->rate != nullptr && (cm_parse_number(o->rate, std::strlen(o->rate), CM_MAX_RATE, &rate) == 0 || rate == 0)) {
        usage_error("--rate needs a rate of 1 to %llu bytes per second, not '%s'",
                    static_cast<unsigned long long>(CM_MAX_RATE), o->rate);
    }
}

} // namespace

// Callers count on this never returning: they go on without a test of their own, as check does
// after a refused value.
void usage_error(const char* format, ...)
{
    // Paths and a script's words may hold any byte: the message reaches the terminal escaped.
    static char message[9216]; // two paths and some words
    // Four characters for each byte of message, 36864 in all. Both buffers are static, which keeps
    // some 45 KB off the stack but allows one call at a time.
    static char shown[4 * sizeof message];
    va_list args;
    va_start(args, format);
    // The result is the length the whole message would have, which may be more than the buffer
    // holds, or negative on failure.
    const int n = std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // Turns that result into the bytes really in message: -1 gives 0, 100 stays 100, and 10000 is
    // cut to 9215, the last byte being the terminator.
    const std::size_t len = n < 0 ? 0 : static_cast<std::size_t>(n) < sizeof message ? static_cast<std::size_t>(n) : sizeof message - 1;
    (void)escape_text(message, len, shown, sizeof shown);
    // The text is passed as an argument and not as the format, so a percent sign in a path is
    // printed as it is.
    std::fprintf(stderr, "spisim: %s\n", shown);
    std::exit(USAGE_ERROR);
}

// Nothing is copied: the fields point into argv (or the environment, for the emulator), which must
// outlive the result. An option with a value given twice keeps the last one. getopt_long keeps its
// place in globals such as optind, so this is meant for one call per process.
options parse_options(int argc, char** argv)
{
    options o;
    for (int got = 0; (got = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        // "--cap --": the end of the options is no value (no file is to be called "--").
        if (optarg != nullptr && std::strcmp(optarg, "--") == 0 && long_name(got) != nullptr) {
            // Only the bare "--" is refused. Any other word after the option is taken as its
            // value, even one that looks like an option: --log --wav logs to a file named "--wav".
            usage_error("--%s needs a value (see spisim --help)", long_name(got));
        }
        switch (got) {
        // Acts as soon as it is reached: --help --bogus prints the help, while --bogus --help is a
        // usage error. The checks across options are not run.
        case 'h':
            std::fputs(HELP, stdout);
            std::exit(0);
        case OPT_VERSION:
            std::printf("spisim %s\n", SPISIM_VERSION);
            std::exit(0);
        case OPT_SCRIPT:
            o.script = optarg;
            break;
        case OPT_LOG:
            o.log = optarg;
            break;
        case OPT_LOG_DATA:
            o.log_data = true;
            break;
        case OPT_CAPTURE:
            o.capture = optarg;
            break;
        case OPT_WAV:
            o.wav = true;
            break;
        // Kept as text here; check refuses a bad number once the loop is over.
        case OPT_RATE:
            o.rate = optarg;
            break;
        // long_name gives the full name even when the user shortened it, so o.play holds "instant"
        // after --inst.
        case OPT_INSTANT:
        case OPT_PER_POLL:
        case OPT_SINK:
            choose_play(&o, long_name(got));
            break;
        case OPT_WIRE_TIME:
            o.wire_time = true;
            break;
        case OPT_SECOND_NODE:
            o.second_node = true;
            break;
        case OPT_VCD:
            o.vcd = optarg;
            break;
        case OPT_VCD_TRANSFERS:
            o.vcd_transfers = optarg;
            break;
        case OPT_VCD_WINDOW:
            o.vcd_window = optarg;
            break;
        case OPT_TIMELINE:
            o.timeline = optarg;
            break;
        case OPT_STDIN:
            o.input = optarg;
            break;
        case OPT_STATS:
            o.stats = optarg;
            break;
        case OPT_SUMMARY:
            o.summary = optarg;
            break;
        case 'q':
            o.quiet = true;
            break;
        case OPT_LIB:
            o.lib = optarg;
            break;
        case OPT_EMULATOR:
            o.emulator = optarg;
            break;
        // Both '?' and ':' arrive here. bad_option does not return, so the case needs no break.
        default:
            bad_option(got, argv);
        }
    }
    // optind is the first word getopt_long did not take, with "--" already stepped over: for
    // spisim --wav -- play x it is 3, and command[0] is "play". argv ends with a null pointer,
    // which closes the command's list and makes command[0] null when no command was given.
    o.command = argv + optind;
    if (o.command[0] == nullptr) {
        usage_error("no command given (spisim [options] -- COMMAND [ARGS...])");
    }
    // Has to wait for the end of the loop, since options may come in any order: --wav before
    // --capture is as good as after it.
    check(&o);
    return o;
}

} // namespace spisim
