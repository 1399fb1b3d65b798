#include "client_queue.hpp"

#include "client_protocol.hpp"

#include <algorithm>
#include <ctime>

namespace {

constexpr std::uint64_t NS_PER_S = 1000000000U;

std::int64_t bytes_in(std::uint64_t ns)
{
    return static_cast<std::int64_t>(ns / NS_PER_S * CLIENT_RATE + ns % NS_PER_S * CLIENT_RATE / NS_PER_S);
}

std::uint64_t time_of(std::int64_t bytes)
{
    const auto b = static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes);
    return b / CLIENT_RATE * NS_PER_S + b % CLIENT_RATE * NS_PER_S / CLIENT_RATE;
}

} // namespace

std::uint64_t monotonic_ns()
{
    timespec ts{};
    // CLOCK_MONOTONIC always exists on Linux; with a valid pointer this cannot fail.
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * NS_PER_S + static_cast<std::uint64_t>(ts.tv_nsec);
}

void queue_reset(client_queue* q, std::uint64_t now)
{
    q->bytes = 0;
    q->at_ns = now;
}

std::int64_t queue_left(const client_queue* q, std::uint64_t now)
{
    const std::uint64_t since = now > q->at_ns ? now - q->at_ns : 0;
    const std::int64_t left = q->bytes - bytes_in(since);
    return left < 0 ? 0 : left;
}

std::uint64_t queue_down_to(const client_queue* q, std::int64_t bytes)
{
    return q->at_ns + time_of(q->bytes - bytes);
}

namespace {

// Moves the estimate on to at: the bytes played since go, and the reference moves by the time
// those whole bytes took, so the part of a byte under way carries over. Taking at itself as the
// new reference would drop that part at every exchange: at a hundred exchanges a second the
// estimate would fall behind the client by some 50 bytes a second.
void advance(client_queue* q, std::uint64_t at)
{
    if (at <= q->at_ns) {
        return;
    }
    const std::int64_t played = bytes_in(at - q->at_ns);
    if (played >= q->bytes) {
        q->bytes = 0;
        q->at_ns = at;
        return;
    }
    q->bytes -= played;
    q->at_ns += time_of(played);
}

} // namespace

// The count pins the queue to a range one buffer wide; within that range the running estimate
// stands, so the figure stays smooth and follows the client's own clock. The count is the
// client's at the command frame (asked): the estimate is pinned there, then played down to now,
// when the data phase (3.5 ms for a block at 1 MHz) has put added bytes in.
void queue_note_count(client_queue* q, std::int32_t count, std::int64_t added, std::uint64_t asked,
                      std::uint64_t now)
{
    std::int64_t lo = 0;
    std::int64_t hi = 0;
    if (count >= 2) {
        hi = static_cast<std::int64_t>(CLIENT_QUEUE_BYTES) - std::int64_t{count} * BLOCK_SIZE;
        // A count of 10 means an empty queue: the range stops at 0.
        lo = std::max<std::int64_t>(hi - (BLOCK_SIZE - 1), 0);
    } else if (count == 1) {
        // "Send, then wait": one whole buffer free, or less.
        lo = static_cast<std::int64_t>(CLIENT_QUEUE_BYTES) - std::int64_t{2} * BLOCK_SIZE + 1;
        hi = CLIENT_QUEUE_BYTES;
    }
    // A count of 0 comes only while the client starts up after its reset: its queue is empty.
    advance(q, asked);
    const std::int64_t pinned = std::clamp(q->bytes, lo, hi);
    // advance left the reference at or just before asked; a pinned figure is asked's own.
    if (pinned != q->bytes) {
        q->bytes = pinned;
        q->at_ns = asked;
    }
    advance(q, now);
    q->bytes = std::min<std::int64_t>(q->bytes + added, CLIENT_QUEUE_BYTES);
}
