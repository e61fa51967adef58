#pragma once

// Conversions between the user API service instance and its store twin, the
// list filter and the update merge. The store keeps no `image_id`: it is
// dropped on the way in and absent on the way out.

#include "zorvan/store/v1/service_instance.pb.h"
#include "zorvan/user/v1/service_instance.pb.h"
#include "zorvan/user/v1/service_instance_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::service_instance {

// Every field with its presence (an owner holding the empty string stays so);
// nothing is defaulted or checked.
store::v1::ServiceInstance to_store(const user::v1::ServiceInstance& instance);
user::v1::ServiceInstance to_user(const store::v1::ServiceInstance& instance);

// The list filter: fields 1 to 5 as they are, the device id into its own
// field; nothing is rewritten ("me" is not the caller here).
store::v1::ServiceInstanceFilter filter_to_store(const user::v1::ServiceInstanceFilter& filter);

// Update merge: owner, service, plan, devices, SSH keys and both metadata
// maps replace the stored ones whole (an absent owner clears it). The
// subscription id is the server's own, set only from Stripe's side: a sent
// value is ignored. Id, audit fields, endpoints and dashboard stay as stored.
void assign_from_user_pb(store::v1::ServiceInstance& stored, const user::v1::ServiceInstance& update);

}  // namespace zorvan::user_server::v1::store_serde::service_instance
