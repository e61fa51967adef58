#pragma once

// The device RPCs: the machines customers register, place in chassis, tag and
// hand to service instances, owned by an account or a team. A device is
// written by its owner account (the creator when the owner oneof holds a team
// or nothing) or the owner of the owning team, and read by those, the owning
// team's members and the built-in administrator. Creating one counts against
// the device quota of the caller's plan; creating, changing and deleting one
// reconfigures it.

#include <optional>
#include <string_view>
#include <vector>

#include "backend/store_rpc/device.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/records.hpp"
#include "server/v1/store_serde/device.hpp"
#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/user/v1/device_ops.pb.h"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::devices {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::devices";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// How many hardware addresses a device may list: a machine has a handful of
// network interfaces, and the uniqueness rule asks the store for every
// spelling of each (190 for a 6-byte address, 766 for an 8-byte one).
inline constexpr int kMaxMacAddrs = 16;
inline constexpr std::string_view kTooManyMacAddrs = "A device may list at most 16 mac addrs";

// The device rules, each broken one an error object, in this order:
// - at most kMaxMacAddrs entries in mac_addrs (kTooManyMacAddrs); a longer
//   list is neither parsed nor looked up;
// - every entry of mac_addrs is a MAC address ("Invalid mac address (<why>)");
// - at most references::kMaxListed compatible plan ids ("A device may list
//   at most 1000 compatible service plans"), service instance ids ("A device
//   may list at most 1000 service instances") and, unless `existing`,
//   endpoint ids ("A device may list at most 1000 endpoints"): a longer list
//   ends validation here, before any look-up;
// - every compatible plan id names a stored plan ("A compatible service
//   plan, when referenced, must be valid", once per missing id, in list
//   order; the plans looked up a few at a time);
// - the device type id, when present (the empty id included), names a stored
//   device type ("A device type, when referenced, must be valid");
// - the chassis id, when present, not empty and not the stored device's own,
//   names a chassis the caller may read ("A chassis, when referenced, must be
//   valid"); an empty id names no chassis;
// - the HAT id, when present and not the stored device's own, the service
//   instance ids not in the stored device's list and, unless `existing` (an
//   update keeps the stored endpoints), the endpoint ids name no record the
//   caller may not read ("A hat, when referenced, must be valid", "A service
//   instance, ...", "An endpoint, ...", once per such entry); a record the
//   store does not hold is left as named;
// - no other stored device holds one of the hardware addresses, in any
//   spelling the MAC rule accepts ("aabbcc000001" is "aa:bb:cc:00:00:01"; a
//   text that is no address is compared as text, in lower case) ("A device
//   with one of the mac addrs ["..", ..] already exists"): the store is
//   asked for every lower-case spelling of each address, since a device
//   keeps its addresses as they were sent, in queries of bounded size; a
//   device without MAC addresses is not looked up, and an `existing` device
//   does not conflict with itself.
// A lookup failing with anything but NotFound ends validation with its
// status (plan, device type, HAT, service instance and endpoint lookups are
// logged, "Failure looking up service plan" / "... device type" / "... hat" /
// "... service instance" / "... endpoint"). `stored` is the device
// as stored on Update, null otherwise; the chassis found, when the rules
// looked one up and the caller may read it, is put in `chassis`.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Device& device,
                                                          std::string_view caller, bool existing,
                                                          const store::v1::Device* stored,
                                                          std::optional<store::v1::Chassis>* chassis = nullptr);

// The rules in the family's shape (existing exactly when there is a stored
// device); `chassis` receives the chassis the rules looked up.
Task<Result<std::vector<user::v1::ErrorObject>>> validate_record(Call& call, const user::v1::Device& device,
                                                                 std::string_view caller,
                                                                 const store::v1::Device* stored,
                                                                 std::optional<store::v1::Chassis>* chassis);

// The read and write rules on a device, with their denials ("Unauthorized
// attempt to access a device", "... to modify a device", PermissionDenied
// "Permission denied"); a failing team lookup of the rule is its status.
Task<Result<void>> check_can_read(Call& call, const user::v1::Device& device, std::string_view caller);
Task<Result<void>> check_can_write(Call& call, const user::v1::Device& device, std::string_view caller);

struct DeviceFamily;

// The stored form: MAC addresses in lower case, so that the uniqueness rule
// holds whoever wrote them.
void normalize(store::v1::Device& device, std::string_view caller);

// UpdateDevice: an unset owner becomes the caller.
void update_default(store::v1::Device& device, std::string_view caller);

// Before a device is written: a chassis it is placed in (newly or by a move)
// must be writable by the caller (a chassis the store does not hold is left
// to validation); a new device must fit the quota of the caller's plan,
// counting those the same import creates.
Task<Result<void>> check_write(Call& call, const crud::Writing<DeviceFamily>& writing);
void pend(records::Pending& pending, const store::v1::Device& device, std::string_view caller);

// After an RPC's write: the device is reconfigured; after a move, the chassis
// on both sides are read back into `changed_chasses` (those the caller may read).
Task<void> after_create(Call& call, const crud::Written<DeviceFamily>& written, user::v1::CreateDeviceResponse& response);
Task<void> after_update(Call& call, const crud::Written<DeviceFamily>& written, user::v1::UpdateDeviceResponse& response);
Task<void> after_delete(Call& call, const crud::Written<DeviceFamily>& written, user::v1::DeleteDeviceResponse& response);

// The family description (server/v1/kit/crud.hpp).
struct DeviceFamily {
  using User = user::v1::Device;
  using Stored = store::v1::Device;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a device";
  static constexpr std::string_view noun = "device";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::owner_of<store::v1::Device>;
  static constexpr const auto& find = store_rpc::find_device;
  static constexpr const auto& find_many = store_rpc::find_devices;
  static constexpr const auto& create = store_rpc::create_device;
  static constexpr const auto& update = store_rpc::update_device;
  static constexpr const auto& remove = store_rpc::delete_device;
  static const auto& record(const auto& message) { return message.device(); }
  static auto* mutable_record(auto& message) { return message.mutable_device(); }
  static bool has_record(const auto& message) { return message.has_device(); }
  static auto* mutable_records(auto& message) { return message.mutable_devices(); }
  static constexpr auto to_store = &store_serde::device::to_store;
  static constexpr auto to_user = &store_serde::device::to_user;
  static constexpr auto filter_to_store = &store_serde::device::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::device::assign_from_user_pb;
  static constexpr auto validate = &devices::validate_record;
  using Found = std::optional<store::v1::Chassis>;
  static constexpr auto normalize = &devices::normalize;
  static constexpr auto update_default = &devices::update_default;
  static constexpr auto check_write = &devices::check_write;
  static constexpr auto pend = &devices::pend;
  static constexpr auto after_create = &devices::after_create;
  static constexpr auto after_update = &devices::after_update;
  static constexpr auto after_delete = &devices::after_delete;
};

}  // namespace zorvan::user_server::v1::devices
