#include "server/v1/store_serde/team.hpp"

#include <utility>

namespace zorvan::user_server::v1::store_serde::team {

namespace {

template <class List>
bool same_list(const List& a, const List& b) {
  if (a.size() != b.size()) return false;
  for (int i = 0; i < a.size(); ++i)
    if (a.Get(i) != b.Get(i)) return false;
  return true;
}

// The record-to-record move shared by both directions (the two messages have
// the same fields under the same names).
template <class To, class From>
To move_team(From from) {
  To to;
  to.set_id(std::move(*from.mutable_id()));
  to.mutable_chassis_ids()->Swap(from.mutable_chassis_ids());
  if (from.has_description()) to.set_description(std::move(*from.mutable_description()));
  to.mutable_device_ids()->Swap(from.mutable_device_ids());
  to.mutable_facility_ids()->Swap(from.mutable_facility_ids());
  to.mutable_member_account_ids()->Swap(from.mutable_member_account_ids());
  to.set_name(std::move(*from.mutable_name()));
  if (from.has_owner_account_id()) to.set_owner_account_id(std::move(*from.mutable_owner_account_id()));
  if (from.has_created_at()) to.mutable_created_at()->Swap(from.mutable_created_at());
  to.set_created_by_account_id(std::move(*from.mutable_created_by_account_id()));
  if (from.has_deleted_at()) to.mutable_deleted_at()->Swap(from.mutable_deleted_at());
  if (from.has_deleted_by_account_id()) to.set_deleted_by_account_id(std::move(*from.mutable_deleted_by_account_id()));
  if (from.has_updated_at()) to.mutable_updated_at()->Swap(from.mutable_updated_at());
  if (from.has_updated_by_account_id()) to.set_updated_by_account_id(std::move(*from.mutable_updated_by_account_id()));
  to.mutable_lambda_ids()->Swap(from.mutable_lambda_ids());
  to.mutable_lambda_trigger_ids()->Swap(from.mutable_lambda_trigger_ids());
  return to;
}

}  // namespace

store::v1::Team to_store(user::v1::Team team) { return move_team<store::v1::Team>(std::move(team)); }

user::v1::Team to_user(store::v1::Team team) { return move_team<user::v1::Team>(std::move(team)); }

store::v1::TeamFilter filter_to_store(user::v1::TeamFilter filter) {
  store::v1::TeamFilter out;
  if (filter.has_id()) out.set_id(std::move(*filter.mutable_id()));
  if (filter.has_name()) out.set_name(std::move(*filter.mutable_name()));
  if (filter.has_owner_account_id()) out.set_owner_account_id(std::move(*filter.mutable_owner_account_id()));
  return out;
}

void assign_from_user_pb(store::v1::Team& stored, user::v1::Team team) {
  stored.mutable_chassis_ids()->Swap(team.mutable_chassis_ids());
  if (team.has_description()) stored.set_description(std::move(*team.mutable_description()));
  else stored.clear_description();
  stored.mutable_device_ids()->Swap(team.mutable_device_ids());
  stored.mutable_facility_ids()->Swap(team.mutable_facility_ids());
  stored.mutable_lambda_ids()->Swap(team.mutable_lambda_ids());
  stored.mutable_member_account_ids()->Swap(team.mutable_member_account_ids());
  stored.set_name(std::move(*team.mutable_name()));
}

void assign(store::v1::Team& stored, const store::v1::Team& imported) {
  *stored.mutable_chassis_ids() = imported.chassis_ids();
  if (imported.has_description()) stored.set_description(imported.description());
  else stored.clear_description();
  *stored.mutable_device_ids() = imported.device_ids();
  *stored.mutable_facility_ids() = imported.facility_ids();
  *stored.mutable_lambda_ids() = imported.lambda_ids();
  *stored.mutable_member_account_ids() = imported.member_account_ids();
  stored.set_name(imported.name());
}

bool owner_same(const user::v1::Team& imported, const store::v1::Team& stored) {
  if (imported.has_owner_account_id() != stored.has_owner_account_id()) return false;
  return !imported.has_owner_account_id() || imported.owner_account_id() == stored.owner_account_id();
}

bool same(const user::v1::Team& imported, const store::v1::Team& stored) {
  if (!same_list(imported.chassis_ids(), stored.chassis_ids())) return false;
  if (imported.has_description() != stored.has_description()) return false;
  if (imported.has_description() && imported.description() != stored.description()) return false;
  if (!same_list(imported.device_ids(), stored.device_ids())) return false;
  if (!same_list(imported.facility_ids(), stored.facility_ids())) return false;
  if (!same_list(imported.lambda_ids(), stored.lambda_ids())) return false;
  if (!same_list(imported.lambda_trigger_ids(), stored.lambda_trigger_ids())) return false;
  if (!same_list(imported.member_account_ids(), stored.member_account_ids())) return false;
  if (imported.name() != stored.name()) return false;
  return owner_same(imported, stored);
}

}  // namespace zorvan::user_server::v1::store_serde::team
