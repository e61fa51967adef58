#pragma once

// The store RPCs whose requests zorvan/store/v1/store_service.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/store_service.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

inline constexpr backend::StoreRpc<s::NoopRequest, s::NoopResponse> noop{"/zorvan.store.v1.Store/Noop"};

}  // namespace zorvan::store_rpc
