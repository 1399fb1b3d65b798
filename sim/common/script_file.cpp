// Reading a script file: one loop for the launcher, which checks a script before it runs the
// command, and for the preloaded library, which applies it in the command's process.
#include "script.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace spisim {

int read_script_text(int fd, const char* path, char (&text)[SCRIPT_BYTES], std::size_t* len, char* err,
                     std::size_t err_size)
{
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = read(fd, text + have, sizeof text - have);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            (void)std::snprintf(err, err_size, "cannot read the script %s: %s", path, std::strerror(errno));
            return -1;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
        // A full buffer means the file may go on: too large, whatever follows.
        if (have == sizeof text) {
            (void)std::snprintf(err, err_size, "the script %s is larger than %zu bytes", path, sizeof text - 1);
            return -1;
        }
    }
    text[have] = '\0';
    *len = have;
    return 0;
}

int apply_script_file(int fd, const char* path, config* cfg, char* err, std::size_t err_size)
{
    static char text[SCRIPT_BYTES];
    std::size_t have = 0;
    if (read_script_text(fd, path, text, &have, err, err_size) < 0) {
        return -1;
    }
    char reason[256];
    if (parse_script(text, have, cfg, reason, sizeof reason) < 0) {
        (void)std::snprintf(err, err_size, "%s: %s", path, reason);
        return -1;
    }
    return 0;
}

} // namespace spisim
