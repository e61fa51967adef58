/*
 * Serves the device type RPCs by forwarding each request to crud::Kit instantiated for
 * DeviceTypeFamily. validate gives the device-type rules: a manufacturer and a model must be set,
 * and an image file id, if given, must name a file info the store finds. Broken rules are
 * collected in one list, not returned one at a time.
 */
#include "server/v1/device_types.hpp"

#include <string>

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::device_types {

namespace {

using Kit = crud::Kit<DeviceTypeFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::DeviceType& device_type,
                                                std::string_view, const store::v1::DeviceType*) {
  // Example: a device type with a manufacturer, no model and an image id the store lacks yields
  // two errors, the model one first, then the image one. Unlike chassis types, no type field is
  // required.
  std::vector<ErrorObject> errors;
  if (!device_type.has_manufacturer()) errors.push_back(validation_errors::error("A manufacturer is required"));
  if (!device_type.has_model()) errors.push_back(validation_errors::error("A model is required"));
  if (device_type.has_image_file_info_id()) {
    // ZV_TRY returns at once when the lookup itself fails, so a store failure replaces the whole
    // error list instead of joining it.
    ZV_TRY(found, references::exists<&backend::StoreClient::find_file_info>(
                      call, device_type.image_file_info_id(), kTarget, "Failure looking up image file"));
    if (!found) errors.push_back(validation_errors::error("An image file, when referenced, must be valid"));
  }
  co_return errors;
}

Task<Result<user::v1::CreateDeviceTypeResponse>> create(Call& call, const user::v1::CreateDeviceTypeRequest& request) {
  return Kit::create<user::v1::CreateDeviceTypeResponse>(call, request);
}

Task<Result<user::v1::UpdateDeviceTypeResponse>> update(Call& call, const user::v1::UpdateDeviceTypeRequest& request) {
  return Kit::update<user::v1::UpdateDeviceTypeResponse>(call, request);
}

// Devices that still name the device type are the store's concern.
Task<Result<user::v1::DeleteDeviceTypeResponse>> remove(Call& call, const user::v1::DeleteDeviceTypeRequest& request) {
  return Kit::remove<user::v1::DeleteDeviceTypeResponse>(call, request);
}

Task<Result<user::v1::FindDeviceTypeResponse>> find_one(Call& call, const user::v1::FindDeviceTypeRequest& request) {
  return Kit::find_one<user::v1::FindDeviceTypeResponse>(call, request);
}

Task<Result<user::v1::FindDeviceTypesResponse>> find_many(Call& call,
                                                          const user::v1::FindDeviceTypesRequest& request) {
  return Kit::find_many<user::v1::FindDeviceTypesResponse>(call, request);
}

// ValidateDeviceType reads no caller: the rules need none.
Task<Result<user::v1::ValidateDeviceTypeResponse>> validate_rpc(Call& call,
                                                                const user::v1::ValidateDeviceTypeRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateDeviceTypeResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::device_types
