// The metrics subscription RPCs against the backend stand-ins, and the
// record conversions.

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "server/v1/families/metrics_subscriptions.hpp"
#include "server/v1/store_serde/metrics_subscription.hpp"
#include "support/family_fixture.hpp"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::metrics_subscription;
namespace subscriptions = zorvan::user_server::v1::metrics_subscriptions;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::StderrCapture;

// The only validation message; ValidationHasOneRule shows it is produced by an empty regex.
const std::string kRequired = "A metric family selector regex is required";

// Converts records both ways between the user and store forms, and checks assign and same.
TEST(MetricsSubscriptionSerde, Conversions) {
  user::MetricsSubscription u;
  u.set_id("m1");
  // The value is above the signed 32-bit range, so this checks that it survives the round trip
  // unchanged.
  u.set_capture_interval_millis(4000000000u);
  u.set_metric_family_regex("node_.*");
  u.mutable_created_at()->set_seconds(1);
  u.set_created_by_account_id("alice");
  u.mutable_deleted_at()->set_seconds(2);
  // Empty strings are set explicitly. has_description below shows that the store form keeps their
  // presence, not only their values.
  u.set_deleted_by_account_id("");
  u.mutable_updated_at()->set_seconds(3);
  u.set_updated_by_account_id("bob");
  u.set_name("Nodes");
  u.set_description("");
  u.set_owner_team_id("team-1");

  const store::MetricsSubscription s = serde::to_store(u);
  EXPECT_EQ(s.name(), "Nodes");
  EXPECT_TRUE(s.has_description());
  EXPECT_EQ(s.capture_interval_millis(), 4000000000u);
  EXPECT_TRUE(s.has_deleted_by_account_id());
  // Back again, the owner is the creator's account whatever the request named.
  user::MetricsSubscription expected = u;
  expected.set_owner_account_id("alice");
  EXPECT_TRUE(MessageDifferencer::Equals(serde::to_user(s), expected)) << serde::to_user(s).DebugString();

  // A store record with only a regex: to_user gives it an owner_account_id that is present but
  // empty, and leaves the description absent.
  store::MetricsSubscription bare;
  bare.set_metric_family_regex("x");
  const user::MetricsSubscription back = serde::to_user(bare);
  EXPECT_TRUE(back.has_owner_account_id());
  EXPECT_EQ(back.owner_account_id(), "");
  EXPECT_FALSE(back.has_description());
  // Searches the serialized bytes because presence of an empty string cannot be seen from its
  // value.
  EXPECT_NE(back.SerializeAsString().find(std::string("\x62\x00", 2)), std::string::npos);  // field 12, length 0

  // assign copies the imported record into the stored one but keeps the id and creator. The
  // description is cleared because the import has none.
  store::MetricsSubscription stored = s;
  store::MetricsSubscription imported;
  imported.set_name("Other");
  imported.set_metric_family_regex("y");
  serde::assign(stored, imported);
  EXPECT_EQ(stored.id(), "m1");
  EXPECT_EQ(stored.created_by_account_id(), "alice");
  EXPECT_FALSE(stored.has_description());
  // After assign, the imported record's user form counts as the same as the stored record, while
  // the original u no longer does.
  EXPECT_TRUE(serde::same(serde::to_user(imported), stored));
  EXPECT_FALSE(serde::same(u, stored));
}

// The fixture watches the metrics_subscriptions log target and knows three accounts.
class MetricsSubscriptionTest : public zorvan::testing::FamilyFixture {
 protected:
  MetricsSubscriptionTest()
      : FamilyFixture("zorvan_user_server::v1::metrics_subscriptions", {"alice", "bob", "carol"}) {}

  template <class Reply, class Request>
  zorvan::Result<Reply> with_record(const std::string& caller, const std::string& rpc,
                                    const user::MetricsSubscription& m) {
    // Puts the record in the request's metricssubscription field and sends it as the caller
    // through as<Reply>.
    Request request;
    *request.mutable_metricssubscription() = m;
    return as<Reply>(caller, rpc, request);
  }
  zorvan::Result<user::CreateMetricsSubscriptionResponse> create(const std::string& caller,
                                                                 const user::MetricsSubscription& m) {
    return with_record<user::CreateMetricsSubscriptionResponse, user::CreateMetricsSubscriptionRequest>(
        caller, "CreateMetricsSubscription", m);
  }
  zorvan::Result<user::UpdateMetricsSubscriptionResponse> update(const std::string& caller,
                                                                 const user::MetricsSubscription& m) {
    return with_record<user::UpdateMetricsSubscriptionResponse, user::UpdateMetricsSubscriptionRequest>(
        caller, "UpdateMetricsSubscription", m);
  }
  zorvan::Result<user::FindMetricsSubscriptionResponse> find(const std::string& caller, const std::string& id) {
    user::FindMetricsSubscriptionRequest request;
    request.set_id(id);
    return as<user::FindMetricsSubscriptionResponse>(caller, "FindMetricsSubscription", request);
  }
  zorvan::Result<user::DeleteMetricsSubscriptionResponse> remove(const std::string& caller, const std::string& id) {
    user::DeleteMetricsSubscriptionRequest request;
    request.set_id(id);
    return as<user::DeleteMetricsSubscriptionResponse>(caller, "DeleteMetricsSubscription", request);
  }

  std::string seed_subscription(const std::string& creator, const std::string& regex = "node_.*") {
    store::MetricsSubscription m;
    m.set_metric_family_regex(regex);
    m.set_capture_interval_millis(1000);
    m.set_created_by_account_id(creator);
    return seed(m);
  }
};

// "(" passes, so the regex is never compiled; the only rule is that it is non-empty.
TEST_F(MetricsSubscriptionTest, ValidationHasOneRule) {
  struct Case {
    const char* regex;
    bool passes;
  } cases[] = {{"", false}, {"(", true}, {"node_.*", true}};
  zorvan::Call call{{}, backends};  // no caller: bulk import validates so
  for (const auto& c : cases) {
    user::ValidateMetricsSubscriptionRequest request;
    request.mutable_metricssubscription()->set_metric_family_regex(c.regex);
    auto reply =
        zorvan::block_on(zorvan::user_server::v1::crud::Kit<subscriptions::MetricsSubscriptionFamily>::validate_rpc<
                         user::ValidateMetricsSubscriptionResponse>(call, request));
    ASSERT_TRUE(reply.has_value()) << c.regex;
    if (c.passes) {
      EXPECT_EQ(reply->errors_size(), 0) << c.regex;
      continue;
    }
    // One error per failed rule, with the status given as the string "400" and every other field
    // left empty.
    ASSERT_EQ(reply->errors_size(), 1);
    const auto& e = reply->errors(0);
    EXPECT_EQ(e.title(), "Validation Error");
    EXPECT_EQ(e.detail(), kRequired);
    EXPECT_EQ(e.status(), "400");
    EXPECT_TRUE(e.id().empty() && e.code().empty() && e.meta().empty());
  }
  // Over RPC the result has a value even for an invalid record, so validation errors come back in
  // the body rather than as a failed status.
  auto over_rpc = with_record<user::ValidateMetricsSubscriptionResponse, user::ValidateMetricsSubscriptionRequest>(
      "alice", "ValidateMetricsSubscription", user::MetricsSubscription{});
  ASSERT_TRUE(over_rpc.has_value());
  EXPECT_EQ(over_rpc->errors_size(), 1);
}

TEST_F(MetricsSubscriptionTest, CreateStoresTheCallersRecord) {
  {
    StderrCapture capture;
    auto refused = create("alice", user::MetricsSubscription{});
    // A refused create returns INVALID_ARGUMENT with the rule's text and logs one DEBUG record.
    // The store is never called.
    EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error().error_message(), kRequired);
    auto records = family_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
    EXPECT_NE(records[0].find("Failure validating metrics subscription validation_errs=" + kRequired),
              std::string::npos);
    EXPECT_EQ(store_calls("CreateMetricsSubscription"), 0u);
  }
  user::MetricsSubscription m;
  m.set_metric_family_regex("node_.*");
  m.set_capture_interval_millis(5000);
  // The request names bob as creator and a team as owner. The stored creator is still the caller,
  // and the answer names alice as owner.
  m.set_created_by_account_id("bob");
  m.set_owner_team_id("team-1");
  m.set_name("Nodes");
  m.set_description("every node");
  auto created = create("alice", m);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  const auto sent = store_requests<store::CreateMetricsSubscriptionRequest>("CreateMetricsSubscription");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].metrics_subscription().created_by_account_id(), "alice");
  EXPECT_EQ(sent[0].metrics_subscription().name(), "Nodes");
  EXPECT_EQ(sent[0].metrics_subscription().description(), "every node");
  const auto& answered = created->metricssubscription();
  EXPECT_FALSE(answered.id().empty());
  EXPECT_EQ(answered.owner_account_id(), "alice");
  EXPECT_EQ(answered.name(), "Nodes");
  EXPECT_EQ(answered.capture_interval_millis(), 5000u);

  // When the store answers with an empty message, create still succeeds, but with no record in its
  // reply.
  stack.answer_empty(zorvan::testing::kStore + "CreateMetricsSubscription");
  auto empty = create("alice", m);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_metricssubscription());
  EXPECT_EQ(create("", m).error().error_code(), StatusCode::UNAUTHENTICATED);
}

// The order of checks: an unknown id gives NOT_FOUND before validation runs, and validation fails
// before permission is checked. The administrator is denied too. Only the creator reaches
// UNIMPLEMENTED, and the store never receives an update.
TEST_F(MetricsSubscriptionTest, UpdateChecksThenIsNotImplemented) {
  const std::string id = seed_subscription("alice");
  const auto before = stack.store().get<store::MetricsSubscription>(id);
  user::MetricsSubscription empty_regex;
  empty_regex.set_id(id);
  user::MetricsSubscription valid = serde::to_user(*before);
  valid.set_metric_family_regex("changed");
  user::MetricsSubscription unknown = empty_regex;
  unknown.set_id("nope");

  struct Case {
    std::string name;
    std::string caller;
    user::MetricsSubscription record;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"unknown id, empty regex", "alice", unknown, StatusCode::NOT_FOUND, ""},
      {"stranger, empty regex", "bob", empty_regex, StatusCode::INVALID_ARGUMENT, kRequired},
      {"stranger", "bob", valid, StatusCode::PERMISSION_DENIED, "Permission denied"},
      {"administrator", kAdmin, valid, StatusCode::PERMISSION_DENIED, "Permission denied"},
      {"creator", "alice", valid, StatusCode::UNIMPLEMENTED, "NIY"},
      {"no credentials", "", valid, StatusCode::UNAUTHENTICATED, ""},
  };
  for (const auto& c : cases) {
    StderrCapture capture;
    auto reply = update(c.caller, c.record);
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().error_code(), c.code) << c.name;
    if (!c.message.empty()) EXPECT_EQ(reply.error().error_message(), c.message) << c.name;
    if (c.code == StatusCode::PERMISSION_DENIED) {
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << c.name;
      // The warning puts the record id after the lambdaTriggerType= key.
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a metrics subscription account=" + c.caller +
                                " lambdaTriggerType=" + id),
                std::string::npos)
          << records[0];
    }
  }
  EXPECT_EQ(store_calls("UpdateMetricsSubscription"), 0u);
  // The stored record is byte-for-byte what it was before all six attempts.
  EXPECT_TRUE(MessageDifferencer::Equals(*stack.store().get<store::MetricsSubscription>(id), *before));
}

// Read access: the creator and the administrator may read, bob is denied with a warning, and an
// unknown id gives NOT_FOUND.
TEST_F(MetricsSubscriptionTest, ReadRuleAndList) {
  const std::string mine = seed_subscription("alice", "a");
  const std::string theirs = seed_subscription("bob", "b");
  const std::string again = seed_subscription("alice", "c");

  ASSERT_TRUE(find("alice", mine).has_value());
  EXPECT_EQ(find("alice", mine)->metricssubscription().owner_account_id(), "alice");
  EXPECT_TRUE(find(kAdmin, mine).has_value());
  {
    StderrCapture capture;
    auto denied = find("bob", mine);
    EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
    auto records = family_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("Unauthorized attempt to access a metrics subscription account=bob"),
              std::string::npos);
  }
  EXPECT_EQ(find("alice", "nope").error().error_code(), StatusCode::NOT_FOUND);

  user::FindMetricsSubscriptionsRequest filtered;
  // mutable_filter marks an empty filter as present. Alice's list then holds her two records, in
  // the order they were seeded.
  filtered.mutable_filter();
  auto listed = as<user::FindMetricsSubscriptionsResponse>("alice", "FindMetricsSubscriptions", filtered);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->metricssubscriptions_size(), 2);
  EXPECT_EQ(listed->metricssubscriptions(0).id(), mine);
  EXPECT_EQ(listed->metricssubscriptions(1).id(), again);
  auto everything = as<user::FindMetricsSubscriptionsResponse>(kAdmin, "FindMetricsSubscriptions",
                                                               user::FindMetricsSubscriptionsRequest{});
  EXPECT_EQ(everything->metricssubscriptions_size(), 3);
  // The store saw the filter on the first request and none on the second, and neither request
  // carried a field mask.
  const auto sent = store_requests<store::FindMetricsSubscriptionsRequest>("FindMetricsSubscriptions");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].has_filter());
  EXPECT_FALSE(sent[1].has_filter());
  EXPECT_FALSE(sent[0].has_field_mask() || sent[1].has_field_mask());
  (void)theirs;
}

// Even the administrator may not delete, and none of the refused deletes reaches the store's
// delete. The creator's delete looks the record up once, deletes it once, and leaves it gone.
TEST_F(MetricsSubscriptionTest, DeleteOnlyByTheCreator) {
  const std::string id = seed_subscription("alice");
  EXPECT_EQ(remove(kAdmin, id).error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(remove("bob", id).error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(remove("alice", "nope").error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(remove("", id).error().error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(store_calls("DeleteMetricsSubscription"), 0u);
  stack.clear_calls();
  ASSERT_TRUE(remove("alice", id).has_value());
  EXPECT_EQ(store_calls("FindMetricsSubscription"), 1u);
  EXPECT_EQ(store_calls("DeleteMetricsSubscription"), 1u);
  EXPECT_FALSE(stack.store().get<store::MetricsSubscription>(id).has_value());
}

}  // namespace
