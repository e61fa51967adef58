/*
 * Wires the template family into the generic CRUD kit, supplying its validation and its
 * bulk-import traits. validate is a coroutine because a named service needs a store lookup. Every
 * RPC row and the import's validation reach it through the kit, so the rules are the same
 * everywhere.
 */
#include "server/v1/families/templates.hpp"

#include "backend/store_rpc/service.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::templates {

namespace {
using Kit = crud::Kit<TemplateFamily>;
using user::v1::ErrorObject;
}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::Template& record, std::string_view,
                                                const store::v1::Template*) {
  std::vector<ErrorObject> errors;
  // The name check never returns early, so a nameless template still has its service looked up.
  // Both errors can come back together, name first.
  if (record.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  if (record.has_service_id()) {
    // ZV_TRY ends validation with the lookup's failing status and discards any errors already
    // collected. NotFound is not a failure here; it comes back as found being false.
    ZV_TRY(found, references::exists<store_rpc::find_service>(call, record.service_id(), kTarget,
                                                                          "Failure looking up service"));
    if (!found) errors.push_back(validation_errors::error("A service reference must be valid"));
  }
  co_return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<TemplateFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::templates";
  static constexpr std::string_view word = "template";
  static const auto& records(const user::v1::ImportRequest& r) { return r.templates(); }
  static auto* ids(auto& lists) { return lists.mutable_template_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_template_errors(); }
  // Import rows are validated by the same entry point the ValidateTemplate row uses.
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateTemplateResponse, user::v1::ValidateTemplateRequest>;
  static constexpr auto same = &store_serde::template_::same;
  static constexpr auto assign = &store_serde::template_::assign;
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateTemplate", &Kit::create<u::CreateTemplateResponse, u::CreateTemplateRequest>));
  rows.push_back(unary("DeleteTemplate", &Kit::remove<u::DeleteTemplateResponse, u::DeleteTemplateRequest>));
  rows.push_back(unary("FindTemplate", &Kit::find_one<u::FindTemplateResponse, u::FindTemplateRequest>));
  // The filter goes to the store as given: "me" is not replaced here.
  rows.push_back(unary("FindTemplates", &Kit::find_many<u::FindTemplatesResponse, u::FindTemplatesRequest>));
  rows.push_back(unary("UpdateTemplate", &Kit::update<u::UpdateTemplateResponse, u::UpdateTemplateRequest>));
  // ValidateTemplate reads no caller: the rules need none.
  rows.push_back(
      unary("ValidateTemplate", &Kit::validate_rpc<u::ValidateTemplateResponse, u::ValidateTemplateRequest>));
}

// The bulk import learns how to read, validate, compare and assign template rows from the Import
// traits above.
bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::templates
