#pragma once

// Conversions between the user API HAT type and its store twin, the list
// filter, the update merge, and the bulk import's change test and copy.
// The capabilities record carries nothing and never travels: every
// conversion leaves it absent, whatever the source holds.

#include "zorvan/store/v1/hat_type.pb.h"
#include "zorvan/user/v1/hat_type.pb.h"
#include "zorvan/user/v1/hat_type_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::hat_type {

// Every field with its presence except `capabilities`, which ends absent.
store::v1::HatType to_store(const user::v1::HatType& hat_type);
user::v1::HatType to_user(const store::v1::HatType& hat_type);

// The list filter has no fields: only its presence travels.
store::v1::HatTypeFilter filter_to_store(const user::v1::HatTypeFilter& filter);

// Update merge: the stored capabilities are dropped, and image_file_info_id,
// manufacturer, model, part_number and url replace the stored ones, an
// absent one clearing the stored value; id, creator, updater and times stay.
void assign_from_user_pb(store::v1::HatType& stored, const user::v1::HatType& update);

// Import copy: image_file_info_id, manufacturer, model and part_number of the
// imported record onto the stored one; the stored url and capabilities stay.
void assign(store::v1::HatType& stored, const store::v1::HatType& imported);

// Import change test: true when the two agree on image_file_info_id,
// manufacturer, model and part_number, presence included (absent and empty
// differ); url, capabilities, id and audit fields are not compared.
bool same(const user::v1::HatType& imported, const store::v1::HatType& stored);

}  // namespace zorvan::user_server::v1::store_serde::hat_type
