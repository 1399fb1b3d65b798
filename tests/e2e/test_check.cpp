// spifeed-check under the bench, as a user runs it: one case per thing that can be wrong with
// the device, the wiring or the client, each with the whole report it must print.
#include "run_tool.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The opening line of a run with default settings. A case that passes --speed, or has the driver
// keep another mode, word size or speed, spells out its own device line, because this line shows
// the values in force.
const std::string DEVICE = "device   /dev/spidev1.0: mode 3, 8 bits per word, 1000000 Hz\n";
// Holds for a marker in the very first answer at the default clock. A later marker adds what came
// before it ("after 0x00 4 times"), and a clock chosen with --speed adds "(clocked at 100000 Hz)",
// so those cases write the line themselves.
const std::string READY = "MISO     ready marker 0xbb at exchange 1\n";
const std::string RESET = "reset    accepted, the client still starting up (buffer count 0)\n";
// Two report lines in one constant: the status and the verdict that follows from it. It ends the
// report of a client that becomes ready with nothing queued, even where the exit status is 1 for
// another reason, as in close_fails.
const std::string ALL_FREE = "status   10 buffers free\nverdict  client ready, 10 of 10 buffers free\n";

// An aggregate filled by position in the tables below, so the order of the fields matters: a new
// field belongs at the end with a default, as protocol_errors has, or every case must be changed.
struct CheckCase {
    const char* name;
    std::string script;
    std::vector<std::string> args;
    int status;
    // Compared as one string, line ends included. Changing a word of the tool's report means
    // changing it here too, often in one of the shared constants.
    std::string out; // the whole report
    std::string err; // the tool's own messages
    std::uint64_t protocol_errors = 0; // exchanges the client could not place
};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter with it.
// Without it the parameter would appear as a dump of its bytes. It has to stay in the namespace of
// CheckCase to be found.
std::ostream& operator<<(std::ostream& os, const CheckCase& c)
{
    return os << c.name;
}

// An empty fixture: it ties the one test body to the three tables (Client, Wiring, Device)
// instantiated below. Another TEST_P on it would run for all of their cases.
class Check : public ::testing::TestWithParam<CheckCase> {};

TEST_P(Check, ReportsWhatItFound)
{
    const CheckCase& c = GetParam();
    // A real node other than the bench's answers through the emulator under qemu-user (ENOSYS
    // for requests it does not know), not the kernel.
    const char* emulator = std::getenv("SPIFEED_TEST_EMULATOR");
    // The size tests come before the indexing, so a case without arguments never reads args[0].
    // rfind with position 0 is a prefix test: for "/dev/urandom" it returns npos, which is not 0,
    // so the case is skipped, while "/dev/spidev1.0" would give 0 and run. A case with a script is
    // not skipped, and neither is slower_probe, whose first argument is --speed.
    if (emulator != nullptr && *emulator != '\0' && c.script.empty() && !c.args.empty() && c.args[0] == "--device" &&
        c.args.size() > 1 && c.args[1].rfind("/dev/spidev", 0) != 0) {
        // Returns from the test body at once, so the tool is not started and no expectation is
        // checked.
        GTEST_SKIP() << "the kernel's answer is only seen natively";
    }
    Invocation run;
    run.program = "spifeed-check";
    run.script = c.script;
    run.tool_args = c.args;
    run.timeout_seconds = 20;
    // The checks that follow are EXPECT, not ASSERT: when a case goes wrong, the status, the
    // report and the messages are all shown together, and the messages often explain the status.
    const Outcome o = run_tool(run);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    // The check speaks the protocol as the tool does: nothing the client cannot place.
    if (o.stats.count("protocol_errors") != 0) {
        // Guarded by the count because a run that never opened the device leaves no counters.
        // Elsewhere the expected number is 0, except in the two loopback cases where the test
        // bytes reach a client that cannot place them; these pass 1 as the last field.
        EXPECT_EQ(o.stat("protocol_errors"), c.protocol_errors);
    }
}

// Shared by the cases never_ready, ready_one_exchange_too_late and held_low. A client that keeps
// answering 0x00 and a line stuck at 0 look the same from the host, so the verdict names all the
// causes.
const std::string HELD_LOW = "verdict  MISO is held low: the client is unpowered, MISO is not wired, or chip select "
                             "does not reach the client\n";

// Faults on the client's side, with the wiring sound. The probe's limit is tested from both sides:
// "ready-from 513" succeeds after 512 zeros, "ready-from 514" fails after 513. Frames are counted
// without the probe's exchanges: frame 1 is the reset, frame 2 the first status poll. "status 1x5"
// reports full five times and then free, which fits within the ten polls after which "busy" is
// given up. Case names become part of the test names, so they must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Client, Check,
    ::testing::Values(
        CheckCase{"ready", "", {}, 0, DEVICE + READY + RESET + ALL_FREE, ""},
        CheckCase{"ready_after_start_up",
                  "ready-from 5",
                  {},
                  0,
                  DEVICE + "MISO     ready marker 0xbb at exchange 5, after 0x00 4 times\n" + RESET + ALL_FREE,
                  ""},
        CheckCase{"ready_at_the_last_exchange",
                  "ready-from 513",
                  {},
                  0,
                  DEVICE + "MISO     ready marker 0xbb at exchange 513, after 0x00 512 times\n" + RESET + ALL_FREE,
                  ""},
        CheckCase{"never_ready",
                  "ready never",
                  {},
                  1,
                  DEVICE + "MISO     no ready marker 0xbb in 513 exchanges: 0x00 513 times\n" + HELD_LOW,
                  ""},
        CheckCase{"ready_one_exchange_too_late",
                  "ready-from 514",
                  {},
                  1,
                  DEVICE + "MISO     no ready marker 0xbb in 513 exchanges: 0x00 513 times\n" + HELD_LOW,
                  ""},
        CheckCase{"stays_full",
                  "busy",
                  {},
                  1,
                  DEVICE + READY + RESET +
                      "status   buffer count 1, full, in 10 polls over 0.2 s\n"
                      "verdict  client stays full: it reports no free buffer after its reset, a client that never "
                      "plays; spifeed would wait for it, polling every 20 ms, for as long as it does\n",
                  ""},
        CheckCase{"full_for_a_while",
                  "status 1x5",
                  {},
                  0,
                  DEVICE + READY + RESET + ALL_FREE,
                  ""},
        CheckCase{"reset_refused",
                  "frame 1 marker 0",
                  {},
                  1,
                  DEVICE + READY +
                      "reset    failed (the lines above say why)\n"
                      "verdict  the client shows its ready marker but does not take the reset: it is out of step, "
                      "or the wiring garbles its answers at 1000000 Hz\n",
                  "SPI client wasn't expecting a command\n"},
        CheckCase{"status_refused",
                  "frame 2 echo 7",
                  {},
                  1,
                  DEVICE + READY + RESET +
                      "status   failed (the lines above say why)\n"
                      "verdict  the client takes the reset but not a status poll: it is out of step, or the wiring "
                      "garbles its answers at 1000000 Hz\n",
                  "SPI client returned unexpected transaction id\n"},
        CheckCase{"transfer_fails",
                  "transfer-error 1 EIO",
                  {},
                  1,
                  DEVICE +
                      "MISO     the transfer failed (the line above says why)\n"
                      "verdict  the controller's driver refuses the message: no byte reached the client\n",
                  "SPI transfer error: Input/output error\n"},
        CheckCase{"status_zero_client_starting",
                  "status 0",
                  {},
                  0,
                  DEVICE + READY + RESET + "status   0 buffers free\nverdict  client ready, 0 of 10 buffers free\n",
                  ""},
        CheckCase{"high_before_ready",
                  "ready-from 4 0xff",
                  {},
                  0,
                  DEVICE +
                      "MISO     ready marker 0xbb at exchange 4, after 0xff 3 times\n"
                      "note     MISO changed before the ready marker: noise, a loose wire, or too fast a clock (try "
                      "--speed 100000)\n" +
                      RESET + ALL_FREE,
                  ""},
        CheckCase{"close_fails",
                  "close-error EIO",
                  {},
                  1,
                  DEVICE + READY + RESET + ALL_FREE,
                  "can't close device: Input/output error\n"},
        CheckCase{"slower_probe",
                  "",
                  {"--speed", "100000"},
                  0,
                  "device   /dev/spidev1.0: mode 3, 8 bits per word, 100000 Hz\n"
                  "MISO     ready marker 0xbb at exchange 1 (clocked at 100000 Hz)\n" +
                      RESET + ALL_FREE,
                  ""}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Faults on the wire, set by what MISO carries. For other_clock_edge, the marker 0xbb is 10111011;
// repeated and read one bit late it gives 11011101, 0xdd. In the noise report the values run by
// falling count, equal counts by rising value, and stop after eight: these make 46 of the 513
// answers, the other 216 values the remaining 467. With MISO low in loopback, byte 0 was sent as
// 0x00 and so matches, which leaves 255 changed, the first at byte 1.
INSTANTIATE_TEST_SUITE_P(
    Wiring, Check,
    ::testing::Values(
        CheckCase{"held_low",
                  "miso 0x00",
                  {},
                  1,
                  DEVICE + "MISO     no ready marker 0xbb in 513 exchanges: 0x00 513 times\n" + HELD_LOW,
                  ""},
        CheckCase{"not_driven",
                  "miso 0xff",
                  {},
                  1,
                  DEVICE +
                      "MISO     no ready marker 0xbb in 513 exchanges: 0xff 513 times\n"
                      "verdict  MISO is not driven: no client answers on this chip select (check its power, its "
                      "MISO wire and chip select)\n",
                  ""},
        CheckCase{"other_clock_edge",
                  "miso shifted",
                  {},
                  1,
                  DEVICE +
                      "MISO     no ready marker 0xbb in 513 exchanges: 0xdd 513 times\n"
                      "verdict  the ready marker comes back shifted by one bit: the client samples on the other "
                      "clock edge, a mode mismatch (the bus runs in mode 3: clock idles high, data taken on the "
                      "rising edge)\n",
                  ""},
        CheckCase{"another_device",
                  "miso 0x42",
                  {},
                  1,
                  DEVICE +
                      "MISO     no ready marker 0xbb in 513 exchanges: 0x42 513 times\n"
                      "verdict  something answers, but not with the ready marker: another device on this chip "
                      "select, or a client that is not running its firmware\n",
                  ""},
        CheckCase{"noise",
                  "miso noise 7",
                  {},
                  1,
                  DEVICE +
                      "MISO     no ready marker 0xbb in 513 exchanges: 0x48 7 times, 0x4c 6 times, 0x61 6 times, "
                      "0xc8 6 times, 0xf2 6 times, 0x0d 5 times, 0x41 5 times, 0x83 5 times and 216 other values\n"
                      "verdict  MISO changes from byte to byte: noise, a loose wire, or too fast a clock (try "
                      "--speed 100000)\n",
                  ""},
        // Already at the clock it would suggest: the advice turns to the wires.
        CheckCase{"noise_at_the_slower_clock",
                  "miso noise 7",
                  {"--speed", "100000"},
                  1,
                  "device   /dev/spidev1.0: mode 3, 8 bits per word, 100000 Hz\n"
                  "MISO     no ready marker 0xbb in 513 exchanges (clocked at 100000 Hz): 0x48 7 times, 0x4c 6 "
                  "times, 0x61 6 times, 0xc8 6 times, 0xf2 6 times, 0x0d 5 times, 0x41 5 times, 0x83 5 times and "
                  "216 other values\n"
                  "verdict  MISO changes from byte to byte: noise, a loose wire, or too fast a clock (it does so at "
                  "100000 Hz too: look at the wires, their ground and their length)\n",
                  ""},
        CheckCase{"loopback",
                  "miso loopback",
                  {"--loopback"},
                  0,
                  DEVICE +
                      "loopback 256 bytes, every value, came back as sent\n"
                      "verdict  the bus works: clock, MOSI and MISO\n",
                  ""},
        CheckCase{"loopback_slower",
                  "miso loopback",
                  {"-l", "--speed=100000"},
                  0,
                  "device   /dev/spidev1.0: mode 3, 8 bits per word, 100000 Hz\n"
                  "loopback 256 bytes, every value, came back as sent (clocked at 100000 Hz)\n"
                  "verdict  the bus works: clock, MOSI and MISO\n",
                  ""},
        CheckCase{"loopback_without_the_wire",
                  "miso 0x00",
                  {"--loopback"},
                  1,
                  DEVICE +
                      "loopback 255 of 256 bytes came back changed, the first at byte 1 (sent 0x01, got 0x00); "
                      "got 0x00 256 times\n"
                      "verdict  MISO stays low: MOSI is not joined to MISO, or something holds MISO down\n",
                  "",
                  1},
        CheckCase{"loopback_with_the_client",
                  "",
                  {"--loopback"},
                  1,
                  DEVICE +
                      "loopback 256 of 256 bytes came back changed, the first at byte 0 (sent 0x00, got 0xbb); "
                      "got 0x00 254 times, 0xbb 1 time, 0xff 1 time\n"
                      "verdict  the client still answers (its ready marker 0xbb came first): unplug it and join "
                      "MOSI to MISO\n",
                  "",
                  1},
        CheckCase{"loopback_transfer_fails",
                  "miso loopback\ntransfer-error 1 EIO",
                  {"--loopback"},
                  1,
                  DEVICE +
                      "loopback the transfer failed (the line above says why)\n"
                      "verdict  the controller's driver refuses the message: no byte reached the bus\n",
                  "SPI transfer error: Input/output error\n"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// Faults met while opening and setting up the device. Those that end the check give 255, where a
// fault found later gives 1. The keep-setting cases expect no message on standard error, since no
// call failed and the report alone tells the difference. EACCES and EPERM share a verdict. EINVAL
// on the mode has two meanings, a controller without mode 3 or a node that is no spidev at all, so
// no_mode_3 and not_spidev_refusing_with_einval belong together.
INSTANTIATE_TEST_SUITE_P(
    Device, Check,
    ::testing::Values(
        CheckCase{"missing",
                  "device absent",
                  {},
                  255,
                  "device   /dev/spidev1.0: No such file or directory\n"
                  "verdict  /dev/spidev1.0 does not exist: the board's device tree has no SPI bus 1 with the "
                  "client at chip select 0, or spidev is not bound to it (see the package's overlay and udev "
                  "rule; ls /dev/spidev* lists the nodes there are)\n",
                  "can't open device: No such file or directory\n"},
        CheckCase{"no_permission",
                  "open-error EACCES",
                  {},
                  255,
                  "device   /dev/spidev1.0: Permission denied\n"
                  "verdict  no permission to open /dev/spidev1.0: the package's udev rule gives it to the group "
                  "audio; join it (sudo usermod -aG audio $USER) and log in again\n",
                  "can't open device: Permission denied\n"},
        CheckCase{"not_permitted",
                  "open-error EPERM",
                  {},
                  255,
                  "device   /dev/spidev1.0: Operation not permitted\n"
                  "verdict  no permission to open /dev/spidev1.0: the package's udev rule gives it to the group "
                  "audio; join it (sudo usermod -aG audio $USER) and log in again\n",
                  "can't open device: Operation not permitted\n"},
        // A driver that takes a setting and keeps another: the report shows what was read back.
        CheckCase{"mode_not_kept",
                  "keep-setting mode 0",
                  {},
                  255,
                  "device   /dev/spidev1.0: mode 0, 8 bits per word, 1000000 Hz\n"
                  "verdict  the device reports mode 0 and 8 bits per word after mode 3 and 8 bits were set: its "
                  "driver does not keep them\n",
                  ""},
        CheckCase{"word_size_not_kept",
                  "keep-setting bits 16",
                  {},
                  255,
                  "device   /dev/spidev1.0: mode 3, 16 bits per word, 1000000 Hz\n"
                  "verdict  the device reports mode 3 and 16 bits per word after mode 3 and 8 bits were set: its "
                  "driver does not keep them\n",
                  ""},
        // 0 bits per word is the driver's way of saying 8.
        CheckCase{"word_size_read_as_0",
                  "keep-setting bits 0",
                  {},
                  0,
                  "device   /dev/spidev1.0: mode 3, 0 bits per word, 1000000 Hz\n" + READY + RESET + ALL_FREE,
                  ""},
        // Every transfer names its own speed, so a lower maximum read back is only reported.
        CheckCase{"speed_not_kept",
                  "keep-setting speed 500000",
                  {},
                  0,
                  "device   /dev/spidev1.0: mode 3, 8 bits per word, 500000 Hz\n" + READY + RESET + ALL_FREE,
                  ""},
        CheckCase{"no_mode_3",
                  "setup-error wr-mode EINVAL",
                  {},
                  255,
                  "device   /dev/spidev1.0: the mode could not be set or read back: Invalid argument\n"
                  "verdict  the controller cannot do mode 3 (clock idles high, data taken on the rising edge), "
                  "which the client needs; a Raspberry Pi's bus 1, its auxiliary controller, offers only clock "
                  "phase 0: the package's overlay spifeed-rpi (dtoverlay=spifeed-rpi in config.txt) makes the "
                  "main controller bus 1\n",
                  "can't set spi mode: Invalid argument\n"},
        CheckCase{"not_spidev",
                  "device not-spi",
                  {},
                  255,
                  "device   /dev/spidev1.0: the mode could not be set or read back: Inappropriate ioctl for "
                  "device\n"
                  "verdict  /dev/spidev1.0 is not an spidev device\n",
                  "can't set spi mode: Inappropriate ioctl for device\n"},
        CheckCase{"speed_refused",
                  "setup-error rd-speed EIO",
                  {},
                  255,
                  "device   /dev/spidev1.0: the clock speed could not be set or read back: Input/output error\n"
                  "verdict  the controller refuses the clock speed that spifeed needs\n",
                  "can't get max speed hz: Input/output error\n"},
        // Another node than the tool's: named by its own bus and chip select, or not at all.
        CheckCase{"another_node_missing",
                  "",
                  {"--device", "/nonexistent/spidev9.3"},
                  255,
                  "device   /nonexistent/spidev9.3: No such file or directory\n"
                  "verdict  /nonexistent/spidev9.3 does not exist: the board's device tree has no SPI bus 9 with a "
                  "device at chip select 3, or spidev is not bound to it (ls /dev/spidev* lists the nodes there "
                  "are)\n",
                  "can't open device: No such file or directory\n"},
        CheckCase{"another_path_missing",
                  "",
                  {"--device", "/nonexistent/sound"},
                  255,
                  "device   /nonexistent/sound: No such file or directory\n"
                  "verdict  /nonexistent/sound does not exist (ls /dev/spidev* lists the spidev nodes there are)\n",
                  "can't open device: No such file or directory\n"},
        // A device that refuses the mode with EINVAL, as a controller without mode 3 does, but
        // every other spidev request too: no controller at all.
        CheckCase{"not_spidev_refusing_with_einval",
                  "",
                  {"--device", "/dev/urandom"},
                  255,
                  "device   /dev/urandom: the mode could not be set or read back: Invalid argument\n"
                  "verdict  /dev/urandom is not an spidev device\n",
                  "can't set spi mode: Invalid argument\n"}),
    [](const ::testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

// The exchanges the check makes, in order, as the log names them ("sync", "RESET", "STATUS",
// "failed"), and the time from the exchange before each status poll to the poll.
struct Exchanges {
    // In log order, one entry for each exchange, repeats included: a marker at the third exchange
    // gives "sync" three times.
    std::vector<std::string> kinds;
    // In seconds, one entry for each "STATUS" in kinds; empty when the run stopped before the
    // first poll.
    std::vector<double> before_polls;
};

// Reads each log line as words: a time, a number written with '#', a kind and a code. A line with
// fewer words leaves the missing strings empty instead of failing, and the filter below then
// decides whether it counts.
Exchanges exchanges_of(const Outcome& o)
{
    Exchanges e;
    // Time of the exchange last counted. It starts at 0, so a poll with nothing before it would be
    // measured from time 0; in the expected sequences a reset comes first.
    double last = 0;
    for (const std::string& line : o.log) {
        std::istringstream in(line);
        std::string time;
        std::string number;
        std::string kind;
        std::string code;
        in >> time >> number >> kind >> code;
        // Lines whose second word has no '#' are not exchanges, and "part" lines are left out so
        // that they neither add an entry nor move the time that the next pause is measured from.
        // This must stay ahead of std::stod, which throws on a first word that is no number.
        if (number.empty() || number[0] != '#' || kind == "part") {
            continue;
        }
        const double at = std::stod(time);
        // A frame is named by its code, anything else by its kind: "frame RESET" becomes "RESET",
        // while "sync" and "failed" stand as they are. A status poll whose transfer fails is thus
        // "failed", not "STATUS", and adds no pause.
        const std::string name = kind == "frame" ? code : kind;
        if (name == "STATUS") {
            // Taken before last moves on. With a reset at 0.010 and a poll at 0.031 this stores
            // 0.021.
            e.before_polls.push_back(at - last);
        }
        e.kinds.push_back(name);
        // Moves on every counted exchange, polls too, so in a run of polls each pause is measured
        // from the poll before it and not from the reset.
        last = at;
    }
    return e;
}

// Has no arguments field: these runs use the default device and clock, and differ in the bench's
// script alone.
struct ExchangeCase {
    const char* name;
    std::string script;
    std::vector<std::string> kinds;
};

std::ostream& operator<<(std::ostream& os, const ExchangeCase& c)
{
    return os << c.name;
}

// A fixture of its own, since a fixture carries one parameter type, and the report test on Check
// has no use for these cases.
class CheckExchanges : public ::testing::TestWithParam<ExchangeCase> {};

// The check stops at the first exchange that fails, and gives the client the tool's 20 ms
// before every status poll (a sleep of at least that: the verdict holds on a loaded machine).
TEST_P(CheckExchanges, AreTheToolsUpToTheFirstFailure)
{
    const ExchangeCase& c = GetParam();
    Invocation run;
    run.program = "spifeed-check";
    run.script = c.script;
    run.timeout_seconds = 20;
    const Outcome o = run_tool(run);
    const Exchanges e = exchanges_of(o);
    // Compares the whole sequence, so one exchange too many after a failure breaks the test just
    // as a missing one does.
    EXPECT_EQ(e.kinds, c.kinds);
    for (const double pause : e.before_polls) {
        // Leaves 0.1 ms below the 20 ms, because the difference of two decimal times read as
        // doubles need not come to 0.02 exactly. A run without polls, such as reset_refused,
        // passes through the loop with nothing to check.
        EXPECT_GE(pause, 0.0199);
    }
}

// The shortest run that gets as far as a status. It also fits status_refused, where the poll is
// sent and its answer is what fails.
const std::vector<std::string> POLLED = {"sync", "RESET", "STATUS"};

// "transfer-error" counts all transfers, the probe's included, while "frame" counts frames alone:
// with a client ready at once, transfer 2 and frame 1 are both the reset. In sync_fails the marker
// would come at exchange 5, so transfer 3 is still part of the probe. "status 1x3" gives three
// full answers and a free one, four polls; "busy" gives the full ten. A count of 0 is not full, so
// status_zero ends after one poll.
INSTANTIATE_TEST_SUITE_P(
    Runs, CheckExchanges,
    ::testing::Values(ExchangeCase{"ready", "", POLLED},
                      ExchangeCase{"reset_refused", "frame 1 marker 0", {"sync", "RESET"}},
                      ExchangeCase{"reset_fails", "transfer-error 2 EIO", {"sync", "failed"}},
                      ExchangeCase{"status_refused", "frame 2 echo 7", POLLED},
                      ExchangeCase{"status_fails", "transfer-error 3 EIO", {"sync", "RESET", "failed"}},
                      ExchangeCase{"status_zero", "status 0", POLLED},
                      ExchangeCase{"full_for_a_while",
                                   "status 1x3",
                                   {"sync", "RESET", "STATUS", "STATUS", "STATUS", "STATUS"}},
                      ExchangeCase{"stays_full",
                                   "busy",
                                   {"sync", "RESET", "STATUS", "STATUS", "STATUS", "STATUS", "STATUS", "STATUS",
                                    "STATUS", "STATUS", "STATUS", "STATUS"}},
                      ExchangeCase{"sync_fails", "transfer-error 3 EIO\nready-from 5", {"sync", "sync", "failed"}}),
    [](const ::testing::TestParamInfo<ExchangeCase>& info) { return std::string(info.param.name); });

// Started with a standard descriptor closed, the check moves the device above the three before
// anything else, so that neither the report nor a message can reach the bus.
class CheckClosedStandard : public ::testing::TestWithParam<int> {};

// Runs three times, once for each standard descriptor. An open takes the lowest free number, so a
// device opened with one of the three closed would land on it, and text written there would go out
// on the bus.
TEST_P(CheckClosedStandard, DeviceNeverKeepsAStandardDescriptor)
{
    const int closed = GetParam();
    Invocation run;
    run.program = "spifeed-check";
    run.timeout_seconds = 20;
    close_standard(&run, closed);
    const Outcome o = run_tool(run);
    // Without standard output the report has nowhere to go, which is itself a failure, told on
    // standard error. With either of the others closed the report arrives whole and the status
    // stays 0.
    if (closed == STDOUT_FILENO) {
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "spifeed-check: standard output: Bad file descriptor\n");
    } else {
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, DEVICE + READY + RESET + ALL_FREE);
    }
    expect_moved_off_standard(o, closed);
    // Holds for all three, standard output included: the missing descriptor is reported without
    // cutting the exchanges short.
    EXPECT_EQ(exchanges_of(o).kinds, POLLED);
}

INSTANTIATE_TEST_SUITE_P(Descriptor, CheckClosedStandard,
                         ::testing::Values(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO), [](const auto& info) {
                             // The generator has to return a std::string, hence the conversion
                             // around the choice of literals. The results end up as the last part
                             // of the test names.
                             return std::string(info.param == STDIN_FILENO    ? "Input"
                                                : info.param == STDOUT_FILENO ? "Output"
                                                                              : "Error");
                         });

// The report is the check's result: one that cannot be written fails it, after the whole check
// ran, whatever it found.
TEST(CheckReport, AReportThatCannotBeWrittenFailsTheCheck)
{
    // One script where the check itself would succeed and one where it would fail with 1 anyway.
    // The status is therefore the same, and the message and the reset count carry the proof.
    for (const char* script : {"", "ready never"}) {
        SCOPED_TRACE(script);
        Invocation run;
        run.program = "spifeed-check";
        run.script = script;
        // Linux opens /dev/full like any file and refuses each write with ENOSPC, so the failure
        // shows when the report is written, not at the start.
        run.stdout_path = "/dev/full";
        run.timeout_seconds = 20;
        const Outcome o = run_tool(run);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "spifeed-check: standard output: No space left on device\n");
        // Shows how far the check went despite the lost report: a ready client was sent its one
        // reset, while with "ready never" the check ends in the probe and sends none.
        EXPECT_EQ(o.stat("resets"), std::string(script).empty() ? 1U : 0U);
    }
}

// The command line: help and version on standard output; mistakes on standard error, status 2,
// and the device left alone.
TEST(CheckCommandLine, HelpVersionAndMistakes)
{
    // out_starts is a prefix of standard output, and an empty one means that standard output must
    // be empty. err is compared whole.
    struct Line {
        std::vector<std::string> args;
        int status;
        std::string out_starts;
        std::string err;
    };
    // The braces make an initializer_list that lives until the loop ends, so the reference to its
    // elements stays valid.
    for (const Line& l : {
             Line{{"--help"}, 0, "Usage: spifeed-check [--device PATH] [--speed HZ] [--loopback]\n", ""},
             Line{{"-V"}, 0, "spifeed-check 1.0.0\n", ""},
             Line{{"--bogus"}, 2, "", "spifeed-check: unknown option --bogus\nTry 'spifeed-check --help'.\n"},
             Line{{"--speed"}, 2, "", "spifeed-check: an option needs a value: --speed\nTry 'spifeed-check --help'.\n"},
             Line{{"--speed", "0"},
                  2,
                  "",
                  "spifeed-check: --speed needs a clock in Hz from 1 to 4294967295, not 0\n"
                  "Try 'spifeed-check --help'.\n"},
             Line{{"--speed", "1MHz"},
                  2,
                  "",
                  "spifeed-check: --speed needs a clock in Hz from 1 to 4294967295, not 1MHz\n"
                  "Try 'spifeed-check --help'.\n"},
             Line{{"extra"}, 2, "", "spifeed-check: unexpected argument extra\nTry 'spifeed-check --help'.\n"},
         }) {
        // Takes the first argument as the label, so a line added to the list needs at least one.
        SCOPED_TRACE(l.args.front());
        Invocation run;
        run.program = "spifeed-check";
        run.tool_args = l.args;
        run.timeout_seconds = 20;
        const Outcome o = run_tool(run);
        EXPECT_EQ(o.status, l.status);
        // Compares just the beginning, so the help text can grow below its usage line. substr cuts
        // to what is there, so output that is too short shows as a difference and does not throw.
        EXPECT_EQ(o.out.substr(0, l.out_starts.size()), l.out_starts);
        // Needed beside the prefix check, which an empty prefix passes whatever was printed. This
        // makes a mistake on the command line leave standard output empty.
        EXPECT_EQ(o.out.empty(), l.out_starts.empty());
        EXPECT_EQ(o.err, l.err);
        // The device was never opened, so the bench wrote no counters.
        EXPECT_EQ(o.stats.count("opens"), 0U);
    }
}

// The probe clocks at the speed asked for; the reset and status are the tool's frames at 1 MHz.
TEST(CheckCommandLine, SpeedAppliesToTheProbeNotToTheFrames)
{
    Invocation run;
    run.program = "spifeed-check";
    run.script = "ready-from 3";
    run.tool_args = {"-s", "250000"};
    run.timeout_seconds = 20;
    const Outcome o = run_tool(run);
    // ASSERT here, since the counts below say nothing about speeds if the run itself went wrong.
    ASSERT_EQ(o.status, 0);
    // "ready-from 3" makes the probe take three exchanges, so the chosen clock has to hold for the
    // whole probe and not just its first byte.
    EXPECT_EQ(o.lines_with({"sync", "speed=250000"}).size(), 3U);
    EXPECT_EQ(o.lines_with({"frame", "RESET", "speed=1000000"}).size(), 1U);
    EXPECT_EQ(o.lines_with({"frame", "STATUS", "speed=1000000"}).size(), 1U);
    // Three probe exchanges, one reset and one status make five. The total rules out a further
    // transfer, at whatever speed, that the line filters above would not match.
    EXPECT_EQ(o.stat("transfers"), 5U);
}

} // namespace
