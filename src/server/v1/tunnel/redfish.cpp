/*
 * Gives every Redfish RPC the same Unimplemented answer through one shared template. None of the
 * handlers reads the call, the request or a backend.
 */
#include "server/v1/tunnel/redfish.hpp"

namespace zorvan::user_server::v1::redfish {

namespace {

// Templated on the response type, so each handler gets a Task of its own Result type; the
// coroutine's only step yields the failure.
template <class Response>
Task<Result<Response>> not_yet_implemented() {
  co_return fail(grpc::StatusCode::UNIMPLEMENTED, "not yet implemented");
}

}  // namespace

Task<Result<user::v1::RedfishFindChassesResponse>> find_chasses(Call&, const user::v1::RedfishFindChassesRequest&) {
  // The handler returns the template's task directly and has no co_ keyword, so the handler itself
  // is not a coroutine.
  return not_yet_implemented<user::v1::RedfishFindChassesResponse>();
}

Task<Result<user::v1::RedfishFindSystemsResponse>> find_systems(Call&, const user::v1::RedfishFindSystemsRequest&) {
  return not_yet_implemented<user::v1::RedfishFindSystemsResponse>();
}

Task<Result<user::v1::RedfishResetSystemResponse>> reset_system(Call&, const user::v1::RedfishResetSystemRequest&) {
  return not_yet_implemented<user::v1::RedfishResetSystemResponse>();
}

Task<Result<user::v1::RedfishSetChassisAssetTagResponse>> set_chassis_asset_tag(
    Call&, const user::v1::RedfishSetChassisAssetTagRequest&) {
  return not_yet_implemented<user::v1::RedfishSetChassisAssetTagResponse>();
}

Task<Result<user::v1::RedfishSetSystemAssetTagResponse>> set_system_asset_tag(
    Call&, const user::v1::RedfishSetSystemAssetTagRequest&) {
  return not_yet_implemented<user::v1::RedfishSetSystemAssetTagResponse>();
}

Task<Result<user::v1::RedfishSetSystemIndicatorLEDResponse>> set_system_indicator_led(
    Call&, const user::v1::RedfishSetSystemIndicatorLEDRequest&) {
  return not_yet_implemented<user::v1::RedfishSetSystemIndicatorLEDResponse>();
}

}  // namespace zorvan::user_server::v1::redfish
