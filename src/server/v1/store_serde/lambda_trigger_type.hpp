#pragma once

// Conversions between the user API lambda trigger type and its store twin
// (the two forms are the same record), the list filter (numbered differently
// in the store), the update merge, and the bulk import's change test and copy.

#include "zorvan/store/v1/lambda_trigger_type.pb.h"
#include "zorvan/user/v1/lambda_trigger_type.pb.h"
#include "zorvan/user/v1/lambda_trigger_type_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::lambda_trigger_type {

// Every field with its presence, the owner with its member.
store::v1::LambdaTriggerType to_store(const user::v1::LambdaTriggerType& trigger_type);
user::v1::LambdaTriggerType to_user(const store::v1::LambdaTriggerType& trigger_type);

// The owner team and owner account with their presence; the store's other
// fields stay unset.
store::v1::LambdaTriggerTypeFilter filter_to_store(const user::v1::LambdaTriggerTypeFilter& filter);

// Update merge: description, name, owner, script and script_content_type
// replace the stored ones whole (absent clears). The id and the audit fields
// stay as stored.
void assign_from_user_pb(store::v1::LambdaTriggerType& stored, const user::v1::LambdaTriggerType& update);

// Import copy: the same five fields.
void assign(store::v1::LambdaTriggerType& stored, const store::v1::LambdaTriggerType& imported);

// Import change test: the same five fields agree, presence included.
bool same(const user::v1::LambdaTriggerType& imported, const store::v1::LambdaTriggerType& stored);

}  // namespace zorvan::user_server::v1::store_serde::lambda_trigger_type
