#pragma once

// Conversions of team records between the user API and the store.

#include "zorvan/store/v1/team.pb.h"
#include "zorvan/user/v1/team.pb.h"
#include "zorvan/user/v1/team_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::team {

// Every field carried over unchanged, presence and list order kept.
store::v1::Team to_store(const user::v1::Team& team);
user::v1::Team to_user(const store::v1::Team& team);

// `id`, `name` and `owner_account_id`, each present exactly as in the user filter.
store::v1::TeamFilter filter_to_store(const user::v1::TeamFilter& filter);

// Update merge: the editable fields of `team` (chassis, description, devices,
// facilities, lambdas, members, name) replace the stored ones, description
// presence included. Owner, lambda triggers, id and audit fields stay.
void assign_from_user_pb(store::v1::Team& stored, const user::v1::Team& team);

// Import copy: the same seven fields, from the imported team converted to a
// store record.
void assign(store::v1::Team& stored, const store::v1::Team& imported);

// Whether both owners are unset, or both set to the same account.
bool owner_same(const user::v1::Team& imported, const store::v1::Team& stored);

// Whether the imported team agrees with the stored one on the seven copied
// fields, `lambda_trigger_ids` and the owner.
bool same(const user::v1::Team& imported, const store::v1::Team& stored);

}  // namespace zorvan::user_server::v1::store_serde::team
