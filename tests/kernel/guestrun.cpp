// guestrun: the small tools the kernel-stack guest needs beside busybox.
//
//   guestrun run IN OUT ERR -- COMMAND [ARGS...]
//       runs COMMAND with standard input from IN and standard output and error into OUT and
//       ERR, waits for it and prints one line:
//       status=S user_us=U sys_us=K wall_us=W
//       S is the exit status, or 128+N when signal N ended it. U and K are the child's user
//       and system time from its rusage, W the wall time from start to exit.
//   guestrun pattern N
//       writes N bytes of the test pattern: the first 256 are every byte value once, starting
//       with 0x90 (the reset code), then a pseudo-random sequence from a fixed seed.
//   guestrun expect
//       copies standard input to standard output with every 0x90 replaced by 0x91, as the
//       client must receive it.
//
// Built statically so that it runs before anything else is in place.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::uint8_t RESET_CODE = 0x90;
constexpr std::uint8_t RESET_STAND_IN = 0x91;

bool write_all(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

int pattern(unsigned long long n)
{
    std::uint8_t buf[65536];
    std::uint32_t state = 0x2545F491u;
    unsigned long long i = 0;
    while (i < n) {
        std::size_t k = 0;
        for (; k < sizeof buf && i < n; ++k, ++i) {
            if (i < 256) {
                // 167 is odd, so i*167 runs through every value once; i = 0 gives 0x90.
                buf[k] = static_cast<std::uint8_t>(RESET_CODE + i * 167u);
            } else {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                buf[k] = static_cast<std::uint8_t>(state >> 24);
            }
        }
        if (!write_all(STDOUT_FILENO, buf, k))
            return 1;
    }
    return 0;
}

int expect()
{
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return 1;
        if (r == 0)
            return 0;
        for (ssize_t k = 0; k < r; ++k) {
            if (buf[k] == RESET_CODE)
                buf[k] = RESET_STAND_IN;
        }
        if (!write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(r)))
            return 1;
    }
}

long long micros(const timeval& t)
{
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

long long now_us()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Opens path onto fd in the child; exits the child when it cannot.
void redirect(const char* path, int flags, int fd)
{
    const int opened = open(path, flags, 0644);
    if (opened < 0 || dup2(opened, fd) < 0) {
        perror(path);
        _exit(127);
    }
    if (opened != fd)
        close(opened);
}

int run(char** argv)
{
    const char* in = argv[0];
    const char* out = argv[1];
    const char* err = argv[2];
    char** command = argv + 4;

    const long long start = now_us();
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        redirect(in, O_RDONLY, STDIN_FILENO);
        redirect(out, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
        redirect(err, O_WRONLY | O_CREAT | O_TRUNC, STDERR_FILENO);
        execv(command[0], command);
        perror(command[0]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            perror("wait4");
            return 1;
        }
    }
    const long long wall = now_us() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("status=%d user_us=%lld sys_us=%lld wall_us=%lld\n", code, micros(usage.ru_utime),
                micros(usage.ru_stime), wall);
    return 0;
}

int usage()
{
    std::fputs("usage: guestrun run IN OUT ERR -- COMMAND [ARGS...] | pattern N | expect\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 7 && std::strcmp(argv[1], "run") == 0 && std::strcmp(argv[5], "--") == 0)
        return run(argv + 2);
    if (argc == 3 && std::strcmp(argv[1], "pattern") == 0) {
        char* end = nullptr;
        const unsigned long long n = std::strtoull(argv[2], &end, 10);
        if (*argv[2] == '\0' || *end != '\0')
            return usage();
        return pattern(n);
    }
    if (argc == 2 && std::strcmp(argv[1], "expect") == 0)
        return expect();
    return usage();
}
