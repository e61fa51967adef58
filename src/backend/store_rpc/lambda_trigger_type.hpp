/*
 * Declares the store's lambda trigger type calls as StoreRpc constants, one per method, each
 * coupling the generated request and response types with the path the store serves the method
 * under.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/lambda_trigger_type.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/lambda_trigger_type.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// The namespace alias s above is redeclared in each of these headers; C++ allows that only while
// every declaration names the same namespace.
inline constexpr backend::StoreRpc<s::FindLambdaTriggerTypeRequest, s::FindLambdaTriggerTypeResponse> find_lambda_trigger_type{"/zorvan.store.v1.Store/FindLambdaTriggerType"};
inline constexpr backend::StoreRpc<s::FindLambdaTriggerTypesRequest, s::FindLambdaTriggerTypesResponse> find_lambda_trigger_types{"/zorvan.store.v1.Store/FindLambdaTriggerTypes"};
inline constexpr backend::StoreRpc<s::CreateLambdaTriggerTypeRequest, s::CreateLambdaTriggerTypeResponse> create_lambda_trigger_type{"/zorvan.store.v1.Store/CreateLambdaTriggerType"};
inline constexpr backend::StoreRpc<s::UpdateLambdaTriggerTypeRequest, s::UpdateLambdaTriggerTypeResponse> update_lambda_trigger_type{"/zorvan.store.v1.Store/UpdateLambdaTriggerType"};
inline constexpr backend::StoreRpc<s::DeleteLambdaTriggerTypeRequest, s::DeleteLambdaTriggerTypeResponse> delete_lambda_trigger_type{"/zorvan.store.v1.Store/DeleteLambdaTriggerType"};

}  // namespace zorvan::store_rpc
