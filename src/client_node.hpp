// Taking the spidev node: opened above the standard descriptors, locked against a second program,
// and set to the client's mode, word size and clock, each read back. The tool, spifeed-check and
// the ALSA device all take it so, with the tool's messages on standard error.
#pragma once

#include <cstdint>

// The six set-up steps, in the order they run: each setting written, then read back.
enum class node_step : std::uint8_t {
    set_mode,
    get_mode,
    set_bits,
    get_bits,
    set_speed,
    get_speed,
    done, // every step went through
};

// What set-up did: the step it stopped at (done when none failed) and the settings as the node
// reads them back.
struct node_setup {
    node_step failed;
    std::uint8_t mode;
    std::uint8_t bits;
    std::uint32_t speed_hz;
};

// Opens path for reading and writing (close-on-exec when asked: a player must not hand the client
// to the programs it starts), moves it above the standard descriptors and takes the lock of
// device_lock.hpp. Returns the descriptor, or the negative errno after "can't open device" (the
// lock's own line when another program holds the node), with nothing left open. open_error is
// set to the errno of the open itself when that is what failed, else to 0.
std::int32_t open_node(const char* path, bool close_on_exec, std::int32_t* open_error);

// Sets mode 3 and 8 bits per word and a clock of speed_hz on the open node, each read back into
// setup. Returns 0, or the negative errno of the step that failed after its line; later steps
// are not tried, and the node stays open for the caller to look at and close.
std::int32_t set_up_node(std::int32_t fd, std::uint32_t speed_hz, node_setup* setup);
