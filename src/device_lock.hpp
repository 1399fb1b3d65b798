// One program on the client at a time: the tool, spifeed-check and the ALSA device each take an
// advisory lock on the node they opened, so that a second one cannot reset the client under the
// first and corrupt its sound.
#pragma once

#include <cstdint>

// Takes the lock on the open node without waiting. It lives as long as the open file, so a
// program that dies frees the client with it. Returns 0, or the negative errno after the line
// "can't open device: Device or resource busy" while another program holds the node (or the
// lock's own error under the same text).
std::int32_t lock_device(std::int32_t device);
