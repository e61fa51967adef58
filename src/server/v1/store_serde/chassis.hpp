#pragma once

// Conversions between the user API chassis and its store twin (the two forms
// number the tag and ancestor lists differently; records cross only through
// these), the list filter, the update merge, and the bulk import's change
// test and copy.

#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/user/v1/chassis.pb.h"
#include "zorvan/user/v1/chassis_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::chassis {

// Every field with its presence, enum numbers as they are, the owner with its
// member. The user form's metrics_subscription_ids has no store twin: it is
// dropped on the way in and empty on the way out.
store::v1::Chassis to_store(const user::v1::Chassis& chassis);
user::v1::Chassis to_user(const store::v1::Chassis& chassis);

// The list filter: its twelve fields with their presence, `type` as its number;
// the store's owner_account_id_or_one_of_owner_team_ids stays unset.
store::v1::ChassisFilter filter_to_store(const user::v1::ChassisFilter& filter);

// Update merge: the 30 editable fields (every field but the id, the audit
// fields, the ancestor lists and metrics_subscription_ids) replace the stored
// ones whole, an absent one clearing the stored value.
void assign_from_user_pb(store::v1::Chassis& stored, const user::v1::Chassis& update);

// Import copy: the same 30 fields of the imported record onto the stored one.
void assign(store::v1::Chassis& stored, const store::v1::Chassis& imported);

// Import change test: the 30 editable fields and the two ancestor lists agree,
// presence and list order included; a float that is not a number equals
// nothing, and a team owner differs from an account owner of the same text.
bool same(const user::v1::Chassis& imported, const store::v1::Chassis& stored);

}  // namespace zorvan::user_server::v1::store_serde::chassis
