/*
 * Serves the lambda trigger type RPCs. Each RPC forwards to crud::Kit over LambdaTriggerTypeFamily
 * and names its response type. validate builds the list of rule errors from the record's own
 * fields and, when a script is sent, from the lambda backend's verdict on that script.
 * after_update asks lambdas to reconfigure the trigger type once an update has been written.
 */
#include "server/v1/lambda_trigger_types.hpp"

#include <string>
#include <utility>

#include "server/v1/crud.hpp"
#include "server/v1/lambdas.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::lambda_trigger_types {

namespace {

using Kit = crud::Kit<LambdaTriggerTypeFamily>;
using user::v1::ErrorObject;

}  // namespace

// Field errors come first and are collected together. The script goes to the lambda service only
// when the content type passes and a script is present. The caller and the stored record are not
// read.
Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::LambdaTriggerType& trigger_type,
                                                std::string_view, const store::v1::LambdaTriggerType*) {
  std::vector<ErrorObject> errors;
  if (trigger_type.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (trigger_type.has_script_content_type() && trigger_type.script_content_type() != kLuaContentType) {
    errors.push_back(validation_errors::error("A script's content type, if provided, must be " +
                                              std::string(kLuaContentType)));
    // A wrong content type ends validation here, so the script is never sent for checking under a
    // non-Lua type.
    co_return errors;
  }
  if (!trigger_type.has_script()) co_return errors;

  lambda::v1::ValidateLambdaTriggerRequest script;
  script.set_script(trigger_type.script());
  // By this point the content type is absent or already the Lua one, so the service always sees
  // the Lua type, also when the request left it out.
  script.set_script_content_type(std::string(kLuaContentType));
  backend::LambdaClient service(call.backends);
  auto checked = co_await service.validate_lambda_trigger(script);
  // A failing service call fails the whole validation with the service's error; it is not reported
  // as a rule error.
  if (!checked) co_return fail(std::move(checked.error()));
  // The script's own errors join any field errors, such as a missing name, in one list.
  lambdas::append_service_errors(checked->errors(), errors);
  co_return errors;
}

Task<Result<user::v1::CreateLambdaTriggerTypeResponse>> create(
    Call& call, const user::v1::CreateLambdaTriggerTypeRequest& request) {
  return Kit::create<user::v1::CreateLambdaTriggerTypeResponse>(call, request);
}

Task<void> after_update(Call& call, const crud::Written<LambdaTriggerTypeFamily>& written,
                        user::v1::UpdateLambdaTriggerTypeResponse&) {
  // The id comes from the record as it was before the write. The hook returns nothing, so a failed
  // reconfiguration cannot change the update's result.
  auto reconfigured = co_await lambdas::reconfigure_trigger_type(call, written.before->id());
  (void)reconfigured;
}

Task<Result<user::v1::UpdateLambdaTriggerTypeResponse>> update(
    Call& call, const user::v1::UpdateLambdaTriggerTypeRequest& request) {
  return Kit::update<user::v1::UpdateLambdaTriggerTypeResponse>(call, request);
}

// Lambdas that name the trigger type keep the reference.
Task<Result<user::v1::DeleteLambdaTriggerTypeResponse>> remove(
    Call& call, const user::v1::DeleteLambdaTriggerTypeRequest& request) {
  return Kit::remove<user::v1::DeleteLambdaTriggerTypeResponse>(call, request);
}

Task<Result<user::v1::FindLambdaTriggerTypeResponse>> find_one(Call& call,
                                                               const user::v1::FindLambdaTriggerTypeRequest& request) {
  return Kit::find_one<user::v1::FindLambdaTriggerTypeResponse>(call, request);
}

Task<Result<user::v1::FindLambdaTriggerTypesResponse>> find_many(
    Call& call, const user::v1::FindLambdaTriggerTypesRequest& request) {
  return Kit::find_many<user::v1::FindLambdaTriggerTypesResponse>(call, request);
}

// ValidateLambdaTriggerType reads no caller: the rules need none.
Task<Result<user::v1::ValidateLambdaTriggerTypeResponse>> validate_rpc(
    Call& call, const user::v1::ValidateLambdaTriggerTypeRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateLambdaTriggerTypeResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::lambda_trigger_types
