#include "server/v1/families/metrics_streams.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "backend/backends.hpp"
#include "core/log.hpp"
#include "server/transport/rpc_table.hpp"
#include "server/v1/families/accounts.hpp"
#include "server/v1/families/chasses.hpp"
#include "server/v1/families/devices.hpp"
#include "server/v1/families/facilities.hpp"
#include "server/v1/families/teams.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "server/v1/kit/authorize.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/kit/finds.hpp"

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

// The figures every stream's replies carry.
template <class To, class From>
To with_counters(const From& from) {
  To to;
  to.set_device_count(from.device_count());
  to.set_online_device_count(from.online_device_count());
  to.set_online_cores_count(from.online_cores_count());
  to.set_online_filesystem_bytes(from.online_filesystem_bytes());
  to.set_online_memory_bytes(from.online_memory_bytes());
  return to;
}

}  // namespace

u::StreamAccountMetricsResponse account_metrics::convert(s::StreamAccountMetricsResponse&& reply) {
  return with_counters<u::StreamAccountMetricsResponse>(reply);
}

u::StreamTeamMetricsResponse team_metrics::convert(s::StreamTeamMetricsResponse&& reply) {
  return with_counters<u::StreamTeamMetricsResponse>(reply);
}

u::StreamFacilityMetricsResponse facility_metrics::convert(s::StreamFacilityMetricsResponse&& reply) {
  return with_counters<u::StreamFacilityMetricsResponse>(reply);
}

u::StreamChassisMetricsResponse chassis_metrics::convert(s::StreamChassisMetricsResponse&& reply) {
  auto out = with_counters<u::StreamChassisMetricsResponse>(reply);
  out.mutable_oem()->swap(*reply.mutable_oem());
  out.mutable_current_temps_by_device_c()->swap(*reply.mutable_current_temps_by_device_c());
  plain_values(*out.mutable_oem());
  plain_values(*out.mutable_current_temps_by_device_c());
  out.set_devices_min_temp_c(plain(reply.devices_min_temp_c()));
  out.set_devices_mean_temp_c(plain(reply.devices_mean_temp_c()));
  out.set_devices_max_temp_c(plain(reply.devices_max_temp_c()));
  return out;
}

u::StreamDeviceMetricsResponse device_metrics::convert(s::StreamDeviceMetricsResponse&& reply) {
  auto out = with_counters<u::StreamDeviceMetricsResponse>(reply);
  out.set_device_temp_c(plain(reply.device_temp_c()));
  out.mutable_oem()->swap(*reply.mutable_oem());
  plain_values(*out.mutable_oem());
  return out;
}

namespace {

// --- The streams -------------------------------------------------------------------
//
// The five streams have one shape (open, below): authorize, find the record
// the request names (NotFound and the store's other statuses pass
// unchanged), apply its family's read rule, then relay the store's stream of
// the same name. Each stream is a description of what differs; where one
// departs from the shape it also has
//
//   static bool also_reads(const Stored&, std::string_view caller);
//                                       // readers the family's rule does not name
//   static constexpr bool logs_client_gone = true;
//                                       // a client that left is logged, before "Terminating"

struct AccountStream {
  static constexpr std::string_view rpc = "StreamAccountMetrics";  // the User RPC and the store's stream
  static constexpr std::string_view target = account_metrics::kTarget;  // log target
  // The family of the record the request names: its store lookup, kind
  // ("Store answered without an account"), denial key and read rule.
  using Family = accounts::AccountFamily;
  using Request = u::StreamAccountMetricsRequest;
  using StoreRequest = s::StreamAccountMetricsRequest;
  static constexpr auto convert = &account_metrics::convert;  // one store reply to one user reply
  // The record id's field in the requests, user and store alike.
  static const auto& id(const auto& m) { return m.account_id(); }
  static auto* mutable_id(auto& m) { return m.mutable_account_id(); }
};

// A team's figures are read by its owner, its members and the administrator.
struct TeamStream {
  static constexpr std::string_view rpc = "StreamTeamMetrics";
  static constexpr std::string_view target = team_metrics::kTarget;
  using Family = teams::TeamFamily;
  using Request = u::StreamTeamMetricsRequest;
  using StoreRequest = s::StreamTeamMetricsRequest;
  static constexpr auto convert = &team_metrics::convert;
  static const auto& id(const auto& m) { return m.team_id(); }
  static auto* mutable_id(auto& m) { return m.mutable_team_id(); }
  static bool also_reads(const s::Team& team, std::string_view caller) {
    const auto& members = team.member_account_ids();
    return std::find(members.begin(), members.end(), caller) != members.end();
  }
  static constexpr bool logs_client_gone = true;
};

struct FacilityStream {
  static constexpr std::string_view rpc = "StreamFacilityMetrics";
  static constexpr std::string_view target = facility_metrics::kTarget;
  using Family = facilities::FacilityFamily;
  using Request = u::StreamFacilityMetricsRequest;
  using StoreRequest = s::StreamFacilityMetricsRequest;
  static constexpr auto convert = &facility_metrics::convert;
  static const auto& id(const auto& m) { return m.facility_id(); }
  static auto* mutable_id(auto& m) { return m.mutable_facility_id(); }
};

struct ChassisStream {
  static constexpr std::string_view rpc = "StreamChassisMetrics";
  static constexpr std::string_view target = chassis_metrics::kTarget;
  using Family = chasses::ChassisFamily;
  using Request = u::StreamChassisMetricsRequest;
  using StoreRequest = s::StreamChassisMetricsRequest;
  static constexpr auto convert = &chassis_metrics::convert;
  static const auto& id(const auto& m) { return m.chassis_id(); }
  static auto* mutable_id(auto& m) { return m.mutable_chassis_id(); }
};

struct DeviceStream {
  static constexpr std::string_view rpc = "StreamDeviceMetrics";
  static constexpr std::string_view target = device_metrics::kTarget;
  using Family = devices::DeviceFamily;
  using Request = u::StreamDeviceMetricsRequest;
  using StoreRequest = s::StreamDeviceMetricsRequest;
  static constexpr auto convert = &device_metrics::convert;
  static const auto& id(const auto& m) { return m.device_id(); }
  static auto* mutable_id(auto& m) { return m.mutable_device_id(); }
};

// --- The shape ---------------------------------------------------------------------

// The store's service; its streams have the names of the User RPCs.
constexpr std::string_view kStore = "/zorvan.store.v1.Store/";

template <class S, class Stored>
bool also_reads(const Stored& record, std::string_view caller) {
  if constexpr (requires { S::also_reads(record, caller); }) return S::also_reads(record, caller);
  else return false;
}

template <class S>
constexpr bool logs_client_gone() {
  if constexpr (requires { S::logs_client_gone; }) return S::logs_client_gone;
  else return false;
}

// The user reply a stream's conversion makes.
template <class Reply, class StoreReply>
Reply reply_type(Reply (*)(StoreReply&&));
template <class S>
using reply_of = decltype(reply_type(S::convert));

// What a relay logs when it ends: a store that refused the stream at once
// is an error; otherwise the relay's end (and, where the stream says so, a
// client that left). A re-check that refused the caller has logged its
// denial.
std::function<void(const BackendStream::End&)> relay_log(std::string_view target, bool log_client_gone) {
  return [target, log_client_gone](const BackendStream::End& end) {
    if (end.received == 0 && !end.status.ok() && !end.client_gone && !end.refused) {
      log::error(target, "Failed requesting metrics: " + display(end.status));
      return;
    }
    if (end.client_gone && log_client_gone) log::debug(target, "Failed sending metrics: channel closed");
    log::debug(target, "Terminating");
  };
}

// The read rule of the record's family, and the stream's own readers.
// (The owner and the subject are named: no temporary may span the await.)
template <class S, class Stored>
Task<Result<void>> check_readable(Call& call, const Stored& record, std::string_view caller) {
  using F = typename S::Family;
  const acl_check::Owner owner = F::owner(record);
  const acl_check::Subject about{S::target, F::kind, crud::Kit<F>::id_key(), record.id()};
  ZV_TRY(reads, acl_check::can_read(call.backends, owner, caller));
  if (!reads && !also_reads<S>(record, caller)) co_return acl_check::deny(acl_check::Access::Read, caller, about);
  co_return Result<void>{};
}

// The record the request names, found and judged readable by the caller.
template <class S>
Task<Result<void>> check_right(Call& call, std::string id, std::string caller) {
  using F = typename S::Family;
  ZV_TRY(record, finds::by_id<F::find, F>(call, std::move(id), F::kind));
  co_return co_await check_readable<S>(call, record, caller);
}

// The right is judged when the stream opens and again while it runs
// (Settings::stream_recheck): a caller who loses it (a member removed from
// the team, a record given to another owner) gets what opening the stream
// would answer now, PermissionDenied "Permission denied" or the lookup's
// status, and the store stream ends. Each check costs the record's lookup
// and the read rule's own (a team lookup, or two, for a team's record).
template <class S>
Task<Result<BackendStream>> open(Call& call, const typename S::Request& request) {
  ZV_TRY(caller, authorize::authorize(call));
  ZV_TRY(readable, check_right<S>(call, S::id(request), caller));
  typename S::StoreRequest out;
  *S::mutable_id(out) = S::id(request);
  out.set_frequency(request.frequency());
  BackendStream stream = relay(call.backends.store, std::string(kStore).append(S::rpc), out, S::convert);
  stream.ended = relay_log(S::target, logs_client_gone<S>());
  stream.recheck = [id = S::id(request), caller = std::move(caller)](Call& call) {
    return check_right<S>(call, id, caller);
  };
  stream.recheck_every = call.settings.stream_recheck;
  co_return stream;
}

template <class S>
Rpc row() {
  return server_stream<reply_of<S>>(S::rpc, &open<S>);
}

}  // namespace

void metrics_streams::add_rpcs(std::vector<Rpc>& rows) {
  rows.push_back(row<AccountStream>());
  rows.push_back(row<ChassisStream>());
  rows.push_back(row<DeviceStream>());
  rows.push_back(row<FacilityStream>());
  rows.push_back(row<TeamStream>());
}

}  // namespace zorvan::user_server::v1
