// Real-time scheduling for the plugin's worker, where the system grants it: the worker has a
// deadline every block (10 ms), and a busy machine at default priority can starve it for longer.
#pragma once

#include <cstdint>

// The worker's real-time priority (SCHED_FIFO) when nothing caps it: above a player that runs at a
// priority of its own (`chrt -f 10 aplay`), below the kernel's threaded interrupts (50) that the
// SPI controller's transfers wait on.
constexpr std::int32_t WORKER_RT_PRIORITY = 20;

// Raises the calling thread to SCHED_FIFO at WORKER_RT_PRIORITY, or at the process's
// RLIMIT_RTPRIO where that is lower and not 0 (a user in a group granted real-time priority, as
// limits.d does for audio). Returns the priority granted, 0 where the system refuses: the worker
// then runs at the player's own priority, as before.
std::int32_t realtime_raise();
