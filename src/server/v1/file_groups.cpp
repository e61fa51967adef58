/*
 * Serves the file group RPCs by forwarding each to the generic CRUD kit over FileGroupFamily. It
 * also supplies the rule the kit checks: a name, and file references that the store holds. Each
 * forwarding function returns the kit's task as it is, without co_await, so only validate is a
 * coroutine of its own.
 */
#include "server/v1/file_groups.hpp"

#include <string>

#include "server/v1/crud.hpp"
#include "server/v1/references.hpp"
#include "server/v1/validation_errors.hpp"

namespace zorvan::user_server::v1::file_groups {

namespace {
using Kit = crud::Kit<FileGroupFamily>;
using user::v1::ErrorObject;
}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::FileGroup& record, std::string_view,
                                                const store::v1::FileGroup*) {
  std::vector<ErrorObject> errors;
  if (record.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // Lookups run one at a time in list order. An empty list makes none, and a duplicate id is
  // looked up again and, if missing, reported again. With ids [a, b, a] and a absent, two
  // identical errors result.
  for (int i = 0; i < record.file_info_ids_size(); ++i) {
    // A failing lookup other than NotFound stops the loop and becomes the result, so later ids are
    // not checked.
    ZV_TRY(found, references::exists<&backend::StoreClient::find_file_info>(call, record.file_info_ids(i), kTarget,
                                                                             "Failure looking up file"));
    if (!found) errors.push_back(validation_errors::error("An file, when referenced, must be valid"));
  }
  co_return errors;
}

Task<Result<user::v1::CreateFileGroupResponse>> create(Call& call, const user::v1::CreateFileGroupRequest& request) {
  return Kit::create<user::v1::CreateFileGroupResponse>(call, request);
}

Task<Result<user::v1::UpdateFileGroupResponse>> update(Call& call, const user::v1::UpdateFileGroupRequest& request) {
  return Kit::update<user::v1::UpdateFileGroupResponse>(call, request);
}

Task<Result<user::v1::DeleteFileGroupResponse>> remove(Call& call, const user::v1::DeleteFileGroupRequest& request) {
  return Kit::remove<user::v1::DeleteFileGroupResponse>(call, request);
}

Task<Result<user::v1::FindFileGroupResponse>> find_one(Call& call, const user::v1::FindFileGroupRequest& request) {
  return Kit::find_one<user::v1::FindFileGroupResponse>(call, request);
}

Task<Result<user::v1::FindFileGroupsResponse>> find_many(Call& call, const user::v1::FindFileGroupsRequest& request) {
  return Kit::find_many<user::v1::FindFileGroupsResponse>(call, request);
}

// ValidateFileGroup reads no caller: the rules need none.
Task<Result<user::v1::ValidateFileGroupResponse>> validate_rpc(Call& call,
                                                               const user::v1::ValidateFileGroupRequest& request) {
  return Kit::validate_rpc<user::v1::ValidateFileGroupResponse>(call, request);
}

}  // namespace zorvan::user_server::v1::file_groups
