// The board's exchanges with the expansion nodes as the bus carries them: the board begins one with
// a request's first segment to a node, and the node ends it with its last response segment. An
// exchange the board leaves for a new request before its node has answered in full is that node's
// time-out, whatever the reason (silent, slow, refusing the request).
#pragma once

#include <cstdint>

// Watches the bus from now on (sim_can_bus_watch); before the board joins.
void sim_can_exchanges_watch();
// The time-outs of node 1..3 since the watch began; 0 for any other node.
uint64_t sim_can_node_timeouts(uint8_t node);
