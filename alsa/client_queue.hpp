// The client's queue as the plugin works it out: the bytes in it at a moment, played down at the
// client's rate from then on, and pinned to a range one buffer wide by every buffer count the
// client answers. This file's functions are the only writers of the struct.
#pragma once

#include <cstdint>

struct client_queue {
    std::int64_t bytes;  // in the client at at_ns
    std::uint64_t at_ns; // CLOCK_MONOTONIC
};

// Now, on the clock the estimate runs on.
std::uint64_t monotonic_ns();

// The client is empty at now (a reset, or the opening).
void queue_reset(client_queue* q, std::uint64_t now);
// Bytes still in the client at now.
std::int64_t queue_left(const client_queue* q, std::uint64_t now);
// When the client is down to bytes (0: when it runs dry).
std::uint64_t queue_down_to(const client_queue* q, std::int64_t bytes);
// The client answered count (free buffers) at asked, its command frame, and by now had taken
// added bytes.
void queue_note_count(client_queue* q, std::int32_t count, std::int64_t added, std::uint64_t asked,
                      std::uint64_t now);
