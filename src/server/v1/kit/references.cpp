/*
 * Looks up devices and endpoints by id through finds::by_id, and applies the reference rules to
 * devices. readable_device hides a device that is missing or unreadable. writable_device adds the
 * write rule on top of that. check_device_writable_if_held applies the write rule to any device
 * the store holds, even one the caller cannot read, and leaves a missing device to validation.
 */
#include "server/v1/kit/references.hpp"

#include <utility>

#include "backend/store_rpc/device.hpp"
#include "backend/store_rpc/endpoint.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"

namespace zorvan::user_server::v1::references {

Task<Result<store::v1::Device>> find_device(Call& call, std::string id) {
  using Device = finds::Field<&store::v1::FindDeviceResponse::has_device, &store::v1::FindDeviceResponse::mutable_device>;
  // The kind text "a device" becomes the Internal message "Store answered without a device" when
  // the reply has no device.
  return finds::by_id<store_rpc::find_device, Device>(call, std::move(id), "a device");
}

Task<Result<store::v1::Endpoint>> find_endpoint(Call& call, std::string id) {
  using Endpoint =
      finds::Field<&store::v1::FindEndpointResponse::has_endpoint, &store::v1::FindEndpointResponse::mutable_endpoint>;
  return finds::by_id<store_rpc::find_endpoint, Endpoint>(call, std::move(id), "an endpoint");
}

Task<Result<std::optional<store::v1::Device>>> readable_device(Call& call, std::string id, std::string_view caller,
                                                               std::string_view target, std::string_view what) {
  auto found = co_await find_device(call, std::move(id));
  // The lookup result goes to references::readable, which logs a failure under target as what and
  // turns NotFound or an unreadable device into an absent value.
  auto device = co_await readable(call, std::move(found), caller, target, what);
  co_return device;
}

Task<Result<std::optional<store::v1::Device>>> writable_device(Call& call, std::string id, std::string_view caller,
                                                               std::string_view target, std::string_view what) {
  ZV_TRY(device, readable_device(call, std::move(id), caller, target, what));
  // A device that is missing or unreadable comes back absent without the write rule, so the family
  // can report it as an invalid reference.
  if (!device) co_return std::nullopt;
  ZV_TRY(ok, acl_check::check_can_write(call.backends, acl_check::owner_of(*device), caller,
                                        acl_check::Subject{target, "a device", "device", device->id()}));
  co_return std::move(device);
}

Task<Result<void>> check_device_writable_if_held(Call& call, std::string id, std::string_view caller,
                                                 std::string_view target, std::string_view what) {
  // An empty id makes no store call and passes, left to validation.
  if (id.empty()) co_return Result<void>{};
  auto device = co_await find_device(call, std::move(id));
  if (!device) {
    // A device the store does not hold passes here; validation reports it.
    if (device.error().error_code() == grpc::StatusCode::NOT_FOUND) co_return Result<void>{};
    log::error(target, what, {{"err", display(device.error())}});
    co_return fail(std::move(device.error()));
  }
  // No read rule runs first, so a held device the caller cannot read still meets the write rule
  // and its denial.
  auto ok = co_await acl_check::check_can_write(call.backends, acl_check::owner_of(*device), caller,
                                                acl_check::Subject{target, "a device", "device", device->id()});
  co_return ok;
}

}  // namespace zorvan::user_server::v1::references
