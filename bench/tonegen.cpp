// tonegen: writes a short test tune as 8-bit unsigned mono samples, the format the SPI client
// plays, for trying spifeed without sox or a sound file at hand.
//
//   tonegen SECONDS [RATE] > tune.u8
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr double PI = 3.14159265358979323846;
// A rising arpeggio, a quarter second a note.
constexpr double NOTES_HZ[] = {261.63, 329.63, 392.00, 523.25, 392.00, 329.63};
constexpr double NOTE_SECONDS = 0.25;

constexpr const char* USAGE = "usage: tonegen SECONDS [RATE] > FILE\n";
constexpr const char* HELP =
    "Writes a tune of SECONDS seconds (a rising arpeggio, a quarter second a note) to standard\n"
    "output as unsigned 8-bit mono samples at RATE samples a second (default 44100), the format\n"
    "spifeed and the bench's client play. SECONDS may be a fraction (0.5).\n"
    "\n"
    "  build/tonegen 3 > build/tune.u8\n"
    "  build/tonegen 3 | build/spisim -- build/spifeed\n";

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        // Asked for: usage on standard output, success.
        if (fputs(USAGE, stdout) < 0 || fputs(HELP, stdout) < 0 || fflush(stdout) != 0) {
            perror("tonegen: write");
            return 1;
        }
        return 0;
    }
    if (argc < 2 || argc > 3) {
        (void)fputs(USAGE, stderr);
        return 2;
    }
    const double seconds = std::strtod(argv[1], nullptr);
    const long rate = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 44100;
    if (!(seconds > 0.0) || rate <= 0) {
        (void)fputs("tonegen: SECONDS and RATE must be positive\n", stderr);
        return 2;
    }

    const auto total = static_cast<std::uint64_t>(seconds * static_cast<double>(rate));
    std::uint8_t chunk[4096];
    std::size_t filled = 0;
    for (std::uint64_t i = 0; i < total; ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(rate);
        const auto note = static_cast<std::size_t>(t / NOTE_SECONDS) % (sizeof NOTES_HZ / sizeof NOTES_HZ[0]);
        const double in_note = std::fmod(t, NOTE_SECONDS) / NOTE_SECONDS;
        // A short attack and a decay, so notes do not click into each other.
        const double envelope = std::fmin(1.0, in_note * 20.0) * (1.0 - in_note * 0.7);
        const double sample = 0.6 * envelope * std::sin(2.0 * PI * NOTES_HZ[note] * t);
        chunk[filled++] = static_cast<std::uint8_t>(std::lround(128.0 + 127.0 * sample));
        if (filled == sizeof chunk || i + 1 == total) {
            if (write(STDOUT_FILENO, chunk, filled) != static_cast<ssize_t>(filled)) {
                perror("tonegen: write");
                return 1;
            }
            filled = 0;
        }
    }
    return 0;
}
