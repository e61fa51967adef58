/*
 * Tag RPCs, each handed whole to the generic crud::Kit instantiated for TagFamily, plus the tag
 * validation rule. The rule is only that the name is non-empty. The caller and the stored record
 * are ignored, so a create and an update are judged alike.
 */
#include "server/v1/tags.hpp"

#include "server/v1/authorize.hpp"
#include "server/v1/crud.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::tags {

namespace {
using Kit = crud::Kit<TagFamily>;
}  // namespace

// Returns every error found rather than stopping at the first; with one rule the list holds zero
// or one entry. A tag named "" yields the single "A name is required".
std::vector<user::v1::ErrorObject> validate(Call&, const user::v1::Tag& tag, std::string_view, const store::v1::Tag*) {
  std::vector<user::v1::ErrorObject> errors;
  if (tag.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  return errors;
}

// These wrappers add nothing to the Kit calls; the explicit response type is the only thing each
// one chooses.
Task<Result<user::v1::CreateTagResponse>> create(Call& call, const user::v1::CreateTagRequest& request) {
  return Kit::create<user::v1::CreateTagResponse>(call, request);
}

Task<Result<user::v1::UpdateTagResponse>> update(Call& call, const user::v1::UpdateTagRequest& request) {
  return Kit::update<user::v1::UpdateTagResponse>(call, request);
}

Task<Result<user::v1::DeleteTagResponse>> remove(Call& call, const user::v1::DeleteTagRequest& request) {
  return Kit::remove<user::v1::DeleteTagResponse>(call, request);
}

// Every caller reads every tag; a store reply without its tag is answered
// without one.
Task<Result<user::v1::FindTagResponse>> find_one(Call& call, const user::v1::FindTagRequest& request) {
  // The Kit alone shapes the reply, including the case where the store sends no tag.
  return Kit::find_one<user::v1::FindTagResponse>(call, request);
}

Task<Result<user::v1::FindTagsResponse>> find_many(Call& call, const user::v1::FindTagsRequest& request) {
  return Kit::find_many<user::v1::FindTagsResponse>(call, request);
}

// ValidateTag reads no caller: the rule needs none.
Task<Result<user::v1::ValidateTagResponse>> validate_rpc(Call& call, const user::v1::ValidateTagRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateTagResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::tags
