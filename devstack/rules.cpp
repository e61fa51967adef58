#include "devstack/rules.hpp"

#include <algorithm>

#include "zorvan/store/v1/facility.pb.h"
#include "zorvan/store/v1/team.pb.h"

namespace zorvan::devstack {

namespace {

void account_rules(Store&) {}
// Teams: each present filter field must hold, an empty text included. The
// owner field matches only a team whose owner oneof holds that account.
void team_rules(Store& store) {
  store.set_filter_rule("FindTeams", [](const google::protobuf::Message& f, const google::protobuf::Message& r,
                                        const Store&) {
    zorvan::store::v1::TeamFilter filter;
    filter.CopyFrom(f);
    zorvan::store::v1::Team record;
    record.CopyFrom(r);
    if (filter.has_id() && record.id() != filter.id()) return false;
    if (filter.has_name() && record.name() != filter.name()) return false;
    if (filter.has_owner_account_id() &&
        !(record.has_owner_account_id() && record.owner_account_id() == filter.owner_account_id()))
      return false;
    return true;
  });
}
// Roles: the filter has no fields, so a present filter keeps every role.
void role_rules(Store& store) {
  store.set_filter_rule("FindRoles", [](const google::protobuf::Message&, const google::protobuf::Message&,
                                        const Store&) { return true; });
}

// Facilities: each present filter field must hold; an owner field matches
// only a record whose owner oneof holds that member with that text.
void facility_rules(Store& store) {
  store.set_filter_rule("FindFacilities", [](const google::protobuf::Message& f, const google::protobuf::Message& r,
                                             const Store&) {
    zorvan::store::v1::FacilityFilter filter;
    filter.CopyFrom(f);
    zorvan::store::v1::Facility record;
    record.CopyFrom(r);
    if (filter.has_created_by_account_id() && record.created_by_account_id() != filter.created_by_account_id())
      return false;
    if (filter.has_owner_team_id() &&
        !(record.has_owner_team_id() && record.owner_team_id() == filter.owner_team_id()))
      return false;
    if (filter.has_owner_account_id() &&
        !(record.has_owner_account_id() && record.owner_account_id() == filter.owner_account_id()))
      return false;
    if (filter.has_owner_account_id_or_one_of_owner_team_ids()) {
      const auto& either = filter.owner_account_id_or_one_of_owner_team_ids();
      bool by_account = !either.owner_account_id().empty() && record.has_owner_account_id() &&
                        record.owner_account_id() == either.owner_account_id();
      bool by_team = record.has_owner_team_id() &&
                     std::find(either.owner_team_ids().begin(), either.owner_team_ids().end(),
                               record.owner_team_id()) != either.owner_team_ids().end();
      if (!by_account && !by_team) return false;
    }
    return true;
  });
}

}  // namespace

void register_family_rules(Store& store) {
  account_rules(store);
  team_rules(store);
  role_rules(store);
  facility_rules(store);
}

}  // namespace zorvan::devstack
