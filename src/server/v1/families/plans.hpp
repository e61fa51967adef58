#pragma once

// The plan RPCs: the ways in which each service is sold, with the limits kept
// in their metadata. Any authenticated account may add a plan; only its
// creator may change or delete it; everybody may read the plans, without
// credentials, but a plan's private metadata reaches only its writer (in the
// answers to Create and Update).

#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include "backend/store_rpc/plan.hpp"
#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/store_serde/plan.hpp"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/plan_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server
namespace zorvan::user_server::v1::bulk_import {
struct Kind;
}  // namespace zorvan::user_server::v1::bulk_import

namespace zorvan::user_server::v1::plans {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::plans";

// The family's RPC rows, and its kind of the bulk import.
void add_rpcs(std::vector<Rpc>& rows);
bulk_import::Kind import_kind();

// The plan rules, in order: a non-empty name, a non-empty display name
// (blanks count as text), and a service: an empty `service_id` is missing;
// any other is looked up with the store unless `known_service_ids` lists it
// as exact text (null: none listed). A service lookup failing with anything
// but NotFound is logged and returned as the status. Neither metadata text
// is read.
Task<Result<std::vector<user::v1::ErrorObject>>> validate_known(
    Call& call, const user::v1::Plan& plan, const google::protobuf::RepeatedPtrField<std::string>* known_service_ids);

// The rules with no service taken as known: the form Update runs.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::Plan& plan,
                                                          std::string_view caller, const store::v1::Plan* stored);

// Create applies no rule: any caller may add any plan, recorded as its creator.
// Public reads: every field but the private metadata.
// Reads no caller; the services that `ignore_missing_service_ids` lists are
// taken as existing. The bulk import calls it directly.

// The family description (server/v1/kit/crud.hpp). Plans belong to their creator.
struct PlanFamily {
  using User = user::v1::Plan;
  using Stored = store::v1::Plan;
  static constexpr std::string_view target = kTarget;
  static constexpr std::string_view kind = "a plan";
  static constexpr std::string_view noun = "plan";
  static constexpr bool public_reads = true;
  static constexpr auto owner = &acl_check::created_by<store::v1::Plan>;
  static constexpr const auto& find = store_rpc::find_plan;
  static constexpr const auto& find_many = store_rpc::find_plans;
  static constexpr const auto& create = store_rpc::create_plan;
  static constexpr const auto& update = store_rpc::update_plan;
  static constexpr const auto& remove = store_rpc::delete_plan;
  static const auto& record(const auto& message) { return message.plan(); }
  static auto* mutable_record(auto& message) { return message.mutable_plan(); }
  static bool has_record(const auto& message) { return message.has_plan(); }
  static auto* mutable_records(auto& message) { return message.mutable_plans(); }
  static constexpr auto to_store = &store_serde::plan::to_store;
  static constexpr auto to_user = &store_serde::plan::to_user;
  static constexpr auto filter_to_store = &store_serde::plan::filter_to_store;
  static constexpr auto assign_from_user_pb = &store_serde::plan::assign_from_user_pb;
  static constexpr auto validate = &plans::validate;
  static constexpr bool create_validates = false;  // Create checks no rule and no right
};

}  // namespace zorvan::user_server::v1::plans
