// The fault script: what each directive sets, and the message for each mistake.
#include "script.hpp"
#include "text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using namespace spisim;

// Parses text on top of the defaults; the message, or "" when it parsed.
std::string parse(const std::string& text, config* cfg)
{
    config_defaults(cfg);
    char err[256] = "unchanged";
    const int result = parse_script(text.data(), text.size(), cfg, err, sizeof err);
    EXPECT_EQ(result == 0, err[0] == '\0') << err;
    return err;
}

TEST(Script, EveryDirectiveSetsItsPart)
{
    static config cfg;
    const std::string text = "# a comment line\n"
                             "device not-spi   # a comment after a directive\n"
                             "open-error EACCES\n"
                             "setup-error wr-speed 110\n"
                             "\tsetup-error rd-bits EPROTO\r\n"
                             "ready-from 0x10\n"
                             "frame 3 marker 0 count 0x0B echo 7\n"
                             "frame 9 echo 1\n"
                             "transfer-error 5 ESHUTDOWN\n"
                             "status 1 0x2x3 00x2\n"
                             "status 10\n"
                             "busy\n"
                             "play per-poll\n"
                             "wire-time\n"
                             "initial-mode 2\n"
                             "rate 8000";
    ASSERT_EQ(parse(text, &cfg), "");
    EXPECT_EQ(cfg.node, node_kind::not_spi);
    EXPECT_EQ(cfg.open_error, EACCES);
    EXPECT_EQ(cfg.setup_error[SETUP_WR_SPEED], 110);
    EXPECT_EQ(cfg.setup_error[SETUP_RD_BITS], EPROTO);
    EXPECT_EQ(cfg.setup_error[SETUP_WR_MODE], 0);
    EXPECT_EQ(cfg.settings.faults.ready_from, 16U);
    ASSERT_EQ(cfg.settings.faults.frame_rules, 2U);
    EXPECT_EQ(cfg.settings.faults.frame[0].frame, 3U);
    EXPECT_EQ(cfg.settings.faults.frame[0].set, CM_SET_MARKER | CM_SET_COUNT | CM_SET_ECHO);
    EXPECT_EQ(cfg.settings.faults.frame[0].marker, 0);
    EXPECT_EQ(cfg.settings.faults.frame[0].count, 11);
    EXPECT_EQ(cfg.settings.faults.frame[0].echo, 7);
    EXPECT_EQ(cfg.settings.faults.frame[1].set, CM_SET_ECHO);
    ASSERT_EQ(cfg.settings.transfer_rules, 1U);
    EXPECT_EQ(cfg.settings.transfer[0].transfer, 5U);
    EXPECT_EQ(cfg.settings.transfer[0].error, ESHUTDOWN);
    // Counts in turn across lines; 0x2x3 is 2 three times, 00x2 is 0 twice.
    ASSERT_EQ(cfg.settings.faults.status_steps, 4U);
    const cm_status_step steps[] = {{1, 1}, {2, 3}, {0, 2}, {10, 1}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(cfg.settings.faults.status[i].count, steps[i].count) << i;
        EXPECT_EQ(cfg.settings.faults.status[i].repeat, steps[i].repeat) << i;
    }
    EXPECT_TRUE(cfg.settings.faults.busy);
    EXPECT_EQ(cfg.settings.play, CM_PLAY_PER_POLL);
    EXPECT_EQ(cfg.settings.wire_time, 1);
    EXPECT_EQ(cfg.initial_mode, 2U);
    EXPECT_EQ(cfg.settings.rate, 8000U);
}

TEST(Script, DefaultsAndLaterSettingsWin)
{
    static config cfg;
    ASSERT_EQ(parse("", &cfg), "");
    EXPECT_EQ(cfg.node, node_kind::spidev);
    EXPECT_EQ(cfg.settings.faults.ready_from, 1U);
    EXPECT_EQ(cfg.settings.play, CM_PLAY_REALTIME);
    EXPECT_EQ(cfg.settings.rate, 44100U);
    EXPECT_FALSE(cfg.settings.faults.busy);
    EXPECT_EQ(cfg.settings.wire_time, 0);
    EXPECT_EQ(cfg.initial_mode, 0U);

    ASSERT_EQ(parse("ready-from 3\nready never\nplay instant\nplay realtime\nrate 1\nrate 1000000000\ndevice absent\n"
                    "play sink\ninitial-mode 3\ninitial-mode 1",
                    &cfg),
              "");
    EXPECT_EQ(cfg.settings.faults.ready_from, 0U);
    EXPECT_EQ(cfg.settings.play, CM_PLAY_SINK);
    EXPECT_EQ(cfg.initial_mode, 1U);
    EXPECT_EQ(cfg.settings.rate, 1000000000U);
    EXPECT_EQ(cfg.node, node_kind::absent);
}

struct ScriptError {
    const char* text;
    const char* message;
};

void PrintTo(const ScriptError& c, std::ostream* os)
{
    for (const char* p = c.text; *p != '\0'; ++p) {
        *os << (*p == '\n' ? "\\n" : *p == '\r' ? "\\r" : std::string(1, *p));
    }
}

class ScriptErrors : public ::testing::TestWithParam<ScriptError> {};

TEST_P(ScriptErrors, NameTheLineAndTheReason)
{
    static config cfg;
    EXPECT_EQ(parse(GetParam().text, &cfg), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptErrors,
    ::testing::Values(
        ScriptError{"frob", "script:1: unknown directive 'frob'"},
        ScriptError{"# fine\r\nbusy\r\nDevice absent\r\n", "script:3: unknown directive 'Device'"},
        ScriptError{"device", "script:1: 'device' needs absent, not-spi or node PATH"},
        ScriptError{"device maybe", "script:1: 'device' needs absent, not-spi or node PATH, not 'maybe'"},
        ScriptError{"device absent now", "script:1: unexpected 'now' after 'device'"},
        ScriptError{"open-error", "script:1: 'open-error' needs an errno (a name such as EIO, or a number)"},
        ScriptError{"open-error EWHAT", "script:1: unknown errno 'EWHAT'"},
        ScriptError{"open-error eio", "script:1: unknown errno 'eio'"},
        ScriptError{"open-error 0", "script:1: unknown errno '0'"},
        ScriptError{"open-error 4096", "script:1: unknown errno '4096'"},
        ScriptError{"setup-error", "script:1: 'setup-error' needs a request: wr-mode rd-mode wr-bits rd-bits wr-speed rd-speed"},
        ScriptError{"setup-error wr-clock EIO",
                    "script:1: unknown setup request 'wr-clock' (wr-mode rd-mode wr-bits rd-bits wr-speed rd-speed)"},
        ScriptError{"setup-error rd-bits", "script:1: 'setup-error' needs an errno (a name such as EIO, or a number)"},
        ScriptError{"setup-error wr-mode EIO\nsetup-error wr-mode EINVAL", "script:2: setup-error wr-mode given twice"},
        ScriptError{"ready-from", "script:1: 'ready-from' is missing its exchange number"},
        ScriptError{"ready-from 0", "script:1: 'ready-from': bad exchange number '0' (1 or more)"},
        ScriptError{"ready-from -1", "script:1: 'ready-from': bad exchange number '-1' (1 or more)"},
        ScriptError{"ready-from 18446744073709551616", "script:1: 'ready-from': bad exchange number '18446744073709551616' (1 or more)"},
        ScriptError{"ready soon", "script:1: 'ready' needs 'never' (ready-from K starts later)"},
        ScriptError{"frame 0 count 1", "script:1: 'frame': bad frame number '0' (1 or more)"},
        ScriptError{"frame 2", "script:1: 'frame 2' needs marker, count or echo"},
        ScriptError{"frame 2 colour 3", "script:1: 'frame': unknown field 'colour' (marker, count or echo)"},
        ScriptError{"frame 2 count", "script:1: 'count' is missing its value"},
        ScriptError{"frame 2 count 0x100", "script:1: 'count': bad value '0x100' (0 to 255)"},
        ScriptError{"frame 2 count 1 count 2", "script:1: 'frame': count given twice"},
        ScriptError{"frame 2 echo 1\nframe 2 marker 0", "script:2: frame 2 given twice"},
        ScriptError{"transfer-error x EIO", "script:1: 'transfer-error': bad transfer number 'x' (1 or more)"},
        ScriptError{"transfer-error 3", "script:1: 'transfer-error' needs an errno (a name such as EIO, or a number)"},
        ScriptError{"transfer-error 3 EIO\ntransfer-error 3 EIO", "script:2: transfer-error 3 given twice"},
        ScriptError{"transfer-error 3 EIO EIO", "script:1: unexpected 'EIO' after 'transfer-error'"},
        ScriptError{"status", "script:1: 'status' needs at least one count"},
        ScriptError{"status 1 256", "script:1: 'status': bad count '256' (0 to 255, or CxR for C given R times)"},
        ScriptError{"status 1x0", "script:1: 'status': bad count '1x0' (0 to 255, or CxR for C given R times)"},
        ScriptError{"status 1x", "script:1: 'status': bad count '1x' (0 to 255, or CxR for C given R times)"},
        ScriptError{"busy now", "script:1: unexpected 'now' after 'busy'"},
        ScriptError{"miso", "script:1: 'miso' needs a byte, shifted, loopback or noise SEED"},
        ScriptError{"miso 0x100", "script:1: 'miso': bad value '0x100' (a byte 0 to 255, shifted, loopback or noise SEED)"},
        ScriptError{"miso noise", "script:1: 'noise' is missing its seed"},
        ScriptError{"miso noise 0", "script:1: 'noise': bad seed '0' (1 or more)"},
        ScriptError{"miso loopback now", "script:1: unexpected 'now' after 'miso'"},
        ScriptError{"play", "script:1: 'play' needs realtime, instant, per-poll or sink"},
        ScriptError{"play fast", "script:1: 'play': unknown mode 'fast' (realtime, instant, per-poll or sink)"},
        ScriptError{"rate 0", "script:1: 'rate': bad rate '0' (1 to 1000000000)"},
        ScriptError{"rate 1e6", "script:1: 'rate': bad rate '1e6' (1 to 1000000000)"},
        ScriptError{"wire-time 1", "script:1: 'wire-time' takes on or off, not '1'"},
        ScriptError{"wire-time on off", "script:1: unexpected 'off' after 'wire-time'"},
        ScriptError{"initial-mode", "script:1: 'initial-mode' is missing its mode"},
        ScriptError{"initial-mode 4", "script:1: 'initial-mode': bad mode '4' (0 to 3)"},
        ScriptError{"keep-setting", "script:1: 'keep-setting' needs mode, bits or speed, and a value"},
        ScriptError{"keep-setting clock 5", "script:1: 'keep-setting': unknown setting 'clock' (mode, bits or speed)"},
        ScriptError{"keep-setting mode", "script:1: 'mode' is missing its value"},
        ScriptError{"keep-setting mode 4", "script:1: 'mode': bad value '4' (0 to 3)"},
        ScriptError{"keep-setting speed 0", "script:1: 'speed': bad value '0' (1 to 4294967295)"},
        ScriptError{"keep-setting bits 8 9", "script:1: unexpected '9' after 'keep-setting'"},
        ScriptError{"ready-from 3 0xbb", "script:1: 'ready-from': bad answer '0xbb' (a byte 0 to 255 other than the "
                                         "marker 0xbb)"},
        ScriptError{"ready-from 3 256", "script:1: 'ready-from': bad answer '256' (a byte 0 to 255 other than the "
                                        "marker 0xbb)"},
        ScriptError{"ready-from 3 0xff 1", "script:1: unexpected '1' after 'ready-from'"}));

// A driver that does not keep what it is given: each setting on its own, the last line wins.
TEST(Script, KeepSettingPinsOneSettingEach)
{
    static config cfg;
    ASSERT_EQ(parse("keep-setting mode 1\nkeep-setting speed 0x7a120\nkeep-setting mode 0", &cfg), "");
    EXPECT_TRUE(cfg.keeps[KEEP_MODE]);
    EXPECT_EQ(cfg.kept[KEEP_MODE], 0U);
    EXPECT_FALSE(cfg.keeps[KEEP_BITS]);
    EXPECT_TRUE(cfg.keeps[KEEP_SPEED]);
    EXPECT_EQ(cfg.kept[KEEP_SPEED], 500000U);
}

// What the host reads on MISO: one setting, the last line wins.
TEST(Script, MisoTakesAByteOrAWiringFault)
{
    static config cfg;
    struct Form {
        const char* line;
        std::uint8_t miso;
        std::uint8_t value;
        std::uint64_t seed;
    };
    for (const Form& f : {Form{"miso 0xff", CM_MISO_FIXED, 0xFF, 0}, Form{"miso 0", CM_MISO_FIXED, 0x00, 0},
                          Form{"miso shifted", CM_MISO_SHIFTED, 0, 0}, Form{"miso loopback", CM_MISO_LOOPBACK, 0, 0},
                          Form{"miso noise 0x2a", CM_MISO_NOISE, 0, 42}, Form{"miso 7\nmiso shifted", CM_MISO_SHIFTED, 7, 0}}) {
        SCOPED_TRACE(f.line);
        ASSERT_EQ(parse(f.line, &cfg), "");
        EXPECT_EQ(cfg.settings.faults.miso, f.miso);
        EXPECT_EQ(cfg.settings.faults.miso_value, f.value);
        EXPECT_EQ(cfg.settings.faults.noise_seed, f.seed);
    }
}

TEST(Script, RuleTablesHaveALimit)
{
    static config cfg;
    std::string text;
    for (std::size_t i = 1; i <= CM_MAX_FRAME_RULES + 1; ++i) {
        text += "frame " + std::to_string(i) + " count 1\n";
    }
    EXPECT_EQ(parse(text, &cfg), "script:257: too many frame rules (at most 256)");
}

TEST(Script, ErrnoNamesAndNumbers)
{
    EXPECT_EQ(cm_errno_from_text("EIO", 3), EIO);
    EXPECT_EQ(cm_errno_from_text("ETIMEDOUT", 9), ETIMEDOUT);
    EXPECT_EQ(cm_errno_from_text("0x5", 3), 5);
    EXPECT_EQ(cm_errno_from_text("EWOULDBLOCK", 11), EAGAIN);
    EXPECT_EQ(cm_errno_from_text("ENOTSUP", 7), ENOTSUP);
    EXPECT_EQ(cm_errno_from_text("EHWPOISON", 9), EHWPOISON);
    EXPECT_EQ(cm_errno_from_text("EI", 2), 0);
    // The grammar knows every name the C library gives.
    for (int error = 1; error < 4096; ++error) {
        const char* name = strerrorname_np(error);
        if (name != nullptr) {
            EXPECT_EQ(cm_errno_from_text(name, std::strlen(name)), error) << name;
        }
    }
    // A value with several names reads back as the common one.
    char scratch[16];
    EXPECT_STREQ(error_name(EAGAIN, scratch), "EAGAIN");
    EXPECT_STREQ(error_name(EMSGSIZE, scratch), "EMSGSIZE");
    EXPECT_STREQ(error_name(4000, scratch), "errno4000");
}

} // namespace
