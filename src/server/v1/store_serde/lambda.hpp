#pragma once

// Conversions between the user API lambda and its store twin, the run-at
// target and LuaRocks modules inside it, the list filter, the update merge,
// and the bulk import's change test and copy.
//
// The two forms differ in two places only: the user form's trigger_type_id
// has presence while the store keeps a plain string (empty: no trigger type),
// and the store's deleted_by_account_id never reaches the user.

#include "zorvan/store/v1/lambda.pb.h"
#include "zorvan/user/v1/lambda.pb.h"
#include "zorvan/user/v1/lambda_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::lambda {

// Every field with its presence; an absent trigger type id is stored as the
// empty string. The run-at target keeps its three states (absent, present
// without a member, a member with its ids).
store::v1::Lambda to_store(const user::v1::Lambda& lambda);
// Every field; an empty trigger type id becomes absent, deleted_by_account_id
// is left out.
user::v1::Lambda to_user(const store::v1::Lambda& lambda);

store::v1::LambdaRunAt run_at_to_store(const user::v1::LambdaRunAt& run_at);
user::v1::LambdaRunAt run_at_to_user(const store::v1::LambdaRunAt& run_at);
store::v1::LuaRocksModule module_to_store(const user::v1::LuaRocksModule& module);
user::v1::LuaRocksModule module_to_user(const store::v1::LuaRocksModule& module);

// The list filter: its five fields with their presence; the store's
// owner_account_id_or_one_of_owner_team_ids stays unset.
store::v1::LambdaFilter filter_to_store(const user::v1::LambdaFilter& filter);

// Update merge: description, file_info_ids, luarocks_modules, name, owner,
// run_at, script, script_content_type and trigger_type_id (absent: the empty
// string) replace the stored ones whole. The id, service_id and the audit
// fields stay as stored.
void assign_from_user_pb(store::v1::Lambda& stored, const user::v1::Lambda& update);

// Import copy: the same nine fields of the imported record onto the stored one.
void assign(store::v1::Lambda& stored, const store::v1::Lambda& imported);

// Import change test: description, file_info_ids (in order), name, owner,
// script, script_content_type, service_id and trigger_type_id (absent counts
// as empty) agree. run_at and luarocks_modules are not compared.
bool same(const user::v1::Lambda& imported, const store::v1::Lambda& stored);

}  // namespace zorvan::user_server::v1::store_serde::lambda
