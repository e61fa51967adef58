/*
 * Declares the store's template calls as StoreRpc constants; each one fixes the request type, the
 * response type and the gRPC method path of a single store method.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/template.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/template.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// A caller picks a call by naming its constant as the template argument of backend::ask.
inline constexpr backend::StoreRpc<s::FindTemplateRequest, s::FindTemplateResponse> find_template{"/zorvan.store.v1.Store/FindTemplate"};
inline constexpr backend::StoreRpc<s::FindTemplatesRequest, s::FindTemplatesResponse> find_templates{"/zorvan.store.v1.Store/FindTemplates"};
inline constexpr backend::StoreRpc<s::CreateTemplateRequest, s::CreateTemplateResponse> create_template{"/zorvan.store.v1.Store/CreateTemplate"};
inline constexpr backend::StoreRpc<s::UpdateTemplateRequest, s::UpdateTemplateResponse> update_template{"/zorvan.store.v1.Store/UpdateTemplate"};
inline constexpr backend::StoreRpc<s::DeleteTemplateRequest, s::DeleteTemplateResponse> delete_template{"/zorvan.store.v1.Store/DeleteTemplate"};

}  // namespace zorvan::store_rpc
