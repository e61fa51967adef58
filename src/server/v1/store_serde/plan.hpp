#pragma once

// Conversions between the user API plan and its store twin, the list filter,
// the update merge, and the bulk import's change test and copy. The two
// metadata texts are opaque here: carried and compared as they are, never
// parsed.

#include "zorvan/store/v1/plan.pb.h"
#include "zorvan/user/v1/plan.pb.h"
#include "zorvan/user/v1/plan_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::plan {

// Every field with its presence, both metadata texts included; nothing is
// defaulted or checked.
store::v1::Plan to_store(const user::v1::Plan& plan);
user::v1::Plan to_user(const store::v1::Plan& plan);

// The plan as answered to readers who are not its writer (the public reads,
// related plans of other records): every field but `private_metadata_json`,
// which is left absent.
user::v1::Plan to_public_user(const store::v1::Plan& plan);

// The list filter: `service_id` and `visible`, each with its presence.
store::v1::PlanFilter filter_to_store(const user::v1::PlanFilter& filter);

// Update merge: the eight editable fields (description, display_name, free,
// metadata_json, name, private_metadata_json, service_id, visible) replace
// the stored ones whole, an absent one clearing the stored value; id,
// creator, updater and times stay as stored.
void assign_from_user_pb(store::v1::Plan& stored, const user::v1::Plan& update);

// Import copy: the eight editable fields of the imported record onto the stored one.
void assign(store::v1::Plan& stored, const store::v1::Plan& imported);

// Import change test: true when the two agree on the eight editable fields,
// presence included (absent and empty differ); the metadata texts compare as
// bytes, so the same JSON written differently is a change.
bool same(const user::v1::Plan& imported, const store::v1::Plan& stored);

}  // namespace zorvan::user_server::v1::store_serde::plan
