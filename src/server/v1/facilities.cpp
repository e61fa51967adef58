/*
 * Serves the facility RPCs through crud::Kit instantiated for FacilityFamily, and validate checks
 * a facility's name and its links to other facilities. Each child and the parent is fetched with
 * Kit::find_stored and passed to references::readable with the caller. The lookups are awaited one
 * after another, so the caller's read access takes part in deciding whether a reference is valid.
 */
#include "server/v1/facilities.hpp"

#include <string>

#include "core/log.hpp"
#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::facilities {

namespace {

using Kit = crud::Kit<FacilityFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Facility& facility, std::string_view caller,
                                                const store::v1::Facility*) {
  std::vector<ErrorObject> errors;
  if (facility.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // Children are checked in list order with one lookup each, so a repeated id is fetched and
  // reported again. An id equal to the facility's own is reported and skipped without a lookup.
  // Example: children {"a", own id} give one self error plus one lookup, for "a".
  for (const std::string& child : facility.child_facility_ids()) {
    if (child == facility.id()) {
      errors.push_back(validation_errors::error("A facility may not contain itself"));
      continue;
    }
    auto found = co_await Kit::find_stored(call, child);
    // ZV_TRY ends validate on a lookup failure and discards the errors gathered so far. Only an
    // unusable result becomes a validation error.
    ZV_TRY(usable, references::readable(call, std::move(found), caller, kTarget, "Failure looking up child facility"));
    if (!usable) errors.push_back(validation_errors::error("A child facility, when referenced, must be valid"));
  }
  // The parent is optional and is looked up only when set.
  if (facility.has_parent_facility_id()) {
    auto found = co_await Kit::find_stored(call, facility.parent_facility_id());
    ZV_TRY(usable, references::readable(call, std::move(found), caller, kTarget,
                                        "Failure looking up parent facility"));
    if (!usable) errors.push_back(validation_errors::error("A parent facility, when referenced, must be valid"));
  }
  co_return errors;
}

Task<Result<user::v1::CreateFacilityResponse>> create(Call& call, const user::v1::CreateFacilityRequest& request) {
  return Kit::create<user::v1::CreateFacilityResponse>(call, request);
}

Task<Result<user::v1::UpdateFacilityResponse>> update(Call& call, const user::v1::UpdateFacilityRequest& request) {
  return Kit::update<user::v1::UpdateFacilityResponse>(call, request);
}

Task<Result<user::v1::DeleteFacilityResponse>> remove(Call& call, const user::v1::DeleteFacilityRequest& request) {
  return Kit::remove<user::v1::DeleteFacilityResponse>(call, request);
}

Task<Result<user::v1::FindFacilityResponse>> find_one(Call& call, const user::v1::FindFacilityRequest& request) {
  return Kit::find_one<user::v1::FindFacilityResponse>(call, request);
}

Task<Result<user::v1::FindFacilitiesResponse>> find_many(Call& call, const user::v1::FindFacilitiesRequest& request) {
  return Kit::find_many<user::v1::FindFacilitiesResponse>(call, request);
}

Task<Result<user::v1::ValidateFacilityResponse>> validate_rpc(Call& call,
                                                              const user::v1::ValidateFacilityRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateFacilityResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::facilities
