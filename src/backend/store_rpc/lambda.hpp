/*
 * Declares the store's lambda calls as StoreRpc constants, each binding a request type and a
 * response type from lambda.proto to its gRPC method path.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/lambda.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/lambda.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// inline avoids a separate definition per translation unit; every file including this header
// refers to the same constant.
inline constexpr backend::StoreRpc<s::FindLambdaRequest, s::FindLambdaResponse> find_lambda{"/zorvan.store.v1.Store/FindLambda"};
inline constexpr backend::StoreRpc<s::FindLambdasRequest, s::FindLambdasResponse> find_lambdas{"/zorvan.store.v1.Store/FindLambdas"};
inline constexpr backend::StoreRpc<s::CreateLambdaRequest, s::CreateLambdaResponse> create_lambda{"/zorvan.store.v1.Store/CreateLambda"};
inline constexpr backend::StoreRpc<s::UpdateLambdaRequest, s::UpdateLambdaResponse> update_lambda{"/zorvan.store.v1.Store/UpdateLambda"};
inline constexpr backend::StoreRpc<s::DeleteLambdaRequest, s::DeleteLambdaResponse> delete_lambda{"/zorvan.store.v1.Store/DeleteLambda"};

}  // namespace zorvan::store_rpc
