/*
 * Validates application records and forwards the application RPCs to the crud kit of
 * ApplicationFamily; validate supplies the field rules and checks a run-at device through the
 * caller's read rights.
 */
#include "server/v1/applications.hpp"

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::applications {

namespace {
using Kit = crud::Kit<ApplicationFamily>;
}  // namespace

// Collects every problem instead of stopping at the first, so an empty name and an unreadable
// run-at device give two errors in one answer. A failed lookup goes out through ZV_TRY instead of
// into the list.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Application& application,
                                                          std::string_view caller, const store::v1::Application*) {
  std::vector<user::v1::ErrorObject> errors;
  if (application.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // The device is checked only when the field is set; an application with no run-at device passes
  // this rule.
  if (application.has_run_at_device_id()) {
    ZV_TRY(device, references::readable_device(call, application.run_at_device_id(), caller, kTarget,
                                               "Failure looking up run-at device"));
    // An empty answer from readable_device becomes a validation error in the list, not a failed
    // call.
    if (!device) errors.push_back(validation_errors::error("A run-at device, when referenced, must be valid"));
  }
  co_return errors;
}

// Each RPC below only forwards its request to the kit, together with the reply type it must build.
Task<Result<user::v1::CreateApplicationResponse>> create(Call& call,
                                                         const user::v1::CreateApplicationRequest& request) {
  return Kit::create<user::v1::CreateApplicationResponse>(call, request);
}

Task<Result<user::v1::UpdateApplicationResponse>> update(Call& call,
                                                         const user::v1::UpdateApplicationRequest& request) {
  return Kit::update<user::v1::UpdateApplicationResponse>(call, request);
}

Task<Result<user::v1::DeleteApplicationResponse>> remove(Call& call,
                                                         const user::v1::DeleteApplicationRequest& request) {
  return Kit::remove<user::v1::DeleteApplicationResponse>(call, request);
}

Task<Result<user::v1::FindApplicationResponse>> find_one(Call& call, const user::v1::FindApplicationRequest& request) {
  return Kit::find_one<user::v1::FindApplicationResponse>(call, request);
}

Task<Result<user::v1::FindApplicationsResponse>> find_many(Call& call,
                                                           const user::v1::FindApplicationsRequest& request) {
  return Kit::find_many<user::v1::FindApplicationsResponse>(call, request);
}

// ValidateApplication reads the caller: a run-at device the caller cannot
// read counts as missing.
Task<Result<user::v1::ValidateApplicationResponse>> validate_rpc(Call& call,
                                                                 const user::v1::ValidateApplicationRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateApplicationResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::applications
