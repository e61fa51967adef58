#pragma once

// Conversions of file records: store to user for every answer that carries
// file metadata (other families' related records included), and the
// metadata of an upload on its way to the store.

#include "zorvan/store/v1/file.pb.h"
#include "zorvan/user/v1/file_info.pb.h"

namespace zorvan::user_server::v1::store_serde::file_info {

// The four fields, the creation time with its presence.
user::v1::FileInfo to_user(const store::v1::FileInfo& file_info);

// The metadata an upload hands the store: the name and the size. The id and
// the creation time are the store's to assign, so the client's are dropped.
store::v1::FileInfo to_upload(const user::v1::FileInfo& file_info);

}  // namespace zorvan::user_server::v1::store_serde::file_info
