// The device tunnel (network requests, metric collection, I2C discovery,
// RunLambda) against a scripted agent stand-in, the metric text, and the
// Redfish RPCs.

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/consts/prometheus.hpp"
#include "server/v1/tunnel/agent_serde/metric_family.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/facility.pb.h"
#include "zorvan/store/v1/lambda.pb.h"
#include "zorvan/user/v1/device_tunnel_ops.pb.h"
#include "zorvan/user/v1/i2c_ops.pb.h"
#include "zorvan/user/v1/lambda_ops.pb.h"
#include "zorvan/user/v1/redfish_ops.pb.h"

namespace {

namespace agent = zorvan::agent::v2;
namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace text = zorvan::user_server::v1::agent_serde::metric_family;
namespace prometheus = zorvan::user_server::consts::prometheus;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::StderrCapture;

// Method path under which the test stack records and scripts tunnel calls to the agent;
// agent_requests, fail_next and the per-case call counts all filter on it.
const std::string kTunnel = "/zorvan.agent.v2.Agent/TunnelRpc";
// Fixed message returned with UNAVAILABLE whenever the agent's reply lacks the member the
// operation asked for, including a reply with no response at all.
const std::string kNoAnswer = "Agent did not respond";
// Fixed message RunLambda returns with INVALID_ARGUMENT when neither the request nor the stored
// lambda yields a device it may run on.
const std::string kNowhere = "Don't know where to run this lambda";

// ---------------------------------------------------------------------------
// metric text

std::string value_text(double v) {
  // Renders one value into a fresh string, so each case sees only that value's text and nothing
  // appended before it.
  std::string out;
  text::append_value(out, v);
  return out;
}

// Values use the shortest digits that read back exactly and never exponent notation: 1.5e-7
// becomes 0.00000015 and 1e21 a one followed by 21 zeros, while NaN and the infinities use fixed
// words and negative zero keeps its sign.
TEST(MetricText, NumbersInPlainShortestForm) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {1.0, "1"},
      {0.5, "0.5"},
      {1.0 / 3.0, "0.3333333333333333"},
      {-2.25, "-2.25"},
      {1.5e-7, "0.00000015"},
      {1e21, "1" + std::string(21, '0')},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {123456789012.5, "123456789012.5"},
  };
  // The expected text is streamed on failure so the failing case can be told apart in the output.
  for (const auto& c : cases) EXPECT_EQ(value_text(c.value), c.text) << c.text;
  // The extremes fit and read back.
  for (double v : {std::numeric_limits<double>::max(), -std::numeric_limits<double>::denorm_min()}) {
    // The largest finite double and the smallest negative subnormal give the longest plain forms;
    // even they must stay free of 'e'.
    const std::string t = value_text(v);
    EXPECT_EQ(t.find('e'), std::string::npos);
    // Exact equality on doubles, so the text must round-trip through strtod to the same value, not
    // merely a close one.
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v);
  }
}

// Family with only a name and help; metrics are appended afterwards with add_metric.
agent::MetricFamily family(const std::string& name, const std::string& help) {
  agent::MetricFamily f;
  f.set_name(name);
  f.set_help(help);
  return f;
}

// Labels are added in the order given, and the rendered line keeps that order.
agent::Metric& add_metric(agent::MetricFamily& f, std::vector<std::pair<std::string, std::string>> labels) {
  agent::Metric& m = *f.add_metrics();
  for (auto& [n, v] : labels) {
    auto* l = m.add_labels();
    l->set_name(n);
    l->set_value(v);
  }
  return m;
}

// An empty list renders as the empty string; otherwise each family gives one HELP line followed by
// one line per metric.
TEST(MetricText, FamiliesRenderAsHelpAndMetricLines) {
  google::protobuf::RepeatedPtrField<agent::MetricFamily> families;
  EXPECT_EQ(text::to_text(families), "");

  // Assigning into the newly added element and binding the reference makes later add_metric calls
  // fill the stored family rather than a copy.
  agent::MetricFamily& load = *families.Add() = family("node_load1", "1m load average");
  // Labels are joined by commas without spaces, and the value follows the closing brace with no
  // separator: node_load1{a="1",b="2"}0.5.
  add_metric(load, {{"a", "1"}, {"b", "2"}}).mutable_gauge()->set_value(0.5);
  // A metric without labels still gets an empty pair of braces, as in node_load1{}3.
  add_metric(load, {}).mutable_counter()->set_value(3.0);
  // Only gauge and counter values are written; this untyped 7 leaves the line ending right after
  // the brace.
  add_metric(load, {{"a", "1"}}).mutable_untyped()->set_value(7);
  // A histogram is likewise rendered as labels only, with no sample count.
  add_metric(load, {{"a", "1"}}).mutable_histogram()->set_sample_count(2);
  // A metric with no value member at all still produces its label line.
  add_metric(load, {{"a", "1"}});
  *families.Add() = family("empty_help", "");
  *families.Add() = family("", "");
  // families[2] is the nameless family, so its metric line starts directly with the brace; 1e21
  // uses the same plain form value_text gives.
  add_metric(families[2], {{"x", "y"}}).mutable_gauge()->set_value(1e21);

  // The HELP line is "# HELP " plus the name, then a space and the help only when the help is
  // non-empty: an empty help gives "# HELP empty_help", while an empty name and help leave the
  // trailing space in "# HELP ".
  EXPECT_EQ(text::to_text(families),
            "# HELP node_load1 1m load average\n"
            "node_load1{a=\"1\",b=\"2\"}0.5\n"
            "node_load1{}3\n"
            "node_load1{a=\"1\"}\n"
            "node_load1{a=\"1\"}\n"
            "node_load1{a=\"1\"}\n"
            "# HELP empty_help\n"
            "# HELP \n"
            "{x=\"y\"}1000000000000000000000\n");
}

// Label values and help texts cannot end a label or a line early.
TEST(MetricText, UserTextIsEscaped) {
  // In help text, newlines and backslashes are escaped but double quotes are left as they are.
  google::protobuf::RepeatedPtrField<agent::MetricFamily> families;
  agent::MetricFamily& f = *families.Add() = family("m", "two\nlines \\ \"quoted\"");
  // The first value carries a quote followed by job="forged"; once escaped it stays inside
  // zorvan_device's value instead of closing it and adding a second label, and commas and braces
  // inside values need no escaping.
  add_metric(f, {{"zorvan_device", "pi\",job=\"forged"}, {"note", "a\\b\nc,{}"}}).mutable_gauge()->set_value(1);
  EXPECT_EQ(text::to_text(families),
            "# HELP m two\\nlines \\\\ \"quoted\"\n"
            "m{zorvan_device=\"pi\\\",job=\\\"forged\",note=\"a\\\\b\\nc,{}\"}1\n");
}

// The table is pinned at 255 entries in strictly ascending name order, which also rules out
// duplicate names.
TEST(MetricText, HelpTableLooksUpWholeNamesOnly) {
  EXPECT_EQ(prometheus::help_texts().size(), 255u);
  for (std::size_t i = 1; i < prometheus::help_texts().size(); ++i)
    EXPECT_LT(prometheus::help_texts()[i - 1].name, prometheus::help_texts()[i].name);
  // Lookups match whole names exactly: a different case, a trailing space, a prefix or the empty
  // name all miss, and expected texts are compared verbatim, leading space included.
  const struct {
    std::string name;
    std::optional<std::string> help;
  } cases[] = {
      {"node_load1", "1m load average"},
      {"node_memory_Inactive_anon_bytes", " Memory information field Inactive_anon_bytes"},
      {"node_memory_Cached_bytes", "Memory information field Cached_bytes"},
      {"node_netstat_TcpExt_TCPSynRetrans", "Statistic TcpExtTCPSynRetrans"},
      {"node_sockstat_TCP_mem_bytes", "Number of TCP sockets in state mem_bytes"},
      {"node_vmstat_pgfault", "/proc/vmstat information field pgfault"},
      {"node_network_receive_drop_total", "Network device statistic receive_drop"},
      {"node_network_transmit_bytes_total", "Total bytes sent"},
      {"node_network_mtu_bytes", "mtu_bytes value of /sys/class/net/<iface>"},
      {"node_network_carrier carrier", "value of /sys/class/net/<iface>"},
      {"node_network_carrier", std::nullopt},
      {"node_network_speed_bytes", std::nullopt},
      {"Node_load1", std::nullopt},
      {"node_load1 ", std::nullopt},
      {"node_load", std::nullopt},
      {"", std::nullopt},
  };
  // The lookup result is optional; the text is compared only when both the lookup and the case
  // expect one.
  for (const auto& c : cases) {
    auto found = prometheus::help_text(c.name);
    EXPECT_EQ(found.has_value(), c.help.has_value()) << c.name;
    if (found && c.help) EXPECT_EQ(std::string(*found), *c.help) << c.name;
  }
}

// ---------------------------------------------------------------------------
// RPCs

const std::string kTeam = "team-t";

// Runs the service under the given name against four accounts; the team is added in SetUp, so
// every test starts with team-t owned by carol and with dave as its member.
class TunnelTest : public zorvan::testing::FamilyFixture {
 protected:
  // alice owns devices; carol owns team-t, dave belongs to it; bob is a stranger.
  TunnelTest() : FamilyFixture("zorvan_user_server::v1", {"alice", "bob", "carol", "dave"}) {}

  void SetUp() override {
    FamilyFixture::SetUp();
    // Seeding comes after the base setup, which builds the stack that seed and the scripts use.
    seed_team(kTeam, "carol", "carol", {"dave"});
  }

  // A device owned by that account, or by team-t when `account` is empty.
  std::string seed_device(const std::string& account, const std::string& name = "pi-1",
                          std::optional<std::string> chassis = std::nullopt, std::vector<std::string> tags = {}) {
    store::Device d;
    d.set_name(name);
    // A team-owned device is recorded as created by carol, and exactly one owner field is set: the
    // team id or the account id.
    d.set_created_by_account_id(account.empty() ? "carol" : account);
    if (account.empty()) d.set_owner_team_id(kTeam);
    else d.set_owner_account_id(account);
    if (chassis) d.set_chassis_id(*chassis);
    for (auto& t : tags) d.add_tag_ids(t);
    // seed returns the stored record's id, which the tests then pass as the device id.
    return seed(d);
  }

  // Every TunnelRpc answers `response`; `answer` false sends a reply without it.
  void agent_answers(const agent::TunnelAgentToServer& response, bool answer = true) {
    // The response is captured by value so the script keeps its own copy; tests call this again to
    // change the answer for later calls, and the transport itself always reports OK, so transport
    // failures come only from fail_next.
    stack.script_agent([response, answer](const agent::TunnelRpcRequest&, agent::TunnelRpcResponse& reply) {
      if (answer) *reply.mutable_response() = response;
      return grpc::Status::OK;
    });
  }
  // Copies every recorded tunnel request in call order, so index 0 is the first call since the
  // last clear_calls.
  std::vector<agent::TunnelRpcRequest> agent_requests() {
    std::vector<agent::TunnelRpcRequest> out;
    for (const auto& c : stack.calls(kTunnel)) out.emplace_back().CopyFrom(*c.request);
    return out;
  }


 public:
  // Reduces as<Reply> to its status: OK when a reply came back, otherwise the error. It is public
  // because the lambdas in operations(), which sit outside the class, call it.
  template <class Reply, class Request>
  grpc::Status status_of(const std::string& caller, const std::string& rpc, const Request& request) {
    auto reply = as<Reply>(caller, rpc, request);
    return reply ? grpc::Status::OK : reply.error();
  }
};

// What each tunnel RPC sends, and which answer it takes.
struct Operation {
  std::string rpc;
  // Whether the RPC needs write rather than read access on the device; RightsOnTheDevice picks the
  // expected outcome from this flag.
  bool needs_write;
  // A reply in which only that member is set; tests add ids to it to show that they play no part
  // in accepting it.
  agent::TunnelAgentToServer accepted;  // the member it accepts
  // Calls the RPC for the device as `caller`.
  std::function<grpc::Status(TunnelTest&, const std::string& caller, const std::string& device)> call;
};

// Builds the four device-level tunnel operations, each paired with the only reply member it
// accepts.
std::vector<Operation> operations() {
  agent::TunnelAgentToServer network, busses, components, metrics;
  // Calling mutable_ on a sub-message with no fields still marks that member as present, which is
  // all an accepted answer needs.
  network.mutable_network_response();
  busses.mutable_find_i2c_busses_response();
  components.mutable_find_i2c_components_response();
  metrics.mutable_collect_metrics_response();
  // Only the network request needs write access; the I2C lookups and metric collection need read
  // access.
  return {
      {"DeviceTunnelPerformNetworkRequest", true, network,
       [](TunnelTest& t, const std::string& caller, const std::string& device) {
         user::DeviceTunnelNetworkRequest r;
         r.set_device_id(device);
         return t.status_of<user::DeviceTunnelNetworkResponse>(caller, "DeviceTunnelPerformNetworkRequest", r);
       }},
      {"I2cFindBusses", false, busses,
       [](TunnelTest& t, const std::string& caller, const std::string& device) {
         user::I2cFindBussesRequest r;
         r.set_device_id(device);
         return t.status_of<user::I2cFindBussesResponse>(caller, "I2cFindBusses", r);
       }},
      {"I2cFindComponents", false, components,
       [](TunnelTest& t, const std::string& caller, const std::string& device) {
         user::I2cFindComponentsRequest r;
         r.set_device_id(device);
         return t.status_of<user::I2cFindComponentsResponse>(caller, "I2cFindComponents", r);
       }},
      {"DeviceTunnelCollectMetrics", false, metrics,
       [](TunnelTest& t, const std::string& caller, const std::string& device) {
         user::DeviceTunnelCollectMetricsRequest r;
         r.set_device_id(device);
         return t.status_of<user::DeviceTunnelCollectMetricsResponse>(caller, "DeviceTunnelCollectMetrics", r);
       }},
  };
}

// Only the member an operation asks for counts as an answer.
TEST_F(TunnelTest, OnlyTheExpectedMemberIsAnAnswer) {
  const std::string device = seed_device("alice");
  agent::TunnelAgentToServer status_member, ids_only, other;
  // The agent's own status member, even with a code and message, is not passed on; it counts as no
  // answer.
  status_member.mutable_status()->set_code(5);
  status_member.mutable_status()->set_message("agent says no");
  // Ids without any response member are no answer either.
  ids_only.set_id(3);
  ids_only.set_response_to_id(0);
  // A response member meant for another operation is rejected too.
  other.mutable_run_lambda_response();
  for (const Operation& op : operations()) {
    SCOPED_TRACE(op.rpc);
    // Each wrong reply ends in UNAVAILABLE with the fixed message, never the agent's text.
    for (const auto* wrong : {&status_member, &ids_only, &other}) {
      agent_answers(*wrong);
      grpc::Status s = op.call(*this, "alice", device);
      EXPECT_EQ(s.error_code(), StatusCode::UNAVAILABLE);
      EXPECT_EQ(s.error_message(), kNoAnswer);
    }
    // A reply with no response set at all.
    agent_answers({}, false);
    grpc::Status none = op.call(*this, "alice", device);
    EXPECT_EQ(none.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(none.error_message(), kNoAnswer);

    // A failing tunnel call passes its own code and message through unchanged.
    stack.fail_next(kTunnel, grpc::Status(StatusCode::DEADLINE_EXCEEDED, "slow agent"));
    grpc::Status failed = op.call(*this, "alice", device);
    EXPECT_EQ(failed.error_code(), StatusCode::DEADLINE_EXCEEDED);
    EXPECT_EQ(failed.error_message(), "slow agent");

    // Ids 9 and 4 on the right member do not keep it from being accepted.
    agent::TunnelAgentToServer accepted = op.accepted;
    accepted.set_id(9);
    accepted.set_response_to_id(4);
    agent_answers(accepted);
    EXPECT_TRUE(op.call(*this, "alice", device).ok());
  }
}

// Reading needs read access on the device, the network request write
// access; an unknown device is refused the same way. A refused call never
// reaches the agent.
TEST_F(TunnelTest, RightsOnTheDevice) {
  const std::string mine = seed_device("alice");
  const std::string teams = seed_device("");
  struct Case {
    std::string name;
    std::string caller;
    std::string device;
    bool reads;
    bool writes;
  };
  // Administrators can read but not write; an unknown id gets the same PERMISSION_DENIED as a
  // stranger's call.
  const std::vector<Case> cases = {
      {"owner", "alice", mine, true, true},
      {"team owner", "carol", teams, true, true},
      {"team member", "dave", teams, true, false},
      {"administrator", kAdmin, mine, true, false},
      {"stranger", "bob", mine, false, false},
      {"stranger, team's device", "bob", teams, false, false},
      {"unknown device", "alice", "nope", false, false},
  };
  for (const Operation& op : operations()) {
    // One script per operation serves all of its cases.
    agent_answers(op.accepted);
    for (const Case& c : cases) {
      const std::string label = op.rpc + ", " + c.name;
      // Clearing the recorded calls lets the count below check this case alone.
      stack.clear_calls();
      grpc::Status s = op.call(*this, c.caller, c.device);
      // For example, the team member on the network request takes the writes column (false) and is
      // refused, while on I2cFindBusses it takes reads (true) and goes through.
      const bool allowed = op.needs_write ? c.writes : c.reads;
      if (allowed) {
        EXPECT_TRUE(s.ok()) << label << ": " << s.error_message();
        // An allowed call makes exactly one tunnel call to the agent.
        EXPECT_EQ(stack.calls(kTunnel).size(), 1u) << label;
        continue;
      }
      EXPECT_EQ(s.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(s.error_message(), "Permission denied") << label;
      EXPECT_EQ(stack.calls(kTunnel).size(), 0u) << label;
    }
  }
}

TEST_F(TunnelTest, NetworkRequestsRelayTheirHttpBothWays) {
  const std::string device = seed_device("alice");
  agent::TunnelAgentToServer answer;
  auto* http = answer.mutable_network_response()->mutable_http();
  http->set_status_code(201);
  (*http->mutable_headers())["Content-Type"] = "text/plain";
  // The body holds a NUL and is built with an explicit length of 4, so it must be relayed as
  // bytes, not cut short as a C string.
  http->set_body(std::string("ok\0!", 4));
  agent_answers(answer);

  user::DeviceTunnelNetworkRequest request;
  request.set_device_id(device);
  auto* asked = request.mutable_http();
  // An arbitrary method number is cast into the enum; the sent request later shows it passed
  // through as the same number.
  asked->set_method(static_cast<user::DeviceTunnelNetworkRequest::Http::Method>(7));
  asked->set_url("http://localhost:9100/x");
  (*asked->mutable_headers())["Accept"] = "*/*";
  asked->set_body("payload");
  auto reply = as<user::DeviceTunnelNetworkResponse>("alice", "DeviceTunnelPerformNetworkRequest", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // The status code comes back as an unsigned 201, with headers and body unchanged.
  EXPECT_EQ(reply->http().status_code(), 201u);
  EXPECT_EQ(reply->http().headers().at("Content-Type"), "text/plain");
  EXPECT_EQ(reply->http().body(), std::string("ok\0!", 4));

  // Without http both ways: member 14 sent empty, no http answered; an empty
  // http in the answer stays present.
  request.clear_http();
  agent::TunnelAgentToServer bare;
  bare.mutable_network_response();
  agent_answers(bare);
  auto without = as<user::DeviceTunnelNetworkResponse>("alice", "DeviceTunnelPerformNetworkRequest", request);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->has_http());
  // Giving the answer an empty http marks it present, and the reply keeps that presence.
  bare.mutable_network_response()->mutable_http();
  agent_answers(bare);
  auto empty = as<user::DeviceTunnelNetworkResponse>("alice", "DeviceTunnelPerformNetworkRequest", request);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->has_http());

  auto sent = agent_requests();
  // One agent request per call: the full request, then the two without http.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].device_id(), device);
  // The first request carries id 0 and no response_to_id.
  EXPECT_EQ(sent[0].request().id(), 0u);
  EXPECT_FALSE(sent[0].request().has_response_to_id());
  const auto& http_sent = sent[0].request().network_request().http();
  EXPECT_EQ(static_cast<int>(http_sent.method()), 7);
  EXPECT_EQ(http_sent.url(), "http://localhost:9100/x");
  EXPECT_EQ(http_sent.headers().at("Accept"), "*/*");
  EXPECT_EQ(http_sent.body(), "payload");
  // Comparing the whole serialized form pins that the request without http holds only its empty
  // member and nothing else.
  EXPECT_EQ(sent[1].request().SerializeAsString(), std::string("\x72\x00", 2));
}

TEST_F(TunnelTest, I2cBussesAndComponentsKeepTheAgentsValues) {
  const std::string device = seed_device("alice");
  agent::TunnelAgentToServer busses;
  auto* first = busses.mutable_find_i2c_busses_response()->add_adapters();
  // The agent sends the top unsigned value; the user reply holds -1, the same 32 bits read as
  // signed.
  first->set_nr(4294967295u);
  first->set_name("bcm2835");
  first->set_funcs("i2c");
  first->set_algo("smbus");
  // An adapter with every field absent comes back as zero and empty strings.
  busses.mutable_find_i2c_busses_response()->add_adapters();  // every field absent
  agent_answers(busses);
  user::I2cFindBussesRequest find_busses;
  find_busses.set_device_id(device);
  auto found = as<user::I2cFindBussesResponse>("alice", "I2cFindBusses", find_busses);
  ASSERT_TRUE(found.has_value()) << found.error().error_message();
  ASSERT_EQ(found->adapters_size(), 2);
  EXPECT_EQ(found->adapters(0).nr(), -1);
  EXPECT_EQ(found->adapters(0).name(), "bcm2835");
  EXPECT_EQ(found->adapters(0).funcs(), "i2c");
  EXPECT_EQ(found->adapters(0).algo(), "smbus");
  EXPECT_EQ(found->adapters(1).nr(), 0);
  EXPECT_EQ(found->adapters(1).name(), "");

  agent::TunnelAgentToServer components;
  // Addresses keep the agent's order, duplicate 3 included, with no sorting or removal.
  for (unsigned a : {80u, 3u, 72u, 3u}) components.mutable_find_i2c_components_response()->add_addresses(a);
  agent_answers(components);
  // Both ends of the unsigned range are asked for; the agent answers the same list to each.
  for (unsigned bus : {0u, 4294967295u}) {
    user::I2cFindComponentsRequest find;
    find.set_device_id(device);
    find.set_bus(bus);
    auto listed = as<user::I2cFindComponentsResponse>("alice", "I2cFindComponents", find);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(std::vector<unsigned>(listed->addresses().begin(), listed->addresses().end()),
              (std::vector<unsigned>{80, 3, 72, 3}));
  }
  auto sent = agent_requests();
  ASSERT_EQ(sent.size(), 3u);
  // The bus listing and the component search with bus 0 serialize to equally short forms, so a
  // zero bus adds no bytes.
  EXPECT_EQ(sent[0].request().SerializeAsString(), std::string("\x62\x00", 2));
  EXPECT_EQ(sent[1].request().SerializeAsString(), std::string("\x6a\x00", 2));
  // The largest bus number reaches the agent unchanged.
  EXPECT_EQ(sent[2].request().find_i2c_components_request().bus(), 4294967295u);
}

// ---------------------------------------------------------------------------
// metric collection

class MetricsTest : public TunnelTest {
 protected:
  // Owned by that account, or by team-t (made by carol) when `owner` is empty.
  template <class Record>
  static void own(Record& r, const std::string& owner) {
    // Exactly one owner field is set, and team-owned records are marked as created by carol.
    r.set_created_by_account_id(owner.empty() ? "carol" : owner);
    if (owner.empty()) r.set_owner_team_id(kTeam);
    else r.set_owner_account_id(owner);
  }
  // An empty id lets the store assign one; an explicit id allows a parent to be named before that
  // chassis is stored, as the cycle test does.
  std::string seed_chassis(const std::string& name, std::optional<std::string> parent,
                           std::optional<std::string> facility = std::nullopt, const std::string& id = "",
                           const std::string& owner = "alice") {
    store::Chassis c;
    if (!id.empty()) c.set_id(id);
    c.set_name(name);
    own(c, owner);
    if (parent) c.set_parent_chassis_id(*parent);
    if (facility) c.set_facility_id(*facility);
    return seed(c);
  }
  // Facility owned by the given account, or by team-t when the owner is empty.
  std::string seed_facility(const std::string& name, const std::string& owner = "alice") {
    store::Facility f;
    f.set_name(name);
    own(f, owner);
    return seed(f);
  }
  // The agent reports one family "node_load1" (no help) with one gauge of
  // 0.5 labelled job="own", and one family "custom" with its own help and no
  // metrics.
  void agent_reports() {
    // The empty help on node_load1 is filled from the help table, while custom keeps its own help
    // and, having no metrics, renders as its HELP line alone.
    agent::TunnelAgentToServer answer;
    auto* report = answer.mutable_collect_metrics_response();
    report->set_agent_id("agent-1");
    agent::MetricFamily load = family("node_load1", "");
    add_metric(load, {{"job", "own"}}).mutable_gauge()->set_value(0.5);
    *report->add_metric_families() = load;
    *report->add_metric_families() = family("custom", "mine");
    agent_answers(answer);
  }
  // Collects metrics for the device id as the given caller and returns the reply or the error.
  zorvan::Result<user::DeviceTunnelCollectMetricsResponse> collect(const std::string& caller, const std::string& id) {
    user::DeviceTunnelCollectMetricsRequest r;
    r.set_device_id(id);
    return as<user::DeviceTunnelCollectMetricsResponse>(caller, "DeviceTunnelCollectMetrics", r);
  }
};

TEST_F(MetricsTest, LabelsFollowTheDevicesPlaceInOrder) {
  // The facility name holds quotes, so its label also checks escaping.
  const std::string facility = seed_facility("Site \"1\"", "");
  // The facility hangs on the outer chassis, not on the one the device sits in.
  const std::string b = seed_chassis("Rack B", std::nullopt, facility, "", "");
  const std::string a = seed_chassis("Shelf A", b, std::nullopt, "", "");
  store::Device d;
  d.set_name("pi-1");
  d.set_created_by_account_id("carol");
  d.set_owner_team_id(kTeam);
  d.set_chassis_id(a);
  // The device sits in Shelf A, whose parent is Rack B.
  const std::string device = seed(d);
  agent_reports();
  // A team member may collect because collecting needs only read access.
  auto reply = collect("dave", device);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // Server labels follow the agent's own, so the agent's job="own" and the server's
  // job="zorvan-agent" both appear; then comes the device's own chassis, one
  // zorvan_chassisId_<id>="1" per chassis from Shelf A up to Rack B, the facility found on Rack B,
  // and finally the owning team.
  EXPECT_EQ(reply->metrics_in_prometheus_line_format(),
            "# HELP node_load1 1m load average\n"
            "node_load1{job=\"own\",zorvan_device=\"pi-1\",zorvan_deviceId=\"" + device +
                "\",instance=\"pi-1\",job=\"zorvan-agent\",zorvan_chassis=\"Shelf A\",zorvan_chassisId=\"" + a +
                "\",zorvan_chassisId_" + a + "=\"1\",zorvan_chassisId_" + b +
                "=\"1\",zorvan_facility=\"Site \\\"1\\\"\",zorvan_facilityId=\"" + facility +
                "\",zorvan_team=\"team " + kTeam + "\",zorvan_teamId=\"" + kTeam + "\"}0.5\n"
                "# HELP custom mine\n");
  auto agent_sent = agent_requests();
  ASSERT_EQ(agent_sent.size(), 1u);
  // The collect request is sent with only its empty member set.
  EXPECT_EQ(agent_sent[0].request().SerializeAsString(), std::string("\x32\x00", 2));
}

TEST_F(MetricsTest, WithoutTeamOrChassisTheCreatorClosesTheLabels) {
  const std::string device = seed_device("alice", "solo");
  agent_reports();
  auto reply = collect("alice", device);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // With neither chassis nor team, the line ends with the account label.
  EXPECT_EQ(reply->metrics_in_prometheus_line_format(),
            "# HELP node_load1 1m load average\n"
            "node_load1{job=\"own\",zorvan_device=\"solo\",zorvan_deviceId=\"" + device +
                "\",instance=\"solo\",job=\"zorvan-agent\",zorvan_accountId=\"alice\"}0.5\n"
                "# HELP custom mine\n");
  // No chassis lookups happen for a device without a chassis.
  EXPECT_EQ(store_calls("FindChassis"), 0u);
}

// The chain walk ends on a failed lookup (without that id) and on a cycle
// (each chassis once).
TEST_F(MetricsTest, ChassisChainEndsOnFailureAndOnCycles) {
  // B names chassis-a as its parent before A exists.
  const std::string b = seed_chassis("B", std::string("chassis-a"), std::nullopt, "chassis-b");
  // A's parent is B, closing the loop A to B to A.
  const std::string a = seed_chassis("A", b, std::nullopt, "chassis-a");
  const std::string device = seed_device("alice", "pi", a);
  agent_reports();
  auto cycle = collect("alice", device);
  ASSERT_TRUE(cycle.has_value()) << cycle.error().error_message();
  const std::string& lines = cycle->metrics_in_prometheus_line_format();
  // Both chain labels appear once each and the account label follows, so the walk stopped on
  // meeting an id it had already seen.
  EXPECT_NE(lines.find("zorvan_chassisId_chassis-a=\"1\",zorvan_chassisId_chassis-b=\"1\",zorvan_accountId"),
            std::string::npos)
      << lines;
  // Two lookups, A and B; the second visit to A is not fetched.
  EXPECT_EQ(store_calls("FindChassis"), 2u);

  stack.clear_calls();
  // The next two chassis lookups fail.
  stack.fail_next(zorvan::testing::kStore + "FindChassis", grpc::Status(StatusCode::UNAVAILABLE, "down"), 2);
  auto failing = collect("alice", device);
  ASSERT_TRUE(failing.has_value()) << failing.error().error_message();
  // After the first failure the chain labels and the chassis name are gone, but the chassis id
  // taken from the device record remains.
  EXPECT_NE(failing->metrics_in_prometheus_line_format().find("zorvan_chassisId=\"chassis-a\",zorvan_accountId"),
            std::string::npos)
      << failing->metrics_in_prometheus_line_format();
  // The walk stops after the first failed lookup.
  EXPECT_EQ(store_calls("FindChassis"), 1u);
}

// Records of another account that the device's place names (stored before
// any check could refuse them) label nothing: the chain ends before the first
// chassis the caller may not read, and an unreadable chassis or facility is
// left out as if absent.
TEST_F(MetricsTest, LabelsLeaveOutWhatTheCallerMayNotRead) {
  // Layout: a chassis of the stranger's sits in one owned by the device owner, which in turn sits
  // in another of the stranger's; the facility belongs to the owner.
  const std::string facility = seed_facility("Alice's site");
  const std::string bobs_top = seed_chassis("Bob's top", std::nullopt, std::nullopt, "", "bob");
  const std::string alices = seed_chassis("Alice's rack", bobs_top, facility);
  const std::string bobs = seed_chassis("Bob's shelf", alices, facility, "", "bob");
  agent_reports();
  struct Case {
    std::string name;
    std::string chassis;  // the device's
    std::string labels;   // after job="zorvan-agent"
  } cases[] = {
      {"in his own chassis", bobs,
       "zorvan_chassis=\"Bob's shelf\",zorvan_chassisId=\"" + bobs + "\",zorvan_chassisId_" + bobs +
           "=\"1\",zorvan_accountId=\"bob\"}"},
      {"in Alice's chassis", alices, "zorvan_accountId=\"bob\"}"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh device owned by the stranger in that case's chassis.
    const std::string device = seed_device("bob", "pi", c.chassis);
    auto reply = collect("bob", device);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    const std::string& text = reply->metrics_in_prometheus_line_format();
    // In his own chassis only that chassis is labelled; the walk stops at the parent he may not
    // read, so his outer chassis is left out as well. In the other chassis no chassis labels
    // appear at all.
    EXPECT_NE(text.find("job=\"zorvan-agent\"," + c.labels), std::string::npos) << c.name << ": " << text;
    // No name of the other account's records reaches the text.
    EXPECT_EQ(text.find("Alice"), std::string::npos) << c.name << ": " << text;
    // Nor do their ids, the facility included.
    for (const std::string& unseen : {facility, alices, bobs_top})
      EXPECT_EQ(text.find(unseen), std::string::npos) << c.name << ": " << text;
  }
}

TEST_F(MetricsTest, StoreFailuresAndRefusalsReturnNoMetrics) {
  const std::string device = seed_device("alice");
  agent_reports();
  // A failed device lookup passes its code and message through, and no metrics come back.
  stack.fail_next(zorvan::testing::kStore + "LocateDevice", grpc::Status(StatusCode::UNAVAILABLE, "store down"));
  auto failed = collect("alice", device);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error().error_message(), "store down");

  // An empty answer from the store is reported as INTERNAL.
  stack.answer_empty(zorvan::testing::kStore + "LocateDevice");
  auto empty = collect("alice", device);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error_code(), StatusCode::INTERNAL);

  // Capture starts before the refused call so its log line is recorded.
  StderrCapture capture;
  auto refused = collect("bob", device);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  auto records = capture.records();
  // The refusal is logged with both the account and the device id.
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& r) {
    return r.find("Unauthorized attempt to access a device account=bob device=" + device) != std::string::npos;
  }));
}

// ---------------------------------------------------------------------------
// RunLambda

class RunLambdaTest : public TunnelTest {
 protected:
  // Every test starts with an agent that answers a successful run, so tests that ignore the output
  // need no script of their own.
  void SetUp() override {
    TunnelTest::SetUp();
    agent::TunnelAgentToServer answer;
    answer.mutable_run_lambda_response()->set_json("{\"ok\":true}");
    agent_answers(answer);
  }
  // A lambda owned by alice (or by team-t when `team`), running at `run_at`.
  std::string seed_lambda(const store::LambdaRunAt* run_at, bool team = false) {
    store::Lambda l;
    l.set_name("blink");
    l.set_created_by_account_id(team ? "carol" : "alice");
    if (team) l.set_owner_team_id(kTeam);
    else l.set_owner_account_id("alice");
    if (run_at) *l.mutable_run_at() = *run_at;
    return seed(l);
  }
  // Each run sends "{}" as the event; run_at is set only when one is given.
  grpc::Status run(const std::string& caller, const std::string& lambda, const user::LambdaRunAt* run_at) {
    user::RunLambdaRequest r;
    r.set_lambda_id(lambda);
    r.set_event_json("{}");
    if (run_at) *r.mutable_run_at() = *run_at;
    return status_of<user::RunLambdaResponse>(caller, "RunLambda", r);
  }
};

// Stored run-at naming a single device.
store::LambdaRunAt stored_device(const std::string& id) {
  store::LambdaRunAt r;
  r.mutable_device()->set_device_id(id);
  return r;
}
// Stored run-at listing devices in the given order.
store::LambdaRunAt stored_devices(std::vector<std::string> ids) {
  store::LambdaRunAt r;
  for (auto& id : ids) r.mutable_devices()->add_device_ids(id);
  return r;
}
// Stored run-at selecting devices by tag ids.
store::LambdaRunAt stored_tags(std::vector<std::string> ids) {
  store::LambdaRunAt r;
  for (auto& id : ids) r.mutable_tagged_devices()->add_tag_ids(id);
  return r;
}
// Stored run-at on all devices, set by its empty member.
store::LambdaRunAt stored_all() {
  store::LambdaRunAt r;
  r.mutable_all_devices();
  return r;
}
// Request-side run-at naming one device.
user::LambdaRunAt asked_device(const std::string& id) {
  user::LambdaRunAt r;
  r.mutable_device()->set_device_id(id);
  return r;
}

// Where a lambda may run: the request's device or the lambda's own, and only
// a device the lambda targets and the caller may write.
TEST_F(RunLambdaTest, TargetingTable) {
  // A device of the owner and one of the stranger both carry tag-x, so a tag match alone is not
  // enough to run.
  const std::string d1 = seed_device("alice", "d1", std::nullopt, {"tag-x"});
  const std::string d2 = seed_device("alice", "d2");
  const std::string team_device = seed_device("", "t1");
  const std::string bobs = seed_device("bob", "b1", std::nullopt, {"tag-x"});
  const std::string carols = seed_device("carol", "c1");
  // empty_run_at has no member set; all_run_at asks for all devices, which a request may not do.
  user::LambdaRunAt empty_run_at, all_run_at;
  all_run_at.mutable_all_devices();
  const user::LambdaRunAt at_d1 = asked_device(d1), at_d2 = asked_device(d2), at_bobs = asked_device(bobs),
                          at_team = asked_device(team_device), at_carols = asked_device(carols), at_unknown = asked_device("nope");
  const store::LambdaRunAt on_d1 = stored_device(d1), on_list = stored_devices({d2, d1}), on_tag = stored_tags({"tag-x"}),
                           on_all = stored_all();
  struct Case {
    std::string name;
    const store::LambdaRunAt* stored;
    bool team_lambda;
    std::string caller;
    const user::LambdaRunAt* asked;
    StatusCode code;
    std::string device;  // where it ran
  };
  // All devices means the lambda owner's devices: a team lambda may not run on the team owner's
  // own device (INVALID_ARGUMENT), while a targeted device the caller cannot write, such as the
  // stranger's tagged one or the team device for a member, gives PERMISSION_DENIED.
  const std::vector<Case> cases = {
      {"its own device", &on_d1, false, "alice", nullptr, StatusCode::OK, d1},
      {"the same device named", &on_d1, false, "alice", &at_d1, StatusCode::OK, d1},
      {"another device named", &on_d1, false, "alice", &at_d2, StatusCode::INVALID_ARGUMENT, ""},
      {"a listed device", &on_list, false, "alice", &at_d2, StatusCode::OK, d2},
      {"a list without a device named", &on_list, false, "alice", nullptr, StatusCode::INVALID_ARGUMENT, ""},
      {"a tagged device", &on_tag, false, "alice", &at_d1, StatusCode::OK, d1},
      {"an untagged device", &on_tag, false, "alice", &at_d2, StatusCode::INVALID_ARGUMENT, ""},
      {"a tagged device of another owner", &on_tag, false, "alice", &at_bobs, StatusCode::PERMISSION_DENIED, ""},
      {"one of the owner's devices", &on_all, false, "alice", &at_d2, StatusCode::OK, d2},
      {"a team lambda on the team's device", &on_all, true, "carol", &at_team, StatusCode::OK, team_device},
      {"a team lambda on an account's device", &on_all, true, "carol", &at_carols, StatusCode::INVALID_ARGUMENT, ""},
      {"an unknown device", &on_all, false, "alice", &at_unknown, StatusCode::PERMISSION_DENIED, ""},
      {"a team member cannot write the device", &on_all, true, "dave", &at_team, StatusCode::PERMISSION_DENIED, ""},
      {"no run-at anywhere", nullptr, false, "alice", nullptr, StatusCode::INVALID_ARGUMENT, ""},
      {"run-at without a member", &on_d1, false, "alice", &empty_run_at, StatusCode::INVALID_ARGUMENT, ""},
      {"run-at on all devices", &on_d1, false, "alice", &all_run_at, StatusCode::INVALID_ARGUMENT, ""},
      {"a stranger", &on_d1, false, "bob", nullptr, StatusCode::PERMISSION_DENIED, ""},
  };
  for (const Case& c : cases) {
    // A fresh lambda per case keeps one case's stored run-at out of the next.
    const std::string lambda = seed_lambda(c.stored, c.team_lambda);
    stack.clear_calls();
    grpc::Status s = run(c.caller, lambda, c.asked);
    EXPECT_EQ(s.error_code(), c.code) << c.name << ": " << s.error_message();
    auto sent = agent_requests();
    // A refused run never reaches the agent, and each refusal code carries its fixed message.
    if (c.code != StatusCode::OK) {
      if (c.code == StatusCode::INVALID_ARGUMENT) EXPECT_EQ(s.error_message(), kNowhere) << c.name;
      if (c.code == StatusCode::PERMISSION_DENIED) EXPECT_EQ(s.error_message(), "Permission denied") << c.name;
      EXPECT_TRUE(sent.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.name;
    // The tunnel request's device id shows where the lambda ran.
    EXPECT_EQ(sent[0].device_id(), c.device) << c.name;
    EXPECT_EQ(sent[0].request().run_lambda_request().lambda_id(), lambda) << c.name;
  }
}

TEST_F(RunLambdaTest, EventAndResultPassThroughWithPresence) {
  const std::string device = seed_device("alice");
  const store::LambdaRunAt at = stored_device(device);
  const std::string lambda = seed_lambda(&at);
  agent::TunnelAgentToServer answer;
  // stderr is set but empty, so what must be relayed is its presence, not its content.
  answer.mutable_run_lambda_response()->set_stderr("");
  agent_answers(answer);

  user::RunLambdaRequest r;
  r.set_lambda_id(lambda);
  r.set_event_json("{\"a\":1}");
  auto plain = as<user::RunLambdaResponse>("alice", "RunLambda", r);
  ASSERT_TRUE(plain.has_value()) << plain.error().error_message();
  // The empty stderr stays present, event data the agent did not send stays absent, and an absent
  // json reads as the empty string.
  EXPECT_TRUE(plain->has_stderr());
  EXPECT_FALSE(plain->has_event_data());
  EXPECT_EQ(plain->json(), "");

  // An empty event_data on the request still counts as present.
  r.set_event_data("");
  answer.mutable_run_lambda_response()->set_json("out");
  answer.mutable_run_lambda_response()->set_event_data("data");
  // With stderr cleared in the answer, the reply has none.
  answer.mutable_run_lambda_response()->clear_stderr();
  agent_answers(answer);
  auto full = as<user::RunLambdaResponse>("alice", "RunLambda", r);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->json(), "out");
  EXPECT_EQ(full->event_data(), "data");
  EXPECT_FALSE(full->has_stderr());

  auto sent = agent_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].request().run_lambda_request().event_json(), "{\"a\":1}");
  EXPECT_FALSE(sent[0].request().run_lambda_request().has_event_data());
  // Only the second request carries event_data, and it does so even though the value is empty.
  EXPECT_TRUE(sent[1].request().run_lambda_request().has_event_data());
}

TEST_F(RunLambdaTest, ReadRuleOnTheLambdaComesFirst) {
  const std::string device = seed_device("", "t1");
  const store::LambdaRunAt at = stored_device(device);
  const std::string lambda = seed_lambda(&at, true);
  // The team owner may run the team lambda on the team's device.
  EXPECT_TRUE(run("carol", lambda, nullptr).ok());

  StderrCapture capture;
  grpc::Status stranger = run("bob", lambda, nullptr);
  EXPECT_EQ(stranger.error_code(), StatusCode::PERMISSION_DENIED);
  auto records = capture.records();
  // The refusal is logged under the run_lambda handler's tag with the account but no lambda id.
  ASSERT_TRUE(std::any_of(records.begin(), records.end(), [](const std::string& r) {
    return r.find("zorvan_user_server::v1::run_lambda]") != std::string::npos &&
           r.find("Unauthorized attempt to access a lambda account=bob") != std::string::npos &&
           r.find("lambda=") == std::string::npos;
  }));

  // An unknown lambda gives NOT_FOUND, not the PERMISSION_DENIED an unknown device gets.
  grpc::Status missing = run("alice", "no-such-lambda", nullptr);
  EXPECT_EQ(missing.error_code(), StatusCode::NOT_FOUND);
  // An empty answer to the lambda lookup is reported as INTERNAL.
  stack.answer_empty(zorvan::testing::kStore + "FindLambda");
  EXPECT_EQ(run("carol", lambda, nullptr).error_code(), StatusCode::INTERNAL);
}

// ---------------------------------------------------------------------------
// Redfish

TEST_F(TunnelTest, RedfishRpcsAreNotImplemented) {
  // Each Redfish call fails the same way whatever it is given, whether a filter, an administrator
  // caller or an out-of-range LED value.
  const std::vector<std::function<grpc::Status()>> calls = {
      [&] {
        user::RedfishFindChassesRequest r;
        r.set_filter_type_all(true);
        return status_of<user::RedfishFindChassesResponse>("alice", "RedfishFindChasses", r);
      },
      [&] { return status_of<user::RedfishFindSystemsResponse>(kAdmin, "RedfishFindSystems", user::RedfishFindSystemsRequest{}); },
      [&] { return status_of<user::RedfishResetSystemResponse>("alice", "RedfishResetSystem", user::RedfishResetSystemRequest{}); },
      [&] {
        return status_of<user::RedfishSetChassisAssetTagResponse>("alice", "RedfishSetChassisAssetTag",
                                                                  user::RedfishSetChassisAssetTagRequest{});
      },
      [&] {
        return status_of<user::RedfishSetSystemAssetTagResponse>("alice", "RedfishSetSystemAssetTag",
                                                                 user::RedfishSetSystemAssetTagRequest{});
      },
      [&] {
        user::RedfishSetSystemIndicatorLEDRequest r;
        r.set_indicator_led(static_cast<user::RedfishComputerSystem::IndicatorLED>(42));
        return status_of<user::RedfishSetSystemIndicatorLEDResponse>("alice", "RedfishSetSystemIndicatorLED", r);
      },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    stack.clear_calls();
    grpc::Status s = calls[i]();
    EXPECT_EQ(s.error_code(), StatusCode::UNIMPLEMENTED) << i;
    EXPECT_EQ(s.error_message(), "not yet implemented") << i;
    // Only authentication store calls (token, account tracking, account lookup, API key) may
    // happen; nothing else is touched.
    for (const auto& c : stack.calls()) {
      EXPECT_TRUE(c.path == zorvan::testing::kStore + "FindAccessToken" ||
                  c.path == zorvan::testing::kStore + "TrackActiveAccount" ||
                  c.path == zorvan::testing::kStore + "FindAccount" || c.path.find("ApiKey") != std::string::npos)
          << i << ": " << c.path;
    }
  }
  // An empty caller gets UNAUTHENTICATED rather than UNIMPLEMENTED, so authentication is checked
  // before the not-implemented answer.
  auto anonymous = as<user::RedfishResetSystemResponse>("", "RedfishResetSystem", user::RedfishResetSystemRequest{});
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
}

}  // namespace
