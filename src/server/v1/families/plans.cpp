#include "server/v1/families/plans.hpp"

#include <algorithm>

#include "backend/store_rpc/plan.hpp"
#include "backend/store_rpc/service.hpp"
#include "common/consts.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/families/service_instances.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::plans {

namespace {

using Kit = crud::Kit<PlanFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate_known(
    Call& call, const user::v1::Plan& plan, const google::protobuf::RepeatedPtrField<std::string>* known_service_ids) {
  std::vector<ErrorObject> errors;
  if (plan.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (plan.display_name().empty()) errors.push_back(validation_errors::error("A display name is required"));
  if (plan.service_id().empty()) {
    errors.push_back(validation_errors::error("A reference to a service is required"));
    co_return errors;
  }
  const bool known = known_service_ids != nullptr &&
                     std::find(known_service_ids->begin(), known_service_ids->end(), plan.service_id()) !=
                         known_service_ids->end();
  if (known) co_return errors;
  ZV_TRY(found, references::exists<store_rpc::find_service>(call, plan.service_id(), kTarget,
                                                                        "Failure looking up service"));
  if (!found) errors.push_back(validation_errors::error("A referenced service must be valid"));
  co_return errors;
}

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Plan& plan, std::string_view,
                                                const store::v1::Plan*) {
  return validate_known(call, plan, nullptr);
}

// Public reads answer plans without their private metadata, which only the
// plan's writer sees (on Create and Update).
static Task<Result<user::v1::FindPlanResponse>> find_one(Call& call, const user::v1::FindPlanRequest& request) {
  store::v1::FindPlanRequest query;
  query.set_id(request.id());
  ZV_TRY(reply, backend::ask<store_rpc::find_plan>(call.backends, query));
  user::v1::FindPlanResponse response;
  if (reply.has_plan()) *response.mutable_plan() = store_serde::plan::to_public_user(reply.plan());
  co_return response;
}

static Task<Result<user::v1::FindPlansResponse>> find_many(Call& call, const user::v1::FindPlansRequest& request) {
  ZV_TRY(listed, Kit::list(call, request, {}));
  user::v1::FindPlansResponse response;
  response.mutable_plans()->Reserve(static_cast<int>(listed.size()));
  for (const store::v1::Plan& plan : listed) *response.add_plans() = store_serde::plan::to_public_user(plan);
  co_return response;
}

// The services the request says it brings along count as known.
static Task<Result<user::v1::ValidatePlanResponse>> validate_rpc(Call& call,
                                                                 const user::v1::ValidatePlanRequest& request) {
  ZV_TRY(plan, Kit::required(request));
  ZV_TRY(found, validate_known(call, *plan, &request.ignore_missing_service_ids()));
  co_return Kit::answer_errors<user::v1::ValidatePlanResponse>(found);
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
// A plan may name a service of the same request.
struct Import : bulk_import::Row<PlanFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::plans";
  static constexpr std::string_view word = "plan";
  static const auto& records(const user::v1::ImportRequest& r) { return r.plans(); }
  static auto* ids(auto& lists) { return lists.mutable_plan_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_plan_errors(); }
  static constexpr auto validate = &validate_rpc;
  static user::v1::ValidatePlanRequest validate_request(const user::v1::ImportRequest& request, const User& plan) {
    user::v1::ValidatePlanRequest built;
    *built.mutable_plan() = plan;
    for (const auto& service : request.services()) built.add_ignore_missing_service_ids(service.id());
    return built;
  }
  static constexpr auto same = &store_serde::plan::same;
  static constexpr auto assign = &store_serde::plan::assign;
  // A plan created under the id of a deleted one would set the limits of the
  // service instances that still name it: only a caller who may write them
  // all may. The Systems Management plan sets every account's device quota:
  // only the administrator creates it.
  static Task<Result<void>> check_create(bulk_import::Run& run, const User& plan) {
    if (plan.id() == common::consts::service_offerings::VELDRANIC_SYSTEMS_MANAGEMENT_HOBBYIST_PLAN_ID && !run.admin)
      co_return acl_check::deny(acl_check::Access::Modify, run.caller, Kit::subject(plan.id()));
    store::v1::FindServiceInstancesRequest instances;
    instances.mutable_filter()->set_plan_id(plan.id());
    ZV_TRY(all, bulk_import::may_write_all<service_instances::ServiceInstanceFamily>(run, std::move(instances)));
    if (!all) co_return acl_check::deny(acl_check::Access::Modify, run.caller, Kit::subject(plan.id()));
    co_return Result<void>{};
  }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  // No rule and no right is checked: the plan goes to the store as sent, with
  // the caller as its creator. The answer, for the plan's writer, carries the
  // private metadata.
  rows.push_back(unary("CreatePlan", &Kit::create<u::CreatePlanResponse, u::CreatePlanRequest>));
  rows.push_back(unary("DeletePlan", &Kit::remove<u::DeletePlanResponse, u::DeletePlanRequest>));
  rows.push_back(public_(unary("FindPlan", &find_one)));
  rows.push_back(public_(unary("FindPlans", &find_many)));
  // The incoming plan is validated, its service always looked up, before the
  // creator-only write rule.
  rows.push_back(unary("UpdatePlan", &Kit::update<u::UpdatePlanResponse, u::UpdatePlanRequest>));
  rows.push_back(unary("ValidatePlan", &validate_rpc));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::plans
