#include "server/v1/tunnel/device_tunnel_collect_metrics.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "backend/store_rpc/chassis.hpp"
#include "backend/store_rpc/device.hpp"
#include "server/consts/prometheus.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/tunnel/agent_serde/metric_family.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/tunnel/device_tunnel.hpp"

namespace zorvan::user_server::v1::device_tunnel_collect_metrics {

namespace {

namespace prometheus = consts::prometheus;

// The located device as the caller may see it. An unknown device is refused
// like one the caller may not read, so that the answer tells nothing of
// devices the caller has no rights on.
Task<Result<store::v1::LocateDeviceResponse>> locate(Call& call, std::string device_id, std::string_view caller) {
  store::v1::LocateDeviceRequest request;
  request.set_device_id(device_id);
  auto located = co_await backend::ask<store_rpc::locate_device>(call.backends, request);
  if (!located) {
    if (located.error().error_code() == grpc::StatusCode::NOT_FOUND)
      co_return acl_check::deny(acl_check::Access::Read, caller,
                                acl_check::Subject{kTarget, "a device", "device", device_id});
    co_return fail(std::move(located.error()));
  }
  if (!located->has_device()) co_return fail(grpc::StatusCode::INTERNAL, "Store answered without a device");
  const store::v1::Device& device = located->device();
  ZV_TRY(allowed, acl_check::check_can_read(call.backends, acl_check::owner_of(device), caller,
                                            acl_check::Subject{kTarget, "a device", "device", device.id()}));
  co_return std::move(*located);
}

// The device's chassis, then each parent upward. A failed lookup ends the
// walk (the id stays in the chain); so does a chassis already in the chain.
Task<std::vector<std::string>> chassis_chain(Call& call, const store::v1::Device& device) {
  std::vector<std::string> chain;
  if (!device.has_chassis_id()) co_return chain;
  std::string current = device.chassis_id();
  for (;;) {
    if (std::find(chain.begin(), chain.end(), current) != chain.end()) break;
    chain.push_back(current);
    store::v1::FindChassisRequest request;
    request.set_id(current);
    auto found = co_await backend::ask<store_rpc::find_chassis>(call.backends, request);
    if (!found || !found->has_chassis() || !found->chassis().has_parent_chassis_id()) break;
    current = found->chassis().parent_chassis_id();
  }
  co_return chain;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

Labels location_labels(const store::v1::LocateDeviceResponse& located, const std::vector<std::string>& chain) {
  const store::v1::Device& device = located.device();
  Labels labels = {
      {"zorvan_device", device.name()},
      {"zorvan_deviceId", device.id()},
      {"instance", device.name()},
      {"job", "zorvan-agent"},
  };
  if (located.has_chassis()) {
    labels.emplace_back("zorvan_chassis", located.chassis().name());
    labels.emplace_back("zorvan_chassisId", located.chassis().id());
  }
  for (const std::string& id : chain) labels.emplace_back(std::string(prometheus::LABEL_NAME_PREFIX_CHASSIS_ID) + id, "1");
  if (located.has_facility()) {
    labels.emplace_back("zorvan_facility", located.facility().name());
    labels.emplace_back("zorvan_facilityId", located.facility().id());
  }
  if (located.has_team()) {
    labels.emplace_back("zorvan_team", located.team().name());
    labels.emplace_back("zorvan_teamId", located.team().id());
  } else {
    labels.emplace_back("zorvan_accountId", device.created_by_account_id());
  }
  return labels;
}

}  // namespace

Task<Result<void>> label_metrics(Call& call, std::string device_id, std::string_view caller,
                                 google::protobuf::RepeatedPtrField<agent::v2::MetricFamily>& families) {
  ZV_TRY(located, locate(call, std::move(device_id), caller));
  auto chain = co_await chassis_chain(call, located.device());
  const Labels labels = location_labels(located, chain);
  for (auto& family : families) {
    for (auto& metric : *family.mutable_metrics()) {
      for (const auto& [name, value] : labels) {
        auto* label = metric.add_labels();
        label->set_name(name);
        label->set_value(value);
      }
    }
  }
  co_return Result<void>{};
}

Task<Result<user::v1::DeviceTunnelCollectMetricsResponse>> collect_metrics(
    Call& call, const user::v1::DeviceTunnelCollectMetricsRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  agent::v2::TunnelServerToAgent message;
  message.mutable_collect_metrics_request();
  ZV_TRY(answer, device_tunnel::exchange(call, request.device_id(), std::move(message),
                                         agent::v2::TunnelAgentToServer::kCollectMetricsResponse));
  auto& families = *answer.mutable_collect_metrics_response()->mutable_metric_families();
  ZV_TRY(labelled, label_metrics(call, request.device_id(), caller, families));
  for (auto& family : families) {
    if (!family.help().empty()) continue;
    if (auto help = prometheus::help_text(family.name())) family.set_help(std::string(*help));
  }
  user::v1::DeviceTunnelCollectMetricsResponse out;
  out.set_metrics_in_prometheus_line_format(agent_serde::metric_family::to_text(families));
  co_return out;
}

}  // namespace zorvan::user_server::v1::device_tunnel_collect_metrics
