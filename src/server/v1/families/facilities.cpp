#include "server/v1/families/facilities.hpp"

#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/families/chasses.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/common.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::facilities {

namespace {

using Kit = crud::Kit<FacilityFamily>;
using user::v1::ErrorObject;

const std::string kChild = "A child facility, when referenced, must be valid";
const std::string kParent = "A parent facility, when referenced, must be valid";
const std::string kChassis = "A chassis, when referenced, must be valid";
const std::string kTooManyChildren = "A facility may list at most 1000 child facilities";
const std::string kTooManyChassis = "A facility may list at most 1000 chassis";

// The refusals of the facility's lists over their limit (kMaxListed),
// answered before anything is looked up.
bool too_long_lists(const user::v1::Facility& facility, std::vector<ErrorObject>& errors) {
  const bool children = references::refuse_too_long(facility.child_facility_ids(), kTooManyChildren, errors);
  const bool chassis = references::refuse_too_long(facility.chassis_ids(), kTooManyChassis, errors);
  return children || chassis;
}

// What each child facility that is not the facility itself is to the caller,
// in list order, looked up a few at a time (see references::held_each).
Task<Result<std::vector<references::Held>>> held_children(Call& call, const user::v1::Facility& facility,
                                                          std::string_view caller) {
  std::vector<std::string_view> children;
  children.reserve(static_cast<std::size_t>(facility.child_facility_ids_size()));
  for (const std::string& child : facility.child_facility_ids()) {
    if (child != facility.id()) children.push_back(child);
  }
  auto held = co_await references::held_each<&Kit::find_stored>(call, children, caller, kTarget,
                                                                "Failure looking up child facility");
  co_return held;
}

// How many entries of the facility's chassis name a chassis the caller may not
// read, of those not already listed by `stored` (null on a create).
Task<Result<std::size_t>> unreadable_chassis(Call& call, const user::v1::Facility& facility,
                                             const store::v1::Facility* stored, std::string_view caller) {
  return references::unreadable_among<&crud::Kit<chasses::ChassisFamily>::find_stored>(
      call, facility.chassis_ids(), stored != nullptr ? &stored->chassis_ids() : nullptr, caller, kTarget,
      "Failure looking up chassis");
}

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Facility& facility, std::string_view caller,
                                                const store::v1::Facility* stored) {
  std::vector<ErrorObject> errors;
  if (facility.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (too_long_lists(facility, errors)) co_return errors;
  if (!facility.child_facility_ids().empty()) {
    ZV_TRY(held, held_children(call, facility, caller));
    std::size_t next = 0;
    for (const std::string& child : facility.child_facility_ids()) {
      if (child == facility.id()) errors.push_back(validation_errors::error("A facility may not contain itself"));
      else if (held[next++] != references::Held::readable) errors.push_back(validation_errors::error(kChild));
    }
  }
  if (facility.has_parent_facility_id()) {
    auto found = co_await Kit::find_stored(call, facility.parent_facility_id());
    ZV_TRY(usable, references::readable(call, std::move(found), caller, kTarget,
                                        "Failure looking up parent facility"));
    if (!usable) errors.push_back(validation_errors::error(kParent));
  }
  ZV_TRY(unreadable, unreadable_chassis(call, facility, stored, caller));
  for (std::size_t i = 0; i < unreadable; ++i) errors.push_back(validation_errors::error(kChassis));
  co_return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
// The copy writes the owner and the location, which the family's change test
// does not compare: they are compared here.
struct Import : bulk_import::Row<FacilityFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::facilities";
  static constexpr std::string_view word = "facility";
  static const auto& records(const user::v1::ImportRequest& r) { return r.facilities(); }
  static auto* ids(auto& lists) { return lists.mutable_facility_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_facility_errors(); }
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateFacilityResponse, user::v1::ValidateFacilityRequest>;
  static constexpr auto same = &store_serde::facility::same;
  static constexpr auto assign = &store_serde::facility::assign;
  // A parent or child facility the caller may not read refuses the request,
  // as CreateFacility and UpdateFacility refuse it; one the store does not
  // hold is only reported. So does a chassis the caller may not read that the
  // facility lists anew, and a list over its limit, before any look-up.
  static Task<Result<std::vector<ErrorObject>>> refusals(bulk_import::Run& run, const User& facility,
                                                         const Stored* stored) {
    std::vector<ErrorObject> refused;
    if (too_long_lists(facility, refused)) co_return refused;
    if (!facility.child_facility_ids().empty()) {
      ZV_TRY(held, held_children(run.call, facility, run.caller));
      for (references::Held child : held) {
        if (child == references::Held::unreadable) refused.push_back(validation_errors::error(kChild));
      }
    }
    if (facility.has_parent_facility_id()) {
      auto found = co_await Kit::find_stored(run.call, facility.parent_facility_id());
      ZV_TRY(held, references::held(run.call, found, run.caller, kTarget, "Failure looking up parent facility"));
      if (held == references::Held::unreadable) refused.push_back(validation_errors::error(kParent));
    }
    ZV_TRY(unreadable, unreadable_chassis(run.call, facility, stored, run.caller));
    for (std::size_t i = 0; i < unreadable; ++i) refused.push_back(validation_errors::error(kChassis));
    co_return refused;
  }
  static bool differs_more(const Stored& imported, const Stored& found) {
    if (!store_serde::common::same_owner(imported, found)) return true;
    if (imported.has_location() != found.has_location()) return true;
    return imported.has_location() &&
           !google::protobuf::util::MessageDifferencer::Equals(imported.location(), found.location());
  }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateFacility", &Kit::create<u::CreateFacilityResponse, u::CreateFacilityRequest>));
  rows.push_back(unary("DeleteFacility", &Kit::remove<u::DeleteFacilityResponse, u::DeleteFacilityRequest>));
  rows.push_back(unary("FindFacility", &Kit::find_one<u::FindFacilityResponse, u::FindFacilityRequest>));
  rows.push_back(unary("FindFacilities", &Kit::find_many<u::FindFacilitiesResponse, u::FindFacilitiesRequest>));
  rows.push_back(unary("UpdateFacility", &Kit::update<u::UpdateFacilityResponse, u::UpdateFacilityRequest>));
  rows.push_back(
      unary("ValidateFacility", &Kit::validate_rpc<u::ValidateFacilityResponse, u::ValidateFacilityRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::facilities
