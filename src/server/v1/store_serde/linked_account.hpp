#pragma once

// Conversions of linked accounts between the user API and the store. The two
// records are twins: every field is carried over unchanged, presence kept,
// the identity whole.

#include "zorvan/store/v1/linked_account.pb.h"
#include "zorvan/user/v1/linked_account.pb.h"
#include "zorvan/user/v1/linked_account_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::linked_account {

store::v1::LinkedAccount to_store(const user::v1::LinkedAccount& linked);
user::v1::LinkedAccount to_user(const store::v1::LinkedAccount& linked);

// The three filter fields with their presence.
store::v1::LinkedAccountFilter filter_to_store(const user::v1::LinkedAccountFilter& filter);

// Update merge: `account_id` (with its presence), `identity` (replaced whole;
// absent in the request removes it) and `identity_provider`; every other
// stored field stays.
void assign_from_user_pb(store::v1::LinkedAccount& stored, const user::v1::LinkedAccount& linked);

}  // namespace zorvan::user_server::v1::store_serde::linked_account
