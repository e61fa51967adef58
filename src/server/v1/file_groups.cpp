#include "server/v1/file_groups.hpp"

#include <string>

#include "core/log.hpp"
#include "server/v1/crud.hpp"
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
  for (int i = 0; i < record.file_info_ids_size(); ++i) {
    store::v1::FindFileInfoRequest request;
    request.set_id(record.file_info_ids(i));
    auto found = co_await crud::ask<&backend::StoreClient::find_file_info>(call, request);
    if (found) continue;
    if (found.error().error_code() != grpc::StatusCode::NOT_FOUND) {
      log::error(kTarget, "Failure looking up file", {{"err", display(found.error())}});
      co_return fail(std::move(found.error()));
    }
    errors.push_back(validation_errors::error("An file, when referenced, must be valid"));
  }
  co_return errors;
}

// The common shape, but a failed validation is logged as "Failure validating
// file_group" (Update logs "file group").
Task<Result<user::v1::CreateFileGroupResponse>> create(Call& call, const user::v1::CreateFileGroupRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(found, Kit::errors(call, *record, caller, nullptr));
  ZV_TRY(valid, validation_errors::reject(found, kTarget, "file_group"));
  ZV_TRY(fresh, Kit::new_record(call, *record, caller));
  ZV_TRY(created, Kit::store_create(call, std::move(fresh)));
  co_return Kit::answer<user::v1::CreateFileGroupResponse>(created);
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
  ZV_TRY(record, Kit::required(request));
  ZV_TRY(found, Kit::errors(call, *record, {}, nullptr));
  co_return Kit::answer_errors<user::v1::ValidateFileGroupResponse>(found);
}

}  // namespace zorvan::user_server::v1::file_groups
