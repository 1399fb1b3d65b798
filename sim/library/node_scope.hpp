// Which of the run's nodes (bench.hpp NODE_PATHS) a call into the bench concerns. Every unit
// keeps its state once per node and works on the current one; the entry points (an open by its
// path, a request or a close by its descriptor, the in-process interface by its argument) set it
// for the call's length. Per thread, so that two players in one process, each on its own node,
// never meet.
#pragma once

namespace spisim {

// The current node of this thread; written only by node_scope (node_scope.cpp). Initial-exec:
// the library is loaded with the program (preloaded or linked), so the variable sits in the
// static TLS block and a request reads it in one load, not through __tls_get_addr, which took a
// fifth of the bench's time per transfer (more under qemu-user).
[[gnu::tls_model("initial-exec")]] extern thread_local unsigned t_current_node;

// The current node: 0, the first, unless a scope says otherwise.
inline unsigned current_node()
{
    return t_current_node;
}

// True on the first node, the one the log, the trace, the timeline and the statistics describe.
inline bool on_first_node()
{
    return t_current_node == 0;
}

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
