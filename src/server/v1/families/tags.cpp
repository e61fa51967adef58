/*
 * Plugs the tag family into the generic CRUD kit. Each RPC row binds a name to a Kit member built
 * for its response and request types, and the kit calls validate below for writes. The Import
 * traits let the bulk import read, validate and compare tag rows under the same rule. No
 * tag-specific logic runs beyond the name check.
 */
#include "server/v1/families/tags.hpp"

#include "server/transport/rpc_table.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::tags {

namespace {
using Kit = crud::Kit<TagFamily>;
}  // namespace

// Ignores the call, caller and stored record, so create, update and import all get the same check.
// A valid tag yields an empty list; an empty name yields exactly one error.
std::vector<user::v1::ErrorObject> validate(Call&, const user::v1::Tag& tag, std::string_view, const store::v1::Tag*) {
  std::vector<user::v1::ErrorObject> errors;
  if (tag.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<TagFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::tags";
  static constexpr std::string_view word = "tag";
  static const auto& records(const user::v1::ImportRequest& r) { return r.tags(); }
  static auto* ids(auto& lists) { return lists.mutable_tag_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_tag_errors(); }
  // Import rows go through the same validation entry point as the ValidateTag row, so an import
  // refuses exactly what ValidateTag reports.
  static constexpr auto validate = &Kit::validate_rpc<user::v1::ValidateTagResponse, user::v1::ValidateTagRequest>;
  static constexpr auto same = &store_serde::tag::same;
  static constexpr auto assign = &store_serde::tag::assign;
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateTag", &Kit::create<u::CreateTagResponse, u::CreateTagRequest>));
  rows.push_back(unary("DeleteTag", &Kit::remove<u::DeleteTagResponse, u::DeleteTagRequest>));
  // Every caller reads every tag; a store reply without its tag is answered
  // without one.
  rows.push_back(unary("FindTag", &Kit::find_one<u::FindTagResponse, u::FindTagRequest>));
  rows.push_back(unary("FindTags", &Kit::find_many<u::FindTagsResponse, u::FindTagsRequest>));
  rows.push_back(unary("UpdateTag", &Kit::update<u::UpdateTagResponse, u::UpdateTagRequest>));
  // ValidateTag reads no caller: the rule needs none.
  rows.push_back(unary("ValidateTag", &Kit::validate_rpc<u::ValidateTagResponse, u::ValidateTagRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::tags
