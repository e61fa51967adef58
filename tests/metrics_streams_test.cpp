// The five metrics streams against the backend stand-ins: who may open
// them, what they relay, how they end, and what idle streams cost.

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "server/v1/families/metrics_streams.hpp"
#include "support/family_fixture.hpp"
#include "support/process_stats.hpp"
#include "zorvan/store/v1/account.pb.h"
#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/facility.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace v1 = zorvan::user_server::v1;
using grpc::StatusCode;
using zorvan::testing::holds_within;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;
using zorvan::testing::StreamCall;

// Prefix of the user-facing service. A stream's full method path is this plus its rpc name, and
// the store side uses kStore plus the same name.
const std::string kUser = "/zorvan.user.v1.User/";
const std::string kTeam = "team-1";  // owned by carol, dave is a member

// Pairs a stream's rpc name with the log target under which its stderr records appear, so each
// case can pick out only the lines its stream wrote.
struct Stream {
  std::string rpc;     // "StreamDeviceMetrics"
  std::string target;  // its log target
};

// The five streams under test. Only the fixture's own target is device_metrics; the other four are
// matched through lines_of.
const Stream kAccount{"StreamAccountMetrics", "zorvan_user_server::v1::account_metrics"};
const Stream kTeamStream{"StreamTeamMetrics", "zorvan_user_server::v1::team_metrics"};
const Stream kFacility{"StreamFacilityMetrics", "zorvan_user_server::v1::facility_metrics"};
const Stream kChassis{"StreamChassisMetrics", "zorvan_user_server::v1::chassis_metrics"};
const Stream kDevice{"StreamDeviceMetrics", "zorvan_user_server::v1::device_metrics"};

// The request of any of the five: the id is field 1, the frequency field 2.
std::string request_for(const std::string& id, float frequency = 1.5f) {
  // A device request is used for all five streams. The default frequency of 1.5 is the value
  // WhoMayOpenAStream expects the store to receive, byte for byte.
  user::StreamDeviceMetricsRequest r;
  r.set_device_id(id);
  r.set_frequency(frequency);
  return r.SerializeAsString();
}

// device_count carries a sequence number that the relay tests read back. online_device_count is
// half of it by integer division, so 3 gives 1. The temperature and the "fan" entry are fixed, so
// every relayed reply can be checked against the same values.
store::StreamDeviceMetricsResponse device_reply(std::uint64_t count) {
  store::StreamDeviceMetricsResponse r;
  r.set_device_count(count);
  r.set_online_device_count(count / 2);
  r.set_device_temp_c(40.5);
  (*r.mutable_oem())["fan"] = 1200;
  return r;
}

// The fixture watches the device_metrics target and knows five accounts. Bob and erin are outside
// the team, which the access cases depend on.
class MetricsStreamTest : public zorvan::testing::FamilyFixture {
 protected:
  MetricsStreamTest()
      : FamilyFixture("zorvan_user_server::v1::device_metrics", {"alice", "bob", "carol", "dave", "erin"}) {}

  void SetUp() override {
    FamilyFixture::SetUp();
    // Every test starts with team-1 created and owned by carol, with dave as its only member.
    seed_team(kTeam, "carol", "carol", {"dave"});
  }

  // Seeds a store record of type Record whose creator is `creator` and returns its id.
  template <class Record>
  std::string seed_owned(const std::string& creator, const std::string& owner_account, const std::string& team = "") {
    Record r;
    r.set_created_by_account_id(creator);
    // A non-empty team takes precedence over owner_account. With both empty the record has no
    // owner at all and is linked to an account only through its creator, as erin's device is.
    if (!team.empty()) r.set_owner_team_id(team);
    else if (!owner_account.empty()) r.set_owner_account_id(owner_account);
    return seed(r);
  }

  // Opens `stream` as `caller` and reads it to its end.
  std::vector<std::string> run(const Stream& stream, const std::string& caller, const std::string& id,
                               grpc::Status& status) {
    // The 20 second deadline makes a stream that never ends fail the test instead of hanging it.
    StreamCall call(channel, kUser + stream.rpc, zorvan::testing::bearer(caller), std::chrono::seconds(20));
    std::vector<std::string> replies;
    // Reading is skipped when send_all reports failure. finish is still called, so the status is
    // filled either way.
    if (call.send_all({request_for(id)})) {
      while (auto body = call.read()) replies.push_back(*body);
    }
    status = call.finish();
    return replies;
  }

  // The target must be followed by "]", so a target that is a prefix of another target's name does
  // not collect that target's records.
  static std::vector<std::string> lines_of(const StderrCapture& capture, const std::string& target) {
    std::vector<std::string> out;
    for (auto& r : capture.records())
      if (r.find(target + "]") != std::string::npos) out.push_back(r);
    return out;
  }
};

TEST_F(MetricsStreamTest, WhoMayOpenAStream) {
  // Alice's own facility, a team facility made by erin, a chassis created by bob but owned by
  // alice, a team device, and erin's device with no owner.
  const std::string alices_facility = seed_owned<store::Facility>("alice", "alice");
  const std::string teams_facility = seed_owned<store::Facility>("erin", "", kTeam);
  const std::string alices_chassis = seed_owned<store::Chassis>("bob", "alice");
  const std::string teams_device = seed_owned<store::Device>("erin", "", kTeam);
  const std::string erins_device = seed_owned<store::Device>("erin", "");

  // Creating a record does not by itself grant reading. Bob created alice's chassis and is denied,
  // while erin, who is not a team member, may read the team facility she created.
  struct Case {
    Stream stream;
    std::string caller;
    std::string id;
    StatusCode code;
  } cases[] = {
      {kAccount, "alice", "alice", StatusCode::OK},
      {kAccount, kAdmin, "alice", StatusCode::OK},
      {kAccount, "bob", "alice", StatusCode::PERMISSION_DENIED},
      {kAccount, kAdmin, "nobody", StatusCode::NOT_FOUND},
      {kTeamStream, "carol", kTeam, StatusCode::OK},
      {kTeamStream, "dave", kTeam, StatusCode::OK},
      {kTeamStream, kAdmin, kTeam, StatusCode::OK},
      {kTeamStream, "bob", kTeam, StatusCode::PERMISSION_DENIED},
      {kTeamStream, "carol", "no-team", StatusCode::NOT_FOUND},
      {kFacility, "alice", alices_facility, StatusCode::OK},
      {kFacility, "bob", alices_facility, StatusCode::PERMISSION_DENIED},
      {kFacility, "dave", teams_facility, StatusCode::OK},
      {kFacility, "carol", teams_facility, StatusCode::OK},
      {kFacility, "erin", teams_facility, StatusCode::OK},
      {kFacility, "bob", teams_facility, StatusCode::PERMISSION_DENIED},
      {kChassis, "alice", alices_chassis, StatusCode::OK},
      {kChassis, "bob", alices_chassis, StatusCode::PERMISSION_DENIED},
      {kChassis, kAdmin, alices_chassis, StatusCode::OK},
      {kDevice, "dave", teams_device, StatusCode::OK},
      {kDevice, "bob", teams_device, StatusCode::PERMISSION_DENIED},
      {kDevice, "erin", erins_device, StatusCode::OK},
      {kDevice, "alice", "no-device", StatusCode::NOT_FOUND},
      {kDevice, "", erins_device, StatusCode::UNAUTHENTICATED},
  };
  // Each store stream ends at once, so every allowed open finishes OK with no replies.
  for (const Stream& s : {kAccount, kTeamStream, kFacility, kChassis, kDevice})
    stack.script_stream(kStore + s.rpc, zorvan::devstack::StreamScript{});  // ends at once, OK
  for (const auto& c : cases) {
    const std::string label = c.stream.rpc + " of " + c.id + " by " + c.caller;
    // Calls are cleared for each case, so `opened` holds only this case's store streams.
    stack.clear_calls();
    StderrCapture capture;
    grpc::Status status;
    auto replies = run(c.stream, c.caller, c.id, status);
    EXPECT_EQ(status.error_code(), c.code) << label << ": " << status.error_message();
    const auto opened = stack.calls(kStore + c.stream.rpc);
    if (c.code != StatusCode::OK) {
      EXPECT_TRUE(opened.empty()) << label;  // refused before any store stream
      // Denials carry a fixed message and exactly one warning on the stream's own target.
      // NOT_FOUND and UNAUTHENTICATED cases are checked only for their code and for the absence of
      // a store stream.
      if (c.code == StatusCode::PERMISSION_DENIED) {
        EXPECT_EQ(status.error_message(), "Permission denied") << label;
        auto lines = lines_of(capture, c.stream.target);
        ASSERT_EQ(lines.size(), 1u) << label;
        EXPECT_NE(lines[0].find("Unauthorized attempt to access"), std::string::npos) << lines[0];
      }
      continue;
    }
    // An allowed open starts exactly one store stream.
    ASSERT_EQ(opened.size(), 1u) << label;
    // The store hears the id and the frequency, nothing of the caller.
    const auto& sent = *opened[0].request;
    // Comparing serialized bytes rules out any extra field, and shows that the id is passed
    // through with the default frequency of 1.5.
    EXPECT_EQ(sent.SerializeAsString(), request_for(c.id)) << label;
  }
}

// For each case the relay must pass the scripted replies through in order, then end with the
// store's own status code and message.
TEST_F(MetricsStreamTest, RelaysRepliesAndTheStoresEnd) {
  const std::string device = seed_owned<store::Device>("alice", "alice");
  const std::string path = kStore + "StreamDeviceMetrics";
  struct Case {
    std::string name;
    std::vector<store::StreamDeviceMetricsResponse> replies;
    std::optional<grpc::Status> end;
    StatusCode code;
    std::string message;
    bool refused;  // the store refused the stream before any reply
  } cases[] = {
      {"three then OK", {device_reply(1), device_reply(2), device_reply(3)}, grpc::Status::OK, StatusCode::OK, "", false},
      {"two then an error", {device_reply(1), device_reply(2)}, grpc::Status(StatusCode::ABORTED, "store broke"),
       StatusCode::ABORTED, "store broke", false},
      {"none then OK", {}, grpc::Status::OK, StatusCode::OK, "", false},
      {"refused at once", {}, grpc::Status(StatusCode::NOT_FOUND, "no such device"), StatusCode::NOT_FOUND,
       "no such device", true},
  };
  for (const auto& c : cases) {
    // The script is replaced on every iteration, so each case sees only its own replies.
    stack.script_stream(path, c.replies, c.end);
    StderrCapture capture;
    grpc::Status status;
    auto replies = run(kDevice, "alice", device, status);
    EXPECT_EQ(status.error_code(), c.code) << c.name;
    EXPECT_EQ(status.error_message(), c.message) << c.name;
    ASSERT_EQ(replies.size(), c.replies.size()) << c.name;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      user::StreamDeviceMetricsResponse got;
      ASSERT_TRUE(got.ParseFromString(replies[i]));
      // Reply i was built with device_reply(i + 1), so this check also proves that order is kept.
      EXPECT_EQ(got.device_count(), i + 1) << c.name;
      EXPECT_EQ(got.device_temp_c(), 40.5) << c.name;
      EXPECT_EQ(got.oem().at("fan"), 1200) << c.name;
    }
    auto lines = lines_of(capture, kDevice.target);
    // A store refusal before any reply logs one ERROR naming NotFound. Every other ending,
    // including ABORTED after two replies, logs only one DEBUG "Terminating" line.
    if (c.refused) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("Failed requesting metrics: status: NotFound"), std::string::npos) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_NE(lines[0].find("DEBUG"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("Terminating"), std::string::npos) << lines[0];
    }
  }
}

// The second store reply has a map key that is not UTF-8. The client gets the first reply, then
// the call ends INTERNAL, so the third reply never arrives.
TEST_F(MetricsStreamTest, AnUndecodableStoreReplyEndsTheStreamWithTheDecodersText) {
  const std::string chassis = seed_owned<store::Chassis>("alice", "alice");
  store::StreamChassisMetricsResponse good, bad;
  good.set_device_count(1);
  (*bad.mutable_oem())[std::string("\xff", 1)] = 1;  // not UTF-8
  stack.script_stream(kStore + "StreamChassisMetrics", std::vector{good, bad, good}, grpc::Status::OK);
  grpc::Status status;
  auto replies = run(kChassis, "alice", chassis, status);
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
  // The message starts with the decoder's text, which names the store response type.
  EXPECT_TRUE(status.error_message().starts_with("failed to decode Protobuf message: StreamChassisMetricsResponse."))
      << status.error_message();
}

// Runs for the team stream and the device stream. The store side stays open and silent, so it can
// end only by cancellation after the client leaves.
TEST_F(MetricsStreamTest, AClientThatLeavesCancelsTheStoreStream) {
  for (const Stream& s : {kTeamStream, kDevice}) {
    // The device stream needs a device that carol owns; the team stream uses the team carol owns.
    const std::string id = s.rpc == kDevice.rpc ? seed_owned<store::Device>("carol", "carol") : kTeam;
    const std::string path = kStore + s.rpc;
    zorvan::devstack::StreamScript idle;
    idle.end = std::nullopt;  // open until cancelled, sending nothing
    stack.script_stream(path, idle);
    StderrCapture capture;
    {
      StreamCall call(channel, kUser + s.rpc, zorvan::testing::bearer("carol"));
      ASSERT_TRUE(call.send_all({request_for(id)}));
      // The client cancels only once the store stream exists, so there is an upstream call to
      // cancel.
      ASSERT_TRUE(holds_within([&] { return stack.calls(path).size() == 1; })) << s.rpc;
      call.cancel();
    }
    EXPECT_TRUE(holds_within([&] { return stack.cancelled_calls(path) == 1; })) << s.rpc;
    EXPECT_TRUE(holds_within([&] { return !lines_of(capture, s.target).empty(); })) << s.rpc;
    auto lines = lines_of(capture, s.target);
    std::vector<std::string> expected;
    // The team stream logs a failed send before "Terminating"; the device stream logs only
    // "Terminating". The loop checks the order as well.
    if (s.rpc == kTeamStream.rpc) expected.push_back("Failed sending metrics: channel closed");
    expected.push_back("Terminating");
    ASSERT_EQ(lines.size(), expected.size()) << s.rpc;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
    // Clears recorded calls, so the next stream's counts start from zero.
    stack.clear_calls();
  }
}

// A stream judges its caller's right again while it runs (the interval
// shortened here): rights kept, it flows on; once a member is removed from
// the team, the team's stream and the stream of a team's device end with the
// denial the caller would get on opening them, and the store stream is
// cancelled.
TEST_F(MetricsStreamTest, AStreamEndsOnceItsCallerMayNoLongerRead) {
  // A 10 ms re-check interval lets several re-checks pass within the test's waits.
  change_settings([](zorvan::Settings& s) { s.stream_recheck = std::chrono::milliseconds(10); });
  const std::string teams_device = seed_owned<store::Device>("erin", "", kTeam);
  store::StreamTeamMetricsResponse team_reply;
  team_reply.set_device_count(1);
  struct Case {
    Stream stream;
    std::string id;
    std::string find;  // the store lookup of the record named
    std::shared_ptr<const google::protobuf::Message> reply;
  } cases[] = {
      {kTeamStream, kTeam, "FindTeam", std::make_shared<store::StreamTeamMetricsResponse>(team_reply)},
      {kDevice, teams_device, "FindDevice", std::make_shared<store::StreamDeviceMetricsResponse>(device_reply(1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream.rpc);
    // Re-seeded on every case, because the previous case removed dave from the team.
    seed_team(kTeam, "carol", "carol", {"dave"});
    stack.clear_calls();
    const std::string path = kStore + c.stream.rpc;
    zorvan::devstack::StreamScript script;
    script.messages = {c.reply};
    script.end = std::nullopt;  // then open until cancelled
    stack.script_stream(path, script);
    StderrCapture capture;
    StreamCall call(channel, kUser + c.stream.rpc, zorvan::testing::bearer("dave"), std::chrono::seconds(20));
    ASSERT_TRUE(call.send_all({request_for(c.id)}));
    // The first scripted reply arrives, so the stream is running before its rights change.
    ASSERT_TRUE(call.read().has_value());
    // Two re-checks have passed while dave is a member: the stream is open.
    ASSERT_TRUE(holds_within([&] { return store_calls(c.find) >= 3; }));
    EXPECT_EQ(stack.cancelled_calls(path), 0);

    // With dave removed, the next re-check denies him. The open call then ends with the same code
    // and message as a refused opening.
    seed_team(kTeam, "carol", "carol", {});
    EXPECT_FALSE(call.read().has_value());
    const grpc::Status status = call.finish();
    EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(status.error_message(), "Permission denied");
    EXPECT_TRUE(holds_within([&] { return stack.cancelled_calls(path) == 1; }));
    // The denial's warning, then the relay's end; no store failure.
    ASSERT_TRUE(holds_within([&] {
      auto lines = lines_of(capture, c.stream.target);
      return !lines.empty() && lines.back().find("Terminating") != std::string::npos;
    }));
    auto lines = lines_of(capture, c.stream.target);
    // Exactly two lines: the warning, which names dave, then "Terminating".
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Unauthorized attempt to access"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("account=dave"), std::string::npos) << lines[0];
  }
}

// A client that stops reading holds the relay at its bound; when it reads
// again every reply comes, in order.
TEST_F(MetricsStreamTest, ASlowClientLosesNothing) {
  // 600 store replies are scripted. The client reads one, then stops for a second while the relay
  // fills up to its bound.
  const std::string device = seed_owned<store::Device>("alice", "alice");
  std::vector<store::StreamDeviceMetricsResponse> many;
  for (int i = 1; i <= 600; ++i) many.push_back(device_reply(i));
  stack.script_stream(kStore + "StreamDeviceMetrics", many, grpc::Status::OK);
  StreamCall call(channel, kUser + kDevice.rpc, zorvan::testing::bearer("alice"));
  ASSERT_TRUE(call.send_all({request_for(device)}));
  ASSERT_TRUE(call.read().has_value());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The first read consumed count 1, so the loop expects counts 2 to 600 and leaves expected at
  // 601.
  std::uint64_t expected = 2;
  while (auto body = call.read()) {
    user::StreamDeviceMetricsResponse got;
    ASSERT_TRUE(got.ParseFromString(*body));
    ASSERT_EQ(got.device_count(), expected++);
  }
  EXPECT_EQ(expected, 601u);
  EXPECT_TRUE(call.finish().ok());
}

// Calls convert directly, without a server. 1 << 63 lies above the signed 64-bit maximum, and NaN
// and a negative value must also pass through unchanged.
TEST(MetricsStreamConversion, FiguresPassUnchangedAndZeroIsNotWritten) {
  store::StreamChassisMetricsResponse chassis;
  chassis.set_device_count(std::uint64_t{1} << 63);
  (*chassis.mutable_current_temps_by_device_c())["a"] = 20.5;
  (*chassis.mutable_current_temps_by_device_c())["b"] = 31.0;
  (*chassis.mutable_oem())[""] = -0.0;
  chassis.set_devices_min_temp_c(-0.0);
  chassis.set_devices_mean_temp_c(std::nan(""));
  chassis.set_devices_max_temp_c(-3.5);
  const auto out = v1::chassis_metrics::convert(std::move(chassis));
  EXPECT_EQ(out.device_count(), std::uint64_t{1} << 63);
  EXPECT_EQ(out.current_temps_by_device_c().size(), 2u);
  EXPECT_EQ(out.current_temps_by_device_c().at("a"), 20.5);
  EXPECT_EQ(out.current_temps_by_device_c().at("b"), 31.0);
  // The -0.0 oem entry comes back as positive zero.
  EXPECT_FALSE(std::signbit(out.oem().at("")));
  EXPECT_TRUE(std::isnan(out.devices_mean_temp_c()));
  EXPECT_EQ(out.devices_max_temp_c(), -3.5);

  store::StreamDeviceMetricsResponse device;
  device.set_device_temp_c(-0.0);
  // A device message whose only figure is -0.0 converts to a message with no bytes, so that zero
  // is treated as unset.
  EXPECT_EQ(v1::device_metrics::convert(std::move(device)).SerializeAsString(), "");  // all zero: no bytes
  store::StreamTeamMetricsResponse team;
  team.set_online_memory_bytes(7);
  // The team conversion keeps a figure of 7 in online_memory_bytes.
  EXPECT_EQ(v1::team_metrics::convert(std::move(team)).online_memory_bytes(), 7u);
}

// Idle streams wait on completion queues: opening many adds no thread.
TEST_F(MetricsStreamTest, IdleStreamsAddNoThreads) {
  // Opens 100 idle device streams to warm up, takes the thread count, opens 1000 more, and allows
  // at most two extra threads.
  const std::string device = seed_owned<store::Device>("alice", "alice");
  zorvan::devstack::StreamScript idle;
  idle.end = std::nullopt;
  stack.script_stream(kStore + "StreamDeviceMetrics", idle);

  // Each Open is heap-held so its context stays at a fixed address while the vector grows; the
  // call is bound to that context.
  struct Open {
    grpc::ClientContext context;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call;
  };
  // A generic stub sends raw bytes, so the test needs no generated client for the user service.
  grpc::GenericStub stub(channel);
  grpc::CompletionQueue queue;
  std::vector<std::unique_ptr<Open>> open;
  auto open_more = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto& o = open.emplace_back(std::make_unique<Open>());
      // Credentials go directly on the context rather than through the bearer helper.
      o->context.AddMetadata("authorization", "Bearer key-alice");
      o->context.set_initial_metadata_corked(true);  // goes out with the request
      o->call = stub.PrepareCall(&o->context, kUser + kDevice.rpc, &queue);
      // Null tags mean completions collect unread on the queue until the drain at the end.
      o->call->StartCall(nullptr);
      grpc::Slice slice(request_for(device));
      o->call->WriteLast(grpc::ByteBuffer(&slice, 1), grpc::WriteOptions(), nullptr);
    }
  };
  // Threads of the core pool are left out of the count; every other named thread is counted.
  const auto core_pool = [](const std::string& name) { return name == "default-executo" || name == "grpc_global_tim"; };
  const auto threads = [&] {
    int total = 0;
    for (const auto& [name, n] : zorvan::testing::threads_by_name()) total += core_pool(name) ? 0 : n;
    return total;
  };

  // Taking the baseline after 100 opens keeps threads started lazily by the first calls from being
  // charged to the next 1000.
  open_more(100);
  ASSERT_TRUE(holds_within([&] { return stack.calls(kStore + kDevice.rpc).size() == 100; }));
  const int warm = threads();
  open_more(1000);
  ASSERT_TRUE(holds_within([&] { return stack.calls(kStore + kDevice.rpc).size() == 1100; }));
  EXPECT_LE(threads(), warm + 2) << zorvan::testing::describe(zorvan::testing::threads_by_name());

  // Every one of the 1100 store calls must see cancellation. The queue is then shut down and
  // drained until Next returns false, which gRPC requires before a completion queue is destroyed.
  for (auto& o : open) o->context.TryCancel();
  EXPECT_TRUE(holds_within([&] { return stack.cancelled_calls(kStore + kDevice.rpc) == 1100; }));
  queue.Shutdown();
  void* tag;
  bool ok;
  while (queue.Next(&tag, &ok)) {
  }
}

}  // namespace
