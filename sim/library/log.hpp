// The transaction log: one line per event, each written whole as it happens, so lines of
// several processes never mix and a killed command leaves every line it reached.
#pragma once

#include "text.hpp"

#include <cstddef>
#include <cstdint>

namespace spisim {

// Bytes of a transfer shown in its line, and bytes per line with --log-data.
constexpr std::size_t DATA_PREVIEW = 16;
constexpr std::size_t DATA_LINE_BYTES = 32;
// The longest transfer whose every byte a --log-data line can hold.
constexpr std::size_t LOG_DATA_BYTES = 4096;

// True on the first node while a log is asked for and writing it has not failed.
bool log_on();
bool log_data_on();
// The log's descriptor (-1 before its first line).
int log_fd();

// An event at time t (the bench's clock): log_start begins its line with the time, the caller
// adds to it, log_finish writes it out. One line at a time.
text log_start(std::uint64_t t);
void log_finish(text& line);
__attribute__((format(printf, 2, 3))) void log_event(std::uint64_t t, const char* format, ...);

// With --log-data: every byte of tx, on lines of their own under the time t and transfer seq.
void log_data_lines(text& line, std::uint64_t seq, std::uint64_t t, const std::uint8_t* tx, std::size_t len);

// A preview of n bytes: the first DATA_PREVIEW, then " ..." when there are more.
void log_preview(text& line, const std::uint8_t* p, std::size_t n);

} // namespace spisim
