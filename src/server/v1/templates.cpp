#include "server/v1/templates.hpp"

#include "core/log.hpp"
#include "server/v1/crud.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::templates {

namespace {
using Kit = crud::Kit<TemplateFamily>;
using user::v1::ErrorObject;
}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Template& record, std::string_view,
                                                const store::v1::Template*) {
  std::vector<ErrorObject> errors;
  if (record.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (record.has_service_id()) {
    store::v1::FindServiceRequest request;
    request.set_id(record.service_id());
    auto found = co_await crud::ask<&backend::StoreClient::find_service>(call, request);
    if (!found) {
      if (found.error().error_code() != grpc::StatusCode::NOT_FOUND) {
        log::error(kTarget, "Failure looking up service", {{"err", display(found.error())}});
        co_return fail(std::move(found.error()));
      }
      errors.push_back(validation_errors::error("A service reference must be valid"));
    }
  }
  co_return errors;
}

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
  return Kit::find_many<user::v1::FindTemplatesResponse>(call, request);
}

// ValidateTemplate reads no caller: the rules need none.
Task<Result<user::v1::ValidateTemplateResponse>> validate_rpc(Call& call,
                                                              const user::v1::ValidateTemplateRequest& request) {
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(found, Kit::errors(call, *record, {}, nullptr));
  co_return Kit::answer_errors<user::v1::ValidateTemplateResponse>(found);
}

}  // namespace zorvan::user_server::v1::templates
