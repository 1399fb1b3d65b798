// The conformance sequences on the plugin, in this process under the bench (libspisim.so is linked
// in): each sequence and mode is one case, its rows checked against the table (the kernel's
// answers, or the plugin's own where it differs on purpose), and what the sequence wrote checked
// against what reached the client.
#include "sequences.hpp"

#include "spisim.h"

#include "../support/alsa_config.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace {

using conformance::Played;
using bytes = std::vector<std::uint8_t>;

const std::vector<conformance::Expected>& table()
{
    static const std::vector<conformance::Expected> rows = [] {
        std::ifstream in(SPIFEED_CONFORMANCE_TABLE);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<conformance::Expected> parsed;
        std::string err;
        EXPECT_TRUE(conformance::parse(text.str(), &parsed, &err)) << err;
        return parsed;
    }();
    return rows;
}

// What reached the client against what the sequence wrote.
std::string played_check(Played played, const bytes& written)
{
    const std::uint8_t* first = nullptr;
    const std::size_t n = spisim_received(&first);
    return conformance::check_played(played, written, bytes(first, first + n));
}

struct Case {
    const conformance::Sequence* sequence;
    int mode;
};

// Shown by name when a case fails.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.sequence->name << (c.mode == 0 ? " blocking" : " non-blocking");
}

class Conformance : public ::testing::TestWithParam<Case> {};

TEST_P(Conformance, AnswersAsTheTableSays)
{
    snd_config_t* config = nullptr;
    ASSERT_EQ(load_device_config(SPIFEED_ALSA_PLUGIN, SPIFEED_ALSA_CONF, &config), 0);
    // Each sequence's process starts a bench run of its own before it opens the device.
    const conformance::Opener open = [config](snd_pcm_t** pcm, int mode) {
        char why[256];
        if (spisim_begin(nullptr, why, sizeof why) != 0) {
            return -EIO;
        }
        return snd_pcm_open_lconf(pcm, "spifeed", SND_PCM_STREAM_PLAYBACK, mode, config);
    };
    const Case c = GetParam();
    const std::string mode = c.mode == 0 ? "block" : "nonblock";
    const std::vector<conformance::Row> rows = conformance::run(*c.sequence, c.mode, open, played_check);
    snd_config_delete(config);
    std::string shown;
    for (const conformance::Row& row : rows) {
        shown += conformance::format(row) + "\n";
        if (row.op == "played") {
            EXPECT_EQ(row.rc, "ok") << "what reached the client";
        }
    }
    std::printf("%s", shown.c_str());
    for (const std::string& diff : conformance::compare(rows, table(), c.sequence->name, mode, "plugin")) {
        ADD_FAILURE() << diff;
    }
}

std::vector<Case> cases()
{
    std::vector<Case> out;
    for (const conformance::Sequence& s : conformance::sequences()) {
        out.push_back({&s, 0});
        out.push_back({&s, SND_PCM_NONBLOCK});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Plugin, Conformance, ::testing::ValuesIn(cases()),
                         // Named by sequence and mode: ShortDrainBlock, ShortDrainNonblock, ...
                         [](const ::testing::TestParamInfo<Case>& param) {
                             std::string name;
                             bool upper = true;
                             const std::string text = std::string(param.param.sequence->name) +
                                                      (param.param.mode == 0 ? "-block" : "-nonblock");
                             for (const char ch : text) {
                                 if (ch == '-') {
                                     upper = true;
                                     continue;
                                 }
                                 name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                                 upper = false;
                             }
                             return name;
                         });

} // namespace
