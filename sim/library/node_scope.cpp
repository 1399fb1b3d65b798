#include "node_scope.hpp"

#include "bench.hpp"

namespace spisim {

namespace {

thread_local unsigned t_node;

} // namespace

unsigned current_node()
{
    return t_node;
}

bool on_first_node()
{
    return t_node == 0;
}

node_scope::node_scope(unsigned node) : before_(t_node)
{
    t_node = node < NODES ? node : 0;
}

node_scope::~node_scope()
{
    t_node = before_;
}

} // namespace spisim
