/*
 * Declares the store's plan calls as StoreRpc constants, each tying its request and response types
 * to the method path on the store service.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/plan.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/plan.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// device_quota.cpp reads a plan through find_plan, using the plan id taken from an account's
// service instance.
inline constexpr backend::StoreRpc<s::FindPlanRequest, s::FindPlanResponse> find_plan{"/zorvan.store.v1.Store/FindPlan"};
inline constexpr backend::StoreRpc<s::FindPlansRequest, s::FindPlansResponse> find_plans{"/zorvan.store.v1.Store/FindPlans"};
inline constexpr backend::StoreRpc<s::CreatePlanRequest, s::CreatePlanResponse> create_plan{"/zorvan.store.v1.Store/CreatePlan"};
inline constexpr backend::StoreRpc<s::UpdatePlanRequest, s::UpdatePlanResponse> update_plan{"/zorvan.store.v1.Store/UpdatePlan"};
inline constexpr backend::StoreRpc<s::DeletePlanRequest, s::DeletePlanResponse> delete_plan{"/zorvan.store.v1.Store/DeletePlan"};

}  // namespace zorvan::store_rpc
