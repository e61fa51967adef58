// Service instances, endpoints, checkout sessions and the Stripe client,
// against the backend stand-ins and a local HTTPS Stripe stand-in; the JSON
// form of an instance and the host name rule on their own.

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/clients/stripe.hpp"
#include "server/text/service_instance_json.hpp"
#include "server/v1/families/service_instances.hpp"
#include "server/v1/kit/references.hpp"
#include "support/family_fixture.hpp"
#include "support/process_stats.hpp"
#include "support/smtp_server.hpp"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/endpoint.pb.h"
#include "zorvan/store/v1/lambda.pb.h"
#include "zorvan/store/v1/plan.pb.h"
#include "zorvan/store/v1/service.pb.h"
#include "zorvan/store/v1/ssh_key.pb.h"
#include "zorvan/store/v1/stripe.pb.h"
#include "zorvan/user/v1/endpoint_ops.pb.h"
#include "zorvan/user/v1/service_instance_ops.pb.h"
#include "zorvan/user/v1/stripe_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace json_form = zorvan::user_server::service_instance_json;
namespace references = zorvan::user_server::v1::references;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::StderrCapture;
using zorvan::testing::TestCa;

// ---------------------------------------------------------------------------
// the JSON form

TEST(InstanceJson, EmptyRecordAndPresence) {
  // An empty record writes every non-optional field, empty lists and maps included, but leaves out
  // fields with explicit presence such as ownerAccountId and imageId.
  user::ServiceInstance empty;
  EXPECT_EQ(*json_form::write(empty),
            R"({"id":"","serviceId":"","planId":"","deviceIds":[],"sshKeyIds":[],"metadata":{},"privateMetadata":{},)"
            R"("createdByAccountId":"","endpointIds":[]})");
  // Set to empty strings, those optional fields now appear: presence, not content, decides.
  user::ServiceInstance some;
  some.set_owner_account_id("");
  some.set_image_id("");
  some.add_device_ids("d\"1\n\x01/é");
  // Present optional fields take their own places in the key order: imageId after sshKeyIds,
  // ownerAccountId last.
  EXPECT_EQ(*json_form::write(some),
            R"({"id":"","serviceId":"","planId":"","deviceIds":["d\"1\n\u0001/é"],"sshKeyIds":[],"imageId":"",)"
            R"("metadata":{},"privateMetadata":{},"createdByAccountId":"","endpointIds":[],"ownerAccountId":""})");
}

// write_time uses the shortest of three, six or nine fraction digits that holds the nanos
// (500000000 as .500, 120000 as .000120, 1500 as .000001500) and drops the fraction at zero; each
// accepted case must also read back to the same seconds and nanos.
TEST(InstanceJson, TimeStamps) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string text;  // or the failure
    bool ok;
  };
  // Years beyond four digits get a sign (+10000), and year zero is written as 0000. Seconds 59
  // with 1000000001 nanos is written as second 60, while 1000000000 nanos at seconds 58 and
  // 2000000000 at seconds 59 fail; negative nanos fail with the integer conversion text.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00+00:00", true},
      {0, 500000000, "1970-01-01T00:00:00.500+00:00", true},
      {0, 120000, "1970-01-01T00:00:00.000120+00:00", true},
      {0, 1500, "1970-01-01T00:00:00.000001500+00:00", true},
      {-62135596801, 0, "0000-12-31T23:59:59+00:00", true},
      {253402300800, 0, "+10000-01-01T00:00:00+00:00", true},
      {59, 1000000001, "1970-01-01T00:00:60.000000001+00:00", true},
      {0, -1, "out of range integral type conversion attempted", false},
      {58, 1000000000, "invalid or out-of-range datetime", false},
      {59, 2000000000, "invalid or out-of-range datetime", false},
      {INT64_MAX, 0, "invalid or out-of-range datetime", false},
  };
  for (const Case& c : cases) {
    google::protobuf::Timestamp t;
    t.set_seconds(c.seconds);
    t.set_nanos(c.nanos);
    auto written = json_form::write_time(t);
    ASSERT_EQ(written.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *written : written.error(), c.text);
    // Failures have no text to read back, so only accepted cases are round-tripped through write
    // and read.
    if (!c.ok) continue;
    user::ServiceInstance r;
    *r.mutable_created_at() = t;
    auto back = json_form::read(*json_form::write(r));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->created_at().seconds(), c.seconds) << c.text;
    EXPECT_EQ(back->created_at().nanos(), c.nanos) << c.text;
  }
  // A bad timestamp anywhere in the record makes the whole write fail with the conversion's text.
  user::ServiceInstance bad;
  bad.mutable_updated_at()->set_nanos(-5);
  EXPECT_EQ(json_form::write(bad).error(), "out of range integral type conversion attempted");
}

TEST(InstanceJson, RoundTripOfAFullRecord) {
  user::ServiceInstance r;
  r.set_id("i");
  r.set_owner_account_id("o");
  r.set_service_id("s");
  r.set_plan_id("p");
  r.add_device_ids("d1");
  r.add_device_ids("d1");
  r.add_ssh_key_ids("k");
  r.set_image_id("img");
  (*r.mutable_metadata())["hostname"] = "a.b";
  (*r.mutable_private_metadata())["x"] = "\t";
  r.mutable_created_at()->set_seconds(1700000000);
  r.set_created_by_account_id("c");
  r.mutable_deleted_at()->set_seconds(1);
  r.set_deleted_by_account_id("");
  r.mutable_updated_at()->set_nanos(7);
  r.set_updated_by_account_id("u");
  r.set_stripe_subscription_id("sub");
  r.add_endpoint_ids("e");
  r.set_dashboard_url("https://x/");
  // Comparing serialized bytes checks presence and list order too: the duplicate device id and the
  // empty deleted_by must come back as written.
  auto back = json_form::read(*json_form::write(r));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->SerializeAsString(), r.SerializeAsString());
}

TEST(InstanceJson, Reading) {
  // Reading accepts the snake_case name service_id and skips unknown keys with nested values. A
  // later map key wins ("a" ends as "2"), offsets are converted to UTC, and null on an optional
  // field leaves it absent. An imageId of null followed by "x" yields "x".
  auto r = json_form::read(R"( {"service_id":"s","imageId":null,"imageId":"x","extra":[1,{"a":[]}],"id":"y",)"
                           R"("metadata":{"a":"1","a":"2"},"createdAt":"2024-01-01T01:00:00+01:00","ownerAccountId":null} )");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->service_id(), "s");
  EXPECT_EQ(r->image_id(), "x");
  EXPECT_EQ(r->id(), "y");
  EXPECT_EQ(r->metadata().size(), 1u);
  EXPECT_EQ(r->metadata().at("a"), "2");
  // 2024-01-01T01:00:00+01:00 is midnight UTC, 1704067200 seconds.
  EXPECT_EQ(r->created_at().seconds(), 1704067200);
  EXPECT_FALSE(r->has_owner_account_id());
  // "{}" reads as a record with nothing set, not even empty strings with presence.
  auto empty = json_form::read("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->ByteSizeLong(), 0u);
}

TEST(InstanceJson, ReadingFaults) {
  // Each failure gives the fault's position as line and column. The snake_case and camelCase names
  // of one field count as a duplicate, and so does a value for imageId followed by null. Null is
  // refused outright on non-optional strings and lists.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct zorvan.user.v1.ServiceInstance at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"service_id":"a","serviceId":"b"})", "duplicate field `serviceId` at line 1 column 29"},
      {R"({"imageId":"x","imageId":null})", "duplicate field `imageId` at line 1 column 24"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"deviceIds":null})", "invalid type: null, expected a sequence at line 1 column 17"},
      {R"({"metadata":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"createdAt":5})", "invalid type: integer `5`, expected a date string at line 1 column 14"},
      {R"({"createdAt":"2024-13-01T00:00:00Z"})", "input is out of range at line 1 column 35"},
      {R"({"createdAt":"2024-02-30T00:00:00Z"})", "no possible date and time matching input at line 1 column 35"},
      {R"({"createdAt":"2024-02-01T00:00"})", "premature end of input at line 1 column 31"},
      {R"({"createdAt":"2024-02-01X00:00:00Z"})", "input contains invalid characters at line 1 column 35"},
      {R"({"createdAt":"2024-02-01T00:00:00Zx"})", "trailing input at line 1 column 36"},
      {"{\"id\":\"a\",\n\"planId\":}", "expected value at line 2 column 10"},
  };
  for (const auto& [text, error] : cases) {
    auto r = json_form::read(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
  // 200 nested arrays under an unknown key still hit the parser's recursion limit, so skipping
  // unknown values does not lift it.
  auto deep = json_form::read("{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().rfind("recursion limit exceeded", 0), 0u);
}

// ---------------------------------------------------------------------------
// host names

TEST(Hostname, Rule) {
  using zorvan::user_server::v1::service_instances::valid_hostname;
  // A name is labels of ASCII letters and digits separated by single dots, each label neither
  // starting nor ending with a dash; dashes inside may repeat.
  for (const char* good : {"a", "7", "a-b", "a.b.c", "1.2.3.4", "x--y.example"})
    EXPECT_TRUE(valid_hostname(good)) << good;
  for (const char* bad : {"", "-a", "a-", "a..b", ".a", "a.", "a_b", "a b", "é", "a\n"})
    EXPECT_FALSE(valid_hostname(bad)) << bad;
  // No length limit applies, to the whole name or to a label: two labels of 100000 characters each
  // pass.
  EXPECT_TRUE(valid_hostname(std::string(100000, 'a') + "." + std::string(100000, 'b')));
}

// ---------------------------------------------------------------------------
// the Stripe stand-in

class StripeStub {
 public:
  // Runs the Python stub with the test CA's certificate and key, with its request log in a fresh
  // temporary directory, then blocks until the child prints its port on the first line of its
  // stdout.
  StripeStub() : dir_(zorvan::testing::make_temp_dir("zorvan-stripe-")) {
    const TestCa& ca = TestCa::get();
    log_ = (dir_ / "requests.jsonl").string();
    std::vector<std::string> args = {"/usr/bin/python3", std::string(ZORVAN_TEST_SUPPORT_DIR) + "/stripe_stub.py",
                                     "--cert", ca.cert_file(), "--key", ca.key_file(), "--log", log_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      // PR_SET_PDEATHSIG kills the stub if the test process dies, so no server outlives a crashed
      // run.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The child's stdout becomes the pipe's write end, which the parent reads for the port.
      dup2(fds[1], 1);
      close(fds[0]);
      execv(argv[0], argv.data());
      // Reached only if execv fails; the pipe then closes with no line and the parent reads port
      // 0.
      _exit(127);
    }
    // The parent must close its copy of the write end, or the read loop would never see end of
    // file if the child died before printing.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port_ = std::atoi(line.c_str());
    // An empty or non-numeric line gives atoi 0, which is refused here.
    if (port_ <= 0) throw std::runtime_error("the Stripe stand-in did not start");
  }
  // Kills and reaps the child before removing the directory that holds its log; a failed removal
  // is ignored.
  ~StripeStub() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The stub serves TLS on localhost with the test CA's certificate.
  std::string url() const { return "https://localhost:" + std::to_string(port_); }
  // The requests received: one JSON text per line.
  std::vector<nlohmann::json> requests() const {
    // Reads the log afresh on each call, so a later call includes every request sent since the
    // stub started.
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    // Each line is parsed as its own JSON value.
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(StripeClient, CancelsAgainstTheStub) {
  StripeStub stub;
  zorvan::Settings settings;
  settings.stripe_api_url = stub.url();
  settings.ssl_cert_file = TestCa::get().ca_file();
  {
    // Without an access token, create fails UNAVAILABLE and no client exists to send anything.
    auto none = zorvan::user_server::stripe::StripeClient::create(settings);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(none.error().error_message(), "Metered billing has not been configured");
  }
  settings.stripe_access_token = "sk_test_1";
  auto client = zorvan::user_server::stripe::StripeClient::create(settings);
  ASSERT_TRUE(client.has_value());
  // The subscription id is percent-encoded into the path: "sub_ok/1 x" is sent as sub_ok%2F1%20x.
  EXPECT_TRUE(client->cancel_subscription("sub_ok/1 x").has_value());
  auto refused = client->cancel_subscription("sub_gone");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::INTERNAL);
  // The stub's refusal text is passed on in the error message, and the access token never appears
  // in it.
  EXPECT_NE(refused.error().error_message().find("No such subscription"), std::string::npos);
  EXPECT_EQ(refused.error().error_message().find("sk_test_1"), std::string::npos);
  auto requests = stub.requests();
  // Only the two cancellations reached the stub; the failed create sent nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "DELETE");
  EXPECT_EQ(requests[0]["path"], "/v1/subscriptions/sub_ok%2F1%20x");
  EXPECT_EQ(requests[0]["authorization"], "Bearer sk_test_1");
  {
    // A certificate from an authority not trusted: a failure, no success.
    settings.ssl_cert_file = TestCa::get().other_ca_file();
    // A client is still created against an untrusted authority; the failure shows only on the
    // call.
    auto other = zorvan::user_server::stripe::StripeClient::create(settings);
    ASSERT_TRUE(other.has_value());
    auto untrusted = other->cancel_subscription("sub_ok");
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().error_code(), StatusCode::INTERNAL);
  }
}

TEST(StripeClient, ReadsAndMarksSubscriptions) {
  StripeStub stub;
  zorvan::Settings settings;
  settings.stripe_api_url = stub.url();
  settings.ssl_cert_file = TestCa::get().ca_file();
  settings.stripe_access_token = "sk_test_1";
  auto client = zorvan::user_server::stripe::StripeClient::create(settings);
  ASSERT_TRUE(client.has_value());
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  // Keys and values with spaces, brackets, &, = and é are form-encoded; the empty value for "gone"
  // is sent but is absent from the answered metadata.
  const Pairs first = {{"k [1]", "v&=é"}, {"gone", ""}};
  auto marked = client->update_subscription_metadata("sub_new_m", first, "key-1");
  ASSERT_TRUE(marked.has_value()) << marked.error().error_message();
  EXPECT_EQ(marked->id, "sub_new_m");
  EXPECT_EQ(marked->metadata, (Pairs{{"k [1]", "v&=é"}}));
  // Under the same key: the same fields are answered as before, others refused.
  EXPECT_TRUE(client->update_subscription_metadata("sub_new_m", first, "key-1").has_value());
  auto refused = client->update_subscription_metadata("sub_new_m", Pairs{{"k [1]", "w"}}, "key-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::INTERNAL);
  EXPECT_NE(refused.error().error_message().find("same parameters"), std::string::npos);
  // A newline in the idempotency key fails the call INTERNAL, and the request count below shows
  // nothing was sent.
  auto unsendable = client->update_subscription_metadata("sub_new_m", first, "key\n2");
  ASSERT_FALSE(unsendable.has_value());
  EXPECT_EQ(unsendable.error().error_code(), StatusCode::INTERNAL);

  auto found = client->find_checkout_session("cs_done_m");
  ASSERT_TRUE(found.has_value()) << found.error().error_message();
  // A completed session is answered with its subscription expanded; the open one, cs_open, has
  // none.
  ASSERT_TRUE(found->subscription);
  EXPECT_EQ(found->subscription->id, "sub_new_m");
  EXPECT_EQ(found->subscription->metadata_value("k [1]"), "v&=é");
  EXPECT_FALSE(found->subscription->metadata_value("gone"));
  auto open = client->find_checkout_session("cs_open");
  ASSERT_TRUE(open.has_value());
  EXPECT_FALSE(open->subscription);

  auto requests = stub.requests();
  // The five requests are the first update, its repeat, the refused change and the two session
  // reads.
  ASSERT_EQ(requests.size(), 5u);  // nothing sent for the unsendable key
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/v1/subscriptions/sub_new_m");
  EXPECT_EQ(requests[0]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0]["idempotency_key"], "key-1");
  // The form body for the first update: metadata[k [1]]=v&=é becomes
  // metadata%5Bk%20%5B1%5D%5D=v%26%3D%C3%A9, with é as its two UTF-8 bytes.
  EXPECT_EQ(requests[0]["body"], "metadata%5Bk%20%5B1%5D%5D=v%26%3D%C3%A9&metadata%5Bgone%5D=");
  // The session is read with expand[] = subscription as an encoded query parameter.
  EXPECT_EQ(requests[3]["path"], "/v1/checkout/sessions/cs_done_m?expand%5B%5D=subscription");
}

// ---------------------------------------------------------------------------
// the RPCs

const std::string kPlan = "plan-1";
const std::string kService = "service-1";

class InstancesTest : public zorvan::testing::FamilyFixture {
 protected:
  InstancesTest() : FamilyFixture("zorvan_user_server::v1::service_instances", {"alice", "bob"}) {}

  // Seeds a service whose plans may be changed and the default plan, whose metadata sets
  // maxPlanInstances 2 and maxServiceInstances 3.
  void SetUp() override {
    FamilyFixture::SetUp();
    store::Service service;
    service.set_id(kService);
    service.set_plan_updateable(true);
    seed(service);
    seed_plan(kPlan, R"({"maxPlanInstances": 2, "maxServiceInstances": 3})");
  }
  // Plan metadata is stored as raw JSON text and parsed when limits are checked;
  // PlanMetadataFaults feeds it malformed text.
  void seed_plan(const std::string& id, const std::string& metadata) {
    store::Plan plan;
    plan.set_id(id);
    plan.set_service_id(kService);
    plan.set_metadata_json(metadata);
    seed(plan);
  }
  // Seeds a device owned and created by one account and returns the id the store assigned.
  std::string seed_device(const std::string& owner) {
    store::Device d;
    d.set_owner_account_id(owner);
    d.set_created_by_account_id(owner);
    return seed(d);
  }
  // Seeds an instance owned and created by one account; a subscription is set only when given, so
  // nullopt leaves the field absent while "" sets it empty.
  std::string seed_instance(const std::string& creator, const std::string& plan = kPlan,
                            std::optional<std::string> subscription = std::nullopt,
                            std::vector<std::string> devices = {}) {
    store::ServiceInstance i;
    i.set_service_id(kService);
    i.set_plan_id(plan);
    i.set_owner_account_id(creator);
    i.set_created_by_account_id(creator);
    if (subscription) i.set_stripe_subscription_id(*subscription);
    for (auto& d : devices) i.add_device_ids(d);
    return seed(i);
  }
  // A minimal request body: the service and the default plan, plus any device ids in order.
  user::ServiceInstance instance(std::vector<std::string> devices = {}) {
    user::ServiceInstance i;
    i.set_service_id(kService);
    i.set_plan_id(kPlan);
    for (auto& d : devices) i.add_device_ids(d);
    return i;
  }
  // Wraps a create call so each test passes only the caller and the instance.
  zorvan::Result<user::CreateServiceInstanceResponse> create(const std::string& who, const user::ServiceInstance& i) {
    user::CreateServiceInstanceRequest request;
    *request.mutable_service_instance() = i;
    return as<user::CreateServiceInstanceResponse>(who, "CreateServiceInstance", request);
  }
  // Seeds a lambda on the before-create trigger; BeforeCreateHooks shows that only the
  // administrator's lambdas run.
  std::string seed_lambda(const std::string& creator) {
    store::Lambda l;
    l.set_trigger_type_id(std::string(zorvan::user_server::v1::service_instances::kBeforeCreateTrigger));
    l.set_created_by_account_id(creator);
    return seed(l);
  }
};

TEST_F(InstancesTest, ValidationOrderAndLimits) {
  // mutable_service_instance leaves an empty but present instance, so validation runs and lists
  // the missing references instead of refusing a missing instance.
  user::ValidateServiceInstanceRequest request;
  request.mutable_service_instance();
  auto none = as<user::ValidateServiceInstanceResponse>("alice", "ValidateServiceInstance", request);
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->errors_size(), 2);
  // The plan error precedes the service error, and neither reference is looked up while both are
  // empty.
  EXPECT_EQ(none->errors(0).detail(), "A reference to a plan is required");
  EXPECT_EQ(none->errors(1).detail(), "A reference to a service is required");
  EXPECT_EQ(store_calls("FindPlan") + store_calls("FindService"), 0u);

  // Alice now holds two instances under the default plan and bob one.
  seed_instance("alice");
  seed_instance("alice");
  seed_instance("bob");
  *request.mutable_service_instance() = instance();
  (*request.mutable_service_instance()->mutable_metadata())["hostname"] = "bad_host";
  auto full = as<user::ValidateServiceInstanceResponse>("alice", "ValidateServiceInstance", request);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->errors_size(), 2);
  // The host name error comes before the limit error: a third instance for alice would pass
  // maxPlanInstances of 2.
  EXPECT_EQ(full->errors(0).detail(),
            "A hostname, when provided, must consist of a valid combo of alpha, dashes, and periods");
  EXPECT_EQ(full->errors(1).detail(), "This particular service plan only allows provisioning up to 2 instances");
  auto for_bob = as<user::ValidateServiceInstanceResponse>("bob", "ValidateServiceInstance", request);
  ASSERT_EQ(for_bob->errors_size(), 1);  // only the host name: bob has one instance
  // Marking the request as an existing instance drops the limit error, leaving only the host name.
  request.set_existing(true);
  auto existing = as<user::ValidateServiceInstanceResponse>("alice", "ValidateServiceInstance", request);
  EXPECT_EQ(existing->errors_size(), 1);
}

TEST_F(InstancesTest, PlanMetadataFaults) {
  // Plan metadata that fails to parse, or holds a negative limit, fails creation INTERNAL with the
  // parser's message as a prefix.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"maxPlanInstances\": -1}", "invalid value: integer `-1`, expected u64"},
      {"[1,", "EOF while parsing a value"},
  };
  for (const auto& [metadata, error] : cases) {
    seed_plan("bad", metadata);
    auto i = instance();
    i.set_plan_id("bad");
    auto created = create("alice", i);
    ASSERT_FALSE(created.has_value()) << metadata;
    EXPECT_EQ(created.error().error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(created.error().error_message().rfind(error, 0), 0u) << created.error().error_message();
  }
  // Valid JSON that is not an object, or lacks the limit keys, sets no limit, so creation goes
  // ahead.
  for (const char* no_limit : {"[5]", "7", "{\"other\": 1}"}) {
    seed_plan("free", no_limit);
    auto i = instance();
    i.set_plan_id("free");
    EXPECT_TRUE(create("alice", i).has_value()) << no_limit;
  }
}

TEST_F(InstancesTest, CreateStoresForTheCallerAndIgnoresClientSubscription) {
  const std::string device = seed_device("alice");
  // The same device listed twice: one changed device is answered, but ReconfigureDevice runs once
  // per list entry, twice.
  auto i = instance({device, device});
  // The empty owner and the forged creator are both replaced by the caller.
  i.set_owner_account_id("");
  i.set_stripe_subscription_id("sub_forged");
  i.set_created_by_account_id("bob");
  auto created = create("alice", i);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  EXPECT_EQ(created->service_instance().owner_account_id(), "alice");
  EXPECT_EQ(created->service_instance().created_by_account_id(), "alice");
  // The client's subscription is dropped entirely, not kept as empty.
  EXPECT_FALSE(created->service_instance().has_stripe_subscription_id());
  ASSERT_EQ(created->changed_devices_size(), 1);
  EXPECT_EQ(stack.calls("/zorvan.reconfig.v1.Reconfig/ReconfigureDevice").size(), 2u);

  auto other_owner = instance();
  // Naming another account as owner is refused with PERMISSION_DENIED.
  other_owner.set_owner_account_id("bob");
  auto refused = create("alice", other_owner);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
}

TEST_F(InstancesTest, CreateDropsTheClientsIdAndAuditFields) {
  // The store assigns the id; the creator is the caller.
  auto forged = instance();
  forged.set_id("forged");
  forged.mutable_created_at()->set_seconds(1);
  forged.mutable_updated_at()->set_seconds(2);
  forged.mutable_deleted_at()->set_seconds(3);
  forged.set_updated_by_account_id("bob");
  forged.set_deleted_by_account_id("bob");
  auto fresh = create("alice", forged);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().error_message();
  // store_requests returns the store-side request messages, so the test sees exactly what was
  // written.
  auto written = store_requests<store::CreateServiceInstanceRequest>("CreateServiceInstance");
  ASSERT_EQ(written.size(), 1u);
  const auto& sent = written[0].service_instance();
  EXPECT_TRUE(sent.id().empty());
  EXPECT_FALSE(sent.has_created_at() || sent.has_updated_at() || sent.has_deleted_at());
  EXPECT_FALSE(sent.has_updated_by_account_id() || sent.has_deleted_by_account_id());
  EXPECT_EQ(sent.created_by_account_id(), "alice");
  EXPECT_NE(fresh->service_instance().id(), "forged");

}

TEST_F(InstancesTest, DeviceRights) {
  const std::string theirs = seed_device("bob");
  // A device the caller cannot read is reported as invalid, not as a denial, and nothing is
  // written.
  auto unreadable = create("alice", instance({theirs}));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(unreadable.error().error_message(), "A referenced device must be valid");
  // The administrator reads every device but writes none of them.
  auto not_writable = create(kAdmin, instance({theirs}));
  ASSERT_FALSE(not_writable.has_value());
  EXPECT_EQ(not_writable.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(store_calls("CreateServiceInstance"), 0u);
  // An empty device id names no device: no lookup, no refusal.
  const std::string mine = seed_device("alice");
  stack.clear_calls();
  // The empty id sits first in the list, yet the call succeeds and no FindDevice request carries
  // an empty id.
  auto with_empty = create("alice", instance({"", mine}));
  ASSERT_TRUE(with_empty.has_value()) << with_empty.error().error_message();
  for (const auto& looked_up : store_requests<store::FindDeviceRequest>("FindDevice"))
    EXPECT_FALSE(looked_up.id().empty());
}

// An instance reserves at most references::kMaxListed devices: more are
// refused with the limit's text before anything is looked up, by Validate,
// Create and Update. At the limit each device named is looked up once (an
// empty id names none), a few at a time: those the caller cannot read make
// the one error, and of those the caller may read but not write, the first
// in list order is the denial.
TEST_F(InstancesTest, TooManyDevicesAreRefusedBeforeAnyLookup) {
  const std::string mine = seed_device("alice");
  const std::string theirs = seed_device("bob");
  seed_team("team-1", "bob", "bob", {});
  store::Device team_device;
  team_device.set_owner_team_id("team-1");
  team_device.set_created_by_account_id("bob");
  const std::string teams = seed(team_device);  // judging it takes one more look-up
  // An existing instance for Update to target in the limit checks.
  const std::string kept = seed_instance("alice");
  const std::string limit = "A service instance may list at most 1000 devices";
  const std::string invalid = "A referenced device must be valid";
  const auto validate = [&](const std::string& who, const user::ServiceInstance& i) {
    user::ValidateServiceInstanceRequest request;
    *request.mutable_service_instance() = i;
    return as<user::ValidateServiceInstanceResponse>(who, "ValidateServiceInstance", request);
  };
  const auto update = [&](const std::string& who, const user::ServiceInstance& i) {
    user::UpdateServiceInstanceRequest request;
    *request.mutable_service_instance() = i;
    return as<user::UpdateServiceInstanceResponse>(who, "UpdateServiceInstance", request);
  };
  // The shared check for the limit refusal on Create and Update.
  const auto expect_limit = [&](const auto& refused) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error().error_message(), limit);
  };
  auto crowded = instance();
  // kMaxListed + 1 entries, one more than allowed; the limit text gives the limit as 1000.
  for (int i = 0; i <= references::kMaxListed; ++i) crowded.add_device_ids("listed-" + std::to_string(i));
  stack.clear_calls();
  // Validate lists the limit as its only error, while Create and Update fail INVALID_ARGUMENT with
  // the same text.
  auto checked = validate("alice", crowded);
  ASSERT_TRUE(checked.has_value()) << checked.error().error_message();
  ASSERT_EQ(checked->errors_size(), 1);
  EXPECT_EQ(checked->errors(0).detail(), limit);
  expect_limit(create("alice", crowded));
  crowded.set_id(kept);
  expect_limit(update("alice", crowded));
  // None of the three calls looked up a device, plan or service, or wrote anything.
  EXPECT_EQ(store_calls("FindDevice") + store_calls("FindPlan") + store_calls("FindService"), 0u);
  EXPECT_EQ(store_calls("CreateServiceInstance") + store_calls("UpdateServiceInstance"), 0u);

  // Ids that name no stored device.
  const auto missing = [](int i) { return "listed-" + std::to_string(i); };
  struct Case {
    std::string name;
    std::string caller;
    std::function<std::string(int)> entry;  // the list at the limit, entry by entry
    std::vector<std::string> problems;
    std::string denied;  // the device the denial names; empty: none
  };
  // Each case lists exactly kMaxListed entries. In the first, entries 0 and 3 are alice's, 1 is
  // bob's, 2 is empty and the rest are unknown, yet there is one error. In the third, the
  // administrator, who reads every device, is denied on the team device at 700, ahead of bob's at
  // 701.
  const std::vector<Case> cases = {
      {"devices the caller cannot use make one error", "alice",
       [&](int i) { return i == 0 ? mine : i == 1 ? theirs : i == 2 ? std::string() : i == 3 ? mine : missing(i); },
       {invalid}, ""},
      {"a device named every time is looked up once", "alice", [&](int) { return mine; }, {}, ""},
      {"the first device the caller may not write is the denial", kAdmin,
       [&](int i) { return i == 700 ? teams : i == 701 ? theirs : missing(i); }, {}, teams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = instance();
    std::vector<std::string> asked;
    for (int i = 0; i < references::kMaxListed; ++i) {
      const std::string entry = c.entry(i);
      full.add_device_ids(entry);
      if (!entry.empty() && std::find(asked.begin(), asked.end(), entry) == asked.end()) asked.push_back(entry);
    }
    // asked becomes the sorted distinct non-empty ids, compared with the ids FindDevice was asked
    // for.
    std::sort(asked.begin(), asked.end());
    stack.clear_calls();
    StderrCapture capture;
    auto reply = validate(c.caller, full);
    // A denial ends the call with one log record naming the caller and the device; lookups are not
    // counted for it.
    if (!c.denied.empty()) {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED);
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a device account=" + c.caller + " device=" + c.denied),
                std::string::npos)
          << records[0];
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    std::vector<std::string> problems;
    for (const auto& e : reply->errors()) problems.push_back(e.detail());
    EXPECT_EQ(problems, c.problems);
    // Each distinct non-empty id is asked for once, however often it is listed.
    EXPECT_EQ(asked_ids("FindDevice"), asked);
  }
}

// An SSH key the caller may not read is not stored in an instance: Create
// and Update refuse it with the instance's answer and write nothing; one the
// caller may read, or the store does not hold, is accepted; those the stored
// instance already names stand, so that another field can still change. A
// list over the limit is refused before any look-up.
TEST_F(InstancesTest, SshKeysTheCallerMayNotReadAreNotStored) {
  const std::string kSshKey = "An ssh key, when referenced, must be valid";
  store::SshKey key;
  key.set_name("laptop");
  key.set_created_by_account_id("alice");
  // seed assigns the id, so the same key message seeded twice with different creators gives two
  // keys.
  const std::string alices = seed(key);
  key.set_created_by_account_id("bob");
  const std::string bobs = seed(key);
  // Checks the refusal's code and its exact message.
  const auto expect_refused = [](const auto& reply, const std::string& message) {
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(reply.error().error_message(), message);
  };
  const auto update = [&](const std::string& who, const user::ServiceInstance& i) {
    user::UpdateServiceInstanceRequest request;
    *request.mutable_service_instance() = i;
    return as<user::UpdateServiceInstanceResponse>(who, "UpdateServiceInstance", request);
  };
  auto named = instance();
  named.add_ssh_key_ids(bobs);
  named.add_ssh_key_ids(alices);
  named.add_ssh_key_ids(alices);
  // Bob's list holds his own key and alice's twice; alice's key alone refuses the whole create
  // with the instance's message.
  expect_refused(create("bob", named), kSshKey);

  const std::string bobs_instance = seed_instance("bob");
  auto changed = instance();
  changed.set_id(bobs_instance);
  changed.add_ssh_key_ids(alices);
  // Adding alice's key on update is refused the same way.
  expect_refused(update("bob", changed), kSshKey);
  EXPECT_EQ(store_calls("CreateServiceInstance") + store_calls("UpdateServiceInstance"), 0u);

  auto fine = instance();
  fine.add_ssh_key_ids(bobs);
  // A key id the store does not hold is accepted and kept as given, so two ids are stored.
  fine.add_ssh_key_ids("no such key");
  auto created = create("bob", fine);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  EXPECT_EQ(created->service_instance().ssh_key_ids_size(), 2);
  auto by_admin = instance();
  by_admin.add_ssh_key_ids(alices);
  // The administrator may name alice's key.
  EXPECT_TRUE(create(kAdmin, by_admin).has_value());

  // Bob's instance names Alice's key: bob still changes its metadata, and
  // only the key he adds is looked up.
  store::ServiceInstance holding;
  holding.set_service_id(kService);
  holding.set_plan_id(kPlan);
  holding.set_owner_account_id("bob");
  holding.set_created_by_account_id("bob");
  holding.add_ssh_key_ids(alices);
  const std::string id = seed(holding);
  auto kept = instance();
  kept.set_id(id);
  kept.add_ssh_key_ids(alices);
  kept.add_ssh_key_ids(bobs);
  (*kept.mutable_metadata())["hostname"] = "node-1";
  stack.clear_calls();
  // Alice's key is already on the stored instance, so only bob's added key is looked up, and the
  // host name change goes through with both keys kept.
  auto updated = update("bob", kept);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  EXPECT_EQ(updated->service_instance().ssh_key_ids_size(), 2);
  auto asked = store_requests<store::FindSshKeyRequest>("FindSshKey");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id(), bobs);

  const std::string limit = "A service instance may list at most 1000 ssh keys";
  auto crowded = instance();
  // One key more than the limit; create, update and validate all report the limit before any
  // FindSshKey.
  for (int i = 0; i <= references::kMaxListed; ++i) crowded.add_ssh_key_ids("key-" + std::to_string(i));
  stack.clear_calls();
  expect_refused(create("bob", crowded), limit);
  crowded.set_id(id);
  expect_refused(update("bob", crowded), limit);
  user::ValidateServiceInstanceRequest check;
  *check.mutable_service_instance() = crowded;
  auto checked = as<user::ValidateServiceInstanceResponse>("bob", "ValidateServiceInstance", check);
  ASSERT_TRUE(checked.has_value());
  ASSERT_EQ(checked->errors_size(), 1);
  EXPECT_EQ(checked->errors(0).detail(), limit);
  EXPECT_EQ(store_calls("FindSshKey"), 0u);
  EXPECT_EQ(store_calls("CreateServiceInstance") + store_calls("UpdateServiceInstance"), 0u);
}

TEST_F(InstancesTest, BeforeCreateHooks) {
  // Only the two administrator lambdas run, first before second; alice's lambda on the same
  // trigger is skipped.
  const std::string mine = seed_lambda("alice");  // not the administrator's: never run
  const std::string first = seed_lambda(kAdmin);
  const std::string second = seed_lambda(kAdmin);
  zorvan::lambda::v1::RunLambdaResponse replace;
  // The first hook answers a replacement instance with its own metadata and a forged creator; the
  // created instance takes the metadata but keeps the caller as creator.
  replace.set_event_data(R"({"serviceId":"service-1","planId":"plan-1","metadata":{"by":"hook"},"createdByAccountId":"bob"})");
  stack.script_run_lambda(first, replace);
  auto created = create("alice", instance());
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  EXPECT_EQ(created->service_instance().metadata().at("by"), "hook");
  EXPECT_EQ(created->service_instance().created_by_account_id(), "alice");
  auto runs = stack.calls("/zorvan.lambda.v1.Lambda/RunLambda");
  ASSERT_EQ(runs.size(), 2u);
  zorvan::lambda::v1::RunLambdaRequest seen;
  // The second hook's request carries the instance only in event_json, as byte values under
  // "after" with "before" null; event_data is left unset.
  seen.CopyFrom(*runs[1].request);
  EXPECT_EQ(seen.lambda_id(), second);
  EXPECT_FALSE(seen.has_event_data());
  EXPECT_EQ(seen.event_json().rfind("{\"after\":[123,34,105,100,34,58,34", 0), 0u);
  EXPECT_NE(seen.event_json().find("],\"before\":null}"), std::string::npos);
  // The second hook saw the instance the first handed back ("hook" as bytes).
  EXPECT_NE(seen.event_json().find("104,111,111,107"), std::string::npos);
  (void)mine;

  // An empty event_data reply is parsed as the new instance and fails creation INTERNAL with the
  // parser's message.
  zorvan::lambda::v1::RunLambdaResponse empty;
  empty.set_event_data("");
  stack.script_run_lambda(second, empty);
  auto broken = create("alice", instance());
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(broken.error().error_message(), "EOF while parsing a value at line 1 column 0");
  // A failing hook's status code becomes the call's code.
  stack.script_run_lambda(second, grpc::Status(grpc::StatusCode::ABORTED, "script failed"));
  auto failed = create("alice", instance());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), StatusCode::ABORTED);
  // Only the first create, made before the hooks broke, reached the store.
  EXPECT_EQ(store_calls("CreateServiceInstance"), 1u);
}

TEST_F(InstancesTest, ReadAndWriteRules) {
  // Owner and creator differ here: bob owns the instance, alice created it.
  store::ServiceInstance assigned;
  assigned.set_service_id(kService);
  assigned.set_plan_id(kPlan);
  assigned.set_owner_account_id("bob");
  assigned.set_created_by_account_id("alice");
  const std::string id = seed(assigned);
  user::FindServiceInstanceRequest find;
  find.set_id(id);
  StderrCapture capture;
  // The owner and the administrator may read; the creator who does not own it may not.
  EXPECT_TRUE(as<user::FindServiceInstanceResponse>("bob", "FindServiceInstance", find).has_value());
  EXPECT_TRUE(as<user::FindServiceInstanceResponse>(kAdmin, "FindServiceInstance", find).has_value());
  auto denied = as<user::FindServiceInstanceResponse>("alice", "FindServiceInstance", find);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
  user::DeleteServiceInstanceRequest erase;
  erase.set_id(id);
  // Neither the owner nor the administrator may delete.
  for (const std::string& who : {std::string("bob"), kAdmin}) {
    auto refused = as<user::DeleteServiceInstanceResponse>(who, "DeleteServiceInstance", erase);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  }
  auto records = family_records(capture);
  // Three warnings, for alice's read and the two deletes; the first names the owner.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("Unauthorized attempt to access a service instance"), std::string::npos);
  EXPECT_NE(records[0].find("owner=bob"), std::string::npos) << records[0];
  user::FindServiceInstancesRequest list;
  auto listed = as<user::FindServiceInstancesResponse>("alice", "FindServiceInstances", list);
  ASSERT_TRUE(listed.has_value());
  // Alice's listing is empty: she created the instance but does not own it.
  EXPECT_EQ(listed->service_instances_size(), 0);
}

TEST_F(InstancesTest, UpdateMergesTheEditableFieldsUnderTheWriteAndOwnerRules) {
  const std::string kept = seed_device("alice");
  const std::string dropped = seed_device("alice");
  const std::string added = seed_device("alice");
  store::ServiceInstance assigned;
  assigned.set_service_id(kService);
  assigned.set_plan_id(kPlan);
  assigned.set_owner_account_id("bob");
  assigned.set_created_by_account_id("alice");
  assigned.add_device_ids(dropped);
  assigned.add_device_ids(kept);
  assigned.set_dashboard_url("https://dash/");
  const std::string id = seed(assigned);

  // The request names no owner and another creator: the caller becomes the
  // owner, the creator and the server's fields stay as stored.
  user::UpdateServiceInstanceRequest change;
  *change.mutable_service_instance() = instance({kept, added});
  change.mutable_service_instance()->set_id(id);
  change.mutable_service_instance()->set_created_by_account_id("bob");
  stack.clear_calls();
  auto updated = as<user::UpdateServiceInstanceResponse>("alice", "UpdateServiceInstance", change);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  auto written = store_requests<store::UpdateServiceInstanceRequest>("UpdateServiceInstance");
  ASSERT_EQ(written.size(), 1u);
  const auto& sent = written[0].service_instance();
  // dashboard_url is absent from the request yet survives in the write, while the request's bob as
  // creator does not.
  EXPECT_EQ(sent.id(), id);
  EXPECT_EQ(sent.owner_account_id(), "alice");
  EXPECT_EQ(sent.created_by_account_id(), "alice");
  EXPECT_EQ(sent.updated_by_account_id(), "alice");
  EXPECT_EQ(sent.dashboard_url(), "https://dash/");
  EXPECT_EQ(updated->service_instance().owner_account_id(), "alice");
  // Every device of the new list is reconfigured; the devices added and
  // removed are answered.
  std::vector<std::string> reconfigured;
  for (const auto& c : stack.calls("/zorvan.reconfig.v1.Reconfig/ReconfigureDevice")) {
    zorvan::reconfig::v1::ReconfigureDeviceRequest asked;
    asked.CopyFrom(*c.request);
    reconfigured.push_back(asked.device_id());
  }
  // Reconfiguration follows the new list's order; the dropped device is not reconfigured.
  EXPECT_EQ(reconfigured, (std::vector<std::string>{kept, added}));
  std::vector<std::string> changed;
  for (const auto& device : updated->changed_devices()) changed.push_back(device.id());
  std::sort(changed.begin(), changed.end());
  std::vector<std::string> expected{added, dropped};
  std::sort(expected.begin(), expected.end());
  // The changed devices are the added and the dropped one, compared sorted.
  EXPECT_EQ(changed, expected);

  // Refusals before anything is written: a caller other than the creator
  // (the owner included), and an owner the caller may not name.
  struct Refusal {
    std::string caller;
    std::string owner;
    std::string record;  // what the warning names
  };
  // After the first update alice is owner, so bob is neither owner nor creator and his record
  // names owner=alice.
  const std::vector<Refusal> refusals = {
      {"bob", "", "Unauthorized attempt to modify a service instance account=bob owner=alice serviceInstance=" + id},
      {"alice", "bob", "Unauthorized attempt to modify a service instance account=alice serviceInstance=" + id},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.caller + " names " + r.owner);
    user::UpdateServiceInstanceRequest refusal;
    *refusal.mutable_service_instance() = instance();
    refusal.mutable_service_instance()->set_id(id);
    // Bob's case names no owner and alice's names bob; both are refused before any write.
    refusal.mutable_service_instance()->set_owner_account_id(r.owner);
    stack.clear_calls();
    StderrCapture capture;
    auto refused = as<user::UpdateServiceInstanceResponse>(r.caller, "UpdateServiceInstance", refusal);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
    auto records = family_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find(r.record), std::string::npos) << records[0];
    EXPECT_EQ(store_calls("UpdateServiceInstance"), 0u);
  }
}

TEST_F(InstancesTest, StoreRepliesWithoutTheRecordAreInternal) {
  const std::string id = seed_instance("alice");
  seed_plan("plan-2", "{}");
  user::FindServiceInstanceRequest find;
  find.set_id(id);
  user::DeleteServiceInstanceRequest erase;
  erase.set_id(id);
  user::UpdateServiceInstanceRequest change;
  *change.mutable_service_instance() = instance();
  change.mutable_service_instance()->set_id(id);
  // replan copies change and moves it to plan-2, which brings in the plan rule's read of the
  // stored instance's service.
  user::UpdateServiceInstanceRequest replan = change;
  replan.mutable_service_instance()->set_plan_id("plan-2");
  struct Case {
    std::string rpc;
    std::string body;
    std::string answered_empty;  // the store RPC whose replies lack their record
    int replies;                 // how many of its replies
    std::string kind;
  };
  // Each case makes the named store RPC answer without its record for the given number of replies,
  // then calls the user RPC raw with alice's bearer credentials.
  const std::vector<Case> cases = {
      {"FindServiceInstance", find.SerializeAsString(), "FindServiceInstance", 1, "a service instance"},
      {"UpdateServiceInstance", change.SerializeAsString(), "FindServiceInstance", 1, "a service instance"},
      {"DeleteServiceInstance", erase.SerializeAsString(), "FindServiceInstance", 1, "a service instance"},
      // Validation looks the request's service up first; the plan rule then
      // reads the stored instance's service.
      {"UpdateServiceInstance", replan.SerializeAsString(), "FindService", 2, "a service"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rpc + " with " + c.answered_empty + " empty");
    // The count lets the replan case empty both FindService replies, the validation's and the plan
    // rule's.
    stack.answer_empty(zorvan::testing::kStore + c.answered_empty, c.replies);
    auto reply = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/" + c.rpc, {c.body},
                                           zorvan::testing::bearer("alice"));
    EXPECT_EQ(reply.code, StatusCode::INTERNAL);
    EXPECT_EQ(reply.message, "Store answered without " + c.kind);
  }
  // No case got as far as a write.
  EXPECT_EQ(store_calls("UpdateServiceInstance") + store_calls("DeleteServiceInstance"), 0u);
}

// The server reaches the Stripe stub with the key "sk_test".
class BillingTest : public InstancesTest {
 protected:
  // The stub member is built before this body runs, so its URL is ready to copy into the settings.
  BillingTest() {
    settings.stripe_api_url = stub.url();
    settings.ssl_cert_file = TestCa::get().ca_file();
    settings.stripe_access_token = "sk_test";
  }
  StripeStub stub;
};

TEST_F(BillingTest, DeleteCancelsTheStoredSubscription) {
  const std::string device = seed_device("alice");
  // An instance with a subscription and one device; deleting it cancels the subscription at the
  // stub.
  const std::string id = seed_instance("alice", kPlan, "sub_ok_1", {device});
  user::DeleteServiceInstanceRequest erase;
  erase.set_id(id);
  auto deleted = as<user::DeleteServiceInstanceResponse>("alice", "DeleteServiceInstance", erase);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().error_message();
  ASSERT_EQ(deleted->changed_devices_size(), 1);
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0]["path"], "/v1/subscriptions/sub_ok_1");
  // Deleting also writes the instance once, with its subscription removed.
  auto cleared = store_requests<store::UpdateServiceInstanceRequest>("UpdateServiceInstance");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_FALSE(cleared[0].service_instance().has_stripe_subscription_id());

  // A refused cancellation is logged and the deletion goes on.
  const std::string refused = seed_instance("alice", kPlan, "sub_gone");
  erase.set_id(refused);
  StderrCapture capture;
  EXPECT_TRUE(as<user::DeleteServiceInstanceResponse>("alice", "DeleteServiceInstance", erase).has_value());
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  // The refused cancellation leaves one record naming the subscription, and the delete still
  // succeeds.
  EXPECT_NE(records[0].find("thisis not manually remediated"), std::string::npos);
  EXPECT_NE(records[0].find("subscription=sub_gone"), std::string::npos) << records[0];
  // An empty subscription id sends nothing.
  erase.set_id(seed_instance("alice", kPlan, ""));
  EXPECT_TRUE(as<user::DeleteServiceInstanceResponse>("alice", "DeleteServiceInstance", erase).has_value());
  // The empty subscription sent nothing: the count stays at the two earlier requests.
  EXPECT_EQ(stub.requests().size(), 2u);
}

TEST_F(BillingTest, MissingKeyRefusesBeforeAnyWrite) {
  // change_settings removes the access token after the fixture is set up.
  change_settings([](zorvan::Settings& s) { s.stripe_access_token.reset(); });
  user::DeleteServiceInstanceRequest erase;
  erase.set_id(seed_instance("alice", kPlan, "sub_ok_2"));
  auto deleted = as<user::DeleteServiceInstanceResponse>("alice", "DeleteServiceInstance", erase);
  // Deleting an instance that has a subscription needs billing configured, and fails UNAVAILABLE
  // without it.
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(deleted.error().error_message(), "Metered billing has not been configured");

  seed_plan("plan-2", "{}");
  user::UpdateServiceInstanceRequest change;
  *change.mutable_service_instance() = instance();
  change.mutable_service_instance()->set_id(erase.id());
  change.mutable_service_instance()->set_plan_id("plan-2");
  // A plan change needs it too; neither refusal writes to the store or contacts the stub.
  auto updated = as<user::UpdateServiceInstanceResponse>("alice", "UpdateServiceInstance", change);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(store_calls("UpdateServiceInstance") + store_calls("DeleteServiceInstance"), 0u);
  EXPECT_TRUE(stub.requests().empty());
}

TEST_F(BillingTest, PlanChangeCancelsOnlyTheStoredSubscription) {
  seed_plan("plan-2", "{}");
  const std::string id = seed_instance("alice", kPlan, "sub_ok_3");
  user::UpdateServiceInstanceRequest change;
  *change.mutable_service_instance() = instance();
  change.mutable_service_instance()->set_id(id);
  change.mutable_service_instance()->set_plan_id("plan-2");
  // The client's subscription id is ignored: only the stored sub_ok_3 is cancelled, and the reply
  // still names it.
  change.mutable_service_instance()->set_stripe_subscription_id("sub_ok_someone_elses");
  auto updated = as<user::UpdateServiceInstanceResponse>("alice", "UpdateServiceInstance", change);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  EXPECT_EQ(updated->service_instance().plan_id(), "plan-2");
  EXPECT_EQ(updated->service_instance().stripe_subscription_id(), "sub_ok_3");
  ASSERT_EQ(stub.requests().size(), 1u);
  EXPECT_EQ(stub.requests()[0]["path"], "/v1/subscriptions/sub_ok_3");
}

TEST_F(BillingTest, AfterCheckout) {
  store::StripeCheckoutSession session;
  session.set_plan_id(kPlan);
  session.set_created_by_account_id("alice");
  session.mutable_stripe_info()->set_id("cs_done");
  session.mutable_stripe_info()->set_success_url("https://ok/");
  const std::string fresh = seed(session);
  user::AfterStripeCheckoutRequest request;
  request.set_id(fresh);
  // Bob may not redeem alice's session.
  auto denied = as<user::AfterStripeCheckoutResponse>("bob", "AfterStripeCheckout", request);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
  auto made = as<user::AfterStripeCheckoutResponse>("alice", "AfterStripeCheckout", request);
  ASSERT_TRUE(made.has_value()) << made.error().error_message();
  EXPECT_EQ(made->id(), fresh);
  EXPECT_EQ(made->success_url(), "https://ok/");
  // The redemption creates an instance owned by alice with the subscription the stub gives for
  // cs_done.
  auto created = stack.store().get<store::ServiceInstance>(made->service_instance_id());
  ASSERT_TRUE(created);
  EXPECT_EQ(created->stripe_subscription_id(), "sub_new");
  EXPECT_EQ(created->owner_account_id(), "alice");

  // A session naming bob's instance: alice cannot change it.
  session.set_existing_service_instance_id(seed_instance("bob"));
  request.set_id(seed(session));
  auto not_hers = as<user::AfterStripeCheckoutResponse>("alice", "AfterStripeCheckout", request);
  ASSERT_FALSE(not_hers.has_value());
  EXPECT_EQ(not_hers.error().error_code(), StatusCode::PERMISSION_DENIED);
  // Not yet complete at Stripe: nothing changes.
  session.set_existing_service_instance_id(seed_instance("alice"));
  // cs_open has no finished subscription, so redemption is refused FAILED_PRECONDITION.
  session.mutable_stripe_info()->set_id("cs_open");
  request.set_id(seed(session));
  auto open = as<user::AfterStripeCheckoutResponse>("alice", "AfterStripeCheckout", request);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().error_code(), StatusCode::FAILED_PRECONDITION);
}

// A subscription pays for one instance: a checkout redeemed again answers
// what it gave the first time and writes nothing; another's session naming
// the same checkout is refused on either road, and writes nothing.
TEST_F(BillingTest, ACheckoutIsRedeemedOnce) {
  const auto redeem = [&](const std::string& who, const std::string& session_id) {
    user::AfterStripeCheckoutRequest request;
    request.set_id(session_id);
    return as<user::AfterStripeCheckoutResponse>(who, "AfterStripeCheckout", request);
  };
  // Counts writes of both kinds, so either road's write shows up.
  const auto writes = [&] { return store_calls("CreateServiceInstance") + store_calls("UpdateServiceInstance"); };
  store::StripeCheckoutSession session;
  session.set_plan_id(kPlan);
  session.set_created_by_account_id("alice");
  session.mutable_stripe_info()->set_id("cs_done");
  const std::string alices = seed(session);
  auto first = redeem("alice", alices);
  ASSERT_TRUE(first.has_value()) << first.error().error_message();
  // One create for the first redemption.
  ASSERT_EQ(writes(), 1u);

  auto again = redeem("alice", alices);
  ASSERT_TRUE(again.has_value()) << again.error().error_message();
  // The repeat answers the same instance id without writing.
  EXPECT_EQ(again->service_instance_id(), first->service_instance_id());
  EXPECT_EQ(writes(), 1u);

  // Bob's own records naming alice's checkout: a new instance, or his instance changed.
  const std::string bobs_instance = seed_instance("bob", kPlan, "sub_ok_bobs");
  session.set_created_by_account_id("bob");
  const std::string bobs_new = seed(session);
  session.set_existing_service_instance_id(bobs_instance);
  const std::string bobs_change = seed(session);
  // Both of bob's sessions name alice's Stripe checkout and are refused, leaving his instance's
  // subscription as seeded.
  for (const std::string& id : {bobs_new, bobs_change}) {
    auto refused = redeem("bob", id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error().error_message(),
              "This checkout's subscription already pays for a service instance; start a new checkout");
  }
  EXPECT_EQ(writes(), 1u);
  EXPECT_EQ(stack.store().get<store::ServiceInstance>(bobs_instance)->stripe_subscription_id(), "sub_ok_bobs");

  // The change road: the first redemption moves the instance to the new
  // subscription; the second finds it there and writes nothing.
  const std::string alices_instance = seed_instance("alice", kPlan, "sub_ok_old");
  session.set_created_by_account_id("alice");
  session.set_existing_service_instance_id(alices_instance);
  session.mutable_stripe_info()->set_id("cs_done_2");
  const std::string alices_change = seed(session);
  // The first round moves alice's instance to sub_new_2 with one update and one cancel of
  // sub_ok_old; the second finds that subscription in place and writes nothing.
  for (int round = 0; round < 2; ++round) {
    auto changed = redeem("alice", alices_change);
    ASSERT_TRUE(changed.has_value()) << changed.error().error_message();
    EXPECT_EQ(changed->service_instance_id(), alices_instance);
  }
  EXPECT_EQ(writes(), 2u);
  EXPECT_EQ(stack.store().get<store::ServiceInstance>(alices_instance)->stripe_subscription_id(), "sub_new_2");
  std::size_t cancels = 0;
  for (const auto& r : stub.requests()) cancels += r["method"] == "DELETE";
  EXPECT_EQ(cancels, 1u);  // sub_ok_old, once
}

// Once its instance is deleted (its subscription cancelled at Stripe, or
// the cancellation refused), a checkout gives nothing more: not through the
// session record that redeemed it, nor through another account's record
// naming the same Stripe checkout, on either road. Nothing is written.
TEST_F(BillingTest, ACheckoutStaysRedeemedAfterItsInstanceIsDeleted) {
  const auto redeem = [&](const std::string& who, const std::string& session_id) {
    user::AfterStripeCheckoutRequest request;
    request.set_id(session_id);
    return as<user::AfterStripeCheckoutResponse>(who, "AfterStripeCheckout", request);
  };
  const auto writes = [&] { return store_calls("CreateServiceInstance") + store_calls("UpdateServiceInstance"); };
  // Counts POSTs to the stub, which in these tests are the subscription metadata marks; a refused
  // redemption may add none.
  const auto stripe_updates = [&] {
    std::size_t posts = 0;
    for (const auto& r : stub.requests()) posts += r["method"] == "POST";
    return posts;
  };
  const std::string bobs_instance = seed_instance("bob", kPlan, "sub_ok_bobs");
  // Runs the same sequence for two checkouts; the deletion in between must succeed either way.
  for (const std::string checkout : {"cs_done_cancels", "cs_done_stuck"}) {
    SCOPED_TRACE(checkout);
    store::StripeCheckoutSession session;
    session.set_plan_id(kPlan);
    session.set_created_by_account_id("alice");
    session.mutable_stripe_info()->set_id(checkout);
    const std::string alices = seed(session);
    auto first = redeem("alice", alices);
    ASSERT_TRUE(first.has_value()) << first.error().error_message();
    user::DeleteServiceInstanceRequest erase;
    erase.set_id(first->service_instance_id());
    ASSERT_TRUE(as<user::DeleteServiceInstanceResponse>("alice", "DeleteServiceInstance", erase).has_value());

    session.set_created_by_account_id("bob");
    const std::string bobs_new = seed(session);
    session.set_existing_service_instance_id(bobs_instance);
    const std::string bobs_change = seed(session);
    const std::size_t writes_before = writes();
    const std::size_t updates_before = stripe_updates();
    // The session that redeemed the checkout and bob's two sessions, one per road, are all refused
    // with the same message.
    const std::pair<std::string, std::string> namings[] = {{"alice", alices}, {"bob", bobs_new}, {"bob", bobs_change}};
    for (const auto& [who, id] : namings) {
      auto again = redeem(who, id);
      ASSERT_FALSE(again.has_value()) << who;
      EXPECT_EQ(again.error().error_code(), StatusCode::FAILED_PRECONDITION) << who;
      EXPECT_EQ(again.error().error_message(),
                "This checkout's subscription already pays for a service instance; start a new checkout");
    }
    EXPECT_EQ(writes(), writes_before);
    EXPECT_EQ(stripe_updates(), updates_before);
  }
  EXPECT_EQ(stack.store().get<store::ServiceInstance>(bobs_instance)->stripe_subscription_id(), "sub_ok_bobs");
}

// Redeeming a checkout, and naming it again, lists no instances: the
// repeat reads the one instance the checkout gave, and answers it.
TEST_F(BillingTest, RedemptionListsNoInstances) {
  seed_plan("plan-unlimited", "{}");  // no limits: validation lists nothing either
  store::StripeCheckoutSession session;
  session.set_plan_id("plan-unlimited");
  session.set_created_by_account_id("alice");
  session.mutable_stripe_info()->set_id("cs_done_listless");
  user::AfterStripeCheckoutRequest request;
  request.set_id(seed(session));
  auto first = as<user::AfterStripeCheckoutResponse>("alice", "AfterStripeCheckout", request);
  ASSERT_TRUE(first.has_value()) << first.error().error_message();
  // lookups is taken after the first redemption, so the repeat must add exactly one
  // FindServiceInstance and no listing.
  const std::size_t lookups = store_calls("FindServiceInstance");
  auto again = as<user::AfterStripeCheckoutResponse>("alice", "AfterStripeCheckout", request);
  ASSERT_TRUE(again.has_value()) << again.error().error_message();
  EXPECT_EQ(again->service_instance_id(), first->service_instance_id());
  EXPECT_EQ(store_calls("FindServiceInstance"), lookups + 1);
  EXPECT_EQ(store_calls("FindServiceInstances"), 0u);
  EXPECT_EQ(store_calls("CreateServiceInstance"), 1u);
}

// The checkout is marked redeemed at Stripe before the instance is written:
// when the write then fails, naming the checkout again writes nothing and
// is refused, and the failure is logged for someone to set right.
TEST_F(BillingTest, ARedemptionFailingAfterItsMarkIsNotRepeated) {
  struct Road {
    std::string write;  // the store RPC that fails
    bool existing;      // the change road
  };
  // The create road and the change road, each made to fail at its store write.
  const Road roads[] = {{"CreateServiceInstance", false}, {"UpdateServiceInstance", true}};
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.write);
    const std::string instance = seed_instance("alice", kPlan, "sub_ok_before");
    store::StripeCheckoutSession session;
    session.set_plan_id(kPlan);
    session.set_created_by_account_id("alice");
    // n gives each road its own checkout id, so the first road's mark cannot affect the second.
    session.mutable_stripe_info()->set_id("cs_done_failing_" + std::to_string(n++));
    if (road.existing) session.set_existing_service_instance_id(instance);
    user::AfterStripeCheckoutRequest request;
    request.set_id(seed(session));
    // fail_next makes the next store write of that kind fail UNAVAILABLE, and the call answers
    // that code.
    stack.fail_next(zorvan::testing::kStore + road.write, grpc::Status(StatusCode::UNAVAILABLE, "store down"));
    {
      StderrCapture capture;
      auto failed = as<user::AfterStripeCheckoutResponse>("alice", "AfterStripeCheckout", request);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
      std::size_t logged = 0;
      for (const auto& r : capture.records())
        logged += r.find("customer will be overcharged if this is not manually remediated") != std::string::npos &&
                  r.find("session=" + request.id()) != std::string::npos;
      // Exactly one record carries both the overcharge warning and the session id.
      EXPECT_EQ(logged, 1u);
    }
    const std::size_t writes = store_calls(road.write);
    auto again = as<user::AfterStripeCheckoutResponse>("alice", "AfterStripeCheckout", request);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().error_code(), StatusCode::FAILED_PRECONDITION);
    // The repeat is refused FAILED_PRECONDITION without another write, and the seeded subscription
    // is untouched.
    EXPECT_EQ(store_calls(road.write), writes);
    EXPECT_EQ(stack.store().get<store::ServiceInstance>(instance)->stripe_subscription_id(), "sub_ok_before");
  }
  // The one create counted is the failed attempt on the first road; the change road creates
  // nothing.
  EXPECT_EQ(store_calls("CreateServiceInstance"), 1u);
}

// Two redemptions of one checkout that both find it unredeemed (held
// together at the before-create hooks, past their reading of the checkout):
// Stripe takes one mark alone, so one instance is made and the other
// redemption fails having written nothing.
TEST_F(BillingTest, OfTwoRedemptionsUnderWayOneGivesTheInstance) {
  store::StripeCheckoutSession session;
  session.set_plan_id(kPlan);
  session.set_created_by_account_id("alice");
  session.mutable_stripe_info()->set_id("cs_done_twice");
  user::AfterStripeCheckoutRequest request;
  request.set_id(seed(session));
  // Both threads run the same redemption of one session.
  const auto redeem = [&] { return as<user::AfterStripeCheckoutResponse>("alice", "AfterStripeCheckout", request); };
  // freeze holds every FindLambdas call, so both redemptions stop there after reading the
  // checkout.
  stack.freeze(zorvan::testing::kStore + "FindLambdas");
  auto one = std::async(std::launch::async, redeem);
  auto other = std::async(std::launch::async, redeem);
  // holds_within waits until both calls are held before thawing, so the two redemptions really
  // overlap.
  ASSERT_TRUE(zorvan::testing::holds_within([&] { return stack.frozen_calls() == 2; }));
  stack.thaw();
  auto answers = {one.get(), other.get()};
  std::vector<std::string> given;
  for (const auto& answer : answers) {
    if (answer) given.push_back(answer->service_instance_id());
    else EXPECT_EQ(answer.error().error_code(), StatusCode::INTERNAL) << answer.error().error_message();
  }
  // Exactly one answer carries an instance id, the other fails INTERNAL, and one create reached
  // the store.
  ASSERT_EQ(given.size(), 1u);
  EXPECT_EQ(store_calls("CreateServiceInstance"), 1u);
  // A later redemption answers the winner's instance.
  auto again = redeem();
  ASSERT_TRUE(again.has_value()) << again.error().error_message();
  EXPECT_EQ(again->service_instance_id(), given[0]);
}

TEST_F(InstancesTest, CheckoutSessionsAndEndpoints) {
  user::CreateStripeCheckoutSessionRequest create_session;
  create_session.mutable_stripe_checkout_session()->set_plan_id(kPlan);
  // The client's id and created_at are dropped from the store request, and stripe_info is present
  // in it although the client sent none.
  create_session.mutable_stripe_checkout_session()->set_id("client-id");
  create_session.mutable_stripe_checkout_session()->mutable_created_at()->set_seconds(5);
  auto made = as<user::CreateStripeCheckoutSessionResponse>("alice", "CreateStripeCheckoutSession", create_session);
  ASSERT_TRUE(made.has_value()) << made.error().error_message();
  EXPECT_NE(made->stripe_checkout_session().id(), "client-id");
  auto sent = store_requests<store::CreateStripeCheckoutSessionRequest>("CreateStripeCheckoutSession");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].stripe_checkout_session().id().empty());
  EXPECT_FALSE(sent[0].stripe_checkout_session().has_created_at());
  EXPECT_TRUE(sent[0].stripe_checkout_session().has_stripe_info());

  user::ValidateStripeCheckoutSessionRequest check;
  check.mutable_stripe_checkout_session()->set_plan_id("nope");
  // An unknown plan is one validation error, not a call failure.
  auto errors = as<user::ValidateStripeCheckoutSessionResponse>("bob", "ValidateStripeCheckoutSession", check);
  ASSERT_TRUE(errors.has_value());
  ASSERT_EQ(errors->errors_size(), 1);
  EXPECT_EQ(errors->errors(0).detail(), "A service plan reference must be valid");

  store::Endpoint endpoint;
  endpoint.set_created_by_account_id("alice");
  // mutable_tcp sets the tcp case with no fields filled, and the reply keeps it.
  endpoint.mutable_tcp();
  const std::string eid = seed(endpoint);
  user::FindEndpointRequest find;
  find.set_id(eid);
  auto mine = as<user::FindEndpointResponse>("alice", "FindEndpoint", find);
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(mine->endpoint().has_tcp());
  // Bob, who did not create the endpoint, is denied reading it.
  auto theirs = as<user::FindEndpointResponse>("bob", "FindEndpoint", find);
  ASSERT_FALSE(theirs.has_value());
  EXPECT_EQ(theirs.error().error_code(), StatusCode::PERMISSION_DENIED);
}

}  // namespace
