// The capture: the bytes the client played, raw or as an 8-bit mono WAV file, written through
// as they play, so the file holds every played byte whatever ends the command. The WAV
// header's sizes are set at a normal end; the launcher sets them when the command died. Each
// node has its own (the second node's at SPISIM_SECOND_CAPTURE); these work on the current one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spisim {

// Creates the file (once a run): at the device's first open, so the device gets the
// descriptor number it would get on the board.
void capture_open();
void capture_add(const std::uint8_t* p, std::size_t n);
// The stream has ended: the WAV header says how much sound the file holds.
void capture_finish();
// fd is the capture of a node, open.
bool is_capture_fd(int fd);

} // namespace spisim
