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
Task<Result<bool>> usable_reference(Call& call, const std::string& id, std::string_view caller) {
  store::v1::FindFacilityRequest request;
  request.set_id(id);
  auto reply = co_await backend::StoreClient(call.backends).find_facility(request);
  if (!reply) {
    if (reply.error().error_code() == grpc::StatusCode::NOT_FOUND) co_return false;
    co_return fail(std::move(reply.error()));
  }
  if (!reply->has_facility()) co_return false;
  auto readable = co_await records::readable(call.backends, reply->facility(), caller);
  co_return readable;
}

// The stored facility with that id; a reply without one is an error.
Task<Result<store::v1::Facility>> find_stored(Call& call, const std::string& id) {
  store::v1::FindFacilityRequest request;
  request.set_id(id);
  auto reply = co_await backend::StoreClient(call.backends).find_facility(request);
  if (!reply) co_return fail(std::move(reply.error()));
  if (!reply->has_facility()) co_return fail(grpc::StatusCode::INTERNAL, "Store answered without a facility");
  co_return std::move(*reply->mutable_facility());
}

// Validation as Create and Update run it: problems become one status.
Task<Result<void>> check_valid(Call& call, const user::v1::Facility& facility, std::string_view caller) {
  auto errors = co_await validate(call, facility, caller);
  if (!errors) co_return fail(std::move(errors.error()));
  co_return validation_errors::reject(*errors, kTarget, "facility");
}

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Facility& facility,
                                                std::string_view caller) {
  std::vector<ErrorObject> errors;
  if (facility.name().empty()) errors.push_back(validation_errors::error("A name is required"));

  for (const std::string& child : facility.child_facility_ids()) {
    if (child == facility.id()) {
      errors.push_back(validation_errors::error("A facility may not contain itself"));
      continue;
    }
    auto usable = co_await usable_reference(call, child, caller);
    if (!usable) {
      log::error(kTarget, "Failure looking up child facility", {{"err", display(usable.error())}});
      co_return fail(std::move(usable.error()));
    }
    if (!*usable) errors.push_back(validation_errors::error("A child facility, when referenced, must be valid"));
  }

  if (facility.has_parent_facility_id()) {
    auto usable = co_await usable_reference(call, facility.parent_facility_id(), caller);
    if (!usable) {
      log::error(kTarget, "Failure looking up parent facility", {{"err", display(usable.error())}});
      co_return fail(std::move(usable.error()));
    }
    if (!*usable) errors.push_back(validation_errors::error("A parent facility, when referenced, must be valid"));
  }
  co_return errors;
}

Task<Result<void>> check_can_write(Call& call, const user::v1::Facility& stored, std::string_view caller) {
  const acl_check::Owner owner = acl_check::owner_of(stored);
  auto ok = co_await acl_check::check_can_write(call.backends, owner, caller, subject(stored.id()));
  co_return ok;
}

Task<Result<void>> check_can_read(Call& call, const user::v1::Facility& facility, std::string_view caller) {
  const acl_check::Owner owner = acl_check::owner_of(facility);
  auto ok = co_await acl_check::check_can_read(call.backends, owner, caller, subject(facility.id()));
  co_return ok;
}

Task<Result<user::v1::CreateFacilityResponse>> create(Call& call, const user::v1::CreateFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!request.has_facility()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing facility");

  auto valid = co_await check_valid(call, request.facility(), *caller);
  if (!valid) co_return fail(std::move(valid.error()));

  user::v1::Facility facility = request.facility();
  records::normalize_owner(facility);
  const acl_check::Subject who{kTarget, kKind};
  auto ok = co_await records::check_owner_is_callers(call.backends, facility, *caller, who);
  if (!ok) co_return fail(std::move(ok.error()));
  records::default_owner(facility, *caller);

  store::v1::CreateFacilityRequest create;
  *create.mutable_facility() = serde::to_store(facility);
  records::prepare_new(*create.mutable_facility(), *caller);
  auto reply = co_await backend::StoreClient(call.backends).create_facility(create);
  if (!reply) co_return fail(std::move(reply.error()));

  user::v1::CreateFacilityResponse response;
  if (reply->has_facility()) *response.mutable_facility() = serde::to_user(reply->facility());
  co_return response;
}

Task<Result<user::v1::UpdateFacilityResponse>> update(Call& call, const user::v1::UpdateFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!request.has_facility()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing facility");

  auto stored = co_await find_stored(call, request.facility().id());
  if (!stored) co_return fail(std::move(stored.error()));

  auto valid = co_await check_valid(call, request.facility(), *caller);
  if (!valid) co_return fail(std::move(valid.error()));
  const user::v1::Facility stored_user = serde::to_user(*stored);
  auto writable = co_await check_can_write(call, stored_user, *caller);
  if (!writable) co_return fail(std::move(writable.error()));

  user::v1::Facility changes = request.facility();
  records::normalize_owner(changes);
  store::v1::Facility merged = *stored;
  serde::assign_from_user_pb(merged, changes);
  auto ok = co_await records::check_changed_owner(call.backends, merged, *stored, *caller, subject(stored->id()));
  if (!ok) co_return fail(std::move(ok.error()));
  records::keep_audit(merged, *stored, *caller);

  store::v1::UpdateFacilityRequest write;
  *write.mutable_facility() = std::move(merged);
  auto reply = co_await backend::StoreClient(call.backends).update_facility(write);
  if (!reply) co_return fail(std::move(reply.error()));

  user::v1::UpdateFacilityResponse response;
  if (reply->has_facility()) *response.mutable_facility() = serde::to_user(reply->facility());
  co_return response;
}

Task<Result<user::v1::DeleteFacilityResponse>> remove(Call& call, const user::v1::DeleteFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));

  auto stored = co_await find_stored(call, request.id());
  if (!stored) co_return fail(std::move(stored.error()));
  const user::v1::Facility stored_user = serde::to_user(*stored);
  auto ok = co_await check_can_write(call, stored_user, *caller);
  if (!ok) co_return fail(std::move(ok.error()));

  store::v1::DeleteFacilityRequest drop;
  drop.set_id(request.id());
  auto reply = co_await backend::StoreClient(call.backends).delete_facility(drop);
  if (!reply) co_return fail(std::move(reply.error()));
  co_return user::v1::DeleteFacilityResponse{};
}

Task<Result<user::v1::FindFacilityResponse>> find_one(Call& call, const user::v1::FindFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));

  auto stored = co_await find_stored(call, request.id());
  if (!stored) co_return fail(std::move(stored.error()));
  user::v1::Facility facility = serde::to_user(*stored);
  auto ok = co_await check_can_read(call, facility, *caller);
  if (!ok) co_return fail(std::move(ok.error()));

  user::v1::FindFacilityResponse response;
  *response.mutable_facility() = std::move(facility);
  co_return response;
}

Task<Result<user::v1::FindFacilitiesResponse>> find_many(Call& call, const user::v1::FindFacilitiesRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));

  store::v1::FindFacilitiesRequest query;
  if (request.has_filter()) {
    store::v1::FacilityFilter filter = serde::filter_to_store(request.filter());
    if (filter.has_owner_account_id() && filter.owner_account_id() == "me") filter.set_owner_account_id(*caller);
    *query.mutable_filter() = std::move(filter);
  }
  auto reply = co_await backend::StoreClient(call.backends).find_facilities(query);
  if (!reply) co_return fail(std::move(reply.error()));

  user::v1::FindFacilitiesResponse response;
  for (const store::v1::Facility& stored : reply->facilities()) {
    user::v1::Facility facility = serde::to_user(stored);
    auto readable = co_await check_can_read(call, facility, *caller);
    if (!readable) continue;
    *response.add_facilities() = std::move(facility);
  }
  co_return response;
}

Task<Result<user::v1::ValidateFacilityResponse>> validate_rpc(Call& call,
                                                              const user::v1::ValidateFacilityRequest& request) {
  auto caller = authorize::authorize(call);
  if (!caller) co_return fail(std::move(caller.error()));
  if (!request.has_facility()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Missing facility");

  auto errors = co_await validate(call, request.facility(), *caller);
  if (!errors) co_return fail(std::move(errors.error()));
  user::v1::ValidateFacilityResponse response;
  for (ErrorObject& e : *errors) *response.add_errors() = std::move(e);
  co_return response;
}

}  // namespace zorvan::user_server::v1::facilities
