#pragma once

#include "devstack/stack.hpp"

namespace zorvan::devstack {

// Registers the listing rules of every record family on the store stand-in,
// and the related-record rules of the finds that answer relations.
// Every rule lives in rules.cpp, each family's in its own function; a family
// without one is matched by default_filter_match.
void register_family_rules(Store& store);

}  // namespace zorvan::devstack
