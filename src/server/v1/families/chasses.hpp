#pragma once

// The chassis RPCs: racks, enclosures and the like, standing in a facility,
// nested in one another and holding devices, owned by an account or a team.
// A chassis is written by its owner account (the creator when the owner oneof
// holds a team or nothing) or the owner of the owning team, and read by
// those, the owning team's members and the built-in administrator. Creating
// a chassis, and changing its devices or its owner, reconfigures the devices
// concerned that the caller may write.

#include <string_view>
#include <vector>

#include "backend/store_rpc/chassis.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/chassis.hpp"
#include "zorvan/user/v1/chassis_ops.pb.h"
#include "zorvan/user/v1/error.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::chasses {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::chasses";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The chassis rules, in order: a non-empty name; at most references::kMaxListed
// child chassis ("A chassis may list at most 1000 child chassis") and devices
// ("A chassis may list at most 1000 devices"): a longer list ends validation
// here, before any look-up; the chassis type, when named (the empty id
// included), must be one the store holds; every child chassis, every device and
// the parent (when named) must be a record the store holds and the caller may
// read (one the caller cannot read is reported like a missing one; the
// children, then the devices, looked up a few at a time, reported in list
// order); no child and no parent may be the chassis itself; a facility the
// chassis enters (named, and on an update other than the `stored` one) must not
// be one the caller may not read ("A facility, when referenced, must be valid";
// one the store does not hold is left as named). A lookup failing with anything
// but NotFound is logged and returned as the status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Chassis& chassis,
                                                          std::string_view caller, const store::v1::Chassis* stored);

struct ChassisFamily;

// After an RPC's write, what the change touched, read back (those the caller
// may read): Create, the devices the new chassis lists (reconfigured);
// Update, the devices of the old and the new list when the list or the owner
// changed (reconfigured) and the facility the chassis left, or entered when it
// had none; Delete, its children and parent, its devices and its facility
// (nothing reconfigured).
Task<void> after_create(Call& call, const crud::Written<ChassisFamily>& written,
                        user::v1::CreateChassisResponse& response);
Task<void> after_update(Call& call, const crud::Written<ChassisFamily>& written,
                        user::v1::UpdateChassisResponse& response);
Task<void> after_delete(Call& call, const crud::Written<ChassisFamily>& written,
                        user::v1::DeleteChassisResponse& response);

// The family description (server/v1/kit/crud.hpp).
struct ChassisFamily {
  using User = user::v1::Chassis;
  using Stored = store::v1::Chassis;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a chassis";
  static constexpr std::string_view noun = "chassis";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::owner_of<store::v1::Chassis>;
  static constexpr const auto& find = store_rpc::find_chassis;
  static constexpr const auto& find_many = store_rpc::find_chasses;
  static constexpr const auto& create = store_rpc::create_chassis;
  static constexpr const auto& update = store_rpc::update_chassis;
  static constexpr const auto& remove = store_rpc::delete_chassis;
  static const auto& record(const auto& message) { return message.chassis(); }
  static auto* mutable_record(auto& message) { return message.mutable_chassis(); }
  static bool has_record(const auto& message) { return message.has_chassis(); }
  static auto* mutable_records(auto& message) { return message.mutable_chasses(); }
  static constexpr auto to_store = &store_serde::chassis::to_store;
  static constexpr auto to_user = &store_serde::chassis::to_user;
  static constexpr auto filter_to_store = &store_serde::chassis::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::chassis::assign_from_user_pb;
  static constexpr auto validate = &chasses::validate;
  static constexpr auto after_create = &chasses::after_create;
  static constexpr auto after_update = &chasses::after_update;
  static constexpr auto after_delete = &chasses::after_delete;
};

}  // namespace zorvan::user_server::v1::chasses
