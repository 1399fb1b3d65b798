// libFuzzer target: send_file against the emulated client, in this process.
//
// One fuzz input is a small header of directives followed by the bytes of standard input.
// The header decides how the client behaves (a bench script: when it shows CLIENT_READY, the
// marker, count and echo of chosen frames, failed transfers, status counts, how it plays) and
// how the input is handed over (reads cut short, an end of input that is followed by more, a
// failed read). The run is then checked against what the protocol allows, event by event:
// the transfers the bench recorded, the reads and the sleeps made by the tool, the lines it
// wrote to standard error and the result of send_file.
//
// Layout of an input: directive bytes, each followed by its arguments, up to a 0 byte; the
// rest is standard input. A directive byte is taken modulo DIRECTIVES (0 ends the header):
//   1 frame N(2 bytes) WHICH MARKER COUNT ECHO   frame N gets the bytes chosen by WHICH
//   2 transfer-error K(2 bytes) E         transfer K fails with errno ERRNOS[E]
//   3 status C R                          status count C, R times (1 to 64)
//   4 read-cut K(2 bytes)                 the next read returns at most K bytes (at least 1)
//   5 read-end                            the next read reports end of input, then more follows
//   6 read-fail E                         the next read fails with errno ERRNOS[E] (EAGAIN: nothing
//                                         yet, which the tool waits out and reads again)
//   7 ready-from K(2 bytes)               the client is ready from synchronisation K
//   8 ready never
//   9 play M                              realtime, instant or per-poll
//  10 rate R(2 bytes)                     bytes per second, in hundreds
//  11 jitter S N                          random waits from seed S, one data answer in N + 1
#include "client_protocol.hpp"
#include "spisim.h"
#include "stream_sender.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t DIRECTIVES = 12;
constexpr std::size_t MAX_INPUT = 16384;     // bytes of standard input in one run
constexpr std::size_t MAX_SCHEDULE = 64;     // read directives in one run
constexpr std::size_t MAX_STATUS_POLLS = 8192; // scripted status counts in one run
constexpr int ERRNOS[] = {EIO, ETIMEDOUT, EINVAL, EAGAIN, EINTR, ENODEV, EBADF, EISDIR, ENOMEM, EPROTO};
constexpr std::size_t N_ERRNOS = sizeof ERRNOS / sizeof ERRNOS[0];

// --- what the tool did besides transfers ---------------------------------------------------------

enum class event_kind : std::uint8_t { read, sleep };

struct event {
    event_kind kind;
    std::uint64_t after;    // transfers made before it
    std::size_t request;    // read: bytes asked for; sleep: microseconds
    ssize_t result;         // read: what it returned
    int error;              // read: errno of a failed read
    std::size_t offset;     // read: input offset of the first byte handed out
};

enum class read_op : std::uint8_t { cut, end, fail };

struct read_step {
    read_op op;
    std::size_t limit;
    int error;
};

// The state of one run, shared by the stand-ins below and the checks.
struct run_state {
    bool active = false;
    int input_fd = -1;
    const std::uint8_t* input = nullptr;
    std::size_t input_size = 0;
    std::size_t offset = 0;
    std::vector<read_step> schedule;
    std::size_t next_step = 0;
    std::vector<event> events;
    std::size_t sleeps = 0;
    std::size_t reads = 0;
    std::size_t sleep_limit = 0;
    std::size_t read_limit = 0;
    std::uint64_t clock_ns = 0; // the bench's monotonic clock while a run is active
    std::string script;
};

run_state g_run;
pthread_t g_main_thread;
FILE* g_real_stderr = nullptr;

std::uint64_t transfers_so_far()
{
    spisim_counters c{};
    spisim_get_counters(&c);
    return c.transfers;
}

// Ends the process with the reason and the run that led to it: libFuzzer keeps the input.
[[noreturn]] void violation(const std::string& why)
{
    g_run.active = false;
    (void)fprintf(g_real_stderr, "\n*** send_file broke the protocol: %s\n--- script ---\n%s--- input: %zu bytes\n",
                  why.c_str(), g_run.script.c_str(), g_run.input_size);
    abort();
}

} // namespace

// --- stand-ins for the C library while a run is active ------------------------------------------

// Standard input of the run: served from the fuzz input, following the read schedule. Every
// other descriptor goes to the C library.
extern "C" ssize_t read(int fd, void* buffer, size_t count)
{
    using read_fn = ssize_t (*)(int, void*, size_t);
    static const auto next = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    run_state& r = g_run;
    if (!r.active || fd != r.input_fd) {
        return next(fd, buffer, count);
    }
    if (++r.reads > r.read_limit) {
        violation("the tool kept reading its input");
    }
    event ev{event_kind::read, transfers_so_far(), count, 0, 0, r.offset};
    const read_step* step = r.next_step < r.schedule.size() ? &r.schedule[r.next_step++] : nullptr;
    if (step != nullptr && step->op == read_op::fail) {
        ev.result = -1;
        ev.error = step->error;
        r.events.push_back(ev);
        errno = step->error;
        return -1;
    }
    std::size_t n = r.input_size - r.offset;
    if (step != nullptr && step->op == read_op::end) {
        n = 0;
    }
    if (step != nullptr && step->op == read_op::cut && n > step->limit) {
        n = step->limit;
    }
    n = n < count ? n : count;
    // Instrumented copy: a buffer or count the tool got wrong shows up here.
    std::memcpy(buffer, r.input + r.offset, n);
    r.offset += n;
    ev.result = static_cast<ssize_t>(n);
    r.events.push_back(ev);
    return static_cast<ssize_t>(n);
}

// The poll interval passes at once, on the bench's clock: the client plays what 20 ms plays.
extern "C" int usleep(useconds_t usec)
{
    run_state& r = g_run;
    if (!r.active) {
        timespec ts{static_cast<time_t>(usec / 1000000U), static_cast<long>(usec % 1000000U) * 1000L};
        return nanosleep(&ts, nullptr);
    }
    if (++r.sleeps > r.sleep_limit) {
        violation("a status wait went on after the client stopped answering 1");
    }
    r.events.push_back({event_kind::sleep, transfers_so_far(), usec, 0, 0, 0});
    r.clock_ns += static_cast<std::uint64_t>(usec) * 1000U;
    return 0;
}

// The bench's clock during a run is the one above; anything else, and other threads, see the
// real clocks.
extern "C" int clock_gettime(clockid_t clock, timespec* ts)
{
    using clock_fn = int (*)(clockid_t, timespec*);
    static const auto next = reinterpret_cast<clock_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    if (g_run.active && clock == CLOCK_MONOTONIC && pthread_equal(pthread_self(), g_main_thread) != 0) {
        ts->tv_sec = static_cast<time_t>(g_run.clock_ns / 1000000000U);
        ts->tv_nsec = static_cast<long>(g_run.clock_ns % 1000000000U);
        return 0;
    }
    return next(clock, ts);
}

namespace {

// --- the input's header --------------------------------------------------------------------------

struct header_reader {
    const std::uint8_t* p;
    std::size_t n;
    std::uint32_t byte()
    {
        if (n == 0) {
            return 0;
        }
        --n;
        return *p++;
    }
    std::uint32_t word() { return byte() << 8 | byte(); }
};

struct plan {
    std::string script;
    bool realtime = true;
    bool jitter = false;
    std::uint64_t rate = 44100;
    std::vector<read_step> schedule;
    std::size_t scripted_polls = 0;
    const std::uint8_t* input = nullptr;
    std::size_t input_size = 0;
};

plan decode(const std::uint8_t* data, std::size_t size)
{
    plan p;
    header_reader h{data, size};
    char line[128];
    auto add = [&](int len) { p.script.append(line, static_cast<std::size_t>(len)); };
    for (;;) {
        const std::uint32_t d = h.byte() % DIRECTIVES;
        if (d == 0) {
            break;
        }
        switch (d) {
        case 1: {
            const std::uint32_t frame = h.word() % 1024 + 1;
            const std::uint32_t which = h.byte();
            const std::uint32_t marker = h.byte();
            const std::uint32_t count = h.byte();
            const std::uint32_t echo = h.byte();
            std::string rule = "frame " + std::to_string(frame);
            if ((which & 1U) != 0) {
                rule += " marker " + std::to_string(marker);
            }
            if ((which & 2U) != 0) {
                // Mostly counts near the limit of 10, sometimes any byte.
                rule += " count " + std::to_string((which & 8U) != 0 ? count : count % 13);
                p.scripted_polls += (which & 8U) == 0 && count % 13 == 1 ? 1 : 0;
            }
            if ((which & 4U) != 0) {
                // Frame N carries id N - 1 (mod 256): echo that, the next id, or any byte.
                const std::uint32_t id = (frame - 1) % 256;
                rule += " echo " + std::to_string((which & 16U) != 0 ? echo : (which & 32U) != 0 ? (id + 1) % 256 : id);
            }
            p.script += rule + "\n";
            break;
        }
        case 2: {
            const std::uint32_t k = h.word() % 2048 + 1;
            add(snprintf(line, sizeof line, "transfer-error %u %d\n", k, ERRNOS[h.byte() % N_ERRNOS]));
            break;
        }
        case 3: {
            const std::uint32_t count = h.byte() % 13;
            const std::uint32_t repeat = h.byte() % 64 + 1;
            if (p.scripted_polls + repeat <= MAX_STATUS_POLLS) {
                p.scripted_polls += repeat;
                // "0x.." would read as a hex count: zeros are written out one by one.
                if (count == 0) {
                    p.script += "status";
                    for (std::uint32_t i = 0; i < repeat; ++i) {
                        p.script += " 0";
                    }
                    p.script += "\n";
                } else {
                    add(snprintf(line, sizeof line, "status %ux%u\n", count, repeat));
                }
            }
            break;
        }
        case 4:
            p.schedule.push_back({read_op::cut, h.word() % 512 + 1, 0});
            break;
        case 5:
            p.schedule.push_back({read_op::end, 0, 0});
            break;
        case 6:
            p.schedule.push_back({read_op::fail, 0, ERRNOS[h.byte() % N_ERRNOS]});
            break;
        case 7:
            add(snprintf(line, sizeof line, "ready-from %u\n", h.word() % 600 + 1));
            break;
        case 8:
            p.script += "ready never\n";
            break;
        case 9: {
            static const char* const modes[] = {"realtime", "instant", "per-poll"};
            const std::uint32_t mode = h.byte() % 3;
            add(snprintf(line, sizeof line, "play %s\n", modes[mode]));
            p.realtime = mode == 0;
            break;
        }
        case 11: {
            const std::uint32_t seed = h.byte() + 1;
            add(snprintf(line, sizeof line, "jitter %u %u\n", seed, h.byte() + 1));
            p.jitter = true;
            break;
        }
        default:
            p.rate = (h.word() + 1U) * 100U;
            add(snprintf(line, sizeof line, "rate %llu\n", static_cast<unsigned long long>(p.rate)));
            break;
        }
        if (p.schedule.size() > MAX_SCHEDULE) {
            p.schedule.resize(MAX_SCHEDULE);
        }
    }
    p.input = h.p;
    p.input_size = h.n < MAX_INPUT ? h.n : MAX_INPUT;
    return p;
}

// --- the checks ----------------------------------------------------------------------------------

enum class answer : std::uint8_t { failed, rejected, accepted };

std::string error_text(int error)
{
    return std::strerror(error);
}

// Walks the transfers and the events in the order they happened and checks each against what
// the protocol allows at that point. Builds the lines the tool must have written, and the
// bytes the client must have received.
struct walk {
    std::vector<spisim_record> records;
    std::vector<event> events;
    const std::uint8_t* received = nullptr;
    std::size_t received_size = 0;
    const std::uint8_t* input = nullptr;

    std::size_t next_record = 0;
    std::size_t next_event = 0;
    std::uint8_t id = 0;            // the id the next frame must carry
    std::size_t stream_offset = 0;  // input bytes read so far
    std::size_t data_offset = 0;    // bytes of accepted data phases so far
    std::string messages;           // what standard error must hold
    bool must_fail = false;         // send_file must return a negative result

    enum class next_item : std::uint8_t { transfer, read, sleep, end };

    next_item peek() const
    {
        // An event left behind (made before a transfer already walked) shows up as out of place.
        if (next_event < events.size() && events[next_event].after <= next_record) {
            return events[next_event].kind == event_kind::read ? next_item::read : next_item::sleep;
        }
        return next_record < records.size() ? next_item::transfer : next_item::end;
    }

    static const char* name(next_item item)
    {
        switch (item) {
        case next_item::transfer:
            return "a transfer";
        case next_item::read:
            return "an input read";
        case next_item::sleep:
            return "a sleep";
        default:
            return "the end of the run";
        }
    }

    void expect(next_item want, const char* where)
    {
        const next_item got = peek();
        if (got != want) {
            violation(std::string(where) + ": expected " + name(want) + ", found " + name(got) + " (after transfer " +
                      std::to_string(next_record) + ")");
        }
    }

    const spisim_record& transfer(const char* where)
    {
        expect(next_item::transfer, where);
        const spisim_record& r = records[next_record++];
        if (r.kind == SPISIM_REFUSED || r.kind == SPISIM_OTHER) {
            violation(std::string(where) + ": transfer " + std::to_string(r.seq) + " was malformed or out of place");
        }
        return r;
    }

    void line(const std::string& text) { messages += text + "\n"; }

    void end(bool failed)
    {
        expect(next_item::end, "after the run's last step");
        must_fail = failed;
    }

    // One command frame; context is the line the caller adds to a failure.
    answer frame(std::uint8_t code, std::uint8_t parameter, const char* context, std::int32_t* count)
    {
        const spisim_record& r = transfer(context);
        const std::uint8_t sent = id++;
        if (r.len != 3 || r.tx[0] != code || r.tx[1] != sent || r.tx[2] != parameter) {
            char text[160];
            (void)snprintf(text, sizeof text, "transfer %llu: expected frame %02x %02x %02x, found %u bytes %02x %02x %02x",
                           static_cast<unsigned long long>(r.seq), code, sent, parameter, r.len, r.tx[0], r.tx[1],
                           r.tx[2]);
            violation(text);
        }
        if (r.kind == SPISIM_FAILED) {
            line("SPI transfer error: " + error_text(r.error));
            line(context);
            return answer::failed;
        }
        const char* rejection = nullptr;
        if (r.rx[0] != CLIENT_READY) {
            rejection = "SPI client wasn't expecting a command";
        } else if (r.rx[1] > MAX_CLIENT_BUFFERS) {
            rejection = "SPI client returned unexpected number of buffers";
        } else if (r.rx[2] != sent) {
            rejection = "SPI client returned unexpected transaction id";
        }
        if (rejection != nullptr) {
            line(rejection);
            line(context);
            return answer::rejected;
        }
        *count = r.rx[1];
        return answer::accepted;
    }

    // A status wait: a sleep of the poll interval before every poll, polls while the count is 1.
    void wait()
    {
        for (;;) {
            expect(next_item::sleep, "before a status poll");
            const event& ev = events[next_event++];
            if (ev.request != POLL_INTERVAL_US) {
                violation("a status poll slept " + std::to_string(ev.request) + " us");
            }
            std::int32_t count = 0;
            if (frame(CMD_STATUS, 0, "Unable to read client status", &count) != answer::accepted || count != 1) {
                return;
            }
        }
    }

    // Synchronisation: at most 1 + FLUSH_RETRIES one-byte exchanges, up to the first CLIENT_READY.
    bool sync()
    {
        for (std::int32_t attempt = 0; attempt <= FLUSH_RETRIES; ++attempt) {
            const spisim_record& r = transfer("synchronisation");
            if (r.len != 1 || r.tx[0] != 0x00) {
                violation("transfer " + std::to_string(r.seq) + " is no synchronisation exchange");
            }
            if (r.kind == SPISIM_FAILED) {
                line("SPI transfer error: " + error_text(r.error));
            } else if (r.rx[0] == CLIENT_READY) {
                return true;
            }
        }
        line("Unable to get SPI client into command mode");
        end(true);
        return false;
    }

    // One block as read_n must gather it: reads asking for what is still missing, up to a full
    // block or an end of input. Returns its size, or -1 when the run ended here.
    std::int32_t read_block()
    {
        std::int32_t have = 0;
        for (;;) {
            expect(next_item::read, have == 0 ? "before the next block" : "within a block");
            const event& ev = events[next_event++];
            if (ev.request != static_cast<std::size_t>(BLOCK_SIZE - have)) {
                violation("a read asked for " + std::to_string(ev.request) + " bytes with " + std::to_string(have) +
                          " of the block in");
            }
            // An input with nothing yet (non-blocking) is waited on and read again.
            if (ev.result < 0 && ev.error == EAGAIN) {
                continue;
            }
            if (ev.result < 0) {
                line("input read(): " + error_text(ev.error));
                end(true);
                return -1;
            }
            if (ev.result == 0) {
                if (have == 0) {
                    end(false);
                    return -1;
                }
                return have;
            }
            have += static_cast<std::int32_t>(ev.result);
            if (have == BLOCK_SIZE) {
                return have;
            }
        }
    }

    // One chunk of the block: the data command, then the data phase. False when the run ended.
    bool chunk(const std::uint8_t* block, std::uint8_t code)
    {
        std::int32_t count = 0;
        if (frame(CMD_DATA, code, "Error sending data command", &count) != answer::accepted) {
            end(true);
            return false;
        }
        const std::uint32_t n = code == 0 ? static_cast<std::uint32_t>(BLOCK_SIZE) : code;
        const spisim_record& r = transfer("data phase");
        if (r.len != n) {
            violation("transfer " + std::to_string(r.seq) + ": data phase of " + std::to_string(r.len) +
                      " bytes after length code " + std::to_string(code));
        }
        if (r.kind == SPISIM_FAILED) {
            line("SPI transfer error: " + error_text(r.error));
            line("Error sending data");
            end(true);
            return false;
        }
        // The bytes must be this chunk of the block, with CMD_RESET replaced, right after the
        // data received before.
        if (r.kind != SPISIM_DATA || r.data_offset != data_offset || data_offset + n > received_size) {
            violation("transfer " + std::to_string(r.seq) + ": data phase not received in order");
        }
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint8_t want = block[i] == CMD_RESET ? 0x91 : block[i];
            if (received[data_offset + i] != want) {
                violation("data byte " + std::to_string(data_offset + i) + " arrived changed");
            }
        }
        data_offset += n;
        if (count == 1) {
            wait();
        }
        return true;
    }

    void run()
    {
        if (!sync()) {
            return;
        }
        std::int32_t count = 0;
        if (frame(CMD_RESET, 0, "Unable to reset the SPI client", &count) != answer::accepted) {
            end(true);
            return;
        }
        if (count == 0) {
            wait();
        }
        for (;;) {
            const std::size_t start = stream_offset;
            const std::int32_t n = read_block();
            if (n < 0) {
                return;
            }
            stream_offset += static_cast<std::size_t>(n);
            const std::uint8_t* block = input + start;
            // The chunks of a block: a full one has code 0; a shorter one goes as 255 and the rest.
            if (n == BLOCK_SIZE) {
                if (!chunk(block, 0)) {
                    return;
                }
            } else {
                for (std::int32_t at = 0; at < n; at += 255) {
                    const std::int32_t piece = n - at < 255 ? n - at : 255;
                    if (!chunk(block + at, static_cast<std::uint8_t>(piece))) {
                        return;
                    }
                }
            }
        }
    }
};

FILE* g_captured = nullptr;
char g_captured_text[1 << 16];

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    g_main_thread = pthread_self();
    g_real_stderr = fdopen(dup(STDERR_FILENO), "w");
    setvbuf(g_real_stderr, nullptr, _IONBF, 0);
    g_run.input_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    plan p = decode(data, size);
    char err[256] = {};
    if (spisim_begin(p.script.c_str(), err, sizeof err) != 0) {
        // A script the bench refuses says nothing about the tool.
        return -1;
    }
    transaction_id = 0;

    run_state& r = g_run;
    r.script = p.script;
    r.input = p.input;
    r.input_size = p.input_size;
    r.offset = 0;
    r.schedule = p.schedule;
    r.next_step = 0;
    r.events.clear();
    r.sleeps = 0;
    r.reads = 0;
    // Bounds that only a tool that loops where it must not can reach.
    // Every chunk, and the reset, may start a wait; a realtime client frees a buffer in the time
    // of rate / POLL_INTERVAL polls.
    const std::size_t waits = 2 * (p.input_size / BLOCK_SIZE + p.schedule.size() + 1) + 1;
    // A random wait goes on one poll in two: 64 more polls happen once in 2^64 waits.
    const std::size_t per_wait = (p.realtime ? BLOCK_SIZE * 1000000U / (POLL_INTERVAL_US * p.rate) + 3 : 3) +
                                 (p.jitter ? 64 : 0);
    r.sleep_limit = p.scripted_polls + waits * per_wait + 64;
    r.read_limit = p.input_size + p.schedule.size() + 64;
    r.clock_ns = 1000000000U;

    const int device = open("/dev/spidev1.0", O_RDWR);
    if (device < 0) {
        violation(std::string("the emulated device did not open: ") + std::strerror(errno));
    }

    // The tool's lines go to a memory stream for the length of the run.
    FILE* saved = stderr;
    g_captured = fmemopen(g_captured_text, sizeof g_captured_text, "w");
    setvbuf(g_captured, nullptr, _IONBF, 0);
    stderr = g_captured;
    r.active = true;
    const std::int32_t result = send_file(device, r.input_fd);
    r.active = false;
    const long written = ftell(g_captured);
    (void)fclose(g_captured);
    stderr = saved;
    (void)close(device);
    const std::string messages(g_captured_text, written > 0 ? static_cast<std::size_t>(written) : 0U);

    walk w;
    const spisim_record* first = nullptr;
    const std::size_t n = spisim_records(&first);
    if (n >= SPISIM_MAX_RECORDS) {
        return 0; // the record was cut short: nothing to check against
    }
    w.records.assign(first, first + n);
    w.events = r.events;
    w.received_size = spisim_received(&w.received);
    w.input = p.input;
    w.run();

    if (messages != w.messages) {
        violation("standard error was\n" + messages + "--- and should have been\n" + w.messages);
    }
    if ((result < 0) != w.must_fail) {
        violation("send_file returned " + std::to_string(result) + (w.must_fail ? " after a failure" : " at the end"));
    }
    if (w.data_offset != w.received_size) {
        violation("the client received bytes no data phase carried");
    }
    spisim_counters c{};
    spisim_get_counters(&c);
    // SPIFEED_FUZZ_SHOW=1 prints each run: to see what a corpus file or a crash input does.
    if (getenv("SPIFEED_FUZZ_SHOW") != nullptr) {
        (void)fprintf(g_real_stderr, "--- script ---\n%s--- input %zu bytes, %zu read steps; send_file %d; "
                      "%llu transfers, %llu status polls, %llu data bytes\n%s",
                      p.script.c_str(), p.input_size, p.schedule.size(), result,
                      static_cast<unsigned long long>(c.transfers), static_cast<unsigned long long>(c.status_polls),
                      static_cast<unsigned long long>(c.data_bytes), messages.c_str());
    }
    if (c.protocol_errors != 0 || c.refused != 0) {
        violation("the bench counted protocol errors or refused requests");
    }
    return 0;
}
