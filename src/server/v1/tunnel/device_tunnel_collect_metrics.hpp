#pragma once

// DeviceTunnelCollectMetrics: the metrics of one device, asked of its agent,
// labelled with the device's place (device, chassis chain, facility, team or
// account) and rendered as metric text. Nothing reaches a caller who may not
// read the device, and the agent is asked only once the caller may read it;
// the labels name no chassis or facility the caller may not read.

#include <string>
#include <string_view>

#include <google/protobuf/repeated_ptr_field.h>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "zorvan/agent/v2/metric.pb.h"
#include "zorvan/store/v1/device_relations.pb.h"
#include "zorvan/user/v1/device_tunnel_ops.pb.h"

namespace zorvan::user_server::v1::device_tunnel_collect_metrics {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::device_tunnel_collect_metrics";

Task<Result<user::v1::DeviceTunnelCollectMetricsResponse>> collect_metrics(
    Call& call, const user::v1::DeviceTunnelCollectMetricsRequest& request);

// Appends the location labels to every metric of every family, after the
// agent's own: zorvan_device, zorvan_deviceId, instance, job, then
// zorvan_chassis and zorvan_chassisId (the located chassis), one
// zorvan_chassisId_<id> = "1" per chassis of the device's chain (its chassis,
// then each parent upward, each chassis once), zorvan_facility and
// zorvan_facilityId, and zorvan_team and zorvan_teamId, or zorvan_accountId
// (the device's creator) without a team. `located` is the device the caller
// may read, as the store located it. A chassis or facility the caller may not
// read is left out as if absent (the read rule of its owner; a check that
// fails counts as a refusal), and the chain ends before the first chassis
// that cannot be found or read.
Task<void> label_metrics(Call& call, store::v1::LocateDeviceResponse located, std::string_view caller,
                         google::protobuf::RepeatedPtrField<agent::v2::MetricFamily>& families);

}  // namespace zorvan::user_server::v1::device_tunnel_collect_metrics
