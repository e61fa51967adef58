/*
 * Template RPCs handed to crud::Kit for TemplateFamily, plus the template validation rules. A
 * template needs a non-empty name, and any service it names must be one the store finds.
 * Validation ignores the caller and any stored record, so creates and updates get the same checks.
 */
#include "server/v1/templates.hpp"

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::templates {

namespace {
using Kit = crud::Kit<TemplateFamily>;
using user::v1::ErrorObject;
}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Template& record, std::string_view,
                                                const store::v1::Template*) {
  // All failures are collected, and their order follows the checks below.
  std::vector<ErrorObject> errors;
  if (record.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // Presence decides, not the value: a present but empty service_id is still looked up, while an
  // absent one gets no lookup and no error.
  if (record.has_service_id()) {
    // ZV_TRY binds `found` from the lookup's result, so a failing lookup ends validation instead
    // of adding an error entry.
    ZV_TRY(found, references::exists<&backend::StoreClient::find_service>(call, record.service_id(), kTarget,
                                                                          "Failure looking up service"));
    // With an empty name and an unknown service, both errors are returned, name first.
    if (!found) errors.push_back(validation_errors::error("A service reference must be valid"));
  }
  co_return errors;
}

// These wrappers only pick the response type for the Kit call.
Task<Result<user::v1::CreateTemplateResponse>> create(Call& call, const user::v1::CreateTemplateRequest& request) {
  return Kit::create<user::v1::CreateTemplateResponse>(call, request);
}

Task<Result<user::v1::UpdateTemplateResponse>> update(Call& call, const user::v1::UpdateTemplateRequest& request) {
  return Kit::update<user::v1::UpdateTemplateResponse>(call, request);
}

Task<Result<user::v1::DeleteTemplateResponse>> remove(Call& call, const user::v1::DeleteTemplateRequest& request) {
  return Kit::remove<user::v1::DeleteTemplateResponse>(call, request);
}

Task<Result<user::v1::FindTemplateResponse>> find_one(Call& call, const user::v1::FindTemplateRequest& request) {
  return Kit::find_one<user::v1::FindTemplateResponse>(call, request);
}

// The filter goes to the store as given: "me" is not replaced here.
Task<Result<user::v1::FindTemplatesResponse>> find_many(Call& call, const user::v1::FindTemplatesRequest& request) {
  // The request reaches the Kit unchanged, so any rewriting of the filter happens there or in the
  // store.
  return Kit::find_many<user::v1::FindTemplatesResponse>(call, request);
}

// ValidateTemplate reads no caller: the rules need none.
Task<Result<user::v1::ValidateTemplateResponse>> validate_rpc(Call& call,
                                                              const user::v1::ValidateTemplateRequest& request) {
  // The Kit receives no caller from this wrapper.
  return Kit::validate_rpc<user::v1::ValidateTemplateResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::templates
