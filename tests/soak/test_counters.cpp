// Counts and sizes past 4 GiB. The tool itself counts no bytes: a block holds at most 441, a
// read asks for at most that, and the transaction id is meant to wrap at 256. The bench counts
// the whole stream, and its counters must not wrap where a 32-bit type would, on a 32-bit
// board build least of all.
#include "client_protocol.hpp"
#include "spisim.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

namespace {

template <typename T>
constexpr bool is_u64 = std::is_same_v<T, std::uint64_t>;

// Every counter and every position in the bench's records is 64 bits wide on every target.
static_assert(is_u64<decltype(spisim_counters::transfers)> && is_u64<decltype(spisim_counters::sync_exchanges)> &&
              is_u64<decltype(spisim_counters::frames)> && is_u64<decltype(spisim_counters::status_polls)> &&
              is_u64<decltype(spisim_counters::waits)> && is_u64<decltype(spisim_counters::resets)> &&
              is_u64<decltype(spisim_counters::data_bytes)> && is_u64<decltype(spisim_counters::blocks)> &&
              is_u64<decltype(spisim_counters::underruns)> && is_u64<decltype(spisim_counters::overruns)> &&
              is_u64<decltype(spisim_counters::faults_injected)> &&
              is_u64<decltype(spisim_counters::protocol_errors)> && is_u64<decltype(spisim_counters::refused)> &&
              is_u64<decltype(spisim_counters::played_bytes)>);
static_assert(std::is_same_v<std::remove_extent_t<decltype(spisim_counters::chunks_by_code)>, std::uint64_t>);
static_assert(is_u64<decltype(spisim_record::seq)> && is_u64<decltype(spisim_record::time_ns)> &&
              is_u64<decltype(spisim_record::data_offset)>);
// The tool's one counter wraps by design; its sizes fit the smallest type they use.
static_assert(std::is_same_v<decltype(transaction_id), std::uint8_t>);
static_assert(BLOCK_SIZE <= INT32_MAX && BLOCK_SIZE > 255);

TEST(Counters, StreamPastFourGiBIsCountedExactly)
{
    // Full blocks straight through the protocol, in this process: 4 GiB and a few blocks more.
    constexpr std::uint64_t FOUR_GIB = 1ULL << 32;
    constexpr std::uint64_t CHUNKS = FOUR_GIB / BLOCK_SIZE + 3;
    char err[256] = {};
    ASSERT_EQ(spisim_begin("play instant", err, sizeof err), 0) << err;
    transaction_id = 0;
    const int device = open("/dev/spidev1.0", O_RDWR);
    ASSERT_GE(device, 0);
    ASSERT_GE(cmd_flush(device), 0);
    // The client answers the reset with 0: the host waits for it once, as send_file does.
    ASSERT_EQ(send_cmd(device, CMD_RESET, 0), 0);
    ASSERT_GT(wait4buffers(device), 1);
    std::uint8_t block[BLOCK_SIZE];
    for (std::size_t i = 0; i < sizeof block; ++i) {
        // Any bytes but CMD_RESET, which send_file would have replaced.
        block[i] = static_cast<std::uint8_t>(i * 7U) == CMD_RESET ? 0x91 : static_cast<std::uint8_t>(i * 7U);
    }
    for (std::uint64_t i = 0; i < CHUNKS; ++i) {
        // Millions of frames: the id wraps thousands of times and the client keeps echoing it.
        ASSERT_GE(send_chunk(device, block, 0), 0) << "chunk " << i;
    }
    spisim_counters c{};
    spisim_get_counters(&c);
    close(device);

    EXPECT_EQ(c.data_bytes, CHUNKS * BLOCK_SIZE);
    EXPECT_GT(c.data_bytes, FOUR_GIB);
    EXPECT_EQ(c.played_bytes, c.data_bytes);
    EXPECT_EQ(c.chunks_by_code[0], CHUNKS);
    EXPECT_EQ(c.blocks, CHUNKS);
    EXPECT_EQ(c.frames, CHUNKS + 2);
    EXPECT_EQ(c.transfers, 2 * CHUNKS + 3);
    EXPECT_EQ(c.protocol_errors, 0U);
    EXPECT_EQ(transaction_id, static_cast<std::uint8_t>(CHUNKS + 2));
}

} // namespace
