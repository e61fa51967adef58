#pragma once

// The lambda trigger type RPCs: what starts a lambda, with an optional Lua
// script of its own that the lambda service checks. Owned and guarded like
// lambdas. Changing a trigger type reconfigures the devices its lambdas run
// at, since devices run its script.

#include <string_view>
#include <vector>

#include "backend/store_rpc/lambda_trigger_type.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/lambda_trigger_type.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/lambda_trigger_type_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::lambda_trigger_types {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::lambda_trigger_types";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The one script content type a trigger type may name.
inline constexpr std::string_view kLuaContentType = "text/x-lua";

// The trigger type rules, in order: a non-empty name; a content type, when
// given, must be exactly text/x-lua (then the script is not sent); a script,
// when given, goes to the lambda service as Lua, with or without a content
// type, since devices run it, and its findings follow. A failing lambda
// service is the status. Bulk import calls this in-process.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::LambdaTriggerType& trigger_type,
                                                          std::string_view caller,
                                                          const store::v1::LambdaTriggerType* stored);

struct LambdaTriggerTypeFamily;

// After an RPC's Update: the devices that the lambdas of this trigger type run
// at are reconfigured (all of them, whoever owns the lambdas). The outcome
// does not change the answer.
Task<void> after_update(Call& call, const crud::Written<LambdaTriggerTypeFamily>& written,
                        user::v1::UpdateLambdaTriggerTypeResponse& response);

// The family description (server/v1/kit/crud.hpp).
struct LambdaTriggerTypeFamily {
  using User = user::v1::LambdaTriggerType;
  using Stored = store::v1::LambdaTriggerType;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a lambda trigger type";
  static constexpr std::string_view noun = "lambda trigger type";
  static constexpr std::string_view id_key = "lambdaTriggerType";
  static constexpr bool public_reads = false;
  static constexpr bool validate_reads_caller = false;
  static constexpr auto owner = &acl_check::owner_of<store::v1::LambdaTriggerType>;
  static constexpr const auto& find = store_rpc::find_lambda_trigger_type;
  static constexpr const auto& find_many = store_rpc::find_lambda_trigger_types;
  static constexpr const auto& create = store_rpc::create_lambda_trigger_type;
  static constexpr const auto& update = store_rpc::update_lambda_trigger_type;
  static constexpr const auto& remove = store_rpc::delete_lambda_trigger_type;
  static const auto& record(const auto& message) { return message.lambda_trigger_type(); }
  static auto* mutable_record(auto& message) { return message.mutable_lambda_trigger_type(); }
  static bool has_record(const auto& message) { return message.has_lambda_trigger_type(); }
  static auto* mutable_records(auto& message) { return message.mutable_lambda_trigger_types(); }
  static constexpr auto to_store = &store_serde::lambda_trigger_type::to_store;
  static constexpr auto to_user = &store_serde::lambda_trigger_type::to_user;
  static constexpr auto filter_to_store = &store_serde::lambda_trigger_type::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::lambda_trigger_type::assign_from_user_pb;
  static constexpr auto validate = &lambda_trigger_types::validate;
  static constexpr auto after_update = &lambda_trigger_types::after_update;
};

}  // namespace zorvan::user_server::v1::lambda_trigger_types
