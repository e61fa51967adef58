#pragma once

// The lambda RPCs: Lua scripts bound to a trigger type and to the devices
// they run at (one device, a list of devices, the devices carrying given
// tags, or all of the owner's devices). A lambda is written by its owner
// account (the creator when the owner oneof holds a team or nothing) or the
// owner of the owning team, and read by those, the owning team's members and
// the built-in administrator. The lambda service checks the script.
//
// Creating, changing or deleting a lambda reconfigures the devices it runs
// at, before and after the change, so that none keeps a stale or deleted
// script. "All devices" and "tagged devices" are those of the lambda's owner.
// Running code on a device is changing it: a lambda is written (created,
// updated, imported) only by a caller who may write every device it would
// run at, else PermissionDenied and nothing is written or reconfigured.

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "backend/store_rpc/lambda.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/lambda.hpp"
#include "zorvan/lambda/v1/lambda.pb.h"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/lambda_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::lambdas {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::lambdas";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

using Errors = std::vector<user::v1::ErrorObject>;

// The lambda service's problem reports as user error objects, appended in
// its order: id, title, detail, status and code as they came, meta dropped.
void append_service_errors(const google::protobuf::RepeatedPtrField<lambda::v1::ErrorObject>& found, Errors& errors);

// The lambda rules, in order: a non-empty name; at most references::kMaxListed
// run-at devices ("A lambda may list at most 1000 run-at devices") or tags ("A
// lambda may list at most 1000 run-at tags"): a longer list ends validation
// here, before any look-up; the trigger type, when named (the empty id
// included) and not in the request's ignore list, must be one the store holds
// and the caller may read; a run-at device (alone or in a list) must be one the
// store holds and the caller may read, and the caller must be able to write it
// (PermissionDenied otherwise); each run-at tag must exist (the listed devices
// or tags looked up a few at a time, reported in list order); then the lambda
// service's findings on the script. A lookup failing with anything but
// NotFound, or a failing lambda service, is the status (looked-up failures are
// logged). A request without a lambda is InvalidArgument "Missing lambda". Bulk
// import calls this in-process.
Task<Result<Errors>> validate_request(Call& call, const user::v1::ValidateLambdaRequest& request,
                                      std::string_view caller);

// The same rules on one lambda, with nothing ignored (the family's validation).
Task<Result<Errors>> validate(Call& call, const user::v1::Lambda& lambda, std::string_view caller,
                              const store::v1::Lambda* stored);

// The devices a lambda runs at, in order: its device; the listed devices the
// store holds; its owner's devices carrying one of its tags; all of its
// owner's devices. The owner is the owner oneof's account or team, else the
// creator. A failing device query is the status.
Task<Result<std::vector<std::string>>> devices_of(Call& call, const store::v1::Lambda& lambda);

// Reconfigures the devices of every lambda of that trigger type, in the
// store's order of the lambdas, duplicates kept. A failing query ends it
// before any device is reconfigured; the first failing reconfiguration ends
// it too (logged by the trigger).
Task<Result<void>> reconfigure_trigger_type(Call& call, std::string trigger_type_id);

struct LambdaFamily;

// Before a lambda is written where its validation ran apart (the import):
// a single run-at device, when the store holds it, must be writable by the
// caller (validation holds it to that rule where it runs with the write);
// and so must every device the store lists for the other run-at targets
// (the listed devices it holds, the owner's tagged devices, all of the
// owner's devices), judged on one device query: the first one the caller may
// not write is PermissionDenied. A failing query is the status.
Task<Result<void>> check_write(Call& call, const crud::Writing<LambdaFamily>& writing);

// After DeleteLambda: the devices the lambda ran at are reconfigured, each
// once. (CreateLambda and UpdateLambda reconfigure the devices their check
// before the write found, and those the lambda ran at before an update.)
Task<void> after_delete(Call& call, const crud::Written<LambdaFamily>& written, user::v1::DeleteLambdaResponse& response);

// The family description (server/v1/kit/crud.hpp).
struct LambdaFamily {
  using User = user::v1::Lambda;
  using Stored = store::v1::Lambda;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a lambda";
  static constexpr std::string_view noun = "lambda";
  static constexpr bool public_reads = false;
  static constexpr auto owner = &acl_check::owner_of<store::v1::Lambda>;
  static constexpr const auto& find = store_rpc::find_lambda;
  static constexpr const auto& find_many = store_rpc::find_lambdas;
  static constexpr const auto& create = store_rpc::create_lambda;
  static constexpr const auto& update = store_rpc::update_lambda;
  static constexpr const auto& remove = store_rpc::delete_lambda;
  static const auto& record(const auto& message) { return message.lambda(); }
  static auto* mutable_record(auto& message) { return message.mutable_lambda(); }
  static bool has_record(const auto& message) { return message.has_lambda(); }
  static auto* mutable_records(auto& message) { return message.mutable_lambdas(); }
  static constexpr auto to_store = &store_serde::lambda::to_store;
  static constexpr auto to_user = &store_serde::lambda::to_user;
  static constexpr auto filter_to_store = &store_serde::lambda::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::lambda::assign_from_user_pb;
  static constexpr auto validate = &lambdas::validate;
  static constexpr auto check_write = &lambdas::check_write;
  static constexpr auto after_delete = &lambdas::after_delete;
};

}  // namespace zorvan::user_server::v1::lambdas
