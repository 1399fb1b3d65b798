// spifeed-check: is the bus wired, is the client there. Sets the device up as spifeed does,
// then either clocks a loopback pattern or probes the client and resets it, and reports in
// plain words on standard output what works and what to look at.
#include "probe.hpp"
#include "client_node.hpp"
#include "report.hpp"
#include "spi_transfer.hpp"

#include <getopt.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Exit statuses: the check passed; it found a fault on the bus or in the client; the command
// line was wrong; the device could not be opened or set up (as spifeed's).
constexpr int CHECK_PASSED = 0;
constexpr int CHECK_FAILED = 1;
constexpr int USAGE_ERROR = 2;
constexpr int SETUP_FAILED = 255;

constexpr const char* VERSION_TEXT = "spifeed-check 1.0.0\n";

constexpr const char* USAGE_TEXT =
    "Usage: spifeed-check [--device PATH] [--speed HZ] [--loopback]\n"
    "Checks the SPI bus and the client that spifeed feeds, and says what to look at.\n"
    "\n"
    "  -d, --device PATH  the spidev node (default /dev/spidev1.0)\n"
    "  -s, --speed HZ     clock the probe at HZ instead of 1000000 (spifeed's own frames, the\n"
    "                     reset and the status, stay at 1000000)\n"
    "  -l, --loopback     MOSI joined to MISO, client unplugged: check that every byte comes back\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "\n"
    "Exit status: 0 when the client answered and took its reset (with --loopback: when every\n"
    "byte came back), 1 when the check found a fault, 2 for a bad command line, 255 when the\n"
    "device could not be opened or set up.\n";

struct options {
    const char* device;
    std::uint32_t speed_hz;
    bool loopback;
};

int usage_error(const char* what, const char* value)
{
    (void)std::fprintf(stderr, "spifeed-check: %s%s\nTry 'spifeed-check --help'.\n", what, value);
    return USAGE_ERROR;
}

// Fills opts from the command line. Returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, options* opts)
{
    static const option LONG_OPTIONS[] = {
        {"device", required_argument, nullptr, 'd'}, {"speed", required_argument, nullptr, 's'},
        {"loopback", no_argument, nullptr, 'l'},     {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        const int c = getopt_long(argc, argv, ":d:s:lhV", LONG_OPTIONS, nullptr);
        if (c == -1) {
            break;
        }
        switch (c) {
        case 'd':
            opts->device = optarg;
            break;
        case 's': {
            const char* end = optarg + std::strlen(optarg);
            std::uint32_t hz = 0;
            const auto parsed = std::from_chars(optarg, end, hz);
            if (parsed.ec != std::errc{} || parsed.ptr != end || hz == 0) {
                return usage_error("--speed needs a clock in Hz from 1 to 4294967295, not ", optarg);
            }
            opts->speed_hz = hz;
            break;
        }
        case 'l':
            opts->loopback = true;
            break;
        case 'h':
            (void)std::fputs(USAGE_TEXT, stdout);
            return std::fflush(stdout) == 0 ? CHECK_PASSED : CHECK_FAILED;
        case 'V':
            (void)std::fputs(VERSION_TEXT, stdout);
            return std::fflush(stdout) == 0 ? CHECK_PASSED : CHECK_FAILED;
        case ':':
            return usage_error("an option needs a value: ", argv[optind - 1]);
        default:
            return usage_error("unknown option ", argv[optind - 1]);
        }
    }
    if (optind < argc) {
        return usage_error("unexpected argument ", argv[optind]);
    }
    return -1;
}

// Reads the bus and chip select from a node named as spidev names its nodes, spidevB.C.
// Returns false for any other name.
bool parse_spidev_name(const char* path, unsigned* bus, unsigned* chip_select)
{
    constexpr char PREFIX[] = "spidev";
    const char* slash = std::strrchr(path, '/');
    const char* name = slash == nullptr ? path : slash + 1;
    if (std::strncmp(name, PREFIX, sizeof PREFIX - 1) != 0) {
        return false;
    }
    const char* end = name + std::strlen(name);
    const auto bus_part = std::from_chars(name + sizeof PREFIX - 1, end, *bus);
    if (bus_part.ec != std::errc{} || bus_part.ptr == end || *bus_part.ptr != '.') {
        return false;
    }
    const auto chip_part = std::from_chars(bus_part.ptr + 1, end, *chip_select);
    return chip_part.ec == std::errc{} && chip_part.ptr == end;
}

// What a failed open means, in the README's words. The package's overlay and udev rule make
// the tool's own node; another node is named by the bus and chip select in its name.
void advise_open(int error, const char* path)
{
    (void)std::printf("device   %s: %s\n", path, std::strerror(error));
    const bool own_node = std::strcmp(path, SPI_DEVICE_PATH) == 0;
    unsigned bus = 0;
    unsigned chip_select = 0;
    const bool spidev_name = parse_spidev_name(path, &bus, &chip_select);
    if (error == ENOENT && own_node) {
        (void)std::printf("verdict  %s does not exist: the board's device tree has no SPI bus 1 with the client "
                          "at chip select 0, or spidev is not bound to it (see the package's overlay and udev "
                          "rule; ls /dev/spidev* lists the nodes there are)\n",
                          path);
    } else if (error == ENOENT && spidev_name) {
        (void)std::printf("verdict  %s does not exist: the board's device tree has no SPI bus %u with a device "
                          "at chip select %u, or spidev is not bound to it (ls /dev/spidev* lists the nodes "
                          "there are)\n",
                          path, bus, chip_select);
    } else if (error == ENOENT) {
        (void)std::printf("verdict  %s does not exist (ls /dev/spidev* lists the spidev nodes there are)\n", path);
    } else if ((error == EACCES || error == EPERM) && own_node) {
        (void)std::printf("verdict  no permission to open %s: the package's udev rule gives it to the group "
                          "audio; join it (sudo usermod -aG audio $USER) and log in again\n",
                          path);
    } else if (error == EACCES || error == EPERM) {
        (void)std::printf("verdict  no permission to open %s: ls -l %s shows its owner and group\n", path, path);
    } else {
        (void)std::printf("verdict  %s could not be opened\n", path);
    }
}

// Whether the device takes a request that every spidev node answers: a node whose driver
// refuses one of the settings is a controller that cannot do it, any other node is no spidev.
bool answers_as_spidev(int device)
{
    std::uint8_t bits = 0;
    return ioctl(device, SPI_IOC_RD_BITS_PER_WORD, &bits) == 0;
}

// What a failed setting request means.
void advise_setup(int error, int device, const char* path, const char* setting)
{
    (void)std::printf("device   %s: the %s could not be set or read back: %s\n", path, setting, std::strerror(error));
    const bool mode = std::strcmp(setting, "mode") == 0;
    if (error == ENOTTY || (mode && !answers_as_spidev(device))) {
        (void)std::printf("verdict  %s is not an spidev device\n", path);
    } else if (mode) {
        (void)std::printf("verdict  the controller cannot do mode 3 (clock idles high, data taken on the rising "
                          "edge), which the client needs; a Raspberry Pi's bus 1, its auxiliary controller, "
                          "offers only clock phase 0: the package's overlay spifeed-rpi (dtoverlay=spifeed-rpi "
                          "in config.txt) makes the main controller bus 1\n");
    } else {
        (void)std::printf("verdict  the controller refuses the %s that spifeed needs\n", setting);
    }
}

// The setting each set-up step writes or reads back, as the advice names it.
const char* setting_of(node_step step)
{
    switch (step) {
    case node_step::set_mode:
    case node_step::get_mode:
        return "mode";
    case node_step::set_bits:
    case node_step::get_bits:
        return "word size";
    case node_step::set_speed:
    case node_step::get_speed:
    case node_step::done:
        break;
    }
    return "clock speed";
}

// Opens the device for reading and writing, above the standard descriptors, and takes the lock
// (a player or spifeed on the client would be reset under it). Returns it, or -1 after the
// message and, when the open itself failed, the advice.
int open_device(const char* path)
{
    std::int32_t open_error = 0;
    const std::int32_t device = open_node(path, false, &open_error);
    if (device < 0 && open_error != 0) {
        advise_open(open_error, path);
    }
    return device < 0 ? -1 : device;
}

// Sets the device up as spifeed does, at the given speed, and reports the settings read
// back. Returns false after the message and the advice.
bool set_up(int device, const char* path, std::uint32_t speed_hz)
{
    node_setup setup{};
    const std::int32_t result = set_up_node(device, speed_hz, &setup);
    if (result < 0) {
        advise_setup(-result, device, path, setting_of(setup.failed));
        return false;
    }
    const std::uint8_t mode = setup.mode;
    const std::uint8_t bits = setup.bits;
    report_device(path, mode, bits, setup.speed_hz);
    // The settings read back are the device's: a mode or word size other than asked for would
    // make every exchange wrong.
    if (mode != SPI_MODE || (bits != SPI_BITS_PER_WORD && bits != 0)) {
        (void)std::printf("verdict  the device reports mode %u and %u bits per word after mode %u and %u bits "
                          "were set: its driver does not keep them\n",
                          mode, bits, SPI_MODE, SPI_BITS_PER_WORD);
        return false;
    }
    return true;
}

int run_check(const options& opts)
{
    const int device = open_device(opts.device);
    if (device < 0) {
        return SETUP_FAILED;
    }
    if (!set_up(device, opts.device, opts.speed_hz)) {
        (void)close(device);
        return SETUP_FAILED;
    }
    bool passed = false;
    if (opts.loopback) {
        loopback_result loop{};
        loop_back(device, opts.speed_hz, &loop);
        passed = report_loopback(loop, opts.speed_hz);
    } else {
        miso_tally tally{};
        listen(device, opts.speed_hz, &tally);
        passed = report_miso(tally, opts.speed_hz);
        if (passed) {
            client_start start{};
            start_client(device, &start);
            passed = report_client(start);
        }
    }
    if (close(device) < 0) {
        perror("can't close device");
        return CHECK_FAILED;
    }
    return passed ? CHECK_PASSED : CHECK_FAILED;
}

} // namespace

int main(int argc, char** argv)
{
    options opts{SPI_DEVICE_PATH, SPI_SPEED_HZ, false};
    const int parsed = parse_options(argc, argv, &opts);
    if (parsed >= 0) {
        return parsed;
    }
    const int status = run_check(opts);
    // The report is the program's output: one that could not be written is a failure.
    if (std::fflush(stdout) != 0) {
        perror("spifeed-check: standard output");
        return CHECK_FAILED;
    }
    return status;
}
