// A program run as a test's child: started after the caller's preparation (redirections,
// directory, environment, user), waited for with a deadline, its group killed past it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// How a child is started. With own_group the child leads a process group of its own, so that
// a signal or a timeout reaches whatever it started. The two exit codes tell a failed
// preparation from a failed exec.
struct ChildOptions {
    bool own_group = true;
    int prepare_failed = 122;
    int exec_failed = 123;
};

// Starts argv (found on PATH unless it names a path) in a child. prepare() runs in the child
// before the exec; false gives up there.
template <typename Prepare>
pid_t start_child(const std::vector<std::string>& argv, Prepare prepare, ChildOptions options = {})
{
    const pid_t child = fork();
    if (child == 0) {
        if (options.own_group) {
            setpgid(0, 0);
        }
        if (!prepare()) {
            _exit(options.prepare_failed);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(options.exec_failed);
    }
    // The group from this side too, so that a signal sent to it right away never finds it
    // missing because the child has not run yet.
    if (child > 0 && options.own_group) {
        (void)setpgid(child, child);
    }
    return child;
}

struct Waited {
    int status = 0;
    bool timed_out = false;
};

// Waits for child for at most timeout_s seconds; past that it is killed (with its group) and
// the test fails, naming what. While it runs, during(elapsed) is called every poll_ms, for a
// test that signals the child on the way.
template <typename During>
Waited wait_child_while(pid_t child, int timeout_s, const std::string& what, During during, int poll_ms = 2)
{
    Waited w;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::seconds(timeout_s);
    while (waitpid(child, &w.status, WNOHANG) == 0) {
        const auto now = std::chrono::steady_clock::now();
        during(std::chrono::duration_cast<std::chrono::milliseconds>(now - start));
        if (now > deadline) {
            (void)kill(-child, SIGKILL);
            (void)kill(child, SIGKILL);
            waitpid(child, &w.status, 0);
            w.timed_out = true;
            ADD_FAILURE() << what << " did not finish within " << timeout_s << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
    }
    return w;
}

// The same with nothing to do on the way. Returns the wait status.
inline int wait_child(pid_t child, int timeout_s, const std::string& what)
{
    return wait_child_while(child, timeout_s, what, [](std::chrono::milliseconds) {}).status;
}

// A wait status as a shell reports it: the exit code, or 128 + the signal.
inline int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
