/*
 * Holds the file group rules and registers the family's RPCs and its kind of the bulk import on
 * top of crud::Kit. The rules read neither the caller nor the stored record, so validate leaves
 * both parameters unnamed. The import's refusals keep only the list-length limit. Missing files
 * are reported by validate and do not refuse a row.
 */
#include "server/v1/families/file_groups.hpp"

#include <string>

#include "backend/store_rpc/file.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/bulk_import/step.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/kit/validation_errors.hpp"
#include "zorvan/user/v1/import.pb.h"

namespace zorvan::user_server::v1::file_groups {

namespace {
using Kit = crud::Kit<FileGroupFamily>;
using user::v1::ErrorObject;
}  // namespace

Task<Result<std::vector<ErrorObject>>> validate(Call& call, const user::v1::FileGroup& record, std::string_view,
                                                const store::v1::FileGroup*) {
  std::vector<ErrorObject> errors;
  if (record.name().empty()) errors.push_back(validation_errors::error("A name is required"));
  // refuse_too_long returns true after appending kTooManyFiles. Returning here skips the lookups,
  // so an oversized list costs no store calls, and a missing name is still reported alongside it.
  if (references::refuse_too_long(record.file_info_ids(), kTooManyFiles, errors)) co_return errors;
  // found holds one flag per listed id, in list order, so each missing entry gives its own error.
  // For example, ids {a, b, a} with only b stored give two errors.
  ZV_TRY(found, references::exist_each<store_rpc::find_file_info>(call, record.file_info_ids(), kTarget,
                                                                  "Failure looking up file"));
  for (bool held : found) {
    if (!held) errors.push_back(validation_errors::error("An file, when referenced, must be valid"));
  }
  co_return errors;
}

// --- registration ------------------------------------------------------------------

// The family's kind of the bulk import.
struct Import : bulk_import::Row<FileGroupFamily> {
  static constexpr std::string_view target = "zorvan_user_server::v1::import::file_groups";
  static constexpr std::string_view word = "file group";
  static const auto& records(const user::v1::ImportRequest& r) { return r.file_groups(); }
  static auto* ids(auto& lists) { return lists.mutable_file_group_ids(); }
  static auto* errors(user::v1::ImportResponse::ValidationErrors& e) { return e.mutable_file_group_errors(); }
  static constexpr auto validate =
      &Kit::validate_rpc<user::v1::ValidateFileGroupResponse, user::v1::ValidateFileGroupRequest>;
  static constexpr auto same = &store_serde::file_group::same;
  static constexpr auto assign = &store_serde::file_group::assign;
  // A list of files beyond the limit refuses the request, as the RPCs would.
  static Result<std::vector<ErrorObject>> refusals(bulk_import::Run&, const User& group, const Stored*) {
    std::vector<ErrorObject> refused;
    references::refuse_too_long(group.file_info_ids(), kTooManyFiles, refused);
    return refused;
  }
};

void add_rpcs(std::vector<Rpc>& rows) {
  namespace u = user::v1;
  rows.push_back(unary("CreateFileGroup", &Kit::create<u::CreateFileGroupResponse, u::CreateFileGroupRequest>));
  rows.push_back(unary("DeleteFileGroup", &Kit::remove<u::DeleteFileGroupResponse, u::DeleteFileGroupRequest>));
  rows.push_back(unary("FindFileGroup", &Kit::find_one<u::FindFileGroupResponse, u::FindFileGroupRequest>));
  rows.push_back(unary("FindFileGroups", &Kit::find_many<u::FindFileGroupsResponse, u::FindFileGroupsRequest>));
  rows.push_back(unary("UpdateFileGroup", &Kit::update<u::UpdateFileGroupResponse, u::UpdateFileGroupRequest>));
  // ValidateFileGroup reads no caller: the rules need none.
  rows.push_back(
      unary("ValidateFileGroup", &Kit::validate_rpc<u::ValidateFileGroupResponse, u::ValidateFileGroupRequest>));
}

bulk_import::Kind import_kind() { return bulk_import::kind<Import>(); }

}  // namespace zorvan::user_server::v1::file_groups
