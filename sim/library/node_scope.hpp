// Which of the run's nodes (bench.hpp NODE_PATHS) a call into the bench concerns. Every unit
// keeps its state once per node and works on the current one; the entry points (an open by its
// path, a request or a close by its descriptor, the in-process interface by its argument) set it
// for the call's length. Per thread, so that two players in one process, each on its own node,
// never meet.
#pragma once

namespace spisim {

// The current node: 0, the first, unless a scope says otherwise.
unsigned current_node();

// True on the first node, the one the log, the trace, the timeline and the statistics describe.
bool on_first_node();

// Makes node current for the object's life, then the one before it again.
struct node_scope {
    explicit node_scope(unsigned node);
    ~node_scope();
    node_scope(const node_scope&) = delete;
    node_scope& operator=(const node_scope&) = delete;

private:
    unsigned before_;
};

} // namespace spisim
