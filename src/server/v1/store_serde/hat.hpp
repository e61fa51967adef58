#pragma once

// Conversions between the user API HAT and its store twin, the update merge,
// and the bulk import's change test and copy.

#include "zorvan/store/v1/hat.pb.h"
#include "zorvan/user/v1/hat.pb.h"

namespace zorvan::user_server::v1::store_serde::hat {

// Every field with its presence; nothing is defaulted or checked.
store::v1::Hat to_store(const user::v1::Hat& hat);
user::v1::Hat to_user(const store::v1::Hat& hat);

// Update merge: the three editable fields (description, device_id,
// hat_type_id) replace the stored ones, an absent one clearing the stored
// value; id, creator, updater, deleter and times stay as stored.
void assign_from_user_pb(store::v1::Hat& stored, const user::v1::Hat& update);

// Import copy: the three editable fields of the imported record onto the stored one.
void assign(store::v1::Hat& stored, const store::v1::Hat& imported);

// Import change test: true when the two agree on the three editable fields,
// presence included (absent and empty differ).
bool same(const user::v1::Hat& imported, const store::v1::Hat& stored);

}  // namespace zorvan::user_server::v1::store_serde::hat
