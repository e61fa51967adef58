#include "server/v1/families/devices.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "backend/store_rpc/chassis.hpp"
#include "backend/store_rpc/device.hpp"
#include "backend/store_rpc/device_type.hpp"
#include "backend/store_rpc/plan.hpp"
#include "common/device_quota.hpp"
#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "server/text/mac_address.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/families/chasses.hpp"
#include "server/v1/families/hats.hpp"
#include "server/v1/families/service_instances.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"
#include "server/v1/tunnel/device_reconfig.hpp"
#include "server/v1/kit/records.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/chassis.hpp"
#include "server/v1/store_serde/chassis_type.hpp"
#include "server/v1/store_serde/device_type.hpp"
#include "server/v1/store_serde/facility.hpp"
#include "server/v1/store_serde/file_info.hpp"
#include "server/v1/store_serde/hat.hpp"
#include "server/v1/store_serde/hat_type.hpp"
#include "server/v1/store_serde/plan.hpp"
#include "server/v1/store_serde/tag.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/store/v1/device_relations.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::devices {

namespace {

using Kit = crud::Kit<DeviceFamily>;
using ChassisKit = crud::Kit<chasses::ChassisFamily>;
using user::v1::ErrorObject;

const std::string kPlan = "A compatible service plan, when referenced, must be valid";
const std::string kDeviceType = "A device type, when referenced, must be valid";
const std::string kChassis = "A chassis, when referenced, must be valid";
const std::string kHat = "A hat, when referenced, must be valid";
const std::string kServiceInstance = "A service instance, when referenced, must be valid";
const std::string kEndpoint = "An endpoint, when referenced, must be valid";
const std::string kTooManyPlans = "A device may list at most 1000 compatible service plans";
const std::string kTooManyServiceInstances = "A device may list at most 1000 service instances";
const std::string kTooManyEndpoints = "A device may list at most 1000 endpoints";
const google::protobuf::RepeatedPtrField<std::string> kNoMacs;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

template <class List>
void lower_all(List& list) {
  for (std::string& entry : list) entry = lower(std::move(entry));
}

// Whether the two optional chassis ids differ: absent equals only absent, an
// empty id is present.
bool chassis_changed(const store::v1::Device& stored, const auto& sent) {
  if (stored.has_chassis_id() != sent.has_chassis_id()) return true;
  return stored.has_chassis_id() && stored.chassis_id() != sent.chassis_id();
}

// --- references -----------------------------------------------------------------

// The key two texts of one address share: a mark and the address's bytes,
// short enough to be kept without an allocation of its own; for a text that
// is no address, another mark and the text in lower case.
std::string address_key(const std::string& mac) {
  auto parsed = mac_address::parse(mac);
  if (!parsed) return '\x02' + lower(mac);
  return '\x01' + std::string(reinterpret_cast<const char*>(parsed->bytes.data()), parsed->size);
}

// Whether another stored device lists one of `macs`. A device keeps each
// address as it was sent, in lower case, so the store is asked, in one query,
// for every lower-case spelling of each address (a text that is no address
// only as itself, in lower case), each address once: at most kMaxMacAddrs
// addresses, some 245 KB of text for 8-byte ones. `itself` (when not empty)
// is the device's own id, which never conflicts.
Task<Result<bool>> mac_taken(Call& call, const google::protobuf::RepeatedPtrField<std::string>& macs,
                             std::string itself) {
  std::vector<std::string> asked;
  store::v1::FindDevicesRequest request;
  auto& texts = *request.mutable_filter()->mutable_mac_addrs();
  for (const std::string& mac : macs) {
    std::string key = address_key(mac);
    if (std::find(asked.begin(), asked.end(), key) != asked.end()) continue;
    asked.push_back(std::move(key));
    auto parsed = mac_address::parse(mac);
    if (!parsed) {
      texts.Add(lower(mac));
      continue;
    }
    for (std::string& text : mac_address::spellings(*parsed)) texts.Add(std::move(text));
  }
  ZV_TRY(reply, backend::ask<store_rpc::find_devices>(call.backends, request));
  co_return std::any_of(reply.devices().begin(), reply.devices().end(),
                        [&](const store::v1::Device& other) { return itself.empty() || other.id() != itself; });
}

std::string taken_detail(const user::v1::Device& device) {
  std::vector<std::string_view> macs(device.mac_addrs().begin(), device.mac_addrs().end());
  return "A device with one of the mac addrs " + debug_text::quoted_list(macs) + " already exists";
}

// A chassis the device is placed in must be one the caller may write.
Task<Result<void>> check_chassis_writable(Call& call, const store::v1::Chassis& chassis, std::string_view caller) {
  const acl_check::Subject about{kTarget, "a chassis", "chassis", chassis.id()};
  auto ok = co_await acl_check::check_can_write(call.backends, acl_check::owner_of(chassis), caller, about);
  co_return ok;
}

// Whether the device is put into a chassis: one named (not empty) that it was
// not in before.
bool placed(const auto& device, const store::v1::Device* stored) {
  if (!device.has_chassis_id() || device.chassis_id().empty()) return false;
  return stored == nullptr || chassis_changed(*stored, device);
}

// The references a write stores beyond the chassis: the HAT, the service
// instances and, on a create (`creating`), the endpoints; an update keeps
// the stored endpoints.

// The list limits the write breaks, checked before anything is looked up.
std::vector<ErrorObject> too_long_lists(const user::v1::Device& device, bool creating) {
  std::vector<ErrorObject> errors;
  references::refuse_too_long(device.compatible_plan_ids(), kTooManyPlans, errors);
  references::refuse_too_long(device.service_instance_ids(), kTooManyServiceInstances, errors);
  if (creating) references::refuse_too_long(device.endpoint_ids(), kTooManyEndpoints, errors);
  return errors;
}

// One error per reference the caller may not read among those the write
// names anew: a HAT other than the `stored` device's (null on a create), the
// service instances its list lacks, and every endpoint when `creating`. One
// the store does not hold is left as named.
Task<Result<std::vector<ErrorObject>>> unreadable_references(Call& call, const user::v1::Device& device,
                                                             const store::v1::Device* stored, bool creating,
                                                             std::string_view caller) {
  std::vector<ErrorObject> errors;
  const bool hat_named = device.has_hat_id() &&
                         (stored == nullptr || !stored->has_hat_id() || stored->hat_id() != device.hat_id());
  if (hat_named) {
    auto found = co_await crud::Kit<hats::HatFamily>::find_stored(call, device.hat_id());
    ZV_TRY(held, references::held(call, found, caller, kTarget, "Failure looking up hat"));
    if (held == references::Held::unreadable) errors.push_back(validation_errors::error(kHat));
  }
  ZV_TRY(instances, references::unreadable_among<&crud::Kit<service_instances::ServiceInstanceFamily>::find_stored>(
                        call, device.service_instance_ids(),
                        stored != nullptr ? &stored->service_instance_ids() : nullptr, caller, kTarget,
                        "Failure looking up service instance"));
  for (std::size_t i = 0; i < instances; ++i) errors.push_back(validation_errors::error(kServiceInstance));
  if (creating) {
    ZV_TRY(endpoints, references::unreadable_among<&references::find_endpoint>(
                          call, device.endpoint_ids(), nullptr, caller, kTarget, "Failure looking up endpoint"));
    for (std::size_t i = 0; i < endpoints; ++i) errors.push_back(validation_errors::error(kEndpoint));
  }
  co_return errors;
}

// --- answers ---------------------------------------------------------------------

// The chassis a device left and entered, read back after the write. The
// write has happened: a failing read-back is logged and answers none.
Task<std::vector<store::v1::Chassis>> reread_chasses(Call& call, std::vector<std::string> ids,
                                                     const std::string& device_id) {
  return finds::reread_by_ids<store_rpc::find_chasses, chasses::ChassisFamily>(
      call, std::move(ids), kTarget, "Failure re-reading chasses", {"device", device_id});
}

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Device& device, std::string_view caller,
                                                bool existing, const store::v1::Device* stored,
                                                std::optional<store::v1::Chassis>* chassis) {
  std::vector<ErrorObject> errors;
  const bool too_many_macs = device.mac_addrs_size() > kMaxMacAddrs;
  if (too_many_macs) errors.push_back(validation_errors::error(kTooManyMacAddrs));
  for (const std::string& mac : too_many_macs ? kNoMacs : device.mac_addrs()) {
    auto parsed = mac_address::parse(mac);
    if (!parsed) errors.push_back(validation_errors::error("Invalid mac address (" + parsed.error() + ")"));
  }
  auto too_long = too_long_lists(device, !existing);
  if (!too_long.empty()) {
    errors.insert(errors.end(), too_long.begin(), too_long.end());
    co_return errors;
  }
  if (!device.compatible_plan_ids().empty()) {
    ZV_TRY(held, references::exist_each<store_rpc::find_plan>(call, device.compatible_plan_ids(), kTarget,
                                                               "Failure looking up service plan"));
    for (bool exists : held) {
      if (!exists) errors.push_back(validation_errors::error(kPlan));
    }
  }
  if (device.has_device_type_id()) {
    ZV_TRY(exists, references::exists<store_rpc::find_device_type>(
                       call, device.device_type_id(), kTarget, "Failure looking up device type"));
    if (!exists) errors.push_back(validation_errors::error(kDeviceType));
  }
  if (placed(device, stored)) {
    auto found = co_await ChassisKit::find_stored(call, device.chassis_id());
    ZV_TRY(readable, references::readable(call, std::move(found), caller, kTarget, "Failure looking up chassis"));
    if (!readable) errors.push_back(validation_errors::error(kChassis));
    else if (chassis != nullptr) *chassis = std::move(readable);
  }
  ZV_TRY(unreadable, unreadable_references(call, device, stored, !existing, caller));
  errors.insert(errors.end(), unreadable.begin(), unreadable.end());
  if (!device.mac_addrs().empty() && !too_many_macs) {
    std::string itself;
    if (existing) itself = device.id();
    ZV_TRY(taken, mac_taken(call, device.mac_addrs(), std::move(itself)));
    if (taken) errors.push_back(validation_errors::error(taken_detail(device)));
  }
  co_return errors;
}

Task<Result<std::vector<ErrorObject>>> validate_record(Call& call, const user::v1::Device& device,
                                                       std::string_view caller, const store::v1::Device* stored,
                                                       std::optional<store::v1::Chassis>* chassis) {
  auto found = co_await validate(call, device, caller, stored != nullptr, stored, chassis);
  co_return found;
}

void normalize(store::v1::Device& device, std::string_view) { lower_all(*device.mutable_mac_addrs()); }

void update_default(store::v1::Device& device, std::string_view caller) { records::default_owner(device, caller); }

Task<Result<void>> check_write(Call& call, const crud::Writing<DeviceFamily>& writing) {
  const store::v1::Device& device = writing.record;
  if (placed(device, writing.stored)) {
    if (writing.found != nullptr) {
      // Validation looked the chassis up and found it readable.
      if (*writing.found) {
        ZV_TRY(placeable, check_chassis_writable(call, **writing.found, writing.caller));
      }
    } else {
      auto chassis = co_await ChassisKit::find_stored(call, device.chassis_id());
      if (!chassis && chassis.error().error_code() != grpc::StatusCode::NOT_FOUND) {
        log::error(kTarget, "Failure looking up chassis", {{"err", display(chassis.error())}});
        co_return fail(std::move(chassis.error()));
      }
      if (chassis) {
        ZV_TRY(placeable, check_chassis_writable(call, *chassis, writing.caller));
      }
    }
  }
  if (writing.stored == nullptr) {
    const std::uint32_t pending = writing.pending != nullptr ? writing.pending->devices : 0;
    ZV_TRY(allowed, common::device_quota::can_add_device_based_on_systems_management_plan(
                        call.backends, std::string(writing.caller), pending));
  }
  co_return Result<void>{};
}

void pend(records::Pending& pending, const store::v1::Device&, std::string_view) { ++pending.devices; }

Task<void> after_create(Call& call, const crud::Written<DeviceFamily>& written, user::v1::CreateDeviceResponse&) {
  if (!*written.answered) co_return;
  auto reconfigured = co_await device_reconfig::reconfigure(call.backends, (*written.answered)->id());
  (void)reconfigured;
}

Task<void> after_update(Call& call, const crud::Written<DeviceFamily>& written,
                        user::v1::UpdateDeviceResponse& response) {
  const store::v1::Device& stored = *written.before;
  const store::v1::Device& sent = *written.sent;
  std::vector<std::string> chassis_ids;
  if (chassis_changed(stored, sent)) {
    if (stored.has_chassis_id()) chassis_ids.push_back(stored.chassis_id());
    if (sent.has_chassis_id()) chassis_ids.push_back(sent.chassis_id());
  }
  auto chasses = co_await reread_chasses(call, std::move(chassis_ids), stored.id());
  co_await records::add_readable(call.backends, std::move(chasses), written.caller, *response.mutable_changed_chasses(),
                                 &store_serde::chassis::to_user);
  auto reconfigured = co_await device_reconfig::reconfigure(call.backends, stored.id());
  (void)reconfigured;
}

Task<void> after_delete(Call& call, const crud::Written<DeviceFamily>& written, user::v1::DeleteDeviceResponse&) {
  auto reconfigured = co_await device_reconfig::reconfigure(call.backends, written.before->id());
  (void)reconfigured;
}

Task<Result<void>> check_can_read(Call& call, const user::v1::Device& device, std::string_view caller) {
  const acl_check::Subject about{kTarget, DeviceFamily::kind, DeviceFamily::noun, device.id()};
  auto ok = co_await acl_check::check_can_read(call.backends, acl_check::owner_of(device), caller, about);
  co_return ok;
}

Task<Result<void>> check_can_write(Call& call, const user::v1::Device& device, std::string_view caller) {
  const acl_check::Subject about{kTarget, DeviceFamily::kind, DeviceFamily::noun, device.id()};
  auto ok = co_await acl_check::check_can_write(call.backends, acl_check::owner_of(device), caller, about);
  co_return ok;
}

// The device the caller may read, with the related records the store sends:
// the chassis, facilities, tags and HATs the caller may read, and the
// catalogue records (chassis and device types, plans, HAT types, files).
static Task<Result<user::v1::FindDeviceResponse>> find_one(Call& call, const user::v1::FindDeviceRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  store::v1::FindDeviceRequest query;
  query.set_id(request.id());
  query.set_include_related(request.include_related());
  ZV_TRY(reply, backend::ask<store_rpc::find_device>(call.backends, query));
  ZV_TRY(stored, Kit::record_of(reply));
  ZV_TRY(allowed, Kit::check_can_read(call, stored, caller));
  auto response = Kit::answer<user::v1::FindDeviceResponse>(stored);
  if (!reply.has_relations()) co_return response;

  const store::v1::DeviceRelations& relations = reply.relations();
  auto& related = *response.mutable_related();
  co_await records::add_readable(call.backends, records::as_vector(relations.chasses()), caller, *related.mutable_chasses(),
                        &store_serde::chassis::to_user);
  for (const auto& chassis_type : relations.chassis_types())
    *related.add_chassis_types() = store_serde::chassis_type::to_user(chassis_type);
  co_await records::add_readable(call.backends, records::as_vector(relations.facilities()), caller, *related.mutable_facilities(),
                        &store_serde::facility::to_user);
  for (const auto& plan : relations.plans()) *related.add_plans() = store_serde::plan::to_public_user(plan);
  for (const auto& device_type : relations.device_types())
    *related.add_device_types() = store_serde::device_type::to_user(device_type);
  // Tags have no read rule beyond authentication: every related tag is kept.
  for (const auto& tag : relations.tags()) *related.add_tags() = store_serde::tag::to_user(tag);
  co_await records::add_readable(call.backends, records::as_vector(relations.hats()), caller, *related.mutable_hats(),
                        &store_serde::hat::to_user);
  for (const auto& hat_type : relations.hat_types())
    *related.add_hat_types() = store_serde::hat_type::to_user(hat_type);
  for (const auto& file_info : relations.file_infos())
    *related.add_file_infos() = store_serde::file_info::to_user(file_info);
  co_return response;
}

// ValidateDevice reads the caller: a chassis the caller cannot read counts as
// missing.
static Task<Result<user::v1::ValidateDeviceResponse>> validate_rpc(Call& call,
                                                                   const user::v1::ValidateDeviceRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(found, validate(call, *record, caller, request.existing(), nullptr));
  co_return Kit::answer_errors<user::v1::ValidateDeviceResponse>(found);
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
// Validated as existing devices (no check of MAC addresses other devices
// use). The indicator LED is compared but never copied: an import leaves it as stored.
struct Import : bulk_import::Row<DeviceFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::devices";
  static constexpr std::string_view word = "device";
  static const auto& records(const user::v1::ImportRequest& r) { return r.devices(); }
  static auto* ids(auto& lists) { return lists.mutable_device_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_device_errors(); }
  static constexpr auto validate = &validate_rpc;
  static user::v1::ValidateDeviceRequest validate_request(const user::v1::ImportRequest&, const User& device) {
    user::v1::ValidateDeviceRequest built;
    *built.mutable_device() = device;
    built.set_existing(true);
    return built;
  }
  static constexpr auto same = &store_serde::device::same;
  static constexpr auto assign = &store_serde::device::assign;
  static void stored_form(User& device) { lower_all(*device.mutable_mac_addrs()); }
  // A hardware address another device holds, in any spelling (in the store
  // or earlier in the request), or a chassis the caller may not read,
  // refuses the request: devices are matched to their hardware by MAC address.
  // So does a HAT, service instance or (on a create) endpoint the caller may
  // not read that the device names anew, and a list over its limit, before
  // any look-up.
  static Task<Result<std::vector<ErrorObject>>> refusals(bulk_import::Run& run, const User& device, const Stored* found) {
    std::vector<ErrorObject> refused = too_long_lists(device, found == nullptr);
    if (!refused.empty()) co_return refused;
    if (placed(device, found)) {
      auto chassis = co_await ChassisKit::find_stored(run.call, device.chassis_id());
      ZV_TRY(held, references::held(run.call, chassis, run.caller, kTarget, "Failure looking up chassis"));
      if (held == references::Held::unreadable) refused.push_back(validation_errors::error(kChassis));
    }
    ZV_TRY(unreadable, unreadable_references(run.call, device, found, found == nullptr, run.caller));
    refused.insert(refused.end(), unreadable.begin(), unreadable.end());
    if (device.mac_addrs_size() > kMaxMacAddrs) {
      refused.push_back(validation_errors::error(kTooManyMacAddrs));
    } else if (!device.mac_addrs().empty()) {
      std::vector<std::string> keys;
      for (const std::string& mac : device.mac_addrs()) keys.push_back(address_key(mac));
      bool taken = std::any_of(keys.begin(), keys.end(), [&](const std::string& key) {
        auto claimed = run.pending.macs.find(key);
        return claimed != run.pending.macs.end() && claimed->second != device.id();
      });
      if (!taken) {
        ZV_TRY(held, mac_taken(run.call, device.mac_addrs(), device.id()));
        taken = held;
      }
      if (taken) refused.push_back(validation_errors::error(taken_detail(device)));
      for (std::string& key : keys) run.pending.macs.emplace(std::move(key), device.id());
    }
    co_return refused;
  }
  // A device created under the id of a deleted one would be the device that
  // others' HATs and service instances still name: only a caller who may
  // write them all may. (Chassis cannot be listed by the devices they hold.)
  static Task<Result<void>> check_create(bulk_import::Run& run, const User& device) {
    store::v1::FindHatsRequest hats;
    hats.mutable_filter()->set_device_id(device.id());
    ZV_TRY(hats_allow, bulk_import::may_write_all<hats::HatFamily>(run, std::move(hats)));
    store::v1::FindServiceInstancesRequest instances;
    instances.mutable_filter()->set_device_id(device.id());
    ZV_TRY(instances_allow,
           bulk_import::may_write_all<service_instances::ServiceInstanceFamily>(run, std::move(instances)));
    if (!hats_allow || !instances_allow)
      co_return acl_check::deny(acl_check::Access::Modify, run.caller, Kit::subject(device.id()));
    co_return Result<void>{};
  }
  static void settle(const bulk_import::Run&, User& wanted, const Stored& found) {
    if (!found.has_indicator_led())
      wanted.clear_indicator_led();
    else
      wanted.set_indicator_led(static_cast<decltype(wanted.indicator_led())>(found.indicator_led()));
  }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  // Caller, validation, the new record (owner rules, creator, no client ids or
  // audit fields, lower-case MAC addresses), the chassis write rule, the quota
  // of the caller's plan, the store write, then the reconfiguration of the
  // device the store created.
  rows.push_back(unary("CreateDevice", &Kit::create<u::CreateDeviceResponse, u::CreateDeviceRequest>));
  // The common shape, then the reconfiguration of the deleted device.
  rows.push_back(unary("DeleteDevice", &Kit::remove<u::DeleteDeviceResponse, u::DeleteDeviceRequest>));
  rows.push_back(unary("FindDevice", &find_one));
  rows.push_back(unary("FindDevices", &Kit::find_many<u::FindDevicesResponse, u::FindDevicesRequest>));
  // Caller, the stored device, validation, the write rule, the editable fields
  // (MAC addresses in lower case), the chassis write rule when the device
  // moves, the store write; then the chassis on both sides of a move, read
  // back, and the reconfiguration of the device.
  rows.push_back(unary("UpdateDevice", &Kit::update<u::UpdateDeviceResponse, u::UpdateDeviceRequest>));
  rows.push_back(unary("ValidateDevice", &validate_rpc));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::devices
