#include "server/v1/families/metrics_streams.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "backend/backends.hpp"
#include "backend/store_rpc/account.hpp"
#include "backend/store_rpc/chassis.hpp"
#include "backend/store_rpc/device.hpp"
#include "backend/store_rpc/facility.hpp"
#include "backend/store_rpc/team.hpp"
#include "core/log.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"
#include "server/v1/kit/records.hpp"

namespace zorvan::user_server::v1 {

namespace {

namespace s = store::v1;
namespace u = user::v1;

// Zero is sent as zero: a negative zero would otherwise go out on the wire.
double plain(double value) { return value == 0 ? 0.0 : value; }

template <class Map>
void plain_values(Map& map) {
  for (auto it = map.begin(); it != map.end(); ++it) it->second = plain(it->second);
}

template <class From, class To>
void copy_counters(const From& from, To& to) {
  to.set_device_count(from.device_count());
  to.set_online_device_count(from.online_device_count());
  to.set_online_cores_count(from.online_cores_count());
  to.set_online_filesystem_bytes(from.online_filesystem_bytes());
  to.set_online_memory_bytes(from.online_memory_bytes());
}

// Where the store's replies carry the record a request names; a lookup's
// status, NotFound included, passes unchanged (finds::by_id).
using AccountRecord = finds::Field<&s::FindAccountResponse::has_account, &s::FindAccountResponse::mutable_account>;
using TeamRecord = finds::Field<&s::FindTeamResponse::has_team, &s::FindTeamResponse::mutable_team>;
using FacilityRecord = finds::Field<&s::FindFacilityResponse::has_facility, &s::FindFacilityResponse::mutable_facility>;
using ChassisRecord = finds::Field<&s::FindChassisResponse::has_chassis, &s::FindChassisResponse::mutable_chassis>;
using DeviceRecord = finds::Field<&s::FindDeviceResponse::has_device, &s::FindDeviceResponse::mutable_device>;

// The read rule of a record with an owner oneof (facilities, chassis,
// devices), with its denial.
// (The owner and the subject are named: no temporary may span the await.)
template <class Record>
Task<Result<void>> check_readable(Call& call, const Record& record, std::string_view caller,
                                  acl_check::Subject subject) {
  const acl_check::Owner owner = records::owner_for_read(record);
  auto ok = co_await acl_check::check_can_read(call.backends, owner, caller, subject);
  co_return ok;
}

// What a relay logs when it ends: a store that refused the stream at once
// is an error; otherwise the relay's end (and, for teams, a client that left).
std::function<void(const BackendStream::End&)> relay_log(std::string_view target, bool log_failed_send) {
  return [target, log_failed_send](const BackendStream::End& end) {
    if (end.received == 0 && !end.status.ok() && !end.client_gone) {
      log::error(target, "Failed requesting metrics: " + display(end.status));
      return;
    }
    if (end.client_gone && log_failed_send) log::debug(target, "Failed sending metrics: channel closed");
    log::debug(target, "Terminating");
  };
}

template <class StoreRequest, class StoreReply, class UserReply>
BackendStream open(Call& call, std::string_view target, std::string path, const StoreRequest& request,
                   UserReply (*convert)(StoreReply&&), bool log_failed_send = false) {
  BackendStream stream = relay<StoreReply, UserReply>(call.backends.store, std::move(path), request, convert);
  stream.ended = relay_log(target, log_failed_send);
  return stream;
}

}  // namespace

namespace account_metrics {

u::StreamAccountMetricsResponse convert(s::StreamAccountMetricsResponse&& reply) {
  u::StreamAccountMetricsResponse out;
  copy_counters(reply, out);
  return out;
}

Task<Result<BackendStream>> stream(Call& call, const u::StreamAccountMetricsRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(account, finds::by_id<store_rpc::find_account, AccountRecord>(call, request.account_id(), "an account"));
  // An account is read by itself and the built-in administrator.
  const acl_check::Owner itself{account.id(), std::nullopt};
  const acl_check::Subject about{kTarget, "an account"};
  ZV_TRY(readable, acl_check::check_can_read(call.backends, itself, caller, about));
  s::StreamAccountMetricsRequest out;
  out.set_account_id(request.account_id());
  out.set_frequency(request.frequency());
  co_return open(call, kTarget, "/zorvan.store.v1.Store/StreamAccountMetrics", out, &convert);
}

}  // namespace account_metrics

namespace team_metrics {

u::StreamTeamMetricsResponse convert(s::StreamTeamMetricsResponse&& reply) {
  u::StreamTeamMetricsResponse out;
  copy_counters(reply, out);
  return out;
}

Task<Result<BackendStream>> stream(Call& call, const u::StreamTeamMetricsRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(team, finds::by_id<store_rpc::find_team, TeamRecord>(call, request.team_id(), "a team"));
  // A team's figures are read by its owner, its members and the administrator.
  const acl_check::Owner owner = acl_check::owner_of(team);
  ZV_TRY(owner_reads, acl_check::can_read(call.backends, owner, caller));
  const auto& members = team.member_account_ids();
  const bool member = std::find(members.begin(), members.end(), caller) != members.end();
  if (!owner_reads && !member)
    co_return acl_check::deny(acl_check::Access::Read, caller, acl_check::Subject{kTarget, "a team", "team", team.id()});
  s::StreamTeamMetricsRequest out;
  out.set_team_id(request.team_id());
  out.set_frequency(request.frequency());
  co_return open(call, kTarget, "/zorvan.store.v1.Store/StreamTeamMetrics", out, &convert, true);
}

}  // namespace team_metrics

namespace facility_metrics {

u::StreamFacilityMetricsResponse convert(s::StreamFacilityMetricsResponse&& reply) {
  u::StreamFacilityMetricsResponse out;
  copy_counters(reply, out);
  return out;
}

Task<Result<BackendStream>> stream(Call& call, const u::StreamFacilityMetricsRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(facility, finds::by_id<store_rpc::find_facility, FacilityRecord>(call, request.facility_id(), "a facility"));
  const acl_check::Subject about{kTarget, "a facility", "facility", facility.id()};
  ZV_TRY(readable, check_readable(call, facility, caller, about));
  s::StreamFacilityMetricsRequest out;
  out.set_facility_id(request.facility_id());
  out.set_frequency(request.frequency());
  co_return open(call, kTarget, "/zorvan.store.v1.Store/StreamFacilityMetrics", out, &convert);
}

}  // namespace facility_metrics

namespace chassis_metrics {

u::StreamChassisMetricsResponse convert(s::StreamChassisMetricsResponse&& reply) {
  u::StreamChassisMetricsResponse out;
  copy_counters(reply, out);
  out.mutable_oem()->swap(*reply.mutable_oem());
  out.mutable_current_temps_by_device_c()->swap(*reply.mutable_current_temps_by_device_c());
  plain_values(*out.mutable_oem());
  plain_values(*out.mutable_current_temps_by_device_c());
  out.set_devices_min_temp_c(plain(reply.devices_min_temp_c()));
  out.set_devices_mean_temp_c(plain(reply.devices_mean_temp_c()));
  out.set_devices_max_temp_c(plain(reply.devices_max_temp_c()));
  return out;
}

Task<Result<BackendStream>> stream(Call& call, const u::StreamChassisMetricsRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(chassis, finds::by_id<store_rpc::find_chassis, ChassisRecord>(call, request.chassis_id(), "a chassis"));
  const acl_check::Subject about{kTarget, "a chassis", "chassis", chassis.id()};
  ZV_TRY(readable, check_readable(call, chassis, caller, about));
  s::StreamChassisMetricsRequest out;
  out.set_chassis_id(request.chassis_id());
  out.set_frequency(request.frequency());
  co_return open(call, kTarget, "/zorvan.store.v1.Store/StreamChassisMetrics", out, &convert);
}

}  // namespace chassis_metrics

namespace device_metrics {

u::StreamDeviceMetricsResponse convert(s::StreamDeviceMetricsResponse&& reply) {
  u::StreamDeviceMetricsResponse out;
  copy_counters(reply, out);
  out.set_device_temp_c(plain(reply.device_temp_c()));
  out.mutable_oem()->swap(*reply.mutable_oem());
  plain_values(*out.mutable_oem());
  return out;
}

Task<Result<BackendStream>> stream(Call& call, const u::StreamDeviceMetricsRequest& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(device, finds::by_id<store_rpc::find_device, DeviceRecord>(call, request.device_id(), "a device"));
  const acl_check::Subject about{kTarget, "a device", "device", device.id()};
  ZV_TRY(readable, check_readable(call, device, caller, about));
  s::StreamDeviceMetricsRequest out;
  out.set_device_id(request.device_id());
  out.set_frequency(request.frequency());
  co_return open(call, kTarget, "/zorvan.store.v1.Store/StreamDeviceMetrics", out, &convert);
}

}  // namespace device_metrics

}  // namespace zorvan::user_server::v1
