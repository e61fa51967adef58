#pragma once

#include "devstack/stack.hpp"

namespace zorvan::devstack {

// Registers the listing rules of every record family on the store stand-in.
// Each family keeps its rules in its own function in rules.cpp.
void register_family_rules(Store& store);

}  // namespace zorvan::devstack
