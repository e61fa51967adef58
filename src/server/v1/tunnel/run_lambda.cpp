/*
 * Runs a stored lambda on one device, after choosing the device and checking it. The handler
 * authorizes the caller, loads the lambda and applies its read rule. It picks the device from the
 * request's run-at or, failing that, from the lambda's. It then requires the caller to write that
 * device and the lambda to target it. Only after all of this does it hand the request to the
 * tunnel exchange. A missing device choice and an untargeted device both fail with the same
 * invalid-argument text.
 */
#include "server/v1/tunnel/run_lambda.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "backend/store_rpc/lambda.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"
#include "server/v1/tunnel/device_tunnel_run_lambda.hpp"
#include "server/v1/kit/references.hpp"
#include "zorvan/store/v1/lambda.pb.h"

namespace zorvan::user_server::v1::run_lambda {

namespace {

// This one text answers both a device that cannot be chosen and a device the lambda does not
// target, so the reply does not say which check refused.
const char* const kNowhere = "Don't know where to run this lambda";

using LambdaRecord = finds::Field<&store::v1::FindLambdaResponse::has_lambda, &store::v1::FindLambdaResponse::mutable_lambda>;

Task<Result<store::v1::Lambda>> find_lambda(Call& call, const std::string& id) {
  return finds::by_id<store_rpc::find_lambda, LambdaRecord>(call, id, "a lambda");
}

// The device the call names: the request's run-at when it has one (its
// `device` member only), else the lambda's own `device`.
std::optional<std::string> chosen_device(const user::v1::RunLambdaRequest& request, const store::v1::Lambda& lambda) {
  // A run-at in the request wins even when it names no single device. In that case no device is
  // chosen, and the lambda's own `device` is not consulted.
  if (request.has_run_at()) {
    if (request.run_at().has_device()) return request.run_at().device().device_id();
    return std::nullopt;
  }
  if (lambda.has_run_at() && lambda.run_at().has_device()) return lambda.run_at().device().device_id();
  return std::nullopt;
}

bool contains(const auto& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Whether the lambda's run-at covers `device`: the lambda's device, one of
// its devices, a device carrying one of its tags, or, for all devices, a
// device with the lambda's owner.
bool targets(const store::v1::Lambda& lambda, const store::v1::Device& device) {
  if (!lambda.has_run_at()) return false;
  const auto& run_at = lambda.run_at();
  switch (run_at.run_at_case()) {
    case store::v1::LambdaRunAt::kDevice:
      return run_at.device().device_id() == device.id();
    case store::v1::LambdaRunAt::kDevices:
      return contains(run_at.devices().device_ids(), device.id());
    case store::v1::LambdaRunAt::kTaggedDevices:
      return std::any_of(device.tag_ids().begin(), device.tag_ids().end(),
                         [&](const std::string& tag) { return contains(run_at.tagged_devices().tag_ids(), tag); });
    case store::v1::LambdaRunAt::kAllDevices: {
      const acl_check::Owner owner = acl_check::owner_of(lambda);
      const acl_check::Owner holder = acl_check::owner_of(device);
      // With a team owner, a device matches on the team alone. Without one, the device must have
      // no team and the same account. For example, a lambda of account A with no team and a device
      // of A in team T do not match.
      if (owner.team_id) return holder.team_id == owner.team_id;
      return !holder.team_id && holder.account_id == owner.account_id;
    }
    case store::v1::LambdaRunAt::RUN_AT_NOT_SET:
      break;
  }
  return false;
}

}  // namespace

Task<Result<user::v1::RunLambdaResponse>> run_lambda(Call& call, const user::v1::RunLambdaRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(lambda, find_lambda(call, request.lambda_id()));
  ZV_TRY(readable, acl_check::check_can_read(call.backends, acl_check::owner_of(lambda), caller,
                                             acl_check::Subject{kTarget, "a lambda"}));
  const std::optional<std::string> device_id = chosen_device(request, lambda);
  if (!device_id) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, kNowhere);
  // Lookup errors return through ZV_TRY. An empty `device` is answered below as a Modify denial
  // that names the device id.
  ZV_TRY(device, references::writable_device(call, *device_id, caller, kTarget, "Failure looking up device"));
  if (!device)
    co_return acl_check::deny(acl_check::Access::Modify, caller,
                              acl_check::Subject{kTarget, "a device", "device", *device_id});
  // The target check comes after the write check, so a device the caller may not write is denied
  // before targeting is judged.
  if (!targets(lambda, *device)) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, kNowhere);
  auto ran = co_await device_tunnel_run_lambda::run_lambda(call, request, *device_id);
  co_return ran;
}

}  // namespace zorvan::user_server::v1::run_lambda
