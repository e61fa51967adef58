/*
 * Serves the chassis type RPCs: each handler forwards its request to crud::Kit instantiated for
 * ChassisTypeFamily and names the response type to build. validate supplies the chassis-type rules
 * as a list of ErrorObject. A broken rule adds an error and checking goes on, so one answer can
 * report several problems. Only a failed image-file lookup stops validate, and it comes back as a
 * failure status instead of a list.
 */
#include "server/v1/chassis_types.hpp"

#include <string>

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::chassis_types {

namespace {

using Kit = crud::Kit<ChassisTypeFamily>;
using user::v1::ErrorObject;

}  // namespace

// A field counts as given once it is set, checked with has_ rather than by value. Example: a
// chassis type with only a model set yields two errors, manufacturer then type, in the order
// checked.
Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::ChassisType& chassis_type,
                                                std::string_view, const store::v1::ChassisType*) {
  std::vector<ErrorObject> errors;
  if (!chassis_type.has_manufacturer()) errors.push_back(validation_errors::error("A manufacturer is required"));
  if (!chassis_type.has_model()) errors.push_back(validation_errors::error("A model is required"));
  if (!chassis_type.has_type()) errors.push_back(validation_errors::error("A type is required"));
  // The image reference is optional, so the store is asked only when an id is given. A file the
  // store lacks becomes a validation error, while a failing lookup makes ZV_TRY return that
  // failure as the call's result.
  if (chassis_type.has_image_file_info_id()) {
    ZV_TRY(found, references::exists<&backend::StoreClient::find_file_info>(
                      call, chassis_type.image_file_info_id(), kTarget, "Failure looking up image file"));
    if (!found) errors.push_back(validation_errors::error("An image file, when referenced, must be valid"));
  }
  co_return errors;
}

Task<Result<user::v1::CreateChassisTypeResponse>> create(Call& call, const user::v1::CreateChassisTypeRequest& request) {
  return Kit::create<user::v1::CreateChassisTypeResponse>(call, request);
}

// Only the creator may change a chassis type, as only the creator may delete it.
Task<Result<user::v1::UpdateChassisTypeResponse>> update(Call& call, const user::v1::UpdateChassisTypeRequest& request) {
  return Kit::update<user::v1::UpdateChassisTypeResponse>(call, request);
}

Task<Result<user::v1::DeleteChassisTypeResponse>> remove(Call& call, const user::v1::DeleteChassisTypeRequest& request) {
  return Kit::remove<user::v1::DeleteChassisTypeResponse>(call, request);
}

Task<Result<user::v1::FindChassisTypeResponse>> find_one(Call& call, const user::v1::FindChassisTypeRequest& request) {
  return Kit::find_one<user::v1::FindChassisTypeResponse>(call, request);
}

Task<Result<user::v1::FindChassisTypesResponse>> find_many(Call& call,
                                                           const user::v1::FindChassisTypesRequest& request) {
  return Kit::find_many<user::v1::FindChassisTypesResponse>(call, request);
}

// ValidateChassisType reads no caller: the rules need none.
Task<Result<user::v1::ValidateChassisTypeResponse>> validate_rpc(Call& call,
                                                                 const user::v1::ValidateChassisTypeRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateChassisTypeResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::chassis_types
