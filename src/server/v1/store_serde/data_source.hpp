#pragma once

// Conversions of data source records between the user API and the store, the
// update merge, and the bulk import's change test and copy.

#include "zorvan/store/v1/data_source.pb.h"
#include "zorvan/user/v1/data_source.pb.h"
#include "zorvan/user/v1/data_source_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::data_source {

// Every field carried over with its presence: the type number as it is
// (declared or not), the properties whole, the owner member for member.
store::v1::DataSource to_store(const user::v1::DataSource& source);
user::v1::DataSource to_user(const store::v1::DataSource& source);

// The list filter, field for field; values are not rewritten.
store::v1::DataSourceFilter filter_to_store(const user::v1::DataSourceFilter& filter);

// Update merge: description (an absent one included), name, owner (an unset
// one included), properties (whole), type and url of `update` replace the
// stored ones; id, times and audit ids stay as stored.
void assign_from_user_pb(store::v1::DataSource& stored, const user::v1::DataSource& update);

// Import copy: description, name, properties, type and url of the imported
// record; id, owner and audit fields stay.
void assign(store::v1::DataSource& stored, const store::v1::DataSource& imported);

// Import change test: description (presence counts), name, properties (as
// maps), type and url agree.
bool same(const user::v1::DataSource& imported, const store::v1::DataSource& stored);

}  // namespace zorvan::user_server::v1::store_serde::data_source
