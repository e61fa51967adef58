#pragma once

// The Redfish RPCs: declared by the user API, not served. Each answers
// Unimplemented "not yet implemented" without reading the caller, the request
// or any backend.

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/user/v1/redfish_ops.pb.h"

namespace zorvan::user_server::v1::redfish {

Task<Result<user::v1::RedfishFindChassesResponse>> find_chasses(Call& call,
                                                                const user::v1::RedfishFindChassesRequest& request);
Task<Result<user::v1::RedfishFindSystemsResponse>> find_systems(Call& call,
                                                                const user::v1::RedfishFindSystemsRequest& request);
Task<Result<user::v1::RedfishResetSystemResponse>> reset_system(Call& call,
                                                                const user::v1::RedfishResetSystemRequest& request);
Task<Result<user::v1::RedfishSetChassisAssetTagResponse>> set_chassis_asset_tag(
    Call& call, const user::v1::RedfishSetChassisAssetTagRequest& request);
Task<Result<user::v1::RedfishSetSystemAssetTagResponse>> set_system_asset_tag(
    Call& call, const user::v1::RedfishSetSystemAssetTagRequest& request);
Task<Result<user::v1::RedfishSetSystemIndicatorLEDResponse>> set_system_indicator_led(
    Call& call, const user::v1::RedfishSetSystemIndicatorLEDRequest& request);

}  // namespace zorvan::user_server::v1::redfish
