// A program run as a test's child: started after the caller's preparation (redirections,
// directory, environment), waited for with a deadline, its group killed past it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

// Starts argv (found on PATH unless it names a path) in a child. With own_group the child
// leads a process group of its own, so that a timeout ends whatever it started. prepare() runs
// in the child before the exec; false gives up there (exit 122). A failed exec exits 123.
template <typename Prepare>
pid_t start_child(const std::vector<std::string>& argv, Prepare prepare, bool own_group = true)
{
    const pid_t child = fork();
    if (child == 0) {
        if (own_group) {
            setpgid(0, 0);
        }
        if (!prepare()) {
            _exit(122);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(123);
    }
    return child;
}

// Waits for child for at most timeout_s seconds; past that it is killed (with its group) and
// the test fails, naming what. Returns the wait status.
inline int wait_child(pid_t child, int timeout_s, const std::string& what)
{
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            (void)kill(-child, SIGKILL);
            (void)kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << what << " did not finish within " << timeout_s << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

// A wait status as a shell reports it: the exit code, or 128 + the signal.
inline int exit_code(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
