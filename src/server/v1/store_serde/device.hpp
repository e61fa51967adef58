#pragma once

// Store to user conversion of devices, for the answers of other families that
// carry devices (the devices a chassis change touched, a chassis's related
// devices). The device family adds its own conversions here.

#include "zorvan/store/v1/device.pb.h"
#include "zorvan/user/v1/device.pb.h"

namespace zorvan::user_server::v1::store_serde::device {

// Every field the user form has, with its presence, the Ethernet interfaces
// and their sub-records included; the store-only netboot_profile_id and
// config_id are left out, metrics_subscription_ids is empty.
user::v1::Device to_user(const store::v1::Device& device);

}  // namespace zorvan::user_server::v1::store_serde::device
