#include "server/v1/hats.hpp"

#include <optional>
#include <string>
#include <utility>

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/store_serde/device.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::hats {

namespace {

using Kit = crud::Kit<HatFamily>;
using user::v1::ErrorObject;

// The device a HAT names, read back after the write, in the user form; absent
// when the store no longer holds it or the caller may not read it. The write
// has happened, so a failing read is logged and leaves the device out.
Task<std::optional<user::v1::Device>> changed_device(Call& call, std::string device_id, std::string_view caller) {
  auto device = co_await references::readable_device(call, std::move(device_id), caller, kTarget,
                                                     "Failure re-reading device");
  if (!device || !*device) co_return std::nullopt;
  co_return store_serde::device::to_user(**device);
}

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Hat& hat, std::string_view caller,
                                                const store::v1::Hat*) {
  std::vector<ErrorObject> errors;
  if (!hat.has_hat_type_id()) {
    errors.push_back(validation_errors::error("A hat type is required"));
  } else {
    ZV_TRY(exists, references::exists<&backend::StoreClient::find_hat_type>(call, hat.hat_type_id(), kTarget,
                                                                            "Failure looking up hat type"));
    if (!exists) errors.push_back(validation_errors::error("A referenced hat type must be valid"));
  }
  if (hat.device_id().empty()) {
    errors.push_back(validation_errors::error("A hat must reference a device"));
  } else {
    ZV_TRY(device, references::writable_device(call, hat.device_id(), caller, kTarget, "Failure looking up device"));
    if (!device) errors.push_back(validation_errors::error("A referenced device must be valid"));
  }
  co_return errors;
}

// The common shape, then the device the HAT names is read back.
Task<Result<user::v1::CreateHatResponse>> create(Call& call, const user::v1::CreateHatRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(valid, Kit::check_valid(call, *record, caller));
  ZV_TRY(fresh, Kit::new_record(call, *record, caller));
  std::string device_id = fresh.device_id();
  ZV_TRY(created, Kit::store_create(call, std::move(fresh)));
  auto response = Kit::answer<user::v1::CreateHatResponse>(created);
  auto device = co_await changed_device(call, std::move(device_id), caller);
  if (device) *response.mutable_changed_device() = std::move(*device);
  co_return response;
}

// The common shape, then the device the HAT now names is read back (not the
// one it leaves).
Task<Result<user::v1::UpdateHatResponse>> update(Call& call, const user::v1::UpdateHatRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(stored, Kit::find_stored(call, record->id()));
  ZV_TRY(valid, Kit::check_valid(call, *record, caller, &stored));
  ZV_TRY(writable, Kit::check_can_write(call, stored, caller));
  ZV_TRY(merged, Kit::merge(call, stored, *record, caller));
  std::string device_id = merged.device_id();
  ZV_TRY(updated, Kit::store_update(call, std::move(merged)));
  auto response = Kit::answer<user::v1::UpdateHatResponse>(updated);
  auto device = co_await changed_device(call, std::move(device_id), caller);
  if (device) *response.mutable_changed_device() = std::move(*device);
  co_return response;
}

// The common shape, then the device the HAT was attached to is read back. No
// rule applies to that device: one's own HAT may be removed from a device one
// can no longer read (the answer then carries no device).
Task<Result<user::v1::DeleteHatResponse>> remove(Call& call, const user::v1::DeleteHatRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(stored, Kit::find_stored(call, request.id()));
  ZV_TRY(writable, Kit::check_can_write(call, stored, caller));
  ZV_TRY(removed, Kit::store_delete(call, request.id()));
  user::v1::DeleteHatResponse response;
  auto device = co_await changed_device(call, stored.device_id(), caller);
  if (device) *response.mutable_changed_device() = std::move(*device);
  co_return response;
}

Task<Result<user::v1::FindHatResponse>> find_one(Call& call, const user::v1::FindHatRequest& request) {
  return Kit::find_one<user::v1::FindHatResponse>(call, request);
}

// Every HAT the store keeps (the request has no filter), those the caller may
// not read left out.
Task<Result<user::v1::FindHatsResponse>> find_many(Call& call, const user::v1::FindHatsRequest&) {
  ZV_TRY(caller, authorize::authorize(call));
  const store::v1::FindHatsRequest query;
  ZV_TRY(reply, crud::ask<&backend::StoreClient::find_hats>(call, query));
  std::vector<store::v1::Hat> listed;
  listed.reserve(reply.hats_size());
  for (store::v1::Hat& hat : *reply.mutable_hats()) listed.push_back(std::move(hat));
  auto kept = co_await Kit::readable(call, std::move(listed), caller);
  co_return Kit::answer_list<user::v1::FindHatsResponse>(kept);
}

// ValidateHat reads the caller: the device must be one the caller may write.
Task<Result<user::v1::ValidateHatResponse>> validate_rpc(Call& call, const user::v1::ValidateHatRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateHatResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::hats
