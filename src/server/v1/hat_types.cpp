/*
 * Serves the HAT type RPCs by forwarding each to the generic CRUD kit over HatTypeFamily, and
 * supplies the validation the kit applies. The rules need a manufacturer, a model and, only when
 * an image is named, an image file the store holds.
 */
#include "server/v1/hat_types.hpp"

#include <string>

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::hat_types {

namespace {

using Kit = crud::Kit<HatTypeFamily>;
using user::v1::ErrorObject;

}  // namespace

// The caller and stored record are unnamed and unused, so an update is checked exactly like a
// create.
Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::HatType& hat_type,
                                                std::string_view, const store::v1::HatType*) {
  std::vector<ErrorObject> errors;
  // These test presence only, not content, and both always run. A HAT type lacking both gets two
  // errors, manufacturer first.
  if (!hat_type.has_manufacturer()) errors.push_back(validation_errors::error("A manufacturer is required"));
  if (!hat_type.has_model()) errors.push_back(validation_errors::error("A model is required"));
  if (hat_type.has_image_file_info_id()) {
    // This is the only lookup. A failure other than NotFound ends validation with that status and
    // drops the errors above; an unset image makes no store call.
    ZV_TRY(found, references::exists<&backend::StoreClient::find_file_info>(
                      call, hat_type.image_file_info_id(), kTarget, "Failure looking up image file"));
    if (!found) errors.push_back(validation_errors::error("An image file, when referenced, must be valid"));
  }
  co_return errors;
}

// Each forwarder returns the kit's task directly, adding no checks of its own.
Task<Result<user::v1::CreateHatTypeResponse>> create(Call& call, const user::v1::CreateHatTypeRequest& request) {
  return Kit::create<user::v1::CreateHatTypeResponse>(call, request);
}

Task<Result<user::v1::UpdateHatTypeResponse>> update(Call& call, const user::v1::UpdateHatTypeRequest& request) {
  return Kit::update<user::v1::UpdateHatTypeResponse>(call, request);
}

// HATs that still name the HAT type are the store's concern.
Task<Result<user::v1::DeleteHatTypeResponse>> remove(Call& call, const user::v1::DeleteHatTypeRequest& request) {
  return Kit::remove<user::v1::DeleteHatTypeResponse>(call, request);
}

Task<Result<user::v1::FindHatTypeResponse>> find_one(Call& call, const user::v1::FindHatTypeRequest& request) {
  return Kit::find_one<user::v1::FindHatTypeResponse>(call, request);
}

Task<Result<user::v1::FindHatTypesResponse>> find_many(Call& call,
                                                          const user::v1::FindHatTypesRequest& request) {
  return Kit::find_many<user::v1::FindHatTypesResponse>(call, request);
}

// ValidateHatType reads no caller: the rules need none.
Task<Result<user::v1::ValidateHatTypeResponse>> validate_rpc(Call& call,
                                                                const user::v1::ValidateHatTypeRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateHatTypeResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::hat_types
