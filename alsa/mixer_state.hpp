// The device's volume and mute, shared by every program of the user that plays on the node or sets
// its mixer, and kept across openings: one word in a small file of the user's own,
//   $XDG_STATE_HOME/spifeed/<node>.mixer   (or ~/.local/state/spifeed/... without XDG_STATE_HOME)
// with <node> the node's path, its slashes as '-' ("dev-spidev1.0"). The folder is made 0700 and
// must belong to the user and be writable by nobody else; the file is opened without following a
// link and must be a regular file of the user's with one name, so that no one else can plant one.
// Each opening maps the file; the word is read and written atomically, so the players' threads,
// the mixers and other processes may use it at once.
#pragma once

#include <cstdint>

// A mixer setting: the volume step (see volume.hpp) and the mute.
struct mixer_setting {
    std::int32_t step;
    bool muted;
};

struct mixer_state {
    std::int32_t file;   // the state file, for its change notices
    std::uint32_t* word; // the shared word, mapped
};

// Opens (creating with full volume, not muted, where absent) the state of the node at device.
// Returns 0, or a negative errno (-ENOENT without HOME, -EPERM for a folder or file that is not
// the user's alone), with nothing left open.
std::int32_t mixer_open(const char* device, mixer_state* state);
void mixer_close(mixer_state* state);

mixer_setting mixer_read(const mixer_state* state);
// Stores setting (its step brought into range) and tells those who watch the file. Returns 0, or
// the negative errno of the notice.
std::int32_t mixer_write(const mixer_state* state, mixer_setting setting);
