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
#include "server/v1/kit/records.hpp"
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

// The read rule on the records that label a device's metrics. The records
// of one place mostly share their owner, so each owner is judged once; the
// device's own owner passed already. A record whose check fails in any way
// counts as unreadable.
class ReadRule {
 public:
  ReadRule(const Backends& backends, std::string_view caller, const store::v1::Device& device)
      : backends_(backends), caller_(caller) {
    judged_.emplace_back(records::owner_for_read(device), true);
  }

  template <class R>
  Task<bool> allows(const R& record) {
    acl_check::Owner owner = records::owner_for_read(record);
    for (const auto& [known, allowed] : judged_) {
      if (known.account_id == owner.account_id && known.team_id == owner.team_id) co_return allowed;
    }
    auto allowed = co_await records::readable(backends_, record, caller_);
    const bool readable = allowed && *allowed;
    judged_.emplace_back(std::move(owner), readable);
    co_return readable;
  }

 private:
  const Backends& backends_;
  std::string_view caller_;
  std::vector<std::pair<acl_check::Owner, bool>> judged_;
};

// The device's chassis, then each parent upward, as far as the caller may
// read them: the walk ends before a chassis that is not found, whose lookup
// fails or that the caller may not read, and at a chassis already in the
// chain.
Task<std::vector<std::string>> chassis_chain(Call& call, const store::v1::Device& device, ReadRule& rule) {
  std::vector<std::string> chain;
  if (!device.has_chassis_id()) co_return chain;
  std::string current = device.chassis_id();
  while (std::find(chain.begin(), chain.end(), current) == chain.end()) {
    store::v1::FindChassisRequest request;
    request.set_id(current);
    auto found = co_await backend::ask<store_rpc::find_chassis>(call.backends, request);
    if (!found || !found->has_chassis()) break;
    const bool readable = co_await rule.allows(found->chassis());
    if (!readable) break;
    chain.push_back(std::move(current));
    if (!found->chassis().has_parent_chassis_id()) break;
    current = found->chassis().parent_chassis_id();
  }
  co_return chain;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// `located` holds only the chassis and facility the caller may read.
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

Task<void> label_metrics(Call& call, store::v1::LocateDeviceResponse located, std::string_view caller,
                         google::protobuf::RepeatedPtrField<agent::v2::MetricFamily>& families) {
  ReadRule rule(call.backends, caller, located.device());
  if (located.has_chassis()) {
    const bool readable = co_await rule.allows(located.chassis());
    if (!readable) located.clear_chassis();
  }
  if (located.has_facility()) {
    const bool readable = co_await rule.allows(located.facility());
    if (!readable) located.clear_facility();
  }
  auto chain = co_await chassis_chain(call, located.device(), rule);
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
}

// The device is located and its read rule applied before its agent is
// asked: a caller who may not read the device never reaches it.
Task<Result<user::v1::DeviceTunnelCollectMetricsResponse>> collect_metrics(
    Call& call, const user::v1::DeviceTunnelCollectMetricsRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(located, locate(call, request.device_id(), caller));
  agent::v2::TunnelServerToAgent message;
  message.mutable_collect_metrics_request();
  ZV_TRY(answer, device_tunnel::exchange(call, request.device_id(), std::move(message),
                                         agent::v2::TunnelAgentToServer::kCollectMetricsResponse));
  auto& families = *answer.mutable_collect_metrics_response()->mutable_metric_families();
  co_await label_metrics(call, std::move(located), caller, families);
  for (auto& family : families) {
    if (!family.help().empty()) continue;
    if (auto help = prometheus::help_text(family.name())) family.set_help(std::string(*help));
  }
  user::v1::DeviceTunnelCollectMetricsResponse out;
  out.set_metrics_in_prometheus_line_format(agent_serde::metric_family::to_text(families));
  co_return out;
}

}  // namespace zorvan::user_server::v1::device_tunnel_collect_metrics
