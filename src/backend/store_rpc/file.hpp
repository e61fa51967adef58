#pragma once

// The store RPCs whose requests zorvan/store/v1/file.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/file.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

inline constexpr backend::StoreRpc<s::FindFileInfoRequest, s::FindFileInfoResponse> find_file_info{"/zorvan.store.v1.Store/FindFileInfo"};

}  // namespace zorvan::store_rpc
