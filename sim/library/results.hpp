// The run's results: the counters and the board (the node's shared state and the client), kept
// in a live_results that is a shared mapping of the launcher's file when it names one
// (SPISIM_LIVE), so that every process of the run meets the one board and the counts outlive
// the command; the records of the transfers and the bytes received, this process's own, for
// in-process tests. Each node has all of these apart (the launcher's file holds the nodes'
// live_results one after the other); every function here works on the current node's.
#pragma once

#include "client_model.h"
#include "live_results.h"
#include "spisim.h"

#include <cstddef>
#include <cstdint>

namespace spisim {

// Maps the launcher's file, when there is one; the results live in private storage otherwise.
void results_setup();
// The results are the launcher's shared file: other processes of the run use the board too.
bool results_shared();
// The device is opened: the first opener of the run stamps the results, and the run's clock
// starts now.
void results_claim(std::uint64_t now);
// A new run: counters, records and received bytes start again; the clock's origin is now.
void results_new_run(std::uint64_t now);

// Where every unit writes its part of the results; only under a board_hold.
live_results* results_live();
live_board& results_board();

// The current node's board lock, held for the object's life: every entry into the bench that
// reads or writes the board takes one. Nested holds in one thread take the lock once.
struct board_hold {
    board_hold();
    ~board_hold();
    board_hold(const board_hold&) = delete;
    board_hold& operator=(const board_hold&) = delete;

private:
    unsigned node_; // the node whose lock it holds
};

// A record for transfer seq, or null once SPISIM_MAX_RECORDS are kept.
spisim_record* results_new_record(std::uint64_t seq, std::uint64_t now, std::uint32_t len, spisim_kind kind);
std::size_t results_record_count();
spisim_record* results_record(std::size_t i);

// Keeps the bytes of a data phase (the first SPISIM_MAX_RECEIVED of the run); returns the
// offset of the first one among all bytes received.
std::uint64_t results_receive(const std::uint8_t* p, std::size_t n);
const std::uint8_t* results_received(std::size_t* n);

// A fault the device made (open, setup, transfer errors and the like), not the client.
void results_count_fault();
// The client's counters, after every change in them; queued: bytes waiting in its queue. The
// chunks by length code go one at a time, after a data phase with that code.
void results_publish(const cm_counters& c, std::uint32_t queued);
void results_publish_chunks(const cm_counters& c, std::uint8_t code);
// An underrun: the client ran dry at dry_at and data came at now; the first is kept.
void results_underrun(std::uint64_t dry_at, std::uint64_t now);
// The first protocol error of the run is kept, with the transfer that made it.
void results_protocol_error(std::uint64_t seq, const char* reason);

} // namespace spisim
