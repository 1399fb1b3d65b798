// pcm_sequences: the sequences of PCM calls on one playback PCM, in both modes (blocking and
// SND_PCM_NONBLOCK), one row per step.
//
//   pcm_sequences [--conf FILE] [--check TABLE] [--column kernel|plugin] [--received FILE]
//                 PCM [SEQUENCE...]
//
// --conf FILE reads the PCM's definition from FILE alone (snd_pcm_open_lconf) instead of
// alsa-lib's configuration. Without --check it prints the rows:
//   sequence mode step op | rc | state | revents | avail | ms
// With --check it compares them with the table (its kernel column, or with --column plugin the
// plugin's answers) and reports in KTAP, one test per sequence and mode, the rows and the
// differences as "# " lines; exit status 1 when any differ. --received FILE names the capture of
// what the client received (the kernel guest's debugfs file, which only grows during a run):
// each sequence's share of it is checked against what the sequence wrote, in a last row "played".
#include "sequences.hpp"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fputs("usage: pcm_sequences [--conf FILE] [--check TABLE] [--column kernel|plugin] [--received FILE] "
               "PCM [SEQUENCE...]\n",
               stderr);
    return 2;
}

bool read_file(const char* path, std::string* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    *out = text.str();
    return true;
}

// The bytes of the file at path from offset on.
std::vector<std::uint8_t> read_from(const char* path, std::size_t offset)
{
    std::string text;
    if (!read_file(path, &text) || offset > text.size()) {
        return {};
    }
    return {text.begin() + static_cast<std::ptrdiff_t>(offset), text.end()};
}

} // namespace

int main(int argc, char** argv)
{
    const char* conf = nullptr;
    const char* table_path = nullptr;
    const char* received = nullptr;
    std::string column = "kernel";
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--conf") {
            conf = argv[i + 1];
        } else if (option == "--check") {
            table_path = argv[i + 1];
        } else if (option == "--received") {
            received = argv[i + 1];
        } else if (option == "--column" && (value == "kernel" || value == "plugin")) {
            column = value;
        } else {
            return usage();
        }
    }
    if (i >= argc) {
        return usage();
    }
    const std::string name = argv[i++];
    const std::vector<std::string> only(argv + i, argv + argc);

    snd_config_t* top = nullptr;
    if (conf != nullptr) {
        std::string text;
        snd_input_t* input = nullptr;
        if (!read_file(conf, &text) || snd_config_top(&top) < 0 ||
            snd_input_buffer_open(&input, text.data(), static_cast<ssize_t>(text.size())) < 0 ||
            snd_config_load(top, input) < 0) {
            std::fprintf(stderr, "pcm_sequences: can't read %s\n", conf);
            return 1;
        }
        snd_input_close(input);
    }
    std::vector<conformance::Expected> table;
    if (table_path != nullptr) {
        std::string text, err;
        if (!read_file(table_path, &text) || !conformance::parse(text, &table, &err)) {
            std::fprintf(stderr, "pcm_sequences: can't read %s: %s\n", table_path, err.c_str());
            return 1;
        }
    }
    // Where the sequence's share of the capture begins: its size when the sequence opens the PCM
    // (both run in the sequence's own process).
    std::size_t capture_start = 0;
    const conformance::Opener open = [&](snd_pcm_t** pcm, int mode) {
        capture_start = received != nullptr ? read_from(received, 0).size() : 0;
        return top != nullptr ? snd_pcm_open_lconf(pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, mode, top)
                              : snd_pcm_open(pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, mode);
    };
    conformance::PlayedCheck check;
    if (received != nullptr) {
        check = [&](conformance::Played played, const std::vector<std::uint8_t>& written) {
            return conformance::check_played(played, written, read_from(received, capture_start));
        };
    }

    std::vector<const conformance::Sequence*> chosen;
    for (const conformance::Sequence& s : conformance::sequences()) {
        bool wanted = only.empty();
        for (const std::string& o : only) {
            wanted = wanted || o == s.name;
        }
        if (wanted) {
            chosen.push_back(&s);
        }
    }
    if (table_path != nullptr) {
        std::printf("KTAP version 1\n1..%zu\n", chosen.size() * 2);
    }
    int number = 0, failed = 0;
    for (const conformance::Sequence* s : chosen) {
        for (const int mode : {0, SND_PCM_NONBLOCK}) {
            const std::vector<conformance::Row> rows = conformance::run(*s, mode, open, check);
            const char* mode_name = mode == 0 ? "block" : "nonblock";
            if (table_path == nullptr) {
                for (const conformance::Row& row : rows) {
                    std::printf("%s\n", conformance::format(row).c_str());
                }
                std::fflush(stdout);
                continue;
            }
            std::vector<std::string> diffs = conformance::compare(rows, table, s->name, mode_name, column);
            for (const conformance::Row& row : rows) {
                std::printf("# %s\n", conformance::format(row).c_str());
                if (row.op == "played" && row.rc != "ok") {
                    diffs.push_back(row.rc);
                }
            }
            for (const std::string& d : diffs) {
                std::printf("# differs: %s\n", d.c_str());
            }
            ++number;
            failed += diffs.empty() ? 0 : 1;
            std::printf("%sok %d %s-%s\n", diffs.empty() ? "" : "not ", number, s->name, mode_name);
            std::fflush(stdout);
        }
    }
    if (top != nullptr) {
        snd_config_delete(top);
    }
    return failed == 0 ? 0 : 1;
}
