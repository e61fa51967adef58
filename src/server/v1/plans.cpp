/*
 * Serves the plan RPCs. validate_known holds the plan rules and checks that the named service
 * exists, unless the caller listed that service as known. validate uses it with no such list,
 * while validate_rpc passes the request's ignore_missing_service_ids. The find RPCs read the store
 * themselves and convert each stored plan to its public form.
 */
#include "server/v1/plans.hpp"

#include <algorithm>

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::plans {

namespace {

using Kit = crud::Kit<PlanFamily>;
using user::v1::ErrorObject;

}  // namespace

// known_service_ids may be null; in that case the service is always looked up in the store.
Task<Result<std::vector<ErrorObject>>> validate_known(
    Call& call, const user::v1::Plan& plan, const google::protobuf::RepeatedPtrField<std::string>* known_service_ids) {
  std::vector<ErrorObject> errors;
  // Name and display name errors are both collected before the service check.
  if (plan.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (plan.display_name().empty()) errors.push_back(validation_errors::error("A display name is required"));
  // With no service id there is nothing to look up, so validation stops here.
  if (plan.service_id().empty()) {
    errors.push_back(validation_errors::error("A reference to a service is required"));
    co_return errors;
  }
  const bool known = known_service_ids != nullptr &&
                     std::find(known_service_ids->begin(), known_service_ids->end(), plan.service_id()) !=
                         known_service_ids->end();
  // For example, with known ids {"s1"} and a plan naming "s1", the store is not asked and no
  // service error is added.
  if (known) co_return errors;
  // A store failure during the lookup fails validation outright.
  ZV_TRY(found, references::exists<&backend::StoreClient::find_service>(call, plan.service_id(), kTarget,
                                                                        "Failure looking up service"));
  if (!found) errors.push_back(validation_errors::error("A referenced service must be valid"));
  co_return errors;
}

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Plan& plan, std::string_view,
                                                const store::v1::Plan*) {
  return validate_known(call, plan, nullptr);
}

// No rule and no right is checked: the plan goes to the store as sent, with
// the caller as its creator. The answer, for the plan's writer, carries the
// private metadata.
Task<Result<user::v1::CreatePlanResponse>> create(Call& call, const user::v1::CreatePlanRequest& request) {
  return Kit::create<user::v1::CreatePlanResponse>(call, request);
}

// The incoming plan is validated, its service always looked up, before the
// creator-only write rule.
Task<Result<user::v1::UpdatePlanResponse>> update(Call& call, const user::v1::UpdatePlanRequest& request) {
  return Kit::update<user::v1::UpdatePlanResponse>(call, request);
}

Task<Result<user::v1::DeletePlanResponse>> remove(Call& call, const user::v1::DeletePlanRequest& request) {
  return Kit::remove<user::v1::DeletePlanResponse>(call, request);
}

Task<Result<user::v1::FindPlanResponse>> find_one(Call& call, const user::v1::FindPlanRequest& request) {
  // The store is queried with only the id. A missing plan gives an empty response, not an error.
  store::v1::FindPlanRequest query;
  query.set_id(request.id());
  ZV_TRY(reply, crud::ask<&backend::StoreClient::find_plan>(call, query));
  user::v1::FindPlanResponse response;
  // to_public_user gives the public view, unlike the create answer, which carries the private
  // metadata.
  if (reply.has_plan()) *response.mutable_plan() = store_serde::plan::to_public_user(reply.plan());
  co_return response;
}

Task<Result<user::v1::FindPlansResponse>> find_many(Call& call, const user::v1::FindPlansRequest& request) {
  ZV_TRY(listed, Kit::list(call, request, {}));
  user::v1::FindPlansResponse response;
  // Reserve takes an int, hence the cast of the list size.
  response.mutable_plans()->Reserve(static_cast<int>(listed.size()));
  for (const store::v1::Plan& plan : listed) *response.add_plans() = store_serde::plan::to_public_user(plan);
  co_return response;
}

Task<Result<user::v1::ValidatePlanResponse>> validate_rpc(Call& call, const user::v1::ValidatePlanRequest& request) {
  ZV_TRY(plan, Kit::required(request));
  // A plan whose service is absent from the store still passes here, as long as that service's id
  // is in ignore_missing_service_ids.
  ZV_TRY(found, validate_known(call, *plan, &request.ignore_missing_service_ids()));
  co_return Kit::answer_errors<user::v1::ValidatePlanResponse>(found);
}

}  // namespace zorvan::user_server::v1::plans
