// The ALSA device "spifeed" as the build tree has it, for the programs that drive the plugin
// through alsa-lib in their own process: the installed definition, with the PCM type taken
// from the build's plugin instead of alsa-lib's plugin folder.
#pragma once

#include <alsa/asoundlib.h>

#include <fstream>
#include <sstream>
#include <string>

// Loads the definition in conf with the plugin at plugin into a new configuration tree, as
// alsa-lib reads it after its own alsa.conf.
// Returns 0, or the first error alsa-lib gave (then *top may hold a partial tree).
inline int load_device_config(const char* plugin, const char* conf, snd_config_t** top)
{
    std::ifstream in(conf);
    std::stringstream text;
    // alsa.conf's own default, which the definition's hint refers to.
    text << "defaults.namehint.basic on\n";
    text << "pcm_type.spifeed { lib \"" << plugin << "\" }\n" << in.rdbuf();
    const std::string s = text.str();
    *top = nullptr;
    snd_input_t* input = nullptr;
    int err = snd_config_top(top);
    if (err >= 0) {
        err = snd_input_buffer_open(&input, s.data(), static_cast<ssize_t>(s.size()));
    }
    if (err >= 0) {
        err = snd_config_load(*top, input);
    }
    if (input != nullptr) {
        snd_input_close(input);
    }
    return err < 0 ? err : 0;
}
