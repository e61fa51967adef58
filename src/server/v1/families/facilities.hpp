#pragma once

// The facility RPCs: sites that nest in one another, hold chassis and carry
// a location, owned by an account or a team. A facility is written by its
// owner account (the creator when the owner oneof holds a team or nothing) or
// the owner of the owning team, and read by those, the owning team's members
// and the built-in administrator.

#include <string_view>
#include <vector>

#include "backend/store_rpc/facility.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/facility.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/facility_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::facilities {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::facilities";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The facility rules: a non-empty name; at most references::kMaxListed child
// facilities ("A facility may list at most 1000 child facilities") and chassis
// ("A facility may list at most 1000 chassis"), answered before any look-up; no
// child equal to the facility itself; every child (looked up a few at a time,
// reported in list order) and the parent (when set) must be a facility the
// store holds and the caller may read (one the caller cannot read is reported
// like a missing one); no chassis the facility lists anew (not in the `stored`
// list) may be one the caller may not read ("A chassis, when referenced, must
// be valid", once per such entry; one the store does not hold is left as
// listed). A lookup failing with anything but NotFound is logged and returned
// as the status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Facility& facility,
                                                          std::string_view caller, const store::v1::Facility* stored);

// The family description (server/v1/kit/crud.hpp).
struct FacilityFamily {
  using User = user::v1::Facility;
  using Stored = store::v1::Facility;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a facility";
  static constexpr std::string_view noun = "facility";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::owner_of<store::v1::Facility>;
  static constexpr const auto& find = store_rpc::find_facility;
  static constexpr const auto& find_many = store_rpc::find_facilities;
  static constexpr const auto& create = store_rpc::create_facility;
  static constexpr const auto& update = store_rpc::update_facility;
  static constexpr const auto& remove = store_rpc::delete_facility;
  static const auto& record(const auto& message) { return message.facility(); }
  static auto* mutable_record(auto& message) { return message.mutable_facility(); }
  static bool has_record(const auto& message) { return message.has_facility(); }
  static auto* mutable_records(auto& message) { return message.mutable_facilities(); }
  static constexpr auto to_store = &store_serde::facility::to_store;
  static constexpr auto to_user = &store_serde::facility::to_user;
  static constexpr auto filter_to_store = &store_serde::facility::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::facility::assign_from_user_pb;
  static constexpr auto validate = &facilities::validate;
};

}  // namespace zorvan::user_server::v1::facilities
