#pragma once

// The five metrics streams: live figures about the devices of one account,
// team, facility, chassis or device, relayed from the store's stream of the
// same name. The caller must be able to read the record the request names
// (an account: itself or the built-in administrator; a team: its owner, a
// member or the administrator; a facility, chassis or device: that family's
// read rule); a record the store does not hold, or that the caller may not
// read, is refused before any store stream opens. The right is judged again
// every minute while the stream runs (Settings::stream_recheck); once it is
// lost the stream ends with the answer opening it would get then
// (PermissionDenied "Permission denied"). Each store reply becomes
// one user reply with the same figures (a negative zero is sent as zero);
// the store's status ends the client's stream, and a client that leaves
// cancels the store stream (the router's relay).

#include <string_view>
#include <vector>

#include "zorvan/store/v1/metrics_stream.pb.h"
#include "zorvan/user/v1/account_metrics_stream_ops.pb.h"
#include "zorvan/user/v1/chassis_metrics_stream_ops.pb.h"
#include "zorvan/user/v1/device_metrics_stream_ops.pb.h"
#include "zorvan/user/v1/facility_metrics_stream_ops.pb.h"
#include "zorvan/user/v1/team_metrics_stream_ops.pb.h"

namespace zorvan::user_server {
struct Rpc;
}  // namespace zorvan::user_server

namespace zorvan::user_server::v1 {

namespace metrics_streams {
// The five streams' RPC rows.
void add_rpcs(std::vector<Rpc>& rows);
}  // namespace metrics_streams

// Each stream's log target, and its store reply made a user reply.

namespace account_metrics {
inline constexpr std::string_view kTarget = "zorvan_user_server::v1::account_metrics";
user::v1::StreamAccountMetricsResponse convert(store::v1::StreamAccountMetricsResponse&& reply);
}  // namespace account_metrics

namespace team_metrics {
inline constexpr std::string_view kTarget = "zorvan_user_server::v1::team_metrics";
user::v1::StreamTeamMetricsResponse convert(store::v1::StreamTeamMetricsResponse&& reply);
}  // namespace team_metrics

namespace facility_metrics {
inline constexpr std::string_view kTarget = "zorvan_user_server::v1::facility_metrics";
user::v1::StreamFacilityMetricsResponse convert(store::v1::StreamFacilityMetricsResponse&& reply);
}  // namespace facility_metrics

namespace chassis_metrics {
inline constexpr std::string_view kTarget = "zorvan_user_server::v1::chassis_metrics";
user::v1::StreamChassisMetricsResponse convert(store::v1::StreamChassisMetricsResponse&& reply);
}  // namespace chassis_metrics

namespace device_metrics {
inline constexpr std::string_view kTarget = "zorvan_user_server::v1::device_metrics";
user::v1::StreamDeviceMetricsResponse convert(store::v1::StreamDeviceMetricsResponse&& reply);
}  // namespace device_metrics

}  // namespace zorvan::user_server::v1
