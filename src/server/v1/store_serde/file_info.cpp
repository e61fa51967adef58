/*
 * Maps stored file records to the user API and builds the store record for an upload; the two
 * functions are independent.
 */
#include "server/v1/store_serde/file_info.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::file_info {

user::v1::FileInfo to_user(const store::v1::FileInfo& file_info) {
  user::v1::FileInfo out;
  out.set_id(file_info.id());
  out.set_size(file_info.size());
  out.set_filename(file_info.filename());
  ZV_COPY_OPTIONAL_MESSAGE(file_info, out, created_at);
  return out;
}

// Only size and filename are set, leaving every other store field at its default.
store::v1::FileInfo to_upload(const user::v1::FileInfo& file_info) {
  store::v1::FileInfo out;
  out.set_size(file_info.size());
  out.set_filename(file_info.filename());
  return out;
}

}  // namespace zorvan::user_server::v1::store_serde::file_info
