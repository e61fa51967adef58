#include "server/v1/device_types.hpp"

#include <string>

#include "core/log.hpp"
#include "server/v1/crud.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::device_types {

namespace {

using Kit = crud::Kit<DeviceTypeFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::DeviceType& device_type,
                                                std::string_view, const store::v1::DeviceType*) {
  std::vector<ErrorObject> errors;
  if (!device_type.has_manufacturer()) errors.push_back(validation_errors::error("A manufacturer is required"));
  if (!device_type.has_model()) errors.push_back(validation_errors::error("A model is required"));
  if (device_type.has_image_file_info_id()) {
    store::v1::FindFileInfoRequest request;
    request.set_id(device_type.image_file_info_id());
    auto found = co_await crud::ask<&backend::StoreClient::find_file_info>(call, request);
    if (!found) {
      if (found.error().error_code() != grpc::StatusCode::NOT_FOUND) {
        log::error(kTarget, "Failure looking up image file", {{"err", display(found.error())}});
        co_return fail(std::move(found.error()));
      }
      errors.push_back(validation_errors::error("An image file, when referenced, must be valid"));
    }
  }
  co_return errors;
}

// The common shape, but a failed validation is logged as "Failure validating
// device_type" (Update logs "device type").
Task<Result<user::v1::CreateDeviceTypeResponse>> create(Call& call, const user::v1::CreateDeviceTypeRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(found, Kit::errors(call, *record, caller, nullptr));
  ZV_TRY(valid, validation_errors::reject(found, kTarget, "device_type"));
  ZV_TRY(fresh, Kit::new_record(call, *record, caller));
  ZV_TRY(created, Kit::store_create(call, std::move(fresh)));
  co_return Kit::answer<user::v1::CreateDeviceTypeResponse>(created);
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
  ZV_TRY(device_type, Kit::required(request));
  ZV_TRY(found, Kit::errors(call, *device_type, {}, nullptr));
  co_return Kit::answer_errors<user::v1::ValidateDeviceTypeResponse>(found);
}

}  // namespace zorvan::user_server::v1::device_types
