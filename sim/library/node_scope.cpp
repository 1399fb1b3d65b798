/*
 * Saves and restores the thread's current node, so scopes nest.
 */
#include "node_scope.hpp"

#include "bench.hpp"

namespace spisim {

thread_local unsigned t_current_node;

node_scope::node_scope(unsigned node) : before_(t_current_node)
{
    // An out-of-range index selects node 0.
    t_current_node = node < NODES ? node : 0;
}

node_scope::~node_scope()
{
    t_current_node = before_;
}

} // namespace spisim
