#pragma once

// Conversions of account records between the user API and the store, and the
// bulk import's change test and copy. The password hash lives only in the
// store record: nothing here ever carries it to a user record.

#include "zorvan/store/v1/account.pb.h"
#include "zorvan/user/v1/account.pb.h"
#include "zorvan/user/v1/account_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::account {

// Every shared field copied over unchanged, presence and list order kept;
// `hashed_password` is empty.
store::v1::Account to_store(const user::v1::Account& account);
// Every shared field copied over unchanged; the hash is dropped.
user::v1::Account to_user(const store::v1::Account& account);

// The list filter: `email` with its presence; `username` stays absent.
store::v1::AccountFilter filter_to_store(const user::v1::AccountFilter& filter);

// Import change test: true when the imported account equals the stored one
// in email, email_confirmed, first, last, the four id lists (order counts)
// and username. Presence counts: absent and empty differ.
bool same(const user::v1::Account& imported, const store::v1::Account& stored);

// Import copy: those nine fields of `source` (the imported account converted
// to a store record) onto `stored`; id, times and hash stay as stored.
void assign(store::v1::Account& stored, const store::v1::Account& source);

}  // namespace zorvan::user_server::v1::store_serde::account
