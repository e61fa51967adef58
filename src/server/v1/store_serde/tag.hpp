#pragma once

// Store to user conversion of tags, for the answers of the families whose
// records carry tags. The tag family adds its own conversions here.

#include "zorvan/store/v1/tag.pb.h"
#include "zorvan/user/v1/tag.pb.h"

namespace zorvan::user_server::v1::store_serde::tag {

// The ten fields, each with its presence.
user::v1::Tag to_user(const store::v1::Tag& tag);

}  // namespace zorvan::user_server::v1::store_serde::tag
