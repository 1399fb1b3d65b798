// The live results (SPISIM_LIVE) and the capture as a command leaves them, however it ends:
// the counters sit in a shared mapping of the file, the capture is written as it plays.
#include "child.hpp"
#include "emulator.hpp"
#include "live_results.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

bytes file_bytes(const std::string& path)
{
    bytes out;
    const int fd = open(path.c_str(), O_RDONLY);
    std::uint8_t buf[4096];
    for (ssize_t got = 0; fd >= 0 && (got = read(fd, buf, sizeof buf)) > 0;) {
        out.insert(out.end(), buf, buf + got);
    }
    if (fd >= 0) {
        close(fd);
    }
    return out;
}

std::uint32_t le32(const bytes& b, std::size_t at)
{
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// spifeed with the bench preloaded, its input a pipe the test writes; the results file created
// as the launcher creates it.
struct PreloadedRun {
    std::string dir;
    pid_t child = -1;
    int input = -1;
    live_results* live = nullptr;

    void start()
    {
        char name[] = "/tmp/spisim-live-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        const std::string results = dir + "/live";
        const int fd = open(results.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, sizeof(live_results)), 0);
        void* at = mmap(nullptr, sizeof(live_results), PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(at, MAP_FAILED);
        close(fd);
        live = static_cast<live_results*>(at);
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        std::vector<std::string> command = emulator();
        if (!command.empty()) {
            command.insert(command.end(), {"-E", std::string("LD_PRELOAD=") + SPISIM_LIB});
        }
        command.emplace_back(SPIFEED_BIN);
        const std::string capture = dir + "/capture";
        const bool preload = command.size() == 1;
        child = start_child(
            command,
            [&] {
                dup2(pipe_fds[0], 0);
                close(pipe_fds[0]);
                close(pipe_fds[1]);
                if (preload) {
                    setenv("LD_PRELOAD", SPISIM_LIB, 1);
                }
                setenv("SPISIM_LIVE", results.c_str(), 1);
                setenv("SPISIM_CAPTURE", capture.c_str(), 1);
                setenv("SPISIM_WAV", "1", 1);
                setenv("SPISIM_PLAY", "instant", 1);
                return true;
            },
            {.own_group = false});
        close(pipe_fds[0]);
        input = pipe_fds[1];
    }

    // Waits, up to the timeout, for the client to have received n bytes.
    bool received(std::uint64_t n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (live->magic == LIVE_MAGIC && live->client.data_bytes >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    int wait()
    {
        return wait_child(child, 20, "spifeed");
    }

    ~PreloadedRun()
    {
        if (input >= 0) {
            close(input);
        }
        if (live != nullptr) {
            munmap(live, sizeof(live_results));
        }
        for (const char* f : {"/live", "/capture"}) {
            (void)unlink((dir + f).c_str());
        }
        (void)rmdir(dir.c_str());
    }
};

TEST(LiveResults, TheCountsAndTheCaptureOutliveTheCommand)
{
    struct Case {
        const char* name;
        bool kill; // SIGKILL mid-stream, or the end of the input
    };
    for (const Case c : {Case{"SIGKILL", true}, Case{"end of input", false}}) {
        SCOPED_TRACE(c.name);
        PreloadedRun run;
        run.start();
        bytes data(441 * 5);
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i * 7 % 0x90);
        }
        ASSERT_EQ(write(run.input, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_TRUE(run.received(data.size()));
        if (c.kill) {
            kill(run.child, SIGKILL);
        } else {
            close(run.input);
            run.input = -1;
        }
        const int status = run.wait();
        EXPECT_EQ(WIFSIGNALED(status), c.kill);
        const live_results& r = *run.live;
        EXPECT_EQ(r.version, LIVE_VERSION);
        EXPECT_EQ(r.size, sizeof(live_results));
        EXPECT_EQ(r.state, c.kill ? LIVE_RUNNING : LIVE_CLOSED);
        EXPECT_EQ(r.client.data_bytes, data.size());
        EXPECT_EQ(r.client.played_bytes, data.size());
        EXPECT_EQ(r.opens, 1U);
        EXPECT_EQ(r.speed_hz, 1000000U);
        EXPECT_EQ(r.capture_wav, 1);
        // Every played byte is on the file, after the header; only a normal end sets its sizes.
        const bytes capture = file_bytes(run.dir + "/capture");
        ASSERT_EQ(capture.size(), 44 + data.size());
        EXPECT_EQ(r.capture_bytes, data.size());
        EXPECT_EQ(bytes(capture.begin() + 44, capture.end()), data);
        EXPECT_EQ(le32(capture, 40), c.kill ? 0U : data.size());
    }
}

// The client's counters are listed once (CM_COUNTERS); the docs that list the statistics of the
// bench and of the kernel module name each one.
TEST(Counters, EveryClientCounterIsDocumented)
{
    for (const char* doc : {"docs/spisim.md", "docs/kernel-stack.md"}) {
        std::ifstream in(std::string(SPIFEED_SOURCE_DIR) + "/" + doc);
        ASSERT_TRUE(in) << doc;
        std::stringstream text;
        text << in.rdbuf();
#define DOCUMENTED(name, what) EXPECT_NE(text.str().find("`" #name "`"), std::string::npos) << doc << ": " #name;
        CM_COUNTERS(DOCUMENTED)
#undef DOCUMENTED
    }
}

} // namespace
