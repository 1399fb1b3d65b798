// The one grammar of the run's directives, as both the bench's script and the kernel module's
// control file read it: what each line sets, and the verdict and reason for each mistake.
#include "directives.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

struct Applied {
    int verdict;
    std::string reason;
};

// Applies one line on top of s as the module's control file does.
Applied apply_line(const std::string& line, cm_settings* s)
{
    char reason[200] = "unchanged";
    cm_line l{};
    cm_word directive{};
    int verdict = cm_line_start(&l, line.data(), line.size(), reason, sizeof reason);
    if (verdict == CM_APPLIED && cm_next_word(&l, &directive) != 0) {
        verdict = cm_apply_directive(s, &l, directive);
    }
    return {verdict, reason};
}

TEST(Directives, EachSetsItsPart)
{
    static cm_settings s;
    cm_default_settings(&s);
    EXPECT_EQ(s.play, CM_PLAY_REALTIME);
    EXPECT_EQ(s.rate, 44100U);
    EXPECT_EQ(s.faults.ready_from, 1U);
    for (const char* line : {"ready-from 18446744073709551615", "frame 2 count 0X1f", "status 00x5 0x2", "busy",
                             "jitter 7 0x10", "play sink", "rate 1000000000", "wire-time  # on", "transfer-error 3 EREMOTEIO",
                             "", "   # nothing but a comment"}) {
        EXPECT_EQ(apply_line(line, &s).verdict, CM_APPLIED) << line;
    }
    EXPECT_EQ(s.faults.ready_from, UINT64_MAX);
    ASSERT_EQ(s.faults.frame_rules, 1U);
    EXPECT_EQ(s.faults.frame[0].set, CM_SET_COUNT);
    EXPECT_EQ(s.faults.frame[0].count, 31);
    ASSERT_EQ(s.faults.status_steps, 2U);
    EXPECT_EQ(s.faults.status[0].count, 0);
    EXPECT_EQ(s.faults.status[0].repeat, 5U);
    EXPECT_EQ(s.faults.status[1].count, 2);
    EXPECT_EQ(s.faults.busy, 1);
    EXPECT_EQ(s.faults.jitter_seed, 7U);
    EXPECT_EQ(s.faults.jitter_one_in, 16U);
    EXPECT_EQ(s.play, CM_PLAY_SINK);
    EXPECT_EQ(s.rate, 1000000000U);
    EXPECT_EQ(s.wire_time, 1);
    ASSERT_EQ(s.transfer_rules, 1U);
    EXPECT_EQ(s.transfer[0].transfer, 3U);
    EXPECT_EQ(s.transfer[0].error, EREMOTEIO);

    // wire-time takes on and off, as the control file always has; on when left out.
    EXPECT_EQ(apply_line("wire-time off", &s).verdict, CM_APPLIED);
    EXPECT_EQ(s.wire_time, 0);
    EXPECT_EQ(apply_line("wire-time on", &s).verdict, CM_APPLIED);
    EXPECT_EQ(s.wire_time, 1);
}

struct Mistake {
    const char* line;
    std::size_t len; // 0: up to the NUL
    int verdict;
    const char* reason;
};

void PrintTo(const Mistake& m, std::ostream* os)
{
    *os << '"' << m.line << '"';
}

class DirectiveMistakes : public ::testing::TestWithParam<Mistake> {};

// Each refused line changes nothing a later run sees: the verdict says why.
TEST_P(DirectiveMistakes, AreRefusedWithTheirReason)
{
    const Mistake& m = GetParam();
    static cm_settings s;
    cm_default_settings(&s);
    ASSERT_EQ(apply_line("frame 2 echo 1", &s).verdict, CM_APPLIED);
    ASSERT_EQ(apply_line("transfer-error 4 EIO", &s).verdict, CM_APPLIED);
    const Applied a = apply_line(std::string(m.line, m.len != 0 ? m.len : std::strlen(m.line)), &s);
    EXPECT_EQ(a.verdict, m.verdict);
    EXPECT_EQ(a.reason, m.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirectiveMistakes,
    ::testing::Values(
        // A rate that does not fit 32 bits once wrapped to 0, and the model divided by it.
        Mistake{"rate 4294967296", 0, CM_BAD, "'rate': bad rate '4294967296' (1 to 1000000000)"},
        Mistake{"rate 18446744073709551616", 0, CM_BAD, "'rate': bad rate '18446744073709551616' (1 to 1000000000)"},
        Mistake{"rate +5", 0, CM_BAD, "'rate': bad rate '+5' (1 to 1000000000)"},
        Mistake{"rate 010x", 0, CM_BAD, "'rate': bad rate '010x' (1 to 1000000000)"},
        Mistake{"rate 0x", 0, CM_BAD, "'rate': bad rate '0x' (1 to 1000000000)"},
        // A frame rule with no field, or a field twice.
        Mistake{"frame 11", 0, CM_BAD, "'frame 11' needs marker, count or echo"},
        Mistake{"frame 6 marker 1 marker 2", 0, CM_BAD, "'frame': marker given twice"},
        Mistake{"frame 2 marker 0", 0, CM_TWICE, "frame 2 given twice"},
        Mistake{"transfer-error 4 EIO", 0, CM_TWICE, "transfer-error 4 given twice"},
        // A NUL anywhere in the line, first byte included, refuses it.
        Mistake{"\0busy", 5, CM_BAD, "NUL byte in the script"},
        Mistake{"busy\0", 5, CM_BAD, "NUL byte in the script"},
        Mistake{"jitter 0", 0, CM_BAD, "'jitter': bad seed '0' (1 or more)"},
        Mistake{"jitter", 0, CM_BAD, "'jitter' is missing its seed"},
        Mistake{"jitter 1 0", 0, CM_BAD, "'jitter': bad ONE_IN '0' (1 to 1073741824)"},
        Mistake{"wire-time maybe", 0, CM_BAD, "'wire-time' takes on or off, not 'maybe'"},
        Mistake{"ready-from 0", 0, CM_BAD, "'ready-from': bad exchange number '0' (1 or more)"},
        Mistake{"status", 0, CM_BAD, "'status' needs at least one count"},
        Mistake{"transfer-error 5 EWHAT", 0, CM_BAD, "unknown errno 'EWHAT'"},
        // Reasons quote at most 40 bytes of a word.
        Mistake{"play 0123456789012345678901234567890123456789tail", 0, CM_BAD,
                "'play': unknown mode '0123456789012345678901234567890123456789' (realtime, instant, per-poll or sink)"},
        // A word of no directive here: the caller's own, or unknown.
        Mistake{"device absent", 0, CM_NOT_MINE, "unknown directive 'device'"},
        Mistake{"Busy", 0, CM_NOT_MINE, "unknown directive 'Busy'"}));

// Each table takes its last entry, refuses the one after it, and keeps what it has.
struct TableCase {
    const char* name;
    std::string (*line)(std::size_t i); // the line that adds entry i, from 1
    std::size_t limit;
    const char* reason;
    std::uint32_t (*used)(const cm_settings& s);
};

void PrintTo(const TableCase& c, std::ostream* os)
{
    *os << c.name;
}

class RuleTables : public ::testing::TestWithParam<TableCase> {};

TEST_P(RuleTables, TakeTheirLastEntryAndRefuseTheNext)
{
    const TableCase& c = GetParam();
    static cm_settings s;
    cm_default_settings(&s);
    for (std::size_t i = 1; i <= c.limit; ++i) {
        ASSERT_EQ(apply_line(c.line(i), &s).verdict, CM_APPLIED) << i;
    }
    EXPECT_EQ(c.used(s), c.limit);
    const Applied a = apply_line(c.line(c.limit + 1), &s);
    EXPECT_EQ(a.verdict, CM_FULL);
    EXPECT_EQ(a.reason, c.reason);
    EXPECT_EQ(c.used(s), c.limit);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RuleTables,
    ::testing::Values(
        TableCase{"TransferErrors", [](std::size_t i) { return "transfer-error " + std::to_string(i) + " 5"; },
                  CM_MAX_TRANSFER_RULES, "too many transfer errors (at most 256)",
                  [](const cm_settings& s) { return s.transfer_rules; }},
        TableCase{"FrameRules", [](std::size_t i) { return "frame " + std::to_string(i) + " echo 1"; },
                  CM_MAX_FRAME_RULES, "too many frame rules (at most 256)",
                  [](const cm_settings& s) { return s.faults.frame_rules; }},
        TableCase{"StatusCounts", [](std::size_t i) { return "status " + std::to_string(i % 11); },
                  CM_MAX_STATUS_STEPS, "'status': too many counts (at most 256)",
                  [](const cm_settings& s) { return s.faults.status_steps; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A reason longer than the caller's buffer is cut to it, terminated, and nothing is written
// past it; a buffer of no size gets nothing at all.
struct SmallBuffer {
    std::string line;
    std::size_t size;
};

void PrintTo(const SmallBuffer& c, std::ostream* os)
{
    *os << '"' << c.line << "\" in " << c.size << " bytes";
}

class SmallErrorBuffer : public ::testing::TestWithParam<SmallBuffer> {};

TEST_P(SmallErrorBuffer, TakesTheReasonsStartAndNothingPastIt)
{
    const SmallBuffer& c = GetParam();
    const std::string& line = c.line;
    static cm_settings s;
    cm_default_settings(&s);
    ASSERT_EQ(apply_line("frame 2 echo 1", &s).verdict, CM_APPLIED);
    const Applied whole = apply_line(line, &s);
    ASSERT_NE(whole.verdict, CM_APPLIED);
    ASSERT_GT(whole.reason.size(), c.size);

    char buffer[64];
    std::memset(buffer, 'Z', sizeof buffer);
    cm_line l{};
    cm_word directive{};
    int verdict = cm_line_start(&l, line.data(), line.size(), buffer, c.size);
    if (verdict == CM_APPLIED && cm_next_word(&l, &directive) != 0) {
        verdict = cm_apply_directive(&s, &l, directive);
    }
    EXPECT_EQ(verdict, whole.verdict);
    if (c.size > 0) {
        EXPECT_EQ(std::string(buffer, c.size - 1), whole.reason.substr(0, c.size - 1));
        EXPECT_EQ(buffer[c.size - 1], '\0');
    }
    EXPECT_EQ(std::string(buffer + c.size, sizeof buffer - c.size), std::string(sizeof buffer - c.size, 'Z'));
}

INSTANTIATE_TEST_SUITE_P(Reasons, SmallErrorBuffer,
                         ::testing::Values(SmallBuffer{"frob", 0}, SmallBuffer{"frob", 1}, SmallBuffer{"frob", 5},
                                           SmallBuffer{"frame 2 count 1", 2}, SmallBuffer{"frame 2 count 1", 9},
                                           SmallBuffer{"rate 0", 14}, SmallBuffer{"status 256", 20},
                                           SmallBuffer{std::string("busy\0", 5), 3}));

// A comment runs from the first '#', whatever follows it.
TEST(Directives, ALineWithTwoHashesEndsAtTheFirst)
{
    static cm_settings s;
    cm_default_settings(&s);
    EXPECT_EQ(apply_line("ready-from 5 # 6 # 7", &s).verdict, CM_APPLIED);
    EXPECT_EQ(s.faults.ready_from, 5U);
    EXPECT_EQ(apply_line("frame 3 count 2 # echo 4 # marker 1", &s).verdict, CM_APPLIED);
    ASSERT_EQ(s.faults.frame_rules, 1U);
    EXPECT_EQ(s.faults.frame[0].set, CM_SET_COUNT);
    EXPECT_EQ(apply_line("## busy", &s).verdict, CM_APPLIED);
    EXPECT_EQ(s.faults.busy, 0);
}

// What the exchanges before the marker answer: 0x00 unless a byte is given; "ready never", the
// last line, takes the plain client back.
TEST(Directives, ReadyFromNamesWhatComesBeforeTheMarker)
{
    static cm_settings s;
    cm_default_settings(&s);
    EXPECT_EQ(s.faults.not_ready, 0);
    EXPECT_EQ(apply_line("ready-from 4 0xff", &s).verdict, CM_APPLIED);
    EXPECT_EQ(s.faults.ready_from, 4U);
    EXPECT_EQ(s.faults.not_ready, 0xFF);
    EXPECT_EQ(apply_line("ready-from 2", &s).verdict, CM_APPLIED);
    EXPECT_EQ(s.faults.not_ready, 0);
    EXPECT_EQ(apply_line("ready-from 4 0xba", &s).verdict, CM_APPLIED);
    EXPECT_EQ(apply_line("ready never", &s).verdict, CM_APPLIED);
    EXPECT_EQ(s.faults.ready_from, 0U);
    EXPECT_EQ(s.faults.not_ready, 0);
}

TEST(Directives, PlayModesByName)
{
    for (unsigned int mode : {CM_PLAY_REALTIME, CM_PLAY_INSTANT, CM_PLAY_PER_POLL, CM_PLAY_SINK}) {
        const char* name = cm_play_name(mode);
        EXPECT_EQ(cm_play_from_name(name, std::strlen(name)), static_cast<int>(mode)) << name;
    }
    EXPECT_STREQ(cm_play_name(4), "?");
    EXPECT_EQ(cm_play_from_name("sin", 3), -1);
    EXPECT_EQ(cm_play_from_name("sinks", 5), -1);
}

} // namespace
