#include "devstack/rules.hpp"

namespace zorvan::devstack {

namespace {

void account_rules(Store&) {}
void team_rules(Store&) {}
void role_rules(Store&) {}
void facility_rules(Store&) {}

}  // namespace

void register_family_rules(Store& store) {
  account_rules(store);
  team_rules(store);
  role_rules(store);
  facility_rules(store);
}

}  // namespace zorvan::devstack
