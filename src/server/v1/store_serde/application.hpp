#pragma once

// Conversions of application records between the user API and the store.

#include "zorvan/store/v1/application.pb.h"
#include "zorvan/user/v1/application.pb.h"
#include "zorvan/user/v1/application_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::application {

// Every field carried over unchanged, presence kept (the run-at device too).
store::v1::Application to_store(const user::v1::Application& application);
user::v1::Application to_user(const store::v1::Application& application);

// The list filter: the user filter has no fields, so the store filter is
// present and empty.
store::v1::ApplicationFilter filter_to_store(const user::v1::ApplicationFilter& filter);

// Update merge: an update is a rename, so only `name` replaces the stored
// one; the run-at device and every other stored field stay.
void assign_from_user_pb(store::v1::Application& stored, const user::v1::Application& application);

}  // namespace zorvan::user_server::v1::store_serde::application
