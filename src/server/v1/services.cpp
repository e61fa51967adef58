/*
 * Serves the service RPCs. Each RPC forwards to crud::Kit over ServiceFamily. validate holds the
 * rules: a name, a display name and, when one is given, an image file reference that must exist in
 * the store.
 */
#include "server/v1/services.hpp"

#include <string>

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::services {

namespace {

using Kit = crud::Kit<ServiceFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Service& service, std::string_view,
                                                const store::v1::Service*) {
  // Name and display name errors are both collected, and the image check still runs after them.
  std::vector<ErrorObject> errors;
  if (service.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (service.display_name().empty()) errors.push_back(validation_errors::error("A display name is required"));
  // The image file is optional. Only a present id is looked up, so a service without one never
  // causes a store call.
  if (service.has_image_file_info_id()) {
    // A store failure fails validation outright; it is not turned into a rule error.
    ZV_TRY(found, references::exists<&backend::StoreClient::find_file_info>(call, service.image_file_info_id(), kTarget,
                                                                             "Failure looking up image file"));
    // An id that is present but not found in the store is reported as an invalid reference.
    if (!found) errors.push_back(validation_errors::error("A referenced image file must be valid"));
  }
  co_return errors;
}

// No rule and no right is checked: the service goes to the store as sent,
// with the caller as its creator.
Task<Result<user::v1::CreateServiceResponse>> create(Call& call, const user::v1::CreateServiceRequest& request) {
  return Kit::create<user::v1::CreateServiceResponse>(call, request);
}

// The incoming record is validated before the creator-only write rule.
Task<Result<user::v1::UpdateServiceResponse>> update(Call& call, const user::v1::UpdateServiceRequest& request) {
  return Kit::update<user::v1::UpdateServiceResponse>(call, request);
}

Task<Result<user::v1::DeleteServiceResponse>> remove(Call& call, const user::v1::DeleteServiceRequest& request) {
  return Kit::remove<user::v1::DeleteServiceResponse>(call, request);
}

Task<Result<user::v1::FindServiceResponse>> find_one(Call& call, const user::v1::FindServiceRequest& request) {
  return Kit::find_one<user::v1::FindServiceResponse>(call, request);
}

Task<Result<user::v1::FindServicesResponse>> find_many(Call& call, const user::v1::FindServicesRequest& request) {
  return Kit::find_many<user::v1::FindServicesResponse>(call, request);
}

Task<Result<user::v1::ValidateServiceResponse>> validate_rpc(Call& call,
                                                             const user::v1::ValidateServiceRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateServiceResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::services
