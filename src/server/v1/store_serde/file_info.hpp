#pragma once

// Store to user conversion of file records, for the answers of the families
// whose records name files. The file family adds its own conversions here.

#include "zorvan/store/v1/file.pb.h"
#include "zorvan/user/v1/file_info.pb.h"

namespace zorvan::user_server::v1::store_serde::file_info {

// The four fields, the creation time with its presence.
user::v1::FileInfo to_user(const store::v1::FileInfo& file_info);

}  // namespace zorvan::user_server::v1::store_serde::file_info
