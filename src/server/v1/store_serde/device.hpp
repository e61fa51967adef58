#pragma once

// Conversions of device records between the user form and the store form,
// the update merge, and the copy and comparison of bulk import. The two forms
// carry the same fields under the same names (numbered differently from 37
// on); the store form alone has netboot_profile_id and config_id, the user
// form alone metrics_subscription_ids. Neither conversion carries the
// reservation fields (reserved_at, reserved_by_service_instance_id,
// reserved_by_account_id): the store keeps them, callers never set them.

#include "server/v1/store_serde/common.hpp"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/user/v1/device.pb.h"
#include "zorvan/user/v1/device_ops.pb.h"

namespace zorvan::user_server::v1::store_serde::device {

// Every other field, with its presence, the Ethernet interfaces and their
// sub-records included; netboot_profile_id and config_id are left out,
// metrics_subscription_ids is empty.
user::v1::Device to_user(const store::v1::Device& device);

// Every other field, with its presence; metrics_subscription_ids is dropped.
store::v1::Device to_store(const user::v1::Device& device);

// The listing filter, field by field (the user filter's mac_addrs goes to the
// store's field of that name); the store-only owner filter stays unset.
store::v1::DeviceFilter filter_to_store(const user::v1::DeviceFilter& filter);

// The update merge: the 25 editable fields of `device` replace the stored
// ones whole (absent clears, an empty list or map empties): agent_id,
// ancestor_chassis_ids, ancestor_facility_ids, asset_tag, chassis_id,
// compatible_plan_ids, deb_host_arch, description, device_type_id, hat_id,
// ipv4_addr_by_interface, ipv6_addr_by_interface, last_hostname,
// last_ip_addr, mac_addr_by_interface, mac_addrs, manufacturer, model, name,
// oem_json, serial_number, service_instance_ids, tag_ids, tainted, uuid.
// The id, owner, audit and reservation fields, Ethernet interfaces,
// indicator, endpoints and the store-only fields stay.
void assign_from_user_pb(store::v1::Device& stored, const user::v1::Device& device);

// The import copy: the fields of the update merge and the owner.
void assign(store::v1::Device& stored, const store::v1::Device& imported);

// Whether an imported device agrees with the stored one in every field the
// import copies, the indicator and the owner (compared last): optional
// fields by presence and value, lists in order, maps by their entries.
bool same(const user::v1::Device& imported, const store::v1::Device& stored);

// Whether two records have the same owner: both unset, or the same member
// (a team id never equals an account id) with the same text.
template <class A, class B>
bool owner_same(const A& a, const B& b) {
  return common::same_owner(a, b);
}

}  // namespace zorvan::user_server::v1::store_serde::device
