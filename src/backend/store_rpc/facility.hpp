/*
 * Lists the store's facility calls as constexpr StoreRpc values, one per method, each naming its
 * request type, its response type and its /zorvan.store.v1.Store path.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/facility.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/facility.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// Adding a store method means adding a line here with the matching generated types and the exact
// method name in the path.
inline constexpr backend::StoreRpc<s::FindFacilityRequest, s::FindFacilityResponse> find_facility{"/zorvan.store.v1.Store/FindFacility"};
inline constexpr backend::StoreRpc<s::FindFacilitiesRequest, s::FindFacilitiesResponse> find_facilities{"/zorvan.store.v1.Store/FindFacilities"};
inline constexpr backend::StoreRpc<s::CreateFacilityRequest, s::CreateFacilityResponse> create_facility{"/zorvan.store.v1.Store/CreateFacility"};
inline constexpr backend::StoreRpc<s::UpdateFacilityRequest, s::UpdateFacilityResponse> update_facility{"/zorvan.store.v1.Store/UpdateFacility"};
inline constexpr backend::StoreRpc<s::DeleteFacilityRequest, s::DeleteFacilityResponse> delete_facility{"/zorvan.store.v1.Store/DeleteFacility"};

}  // namespace zorvan::store_rpc
