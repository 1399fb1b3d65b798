// Long streams through the real spifeed under the bench: every byte arrives, in order, with a
// client that keeps making the host wait at random and the process stopped and continued on
// the way; the tool's peak memory stays flat and it holds no descriptor at the end but the
// three standard ones. Prints its figures.
//
// SPIFEED_SOAK_BYTES sets the length of the long stream (default 64 MiB; K, M and G suffixes
// are binary): SPIFEED_SOAK_BYTES=1G ctest --test-dir build -L soak --output-on-failure -V
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../support/child.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef SPIFEED_TEST_PRELOAD
#define SPIFEED_TEST_PRELOAD ""
#endif

namespace {

constexpr std::uint64_t MiB = 1U << 20;

std::uint64_t soak_bytes()
{
    const char* text = std::getenv("SPIFEED_SOAK_BYTES");
    if (text == nullptr || *text == '\0') {
        return 64 * MiB;
    }
    char* end = nullptr;
    std::uint64_t n = std::strtoull(text, &end, 10);
    switch (end != nullptr ? *end : '\0') {
    case 'G': case 'g': n <<= 30; break;
    case 'M': case 'm': n <<= 20; break;
    case 'K': case 'k': n <<= 10; break;
    default: break;
    }
    return n;
}

// FNV-1a over the bytes, in order: a lost, added or moved byte changes it.
struct digest {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    std::uint64_t n = 0;
    void add(const std::uint8_t* p, std::size_t len)
    {
        for (std::size_t i = 0; i < len; ++i) {
            h = (h ^ p[i]) * 0x100000001b3ULL;
        }
        n += len;
    }
};

std::map<std::string, std::string> read_stats(const std::string& path)
{
    std::map<std::string, std::string> stats;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) {
            stats[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return stats;
}

std::uint64_t number(const std::map<std::string, std::string>& stats, const char* key)
{
    const auto it = stats.find(key);
    EXPECT_NE(it, stats.end()) << "no counter " << key;
    return it == stats.end() ? 0 : std::strtoull(it->second.c_str(), nullptr, 10);
}

struct soak_result {
    int status = -1;
    std::string err;
    std::map<std::string, std::string> stats;
    digest sent;      // what the client must play: the input with 0x90 turned into 0x91
    digest played;    // what it played
    double seconds = 0;
    int stops = 0;
};

// Streams n random bytes (from seed) through spisim and spifeed. The input goes through a
// pipe and the capture through a FIFO, each hashed on the way, so nothing of the size of the
// stream is ever stored. With stop_every_ms, the whole run is stopped for 50 ms that often.
soak_result soak(std::uint64_t n, std::uint32_t seed, const std::string& script, int stop_every_ms)
{
    soak_result r;
    const std::string dir = "soak-" + std::to_string(getpid()) + "-" + std::to_string(seed);
    mkdir(dir.c_str(), 0755);
    const std::string script_path = dir + "/script";
    const std::string stats_path = dir + "/stats";
    const std::string capture = dir + "/capture.fifo";
    const std::string err_path = dir + "/stderr";
    std::ofstream(script_path) << script;
    unlink(capture.c_str());
    EXPECT_EQ(mkfifo(capture.c_str(), 0644), 0);
    // Held open for reading and writing: the bench's open never blocks, and the drain below
    // decides where the capture ends.
    const int capture_fd = open(capture.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(capture_fd, 0);

    int input[2] = {-1, -1};
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    const auto start = std::chrono::steady_clock::now();
    // The stops reach the launcher and the tool through the child's own group.
    const pid_t child = start_child(
        {SPISIM_BIN, "-q", "--script", script_path, "--stats", stats_path, "--capture", capture, "--", SPIFEED_BIN},
        [&] {
            const int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(input[0], 0);
            dup2(e, 2);
            close_range(3, ~0U, 0);
            if (std::strlen(SPIFEED_TEST_PRELOAD) > 0) {
                setenv("LD_PRELOAD", SPIFEED_TEST_PRELOAD, 1);
            }
            return true;
        },
        {.exec_failed = 127});
    close(input[0]);

    // The input: xorshift bytes, written in pieces, hashed as the client must receive them.
    std::thread writer([&] {
        std::vector<std::uint8_t> piece(64 * 1024);
        std::uint64_t x = 0x9E3779B97F4A7C15ULL * (seed + 1U);
        for (std::uint64_t left = n; left > 0;) {
            const std::size_t len = left < piece.size() ? static_cast<std::size_t>(left) : piece.size();
            for (std::size_t i = 0; i < len; ++i) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                piece[i] = static_cast<std::uint8_t>(x >> 29);
            }
            std::vector<std::uint8_t> sent(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(len));
            for (auto& b : sent) {
                b = b == 0x90 ? 0x91 : b;
            }
            r.sent.add(sent.data(), len);
            for (std::size_t at = 0; at < len;) {
                const ssize_t put = write(input[1], piece.data() + at, len - at);
                if (put <= 0) {
                    close(input[1]);
                    return; // the tool stopped reading: the comparison tells
                }
                at += static_cast<std::size_t>(put);
            }
            left -= len;
        }
        close(input[1]);
    });

    // The capture, hashed as it comes; after the run ends, what is left in the FIFO.
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(64 * 1024);
        for (;;) {
            pollfd p{capture_fd, POLLIN, 0};
            const int ready = poll(&p, 1, 50);
            if (ready > 0) {
                const ssize_t got = read(capture_fd, buffer.data(), buffer.size());
                if (got > 0) {
                    r.played.add(buffer.data(), static_cast<std::size_t>(got));
                    continue;
                }
            }
            if (ready == 0 && ended.load()) {
                return;
            }
        }
    });

    auto next_stop = std::chrono::milliseconds(stop_every_ms);
    const Waited waited = wait_child_while(
        child, 30 * 60, "the soak run",
        [&](std::chrono::milliseconds elapsed) {
            if (stop_every_ms > 0 && elapsed >= next_stop) {
                kill(-child, SIGSTOP);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                kill(-child, SIGCONT);
                ++r.stops;
                next_stop = elapsed + std::chrono::milliseconds(stop_every_ms);
            }
        },
        5);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ended = true;
    writer.join();
    reader.join();
    close(capture_fd);
    r.status = exit_code(waited.status);
    std::ifstream err(err_path);
    r.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    r.stats = read_stats(stats_path);
    return r;
}

void expect_whole(const soak_result& r, std::uint64_t n)
{
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.played.n, n);
    EXPECT_EQ(r.played.h, r.sent.h) << "the client played other bytes than were sent";
    EXPECT_EQ(number(r.stats, "data_bytes"), n);
    EXPECT_EQ(number(r.stats, "played_bytes"), n);
    EXPECT_EQ(number(r.stats, "protocol_errors"), 0U);
    EXPECT_EQ(number(r.stats, "refused"), 0U);
    EXPECT_EQ(number(r.stats, "overruns"), 0U);
    // At the device's close the tool holds what it was given, and nothing more.
    EXPECT_EQ(r.stats.count("process_fd_list") != 0 ? r.stats.at("process_fd_list") : "", "0 1 2");
}

void report(const char* what, std::uint64_t n, const soak_result& r)
{
    std::printf("soak %-10s %8.1f MiB in %6.1f s (%6.1f MiB/s): %llu status polls in %llu waits, %d stops, "
                "peak memory (VmHWM) %llu KiB, descriptors at close: %s\n",
                what, static_cast<double>(n) / MiB, r.seconds, static_cast<double>(n) / MiB / r.seconds,
                static_cast<unsigned long long>(number(r.stats, "status_polls")),
                static_cast<unsigned long long>(number(r.stats, "waits")), r.stops,
                static_cast<unsigned long long>(number(r.stats, "vm_hwm_kb")), (r.stats.count("process_fd_list") != 0 ? r.stats.at("process_fd_list") : std::string("?")).c_str());
}

TEST(Soak, RandomWaitsAndStopsLoseNothingAndMemoryStaysFlat)
{
    const std::uint64_t n = soak_bytes();
    // One data answer in 512 asks the host to wait, and each poll of the wait goes on one time
    // in two: a few hundred waits over the default stream, each 20 ms a poll.
    const std::string script = "play instant\njitter 20261218 512\n";

    // The short streams first: their peak memory is the reference.
    const soak_result small = soak(1 * MiB, 1, script, 0);
    expect_whole(small, 1 * MiB);
    report("1 MiB", 1 * MiB, small);
    const std::uint64_t mid_n = n / 4 < 16 * MiB ? n / 4 : 16 * MiB;
    const soak_result mid = soak(mid_n, 2, script, 0);
    expect_whole(mid, mid_n);
    report("reference", mid_n, mid);

    const soak_result big = soak(n, 3, script, 700);
    expect_whole(big, n);
    report("long", n, big);
    EXPECT_GT(big.stops, 0);

    // Beyond 16 MiB the bench's own in-process records are full, so from there on any growth
    // would be the tool's. It keeps one block on its stack and nothing on the heap.
    if (mid_n == 16 * MiB) {
        EXPECT_LE(number(big.stats, "vm_hwm_kb"), number(mid.stats, "vm_hwm_kb") + 1024)
            << "peak memory grew with the length of the stream";
    }
}

} // namespace
