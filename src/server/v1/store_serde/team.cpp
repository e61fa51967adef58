/*
 * Converts team records between the user API form and the store form, merges edits into a stored
 * team, and compares an imported team with a stored one. Both directions of the full conversion
 * share one template, convert, because the two message types expose the same accessors. The update
 * merge and the import copy share copy_editable, which writes only the seven editable fields.
 * Owner, lambda triggers, id and audit fields keep their stored values.
 */
#include "server/v1/store_serde/team.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::team {

namespace {

// The seven editable fields, for the update merge and the import copy alike.
template <class From>
void copy_editable(const From& from, store::v1::Team& to) {
  // Each statement writes a distinct field, so their order does not matter; the lists replace the
  // stored ones rather than extend them.
  common::copy_list(from.chassis_ids(), *to.mutable_chassis_ids());
  // Presence travels with the value, so an absent description in `from` leaves `to` without one.
  ZV_COPY_OPTIONAL(from, to, description);
  common::copy_list(from.device_ids(), *to.mutable_device_ids());
  common::copy_list(from.facility_ids(), *to.mutable_facility_ids());
  common::copy_list(from.lambda_ids(), *to.mutable_lambda_ids());
  common::copy_list(from.member_account_ids(), *to.mutable_member_account_ids());
  // A plain string, so an empty name is copied as empty, not skipped.
  to.set_name(from.name());
}

// Every field, the same in both directions.
template <class To, class From>
To convert(const From& from) {
  // A fresh message, so any field not named below keeps its default.
  To to;
  common::copy_audit(from, to);
  common::copy_list(from.chassis_ids(), *to.mutable_chassis_ids());
  ZV_COPY_OPTIONAL(from, to, description);
  common::copy_list(from.device_ids(), *to.mutable_device_ids());
  common::copy_list(from.facility_ids(), *to.mutable_facility_ids());
  common::copy_list(from.member_account_ids(), *to.mutable_member_account_ids());
  to.set_name(from.name());
  // The owner is copied only here, never by copy_editable.
  common::copy_owner(from, to);
  common::copy_list(from.lambda_ids(), *to.mutable_lambda_ids());
  // Lambda triggers travel only through the full conversion; an update keeps the stored ones.
  common::copy_list(from.lambda_trigger_ids(), *to.mutable_lambda_trigger_ids());
  return to;
}

}  // namespace

store::v1::Team to_store(const user::v1::Team& team) { return convert<store::v1::Team>(team); }

user::v1::Team to_user(const store::v1::Team& team) { return convert<user::v1::Team>(team); }

store::v1::TeamFilter filter_to_store(const user::v1::TeamFilter& filter) {
  store::v1::TeamFilter out;
  // Each filter field keeps its presence, so a field the user left unset does not narrow the store
  // query.
  ZV_COPY_OPTIONAL(filter, out, id);
  ZV_COPY_OPTIONAL(filter, out, name);
  ZV_COPY_OPTIONAL(filter, out, owner_account_id);
  return out;
}

// The user form goes straight into the template, with no conversion to the store form first.
void assign_from_user_pb(store::v1::Team& stored, const user::v1::Team& team) { copy_editable(team, stored); }

void assign(store::v1::Team& stored, const store::v1::Team& imported) { copy_editable(imported, stored); }

bool owner_same(const user::v1::Team& imported, const store::v1::Team& stored) {
  return common::same_owner(imported, stored);
}

bool same(const user::v1::Team& imported, const store::v1::Team& stored) {
  // The && chain stops at the first field that differs, so owner_same runs only when every other
  // field agrees; for example, two teams differing only in member order already fail at
  // member_account_ids.
  return common::same_list(imported.chassis_ids(), stored.chassis_ids()) &&
         ZV_SAME_OPTIONAL(imported, stored, description) &&
         common::same_list(imported.device_ids(), stored.device_ids()) &&
         common::same_list(imported.facility_ids(), stored.facility_ids()) &&
         common::same_list(imported.lambda_ids(), stored.lambda_ids()) &&
         common::same_list(imported.lambda_trigger_ids(), stored.lambda_trigger_ids()) &&
         common::same_list(imported.member_account_ids(), stored.member_account_ids()) &&
         imported.name() == stored.name() && owner_same(imported, stored);
}

}  // namespace zorvan::user_server::v1::store_serde::team
