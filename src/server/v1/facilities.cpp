#include "server/v1/facilities.hpp"

#include <string>
#include <utility>

#include "backend/clients.hpp"
#include "core/log.hpp"
#include "server/v1/acl_check.hpp"
#include "server/v1/authorize.hpp"
#include "server/v1/records.hpp"
#include "server/v1/store_serde/facility.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::facilities {

namespace serde = store_serde::facility;
using user::v1::ErrorObject;

namespace {

constexpr std::string_view kKind = "a facility";
constexpr std::string_view kIdKey = "facility";

acl_check::Subject subject(std::string_view id) { return {kTarget, kKind, kIdKey, id}; }

// Whether a referenced facility counts as valid: the store holds it and the
// caller may read it. Only a failure other than NotFound is a status.
Result<bool> usable_reference(Call& call, const std::string& id, std::string_view caller) {
  store::v1::FindFacilityRequest request;
  request.set_id(id);
  auto reply = backend::StoreClient(call.backends).find_facility(request);
  if (!reply) {
    if (reply.error().error_code() == grpc::StatusCode::NOT_FOUND) return false;
    return fail(std::move(reply.error()));
  }
  if (!reply->has_facility()) return false;
  return records::readable(call.backends, reply->facility(), caller);
}

// The stored facility with that id; a reply without one is an error.
Result<store::v1::Facility> find_stored(Call& call, const std::string& id) {
  store::v1::FindFacilityRequest request;
  request.set_id(id);
  auto reply = backend::StoreClient(call.backends).find_facility(request);
  if (!reply) return fail(std::move(reply.error()));
  if (!reply->has_facility()) return fail(grpc::StatusCode::INTERNAL, "Store answered without a facility");
  return std::move(*reply->mutable_facility());
}

// Validation as Create and Update run it: problems become one status.
Result<void> check_valid(Call& call, const user::v1::Facility& facility, std::string_view caller) {
  auto errors = validate(call, facility, caller);
  if (!errors) return fail(std::move(errors.error()));
  return validation_errors::reject(*errors, kTarget, "facility");
}

}  // namespace

Result<std::vector<ErrorObject>> validate(Call& call, const user::v1::Facility& facility, std::string_view caller) {
  std::vector<ErrorObject> errors;
  if (facility.name().empty()) errors.push_back(validation_errors::error("A name is required"));

  for (const std::string& child : facility.child_facility_ids()) {
    if (child == facility.id()) {
      errors.push_back(validation_errors::error("A facility may not contain itself"));
      continue;
    }
    auto usable = usable_reference(call, child, caller);
    if (!usable) {
      log::error(kTarget, "Failure looking up child facility", {{"err", display(usable.error())}});
      return fail(std::move(usable.error()));
    }
    if (!*usable) errors.push_back(validation_errors::error("A child facility, when referenced, must be valid"));
  }

  if (facility.has_parent_facility_id()) {
    auto usable = usable_reference(call, facility.parent_facility_id(), caller);
    if (!usable) {
      log::error(kTarget, "Failure looking up parent facility", {{"err", display(usable.error())}});
      return fail(std::move(usable.error()));
    }
    if (!*usable) errors.push_back(validation_errors::error("A parent facility, when referenced, must be valid"));
  }
  return errors;
}

Result<void> check_can_write(Call& call, const user::v1::Facility& stored, std::string_view caller) {
  return acl_check::check_can_write(call.backends, acl_check::owner_of(stored), caller, subject(stored.id()));
}

Result<void> check_can_read(Call& call, const user::v1::Facility& facility, std::string_view caller) {
  return acl_check::check_can_read(call.backends, acl_check::owner_of(facility), caller, subject(facility.id()));
}

Result<user::v1::CreateFacilityResponse> create(Call& call, const user::v1::CreateFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) return fail(std::move(caller.error()));
  if (!request.has_facility()) return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing facility");

  if (auto valid = check_valid(call, request.facility(), *caller); !valid) return fail(std::move(valid.error()));

  user::v1::Facility facility = request.facility();
  records::normalize_owner(facility);
  if (auto ok = records::check_owner_is_callers(call.backends, facility, *caller, {kTarget, kKind}); !ok)
    return fail(std::move(ok.error()));
  records::default_owner(facility, *caller);

  store::v1::CreateFacilityRequest create;
  *create.mutable_facility() = serde::to_store(facility);
  records::prepare_new(*create.mutable_facility(), *caller);
  auto reply = backend::StoreClient(call.backends).create_facility(create);
  if (!reply) return fail(std::move(reply.error()));

  user::v1::CreateFacilityResponse response;
  if (reply->has_facility()) *response.mutable_facility() = serde::to_user(reply->facility());
  return response;
}

Result<user::v1::UpdateFacilityResponse> update(Call& call, const user::v1::UpdateFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) return fail(std::move(caller.error()));
  if (!request.has_facility()) return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing facility");

  auto stored = find_stored(call, request.facility().id());
  if (!stored) return fail(std::move(stored.error()));

  if (auto valid = check_valid(call, request.facility(), *caller); !valid) return fail(std::move(valid.error()));
  if (auto ok = check_can_write(call, serde::to_user(*stored), *caller); !ok) return fail(std::move(ok.error()));

  user::v1::Facility changes = request.facility();
  records::normalize_owner(changes);
  store::v1::Facility merged = *stored;
  serde::assign_from_user_pb(merged, changes);
  if (auto ok = records::check_changed_owner(call.backends, merged, *stored, *caller, subject(stored->id())); !ok)
    return fail(std::move(ok.error()));
  records::keep_audit(merged, *stored, *caller);

  store::v1::UpdateFacilityRequest write;
  *write.mutable_facility() = std::move(merged);
  auto reply = backend::StoreClient(call.backends).update_facility(write);
  if (!reply) return fail(std::move(reply.error()));

  user::v1::UpdateFacilityResponse response;
  if (reply->has_facility()) *response.mutable_facility() = serde::to_user(reply->facility());
  return response;
}

Result<user::v1::DeleteFacilityResponse> remove(Call& call, const user::v1::DeleteFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) return fail(std::move(caller.error()));

  auto stored = find_stored(call, request.id());
  if (!stored) return fail(std::move(stored.error()));
  if (auto ok = check_can_write(call, serde::to_user(*stored), *caller); !ok) return fail(std::move(ok.error()));

  store::v1::DeleteFacilityRequest drop;
  drop.set_id(request.id());
  auto reply = backend::StoreClient(call.backends).delete_facility(drop);
  if (!reply) return fail(std::move(reply.error()));
  return user::v1::DeleteFacilityResponse{};
}

Result<user::v1::FindFacilityResponse> find_one(Call& call, const user::v1::FindFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) return fail(std::move(caller.error()));

  auto stored = find_stored(call, request.id());
  if (!stored) return fail(std::move(stored.error()));
  user::v1::Facility facility = serde::to_user(*stored);
  if (auto ok = check_can_read(call, facility, *caller); !ok) return fail(std::move(ok.error()));

  user::v1::FindFacilityResponse response;
  *response.mutable_facility() = std::move(facility);
  return response;
}

Result<user::v1::FindFacilitiesResponse> find_many(Call& call, const user::v1::FindFacilitiesRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) return fail(std::move(caller.error()));

  store::v1::FindFacilitiesRequest query;
  if (request.has_filter()) {
    store::v1::FacilityFilter filter = serde::filter_to_store(request.filter());
    if (filter.has_owner_account_id() && filter.owner_account_id() == "me") filter.set_owner_account_id(*caller);
    *query.mutable_filter() = std::move(filter);
  }
  auto reply = backend::StoreClient(call.backends).find_facilities(query);
  if (!reply) return fail(std::move(reply.error()));

  user::v1::FindFacilitiesResponse response;
  for (const store::v1::Facility& stored : reply->facilities()) {
    user::v1::Facility facility = serde::to_user(stored);
    if (!check_can_read(call, facility, *caller)) continue;
    *response.add_facilities() = std::move(facility);
  }
  return response;
}

Result<user::v1::ValidateFacilityResponse> validate_rpc(Call& call, const user::v1::ValidateFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) return fail(std::move(caller.error()));
  if (!request.has_facility()) return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing facility");

  auto errors = validate(call, request.facility(), *caller);
  if (!errors) return fail(std::move(errors.error()));
  user::v1::ValidateFacilityResponse response;
  for (ErrorObject& e : *errors) *response.add_errors() = std::move(e);
  return response;
}

}  // namespace zorvan::user_server::v1::facilities
