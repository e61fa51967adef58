#include "server/v1/families/hats.hpp"

#include <optional>
#include <string>
#include <utility>

#include "backend/store_rpc/hat.hpp"
#include "backend/store_rpc/hat_type.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/device.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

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
    ZV_TRY(exists, references::exists<store_rpc::find_hat_type>(call, hat.hat_type_id(), kTarget,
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

Task<Result<void>> check_write(Call& call, const crud::Writing<HatFamily>& writing) {
  if (writing.found != nullptr) co_return Result<void>{};  // validation held the device to this rule
  auto ok = co_await references::check_device_writable_if_held(call, writing.record.device_id(), writing.caller,
                                                               kTarget, "Failure looking up device");
  co_return ok;
}

// Set `changed_device` of an answer to the device a HAT names, when readable.
template <class Response>
Task<void> add_changed_device(Call& call, std::string device_id, std::string_view caller, Response& response) {
  auto device = co_await changed_device(call, std::move(device_id), caller);
  if (device) *response.mutable_changed_device() = std::move(*device);
}

Task<void> after_create(Call& call, const crud::Written<HatFamily>& written, user::v1::CreateHatResponse& response) {
  co_await add_changed_device(call, written.sent->device_id(), written.caller, response);
}

// The device the HAT now names is read back (not the one it leaves).
Task<void> after_update(Call& call, const crud::Written<HatFamily>& written, user::v1::UpdateHatResponse& response) {
  co_await add_changed_device(call, written.sent->device_id(), written.caller, response);
}

// No rule applies to the device the HAT was on: one's own HAT may be removed
// from a device one can no longer read (the answer then carries no device).
Task<void> after_delete(Call& call, const crud::Written<HatFamily>& written, user::v1::DeleteHatResponse& response) {
  co_await add_changed_device(call, written.before->device_id(), written.caller, response);
}

// Every HAT the store keeps (the request has no filter), those the caller may
// not read left out.
static Task<Result<user::v1::FindHatsResponse>> find_many(Call& call, const user::v1::FindHatsRequest&) {
  ZV_TRY(caller, authorize::authorize(call));
  const store::v1::FindHatsRequest query;
  ZV_TRY(reply, backend::ask<store_rpc::find_hats>(call.backends, query));
  std::vector<store::v1::Hat> listed;
  listed.reserve(reply.hats_size());
  for (store::v1::Hat& hat : *reply.mutable_hats()) listed.push_back(std::move(hat));
  auto kept = co_await Kit::readable(call, std::move(listed), caller);
  co_return Kit::answer_list<user::v1::FindHatsResponse>(kept);
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<HatFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::hats";
  static constexpr std::string_view word = "hat";
  static const auto& records(const user::v1::ImportRequest& r) { return r.hats(); }
  static auto* ids(auto& lists) { return lists.mutable_hat_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_hat_errors(); }
  static constexpr auto validate = &Kit::validate_rpc<user::v1::ValidateHatResponse, user::v1::ValidateHatRequest>;
  static constexpr auto same = &store_serde::hat::same;
  static constexpr auto assign = &store_serde::hat::assign;
  static std::string logged(const User& record) { return record.id(); }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateHat", &Kit::create<u::CreateHatResponse, u::CreateHatRequest>));
  rows.push_back(unary("DeleteHat", &Kit::remove<u::DeleteHatResponse, u::DeleteHatRequest>));
  rows.push_back(unary("FindHat", &Kit::find_one<u::FindHatResponse, u::FindHatRequest>));
  rows.push_back(unary("FindHats", &find_many));
  rows.push_back(unary("UpdateHat", &Kit::update<u::UpdateHatResponse, u::UpdateHatRequest>));
  // ValidateHat reads the caller: the device must be one the caller may write.
  rows.push_back(unary("ValidateHat", &Kit::validate_rpc<u::ValidateHatResponse, u::ValidateHatRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::hats
