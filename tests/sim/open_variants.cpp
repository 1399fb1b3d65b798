// Opens the device path through every C library entry point a program can reach, one per
// argument, and reads the mode back through the descriptor each one gave. Built with
// _FORTIFY_SOURCE, so that flags unknown at compile time go through the checked __open_2
// family. Prints one line per entry point: its name, then "ok" or the error text.
#include <fcntl.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* PATH = "/dev/spidev1.0";

int open_by(const char* how, int flags)
{
    if (std::strcmp(how, "open") == 0) {
        return open(PATH, flags);
    }
    if (std::strcmp(how, "open-mode") == 0) {
        return open(PATH, flags | O_CREAT, 0600);
    }
    if (std::strcmp(how, "openat") == 0) {
        return openat(AT_FDCWD, PATH, flags);
    }
    if (std::strcmp(how, "open64") == 0) {
        return open64(PATH, flags);
    }
    if (std::strcmp(how, "openat64") == 0) {
        return openat64(AT_FDCWD, PATH, flags);
    }
    if (std::strcmp(how, "creat") == 0) {
        return creat(PATH, 0600);
    }
    if (std::strcmp(how, "creat64") == 0) {
        return creat64(PATH, 0600);
    }
    errno = EINVAL;
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Flags from the command line are unknown to the compiler: the fortified paths it is.
    const int flags = static_cast<int>(std::strtol(argv[1], nullptr, 0));
    for (int i = 2; i < argc; ++i) {
        const int fd = open_by(argv[i], flags);
        if (fd < 0) {
            std::printf("%s %s\n", argv[i], std::strerror(errno));
            continue;
        }
        std::uint8_t mode = 0xFF;
        const int got = ioctl(fd, SPI_IOC_RD_MODE, &mode);
        std::printf("%s %s mode=%d cloexec=%d\n", argv[i], got == 0 ? "ok" : std::strerror(errno), mode,
                    (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? 1 : 0);
        if (close(fd) != 0 || fcntl(fd, F_GETFD) != -1) {
            std::printf("%s close left the descriptor open\n", argv[i]);
        }
    }
    return 0;
}
