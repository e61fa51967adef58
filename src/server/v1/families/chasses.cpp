#include "server/v1/families/chasses.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/store_rpc/chassis.hpp"
#include "backend/store_rpc/chassis_type.hpp"
#include "backend/store_rpc/device.hpp"
#include "backend/store_rpc/facility.hpp"
#include "core/log.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/families/devices.hpp"
#include "server/v1/families/facilities.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"
#include "server/v1/tunnel/device_reconfig.hpp"
#include "server/v1/kit/records.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/chassis_type.hpp"
#include "server/v1/store_serde/common.hpp"
#include "server/v1/store_serde/device.hpp"
#include "server/v1/store_serde/facility.hpp"
#include "server/v1/store_serde/file_info.hpp"
#include "server/v1/store_serde/tag.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::chasses {

namespace {

using Kit = crud::Kit<ChassisFamily>;
using user::v1::ErrorObject;

const std::string kSelf = "A chassis cannot contain itself";

// Whether a reference names the chassis itself (a chassis without an id, a
// new one, names no existing record).
bool names_itself(const user::v1::Chassis& chassis, const std::string& reference) {
  return !chassis.id().empty() && reference == chassis.id();
}

// --- records read back after a write -------------------------------------------------
// The write has happened: a failing re-read is logged and leaves its list
// empty, so that the answer still reports the stored change.

void log_reread_failure(std::string_view what, const grpc::Status& status, const std::string& chassis_id) {
  log::error(kTarget, what, {{"err", display(status)}, {"chassis", chassis_id}});
}

Task<std::vector<store::v1::Device>> reread_devices(Call& call, std::vector<std::string> ids,
                                                    const std::string& chassis_id) {
  return finds::reread_by_ids<store_rpc::find_devices, devices::DeviceFamily>(
      call, std::move(ids), kTarget, "Failure re-reading devices", {"chassis", chassis_id});
}

Task<std::vector<store::v1::Chassis>> reread_chasses(Call& call, std::vector<std::string> ids,
                                                     const std::string& chassis_id) {
  return finds::reread_by_ids<store_rpc::find_chasses, ChassisFamily>(call, std::move(ids), kTarget,
                                                                      "Failure re-reading chasses",
                                                                      {"chassis", chassis_id});
}

using FacilityRecord =
    finds::Field<&store::v1::FindFacilityResponse::has_facility, &store::v1::FindFacilityResponse::mutable_facility>;

Task<std::vector<store::v1::Facility>> reread_facility(Call& call, std::string id, const std::string& chassis_id) {
  std::vector<store::v1::Facility> facilities;
  auto found = co_await finds::by_id<store_rpc::find_facility, FacilityRecord>(call, std::move(id), "a facility");
  if (found) facilities.push_back(std::move(*found));
  else log_reread_failure("Failure re-reading facility", found.error(), chassis_id);
  co_return facilities;
}

// Asks for the reconfiguration of those of `devices` (in their order) that the
// caller may write; a device the caller may not write is left alone. The
// outcome does not change the answer: the trigger logs its failure itself.
Task<void> reconfigure_writable(Call& call, const std::vector<store::v1::Device>& devices, std::string_view caller) {
  std::vector<std::string> ids;
  for (const store::v1::Device& device : devices) {
    auto writable = co_await acl_check::can_write(call.backends, acl_check::owner_of(device), caller);
    if (writable && *writable) ids.push_back(device.id());
  }
  auto reconfigured = co_await device_reconfig::reconfigure_many(call.backends, std::move(ids));
  (void)reconfigured;
}

}  // namespace

namespace {

// One chassis or device a chassis names, judged for the caller, with the
// problem it is when the caller cannot use it.
struct Named {
  const std::string* problem;
  references::Held held;
};

const std::string kChild = "A child chassis, when referenced, must be valid";
const std::string kDevice = "A device, when referenced, must be valid";
const std::string kParent = "A parent chassis, when referenced, must be valid";

const std::string kTooManyChildren = "A chassis may list at most 1000 child chassis";
const std::string kTooManyDevices = "A chassis may list at most 1000 devices";

// The refusals of the chassis's lists over their limit (kMaxListed), answered
// before anything is looked up.
bool too_long_lists(const user::v1::Chassis& chassis, std::vector<ErrorObject>& errors) {
  const bool children = references::refuse_too_long(chassis.child_chassis_ids(), kTooManyChildren, errors);
  const bool devices = references::refuse_too_long(chassis.device_ids(), kTooManyDevices, errors);
  return children || devices;
}

// The children, devices and parent a chassis names, in that order; a
// reference to the chassis itself is not looked up. The children, then the
// devices, are looked up a few at a time; the caller bounds both lists first.
Task<Result<std::vector<Named>>> named(Call& call, const user::v1::Chassis& chassis, std::string_view caller) {
  std::vector<Named> out;
  out.reserve(static_cast<std::size_t>(chassis.child_chassis_ids_size() + chassis.device_ids_size()) +
              (chassis.has_parent_chassis_id() ? 1 : 0));
  if (!chassis.child_chassis_ids().empty()) {
    std::vector<std::string_view> children;
    children.reserve(static_cast<std::size_t>(chassis.child_chassis_ids_size()));
    for (const std::string& child : chassis.child_chassis_ids()) {
      if (!names_itself(chassis, child)) children.push_back(child);
    }
    ZV_TRY(held, references::held_each<&Kit::find_stored>(call, children, caller, kTarget,
                                                          "Failure looking up child chassis"));
    std::size_t next = 0;
    for (const std::string& child : chassis.child_chassis_ids()) {
      if (names_itself(chassis, child)) out.push_back({&kSelf, references::Held::missing});
      else out.push_back({&kChild, held[next++]});
    }
  }
  if (!chassis.device_ids().empty()) {
    ZV_TRY(held, references::held_each<&references::find_device>(call, chassis.device_ids(), caller, kTarget,
                                                                 "Failure looking up device"));
    for (references::Held device : held) out.push_back({&kDevice, device});
  }
  if (chassis.has_parent_chassis_id()) {
    if (names_itself(chassis, chassis.parent_chassis_id())) {
      out.push_back({&kSelf, references::Held::missing});
    } else {
      auto found = co_await Kit::find_stored(call, chassis.parent_chassis_id());
      ZV_TRY(held, references::held(call, found, caller, kTarget, "Failure looking up parent chassis"));
      out.push_back({&kParent, held});
    }
  }
  co_return out;
}

const std::string kFacility = "A facility, when referenced, must be valid";

// Whether the chassis is put in a facility the caller may not read: one named
// that it was not in before (`stored`, null on a create). A facility the store
// does not hold is left as named.
Task<Result<bool>> enters_unreadable_facility(Call& call, const user::v1::Chassis& chassis,
                                              const store::v1::Chassis* stored, std::string_view caller) {
  if (!chassis.has_facility_id()) co_return false;
  if (stored != nullptr && stored->has_facility_id() && stored->facility_id() == chassis.facility_id()) co_return false;
  auto found = co_await crud::Kit<facilities::FacilityFamily>::find_stored(call, chassis.facility_id());
  ZV_TRY(held, references::held(call, found, caller, kTarget, "Failure looking up facility"));
  co_return held == references::Held::unreadable;
}

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Chassis& chassis, std::string_view caller,
                                                const store::v1::Chassis* stored) {
  std::vector<ErrorObject> errors;
  if (chassis.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (too_long_lists(chassis, errors)) co_return errors;
  if (chassis.has_chassis_type_id()) {
    ZV_TRY(exists, references::exists<store_rpc::find_chassis_type>(
                       call, chassis.chassis_type_id(), kTarget, "Failure looking up chassis type"));
    if (!exists) errors.push_back(validation_errors::error("A chassis type, when referenced, must be valid"));
  }
  ZV_TRY(names, named(call, chassis, caller));
  for (const Named& name : names) {
    if (name.held != references::Held::readable) errors.push_back(validation_errors::error(*name.problem));
  }
  ZV_TRY(unreadable, enters_unreadable_facility(call, chassis, stored, caller));
  if (unreadable) errors.push_back(validation_errors::error(kFacility));
  co_return errors;
}

Task<void> after_create(Call& call, const crud::Written<ChassisFamily>& written,
                        user::v1::CreateChassisResponse& response) {
  // The devices are those the request lists, whatever the store answers.
  const std::string chassis_id = *written.answered ? (*written.answered)->id() : std::string();
  auto devices = co_await reread_devices(call, records::as_vector(written.sent->device_ids()), chassis_id);
  co_await records::add_readable(call.backends, devices, written.caller, *response.mutable_changed_devices(),
                                 &store_serde::device::to_user);
  co_await reconfigure_writable(call, devices, written.caller);
}

Task<void> after_update(Call& call, const crud::Written<ChassisFamily>& written,
                        user::v1::UpdateChassisResponse& response) {
  const store::v1::Chassis& stored = *written.before;
  const store::v1::Chassis& merged = *written.sent;
  const bool devices_changed = !store_serde::common::same_list(stored.device_ids(), merged.device_ids()) ||
                               !store_serde::common::same_owner(stored, merged);
  std::vector<std::string> device_ids;
  if (devices_changed) {
    device_ids = records::as_vector(stored.device_ids());
    device_ids.insert(device_ids.end(), merged.device_ids().begin(), merged.device_ids().end());
  }
  auto devices = co_await reread_devices(call, std::move(device_ids), stored.id());
  co_await records::add_readable(call.backends, devices, written.caller, *response.mutable_changed_devices(),
                                 &store_serde::device::to_user);
  if (!ZV_SAME_OPTIONAL(stored, merged, facility_id)) {
    const std::string facility_id = stored.has_facility_id() ? stored.facility_id() : merged.facility_id();
    auto facilities = co_await reread_facility(call, facility_id, stored.id());
    co_await records::add_readable(call.backends, std::move(facilities), written.caller,
                                   *response.mutable_changed_facilities(), &store_serde::facility::to_user);
  }
  co_await reconfigure_writable(call, devices, written.caller);
}

Task<void> after_delete(Call& call, const crud::Written<ChassisFamily>& written,
                        user::v1::DeleteChassisResponse& response) {
  const store::v1::Chassis& stored = *written.before;
  std::vector<std::string> chassis_ids = records::as_vector(stored.child_chassis_ids());
  if (stored.has_parent_chassis_id()) chassis_ids.push_back(stored.parent_chassis_id());
  auto chasses = co_await reread_chasses(call, std::move(chassis_ids), stored.id());
  co_await records::add_readable(call.backends, std::move(chasses), written.caller, *response.mutable_changed_chasses(),
                                 &store_serde::chassis::to_user);
  auto devices = co_await reread_devices(call, records::as_vector(stored.device_ids()), stored.id());
  co_await records::add_readable(call.backends, std::move(devices), written.caller, *response.mutable_changed_devices(),
                                 &store_serde::device::to_user);
  if (stored.has_facility_id()) {
    auto facilities = co_await reread_facility(call, stored.facility_id(), stored.id());
    co_await records::add_readable(call.backends, std::move(facilities), written.caller,
                                   *response.mutable_changed_facilities(), &store_serde::facility::to_user);
  }
}

// The common shape with the store's related records on request: those the
// caller may read (chassis types and file records are public).
static Task<Result<user::v1::FindChassisResponse>> find_one(Call& call, const user::v1::FindChassisRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  store::v1::FindChassisRequest query;
  query.set_id(request.id());
  query.set_include_related(request.include_related());
  ZV_TRY(reply, backend::ask<store_rpc::find_chassis>(call.backends, query));
  ZV_TRY(stored, Kit::record_of(reply));
  ZV_TRY(allowed, Kit::check_can_read(call, stored, caller));
  auto response = Kit::answer<user::v1::FindChassisResponse>(stored);
  if (!reply.has_relations()) co_return response;

  const store::v1::ChassisRelations& relations = reply.relations();
  auto& related = *response.mutable_related();
  co_await records::add_readable(call.backends, records::as_vector(relations.chasses()), caller, *related.mutable_chasses(),
                        &store_serde::chassis::to_user);
  for (const auto& chassis_type : relations.chassis_types())
    *related.add_chassis_types() = store_serde::chassis_type::to_user(chassis_type);
  co_await records::add_readable(call.backends, records::as_vector(relations.devices()), caller, *related.mutable_devices(),
                        &store_serde::device::to_user);
  co_await records::add_readable(call.backends, records::as_vector(relations.facilities()), caller, *related.mutable_facilities(),
                        &store_serde::facility::to_user);
  // Tags have no read rule beyond authentication: every related tag is kept.
  for (const auto& tag : relations.tags()) *related.add_tags() = store_serde::tag::to_user(tag);
  for (const auto& file_info : relations.file_infos())
    *related.add_file_infos() = store_serde::file_info::to_user(file_info);
  co_return response;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
// The ancestor lists are the store's to keep: compared, never copied, so an
// import leaves them as stored.
struct Import : bulk_import::Row<ChassisFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::chasses";
  static constexpr std::string_view word = "chassis";
  static const auto& records(const user::v1::ImportRequest& r) { return r.chasses(); }
  static auto* ids(auto& lists) { return lists.mutable_chassis_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_chassis_errors(); }
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateChassisResponse, user::v1::ValidateChassisRequest>;
  static constexpr auto same = &store_serde::chassis::same;
  static constexpr auto assign = &store_serde::chassis::assign;
  static void settle(const bulk_import::Run&, User& wanted, const Stored& found) {
    *wanted.mutable_ancestor_chassis_ids() = found.ancestor_chassis_ids();
    *wanted.mutable_ancestor_facility_ids() = found.ancestor_facility_ids();
  }
  // A chassis or device the caller may not read refuses the request, and so
  // does a facility the caller may not read that the chassis enters, and a
  // list over its limit, before any look-up.
  static Task<Result<std::vector<ErrorObject>>> refusals(bulk_import::Run& run, const User& chassis,
                                                         const Stored* found) {
    std::vector<ErrorObject> refused;
    if (too_long_lists(chassis, refused)) co_return refused;
    ZV_TRY(names, named(run.call, chassis, run.caller));
    for (const Named& name : names) {
      if (name.held == references::Held::unreadable) refused.push_back(validation_errors::error(*name.problem));
    }
    ZV_TRY(unreadable, enters_unreadable_facility(run.call, chassis, found, run.caller));
    if (unreadable) refused.push_back(validation_errors::error(kFacility));
    co_return refused;
  }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateChassis", &Kit::create<u::CreateChassisResponse, u::CreateChassisRequest>));
  rows.push_back(unary("DeleteChassis", &Kit::remove<u::DeleteChassisResponse, u::DeleteChassisRequest>));
  rows.push_back(unary("FindChassis", &find_one));
  rows.push_back(unary("FindChasses", &Kit::find_many<u::FindChassesResponse, u::FindChassesRequest>));
  rows.push_back(unary("UpdateChassis", &Kit::update<u::UpdateChassisResponse, u::UpdateChassisRequest>));
  // ValidateChassis reads the caller: a reference the caller cannot read counts
  // as missing.
  rows.push_back(unary("ValidateChassis", &Kit::validate_rpc<u::ValidateChassisResponse, u::ValidateChassisRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::chasses
