/*
 * Checks lambda trigger types, keeps the devices that run them current, and registers the family's
 * RPCs and its bulk import kind. validate applies the local rules first and only then sends a
 * script to the lambda service, whose findings are appended to the local ones. After an update,
 * every lambda naming the trigger type has its devices reconfigured. The import adds one rule of
 * its own: reusing a given id requires write access to every lambda that still names it.
 */
#include "server/v1/families/lambda_trigger_types.hpp"

#include <string>
#include <utility>

#include "backend/clients.hpp"
#include "backend/store_rpc/lambda.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/families/lambdas.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/store/v1/lambda.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::lambda_trigger_types {

namespace {

using Kit = crud::Kit<LambdaTriggerTypeFamily>;
using user::v1::ErrorObject;

}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::LambdaTriggerType& trigger_type,
                                                std::string_view, const store::v1::LambdaTriggerType*) {
  // Errors accumulate, so one record can report both a missing name and a bad content type.
  std::vector<ErrorObject> errors;
  if (trigger_type.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (trigger_type.has_script_content_type() && trigger_type.script_content_type() != kLuaContentType) {
    errors.push_back(validation_errors::error("A script's content type, if provided, must be " +
                                              std::string(kLuaContentType)));
    // A wrong content type stops here, so the script is never sent; for example, an empty name
    // with content type text/plain answers two errors and makes no service call.
    co_return errors;
  }
  if (!trigger_type.has_script()) co_return errors;

  lambda::v1::ValidateLambdaTriggerRequest script;
  script.set_script(trigger_type.script());
  // The lambda service always receives the Lua content type, even when the record named none.
  script.set_script_content_type(std::string(kLuaContentType));
  backend::LambdaClient service(call.backends);
  auto checked = co_await service.validate_lambda_trigger(script);
  // A failing service call discards the errors gathered so far and answers with its status.
  if (!checked) co_return fail(std::move(checked.error()));
  lambdas::append_service_errors(checked->errors(), errors);
  co_return errors;
}

Task<void> after_update(Call& call, const crud::Written<LambdaTriggerTypeFamily>& written,
                        user::v1::UpdateLambdaTriggerTypeResponse&) {
  // The id is read from the record as stored before the write; the reconfiguration result is
  // dropped, so the update's answer never depends on it.
  auto reconfigured = co_await lambdas::reconfigure_trigger_type(call, written.before->id());
  (void)reconfigured;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<LambdaTriggerTypeFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::lambda_trigger_types";
  static constexpr std::string_view word = "lambda_trigger_type";
  static const auto& records(const user::v1::ImportRequest& r) { return r.lambda_trigger_types(); }
  static auto* ids(auto& lists) { return lists.mutable_lambda_trigger_type_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_lambda_trigger_type_errors(); }
  // Import rows are checked through the same handler that is registered for the
  // ValidateLambdaTriggerType RPC.
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateLambdaTriggerTypeResponse, user::v1::ValidateLambdaTriggerTypeRequest>;
  static constexpr auto same = &store_serde::lambda_trigger_type::same;
  static constexpr auto assign = &store_serde::lambda_trigger_type::assign;
  // A trigger type created under the id of a deleted one would be the
  // trigger of the lambdas that still name it: its script would run on their
  // devices, and changing it would reconfigure them. Only a caller who may
  // write all those lambdas may. (An empty id names none: the store gives
  // the new record an id of its own.)
  static Task<Result<void>> check_create(bulk_import::Run& run, const User& trigger_type) {
    if (trigger_type.id().empty()) co_return Result<void>{};
    store::v1::FindLambdasRequest naming;
    // Every stored lambda whose trigger type id equals the imported id is selected, and
    // may_write_all reports whether the caller may write each of them.
    naming.mutable_filter()->set_trigger_type_id(trigger_type.id());
    ZV_TRY(all, bulk_import::may_write_all<lambdas::LambdaFamily>(run, std::move(naming)));
    // The denial names the trigger type id, not the lambda the caller may not write.
    if (!all) co_return acl_check::deny(acl_check::Access::Modify, run.caller, Kit::subject(trigger_type.id()));
    co_return Result<void>{};
  }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateLambdaTriggerType",
                       &Kit::create<u::CreateLambdaTriggerTypeResponse, u::CreateLambdaTriggerTypeRequest>));
  // Lambdas that name the trigger type keep the reference.
  rows.push_back(unary("DeleteLambdaTriggerType",
                       &Kit::remove<u::DeleteLambdaTriggerTypeResponse, u::DeleteLambdaTriggerTypeRequest>));
  rows.push_back(unary("FindLambdaTriggerType",
                       &Kit::find_one<u::FindLambdaTriggerTypeResponse, u::FindLambdaTriggerTypeRequest>));
  rows.push_back(unary("FindLambdaTriggerTypes",
                       &Kit::find_many<u::FindLambdaTriggerTypesResponse, u::FindLambdaTriggerTypesRequest>));
  rows.push_back(unary("UpdateLambdaTriggerType",
                       &Kit::update<u::UpdateLambdaTriggerTypeResponse, u::UpdateLambdaTriggerTypeRequest>));
  // ValidateLambdaTriggerType reads no caller: the rules need none.
  rows.push_back(unary("ValidateLambdaTriggerType",
                       &Kit::validate_rpc<u::ValidateLambdaTriggerTypeResponse, u::ValidateLambdaTriggerTypeRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::lambda_trigger_types
