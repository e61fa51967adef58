// The plan RPCs against the backend stand-ins, and the plan record conversions.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/families/plans.hpp"
#include "server/v1/store_serde/plan.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/service.pb.h"
#include "zorvan/user/v1/plan_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::plan;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

// These validation texts are compared exactly, and in order, against each reply's error details.
const std::string kName = "A name is required";
const std::string kDisplayName = "A display name is required";
const std::string kServiceRequired = "A reference to a service is required";
const std::string kServiceValid = "A referenced service must be valid";
// Public metadata that read_plan_metadata reads as a limit of 3; the plan tests compare it only as
// text.
const std::string kLimits = R"({"maxDevices": 3})";
const std::string kPrivate = R"({"stripePriceId": "price_1"})";

// Returns the detail texts in reply order. Along the way it checks that every error carries the
// fixed title "Validation Error", status "400", and empty id, code and meta.
template <class R>
std::vector<std::string> details(const R& reply) {
  std::vector<std::string> out;
  for (const auto& e : reply.errors()) {
    EXPECT_EQ(e.title(), "Validation Error");
    EXPECT_EQ(e.status(), "400");
    EXPECT_TRUE(e.id().empty() && e.code().empty() && e.meta().empty());
    out.push_back(e.detail());
  }
  return out;
}

// ---------------------------------------------------------------------------
// conversions

TEST(PlanSerde, EveryFieldByNameBothWays) {
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  zorvan::testing::expect_carries_every_field(&serde::filter_to_store);
}

// Setting metadata to "" marks it present, and to_store keeps that presence; fields never set stay
// absent after conversion.
TEST(PlanSerde, PresenceSurvivesAndThePublicFormWithholdsThePrivateMetadata) {
  user::Plan p;
  p.set_metadata_json("");
  store::Plan converted = serde::to_store(p);
  EXPECT_TRUE(converted.has_metadata_json());
  EXPECT_FALSE(converted.has_private_metadata_json());
  EXPECT_FALSE(converted.has_description());

  store::Plan stored;
  stored.set_id("p");
  stored.set_metadata_json(kLimits);
  stored.set_private_metadata_json(kPrivate);
  stored.set_free(true);
  // The public form must equal to_user's result with only private_metadata_json cleared, which is
  // checked by comparing whole messages.
  const user::Plan shown = serde::to_public_user(stored);
  EXPECT_FALSE(shown.has_private_metadata_json());
  user::Plan expected = serde::to_user(stored);
  EXPECT_EQ(expected.private_metadata_json(), kPrivate);
  expected.clear_private_metadata_json();
  EXPECT_TRUE(MessageDifferencer::Equals(shown, expected));

  // A filter field set to "" or false is still sent as present, so presence, not value, decides
  // what the store filters on.
  user::PlanFilter filter;
  EXPECT_FALSE(serde::filter_to_store(filter).has_service_id());
  EXPECT_FALSE(serde::filter_to_store(filter).has_visible());
  filter.set_service_id("");
  filter.set_visible(false);
  store::PlanFilter sent = serde::filter_to_store(filter);
  EXPECT_TRUE(sent.has_service_id());
  EXPECT_TRUE(sent.has_visible());
  EXPECT_FALSE(sent.visible());
}

// Every field is set, audit fields and timestamps included, so the merge tests can see which
// stored values survive.
store::Plan stored_record() {
  store::Plan p;
  p.set_id("stored");
  p.set_name("basic");
  p.set_display_name("Basic");
  p.set_description("old");
  p.set_free(true);
  p.set_metadata_json(kLimits);
  p.set_private_metadata_json(kPrivate);
  p.set_service_id("svc");
  p.set_visible(true);
  p.set_created_by_account_id("creator");
  p.mutable_created_at()->set_seconds(10);
  p.set_updated_by_account_id("before");
  p.mutable_updated_at()->set_seconds(20);
  return p;
}

// The update sets only name and service, plus forged id and audit values. Both merge paths must
// keep id, creators, updaters and timestamps from the record, leave deleted_at absent, and replace
// every editable field, even with its unset value: display name becomes empty, description and
// both metadata texts become absent, and free and visible become false.
TEST(PlanSerde, UpdateMergeAndImportCopyReplaceTheEditableFieldsOnly) {
  user::Plan update;
  update.set_id("other");
  update.set_name("pro");
  update.set_service_id("svc2");
  update.set_created_by_account_id("forged");
  update.set_updated_by_account_id("forged");
  update.mutable_created_at()->set_seconds(99);
  update.mutable_deleted_at()->set_seconds(99);

  store::Plan merged = stored_record();
  serde::assign_from_user_pb(merged, update);
  store::Plan copied = stored_record();
  serde::assign(copied, serde::to_store(update));
  for (const store::Plan* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), "creator");
    EXPECT_EQ(r->created_at().seconds(), 10);
    EXPECT_EQ(r->updated_by_account_id(), "before");
    EXPECT_EQ(r->updated_at().seconds(), 20);
    EXPECT_FALSE(r->has_deleted_at());
    EXPECT_EQ(r->name(), "pro");
    EXPECT_EQ(r->display_name(), "");
    EXPECT_EQ(r->service_id(), "svc2");
    EXPECT_FALSE(r->has_description());
    EXPECT_FALSE(r->free());
    EXPECT_FALSE(r->visible());
    // The limits go with an absent metadata text.
    EXPECT_FALSE(r->has_metadata_json());
    EXPECT_FALSE(r->has_private_metadata_json());
  }
}

TEST(PlanSerde, ImportChangeTest) {
  const store::Plan stored = stored_record();
  // The import starts as the stored record's own conversion, so the "unchanged" case must compare
  // as the same.
  const user::Plan base = serde::to_user(stored);
  struct Case {
    const char* name;
    std::function<void(user::Plan&)> change;
    bool same;
  };
  // Only editable fields count. Metadata is compared as text, so an extra blank is a change;
  // absent differs from present; and names compare case-sensitively.
  const std::vector<Case> cases = {
      {"unchanged", [](user::Plan&) {}, true},
      {"id and audit fields are not compared",
       [](user::Plan& p) {
         p.set_id("z");
         p.set_created_by_account_id("z");
         p.set_updated_by_account_id("z");
         p.mutable_created_at()->set_seconds(5);
         p.mutable_deleted_at()->set_seconds(5);
       },
       true},
      {"description absent", [](user::Plan& p) { p.clear_description(); }, false},
      {"display name", [](user::Plan& p) { p.set_display_name("basic"); }, false},
      {"free", [](user::Plan& p) { p.set_free(false); }, false},
      {"the same limits with one more blank", [](user::Plan& p) { p.set_metadata_json(R"({"maxDevices":  3})"); },
       false},
      {"metadata absent", [](user::Plan& p) { p.clear_metadata_json(); }, false},
      {"name", [](user::Plan& p) { p.set_name("Basic"); }, false},
      {"private metadata", [](user::Plan& p) { p.set_private_metadata_json("{}"); }, false},
      {"service", [](user::Plan& p) { p.set_service_id("svc2"); }, false},
      {"visible", [](user::Plan& p) { p.set_visible(false); }, false},
  };
  for (const Case& c : cases) {
    user::Plan imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
  // Two empty messages are the same, but a description present as "" differs from an absent one.
  store::Plan bare_stored;
  user::Plan bare;
  EXPECT_TRUE(serde::same(bare, bare_stored));
  bare.set_description("");
  EXPECT_FALSE(serde::same(bare, bare_stored));
}

TEST(PlanSerde, AStoreReplyWithoutTheRecordIsInternal) {
  zorvan::testing::expect_reply_without_record_is_internal<zorvan::user_server::v1::plans::PlanFamily,
                                                           store::FindPlanResponse>();
}

// ---------------------------------------------------------------------------
// RPCs

class PlansTest : public zorvan::testing::FamilyFixture {
 protected:
  PlansTest() : FamilyFixture("zorvan_user_server::v1::plans", {"alice", "bob"}) {}

  // The base setup must run first. The seeded service's id goes into service_, so valid()
  // references a service the store knows.
  void SetUp() override {
    FamilyFixture::SetUp();
    store::Service s;
    s.set_name("web");
    s.set_display_name("Web");
    service_ = seed(s);
  }

  // The default service "svc" is a plain id, not the seeded service; tests that need the lookup to
  // succeed pass service_.
  std::string seed_plan(const std::string& creator, const std::string& service = "svc", bool visible = true) {
    store::Plan p;
    p.set_name("basic");
    p.set_display_name("Basic");
    p.set_service_id(service);
    p.set_visible(visible);
    p.set_metadata_json(kLimits);
    p.set_private_metadata_json(kPrivate);
    p.set_created_by_account_id(creator);
    return seed(p);
  }
  // The smallest plan that passes every rule: both names plus an existing service.
  user::Plan valid() const {
    user::Plan p;
    p.set_name("basic");
    p.set_display_name("Basic");
    p.set_service_id(service_);
    return p;
  }
  // Ids in `ignored` become ignore_missing_service_ids; the request is sent as `account`, and ""
  // means no credentials.
  zorvan::Result<user::ValidatePlanResponse> validate(const std::string& account, const user::Plan& p,
                                                      const std::vector<std::string>& ignored = {}) {
    user::ValidatePlanRequest request;
    *request.mutable_plan() = p;
    for (const auto& id : ignored) request.add_ignore_missing_service_ids(id);
    return as<user::ValidatePlanResponse>(account, "ValidatePlan", request);
  }
  zorvan::Result<user::CreatePlanResponse> create(const std::string& account, const user::Plan& p) {
    user::CreatePlanRequest request;
    *request.mutable_plan() = p;
    return as<user::CreatePlanResponse>(account, "CreatePlan", request);
  }
  zorvan::Result<user::UpdatePlanResponse> update(const std::string& account, const user::Plan& p) {
    user::UpdatePlanRequest request;
    *request.mutable_plan() = p;
    return as<user::UpdatePlanResponse>(account, "UpdatePlan", request);
  }
  zorvan::Result<user::DeletePlanResponse> remove(const std::string& account, const std::string& id) {
    user::DeletePlanRequest request;
    request.set_id(id);
    return as<user::DeletePlanResponse>(account, "DeletePlan", request);
  }

  std::string service_;
};

TEST_F(PlansTest, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(user::Plan&)> shape;
    std::vector<std::string> ignored;
    std::vector<std::string> expected;
    // FindService calls expected from alice's validation alone.
    std::size_t service_lookups;
  };
  // From the cases: blank text passes, since only empty text fails, and metadata is never parsed.
  // An exactly listed id skips the lookup, and duplicates in the list are harmless, while another
  // letter case or a prefix does not match. An empty service fails as required with no lookup,
  // even when "" is listed. Errors come in the order name, display name, service.
  const std::vector<Case> cases = {
      {"valid", [](user::Plan&) {}, {}, {}, 1},
      {"blanks are text, metadata is not read",
       [](user::Plan& p) {
         p.set_name(" ");
         p.set_display_name(" ");
         p.set_metadata_json("not json");
         p.set_private_metadata_json("{");
       },
       {},
       {},
       1},
      {"unknown service", [](user::Plan& p) { p.set_service_id("nope"); }, {}, {kServiceValid}, 1},
      {"unknown service listed as known", [](user::Plan& p) { p.set_service_id("nope"); }, {"x", "nope", "nope"}, {},
       0},
      {"listed in another letter case", [](user::Plan& p) { p.set_service_id("nope"); }, {"NOPE", "nop"},
       {kServiceValid}, 1},
      {"empty service, an empty entry listed", [](user::Plan& p) { p.clear_service_id(); }, {""},
       {kServiceRequired}, 0},
      {"every rule, in order",
       [](user::Plan& p) {
         p.clear_name();
         p.clear_display_name();
         p.clear_service_id();
       },
       {},
       {kName, kDisplayName, kServiceRequired},
       0},
      {"names and the unknown service",
       [](user::Plan& p) {
         p.clear_name();
         p.clear_display_name();
         p.set_service_id("nope");
       },
       {},
       {kName, kDisplayName, kServiceValid},
       1},
  };
  for (const Case& c : cases) {
    user::Plan p = valid();
    c.shape(p);
    // Clearing first makes the FindService count cover only this case.
    stack.clear_calls();
    auto reply = validate("alice", p, c.ignored);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
    EXPECT_EQ(store_calls("FindService"), c.service_lookups) << c.name;
    // Bob's reply must equal alice's, so the outcome does not depend on the caller.
    auto other = validate("bob", p, c.ignored);
    ASSERT_TRUE(other.has_value()) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(*reply, *other)) << c.name;
  }
}

// The plan also lacks a name, yet both replies carry the store's status: a failed lookup ends
// validation before any rule text is returned.
TEST_F(PlansTest, AFailingServiceLookupEndsValidationWithItsStatus) {
  const std::string id = seed_plan("alice", service_);
  user::Plan p = valid();
  p.set_id(id);
  p.clear_name();
  StderrCapture capture;
  // The count of 2 fails one lookup for ValidatePlan and one for UpdatePlan.
  stack.fail_next(kStore + "FindService", grpc::Status(StatusCode::UNAVAILABLE, "store down"), 2);
  auto validated = validate("alice", p);
  auto updated = update("alice", p);
  ASSERT_FALSE(validated.has_value());
  ASSERT_FALSE(updated.has_value());
  for (const grpc::Status& status : {validated.error(), updated.error()}) {
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "store down");
  }
  EXPECT_EQ(store_calls("UpdatePlan"), 0u);
  // One ERROR record per RPC, each quoting the store status.
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_NE(r.find("ERROR"), std::string::npos);
    EXPECT_NE(r.find("Failure looking up service err=status: Unavailable, message: \"store down\""),
              std::string::npos)
        << r;
  }
}

TEST_F(PlansTest, CredentialsAndMissingRecord) {
  // A ValidatePlanRequest is sent to every RPC; with no account, each is refused as
  // UNAUTHENTICATED.
  for (const char* rpc : {"ValidatePlan", "CreatePlan", "UpdatePlan", "DeletePlan"}) {
    auto anonymous = as<user::ValidatePlanResponse>("", rpc, user::ValidatePlanRequest{});
    ASSERT_FALSE(anonymous.has_value()) << rpc;
    EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED) << rpc;
  }
  // A default request carries no plan, so each plan-taking RPC refuses with "Missing plan";
  // DeletePlan takes an id and is left out.
  for (const char* rpc : {"ValidatePlan", "CreatePlan", "UpdatePlan"}) {
    auto reply = as<user::ValidatePlanResponse>("alice", rpc, user::ValidatePlanRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing plan") << rpc;
  }
  // Neither refusal reaches the store.
  EXPECT_EQ(store_calls("CreatePlan") + store_calls("FindPlan") + store_calls("FindService"), 0u);
}

// Create applies no rule; the caller becomes the creator, the server's own
// fields are the store's to set, and the writer's answer carries both
// metadata texts.
TEST_F(PlansTest, CreateStoresAnyPlanWithTheCallerAsCreator) {
  // No rule is applied, so no FindService call is made; the caller's id, creator, updater and
  // timestamp are all replaced.
  user::Plan p;  // no names and a service that does not exist
  p.set_service_id("nope");
  p.set_id("chosen");
  p.set_created_by_account_id("bob");
  p.set_updated_by_account_id("bob");
  p.mutable_created_at()->set_seconds(10);
  p.set_metadata_json(kLimits);
  p.set_private_metadata_json(kPrivate);
  auto reply = create("alice", p);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_EQ(store_calls("FindService"), 0u);
  const user::Plan& out = reply->plan();
  EXPECT_FALSE(out.id().empty());
  EXPECT_NE(out.id(), "chosen");
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_FALSE(out.has_updated_by_account_id());
  EXPECT_NE(out.created_at().seconds(), 10);
  EXPECT_EQ(out.metadata_json(), kLimits);
  EXPECT_EQ(out.private_metadata_json(), kPrivate);
  auto kept = stack.store().get<store::Plan>(out.id());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->service_id(), "nope");
  EXPECT_EQ(kept->private_metadata_json(), kPrivate);

  // An empty store answer to CreatePlan yields a success with no plan, unlike UpdatePlan, where an
  // empty FindPlan answer is INTERNAL.
  stack.answer_empty(kStore + "CreatePlan");
  auto without = create("alice", valid());
  ASSERT_TRUE(without.has_value()) << without.error().error_message();
  EXPECT_FALSE(without->has_plan());
}

TEST_F(PlansTest, UpdateMergesTheEditableFieldsAndRecordsTheUpdater) {
  const std::string id = seed_plan("alice", service_);
  // valid() sets no metadata, so the merge leaves metadata_json absent and visible false in both
  // the reply and the stored record.
  user::Plan p = valid();
  p.set_id(id);
  p.set_name("pro");
  p.set_private_metadata_json("{}");
  // The forged creator is ignored: the stored creator "alice" stays, and updated_by becomes the
  // caller.
  p.set_created_by_account_id("bob");
  auto reply = update("alice", p);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::Plan& out = reply->plan();
  EXPECT_EQ(out.id(), id);
  EXPECT_EQ(out.name(), "pro");
  EXPECT_FALSE(out.has_metadata_json());
  EXPECT_EQ(out.private_metadata_json(), "{}");
  EXPECT_FALSE(out.visible());
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_EQ(out.updated_by_account_id(), "alice");
  auto kept = stack.store().get<store::Plan>(id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name(), "pro");
  EXPECT_FALSE(kept->has_metadata_json());
}

TEST_F(PlansTest, UpdateOrderLookupThenRulesThenWriteRule) {
  const std::string id = seed_plan("alice", service_);
  user::Plan broken;
  broken.set_id(id);
  broken.set_service_id("nope");

  StderrCapture capture;
  // The rules come before the write rule, and the service is always looked up.
  auto reply = update("bob", broken);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reply.error().error_message(), kName + "; " + kDisplayName + "; " + kServiceValid);
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  // A rule failure is logged once, at DEBUG.
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(records[0].find("Failure validating plan validation_errs=" + kName + "; " + kDisplayName + "; " +
                            kServiceValid),
            std::string::npos)
      << records[0];

  // The lookup comes before the rules.
  stack.clear_calls();
  broken.set_id("nope");
  // An unknown plan id gives NOT_FOUND before any service lookup.
  auto missing = update("alice", broken);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(store_calls("FindService"), 0u);

  // An empty FindPlan answer becomes INTERNAL, and no write follows.
  stack.answer_empty(kStore + "FindPlan");
  broken.set_id(id);
  auto empty = update("alice", broken);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(empty.error().error_message(), "Store answered without a plan");
  EXPECT_EQ(store_calls("UpdatePlan"), 0u);
}

// Only the creator may change or delete a plan; the administrator has no
// rights beyond that, and a plan without a creator belongs to nobody.
TEST_F(PlansTest, WriteRuleIsTheCreator) {
  struct Case {
    std::string creator;
    std::string caller;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"alice", "alice", true}, {"alice", "bob", false}, {"alice", kAdmin, false}, {"", "alice", false}};
  for (bool deleting : {false, true}) {
    for (const Case& c : cases) {
      // A fresh plan for each case and mode, so an earlier delete or edit cannot affect the next
      // one.
      const std::string id = seed_plan(c.creator, service_);
      const store::Plan before = *stack.store().get<store::Plan>(id);
      stack.clear_calls();
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = remove(c.caller, id);
        // A successful delete returns an empty message.
        if (reply) EXPECT_EQ(reply->ByteSizeLong(), 0u);
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        user::Plan p = serde::to_user(before);
        p.set_display_name("Changed");
        auto reply = update(c.caller, p);
        status = reply ? grpc::Status::OK : reply.error();
      }
      const std::string label = "creator '" + c.creator + "', caller " + c.caller + (deleting ? " (delete)" : "");
      auto after = stack.store().get<store::Plan>(id);
      // No team lookup is ever made for the write rule.
      EXPECT_EQ(store_calls("FindTeam"), 0u) << label;
      if (c.allowed) {
        EXPECT_TRUE(status.ok()) << label << ": " << status.error_message();
        // After a delete the record is gone; after an update it remains.
        EXPECT_EQ(after.has_value(), !deleting) << label;
        continue;
      }
      // A refusal leaves the store untouched, with no write call and an identical record, and logs
      // one WARN naming the caller and the plan.
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(status.error_message(), "Permission denied") << label;
      EXPECT_EQ(store_calls("UpdatePlan") + store_calls("DeletePlan"), 0u) << label;
      ASSERT_TRUE(after.has_value()) << label;
      EXPECT_TRUE(MessageDifferencer::Equals(*after, before)) << label;
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a plan account=" + c.caller + " plan=" + id),
                std::string::npos)
          << records[0];
    }
  }
  stack.clear_calls();
  // Deleting an unknown id gives NOT_FOUND without a DeletePlan call.
  auto missing = remove("alice", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(store_calls("DeletePlan"), 0u);
}

// Anyone may read plans, without credentials, but nobody reads a plan's
// private metadata there, its creator included.
TEST_F(PlansTest, FindPlanIsPublicWithoutThePrivateMetadata) {
  // The plan is hidden and deleted, yet FindPlan still returns it: neither visibility nor deletion
  // filters a single lookup.
  store::Plan hidden;
  hidden.set_name("hidden");
  hidden.set_visible(false);
  hidden.set_metadata_json(kLimits);
  hidden.set_private_metadata_json(kPrivate);
  hidden.set_created_by_account_id("alice");
  hidden.mutable_deleted_at()->set_seconds(5);
  const std::string id = seed(hidden);

  StderrCapture capture;
  user::FindPlanRequest request;
  request.set_id(id);
  for (const std::string& caller : {std::string(), std::string("alice"), kAdmin}) {
    auto found = as<user::FindPlanResponse>(caller, "FindPlan", request);
    ASSERT_TRUE(found.has_value()) << found.error().error_message();
    EXPECT_EQ(found->plan().name(), "hidden");
    EXPECT_EQ(found->plan().metadata_json(), kLimits);
    EXPECT_TRUE(found->plan().has_deleted_at());
    EXPECT_FALSE(found->plan().has_private_metadata_json()) << caller;
  }

  // An empty store answer is a success without a plan, unlike UpdatePlan's INTERNAL.
  stack.answer_empty(kStore + "FindPlan");
  auto absent = as<user::FindPlanResponse>("", "FindPlan", request);
  ASSERT_TRUE(absent.has_value()) << absent.error().error_message();
  EXPECT_FALSE(absent->has_plan());

  // Store failures pass through with their code and message unchanged, NOT_FOUND and
  // PERMISSION_DENIED alike.
  for (const grpc::Status& status : {grpc::Status(StatusCode::NOT_FOUND, "no such plan"),
                                     grpc::Status(StatusCode::PERMISSION_DENIED, "store says no")}) {
    stack.fail_next(kStore + "FindPlan", status);
    auto failed = as<user::FindPlanResponse>("", "FindPlan", user::FindPlanRequest{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().error_code(), status.error_code());
    EXPECT_EQ(failed.error().error_message(), status.error_message());
  }
  // An empty request id is forwarded to the store as "".
  EXPECT_EQ(store_requests<store::FindPlanRequest>("FindPlan").back().id(), "");
  // None of these lookups writes a log record.
  EXPECT_TRUE(family_records(capture).empty());
}

TEST_F(PlansTest, FindPlansHandsTheFilterToTheStore) {
  // The ids come back in seed order, as the expected lists assume.
  const std::string basic = seed_plan("alice", "svc");
  const std::string hidden = seed_plan("bob", "svc", false);
  const std::string other = seed_plan("bob", "svc2");

  struct Case {
    std::string name;
    std::optional<user::PlanFilter> filter;
    std::vector<std::string> expected;
  };
  auto filter = [](std::optional<std::string> service, std::optional<bool> visible) {
    user::PlanFilter f;
    if (service) f.set_service_id(*service);
    if (visible) f.set_visible(*visible);
    return f;
  };
  // A filter with service "" is still sent, and matches no plan.
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, {basic, hidden, other}},
      {"empty filter", filter(std::nullopt, std::nullopt), {basic, hidden, other}},
      {"by service", filter("svc", std::nullopt), {basic, hidden}},
      {"visible ones", filter(std::nullopt, true), {basic, other}},
      {"hidden ones", filter(std::nullopt, false), {hidden}},
      {"by service, visible", filter("svc", true), {basic}},
      {"empty service", filter("", std::nullopt), {}},
  };
  for (const Case& c : cases) {
    user::FindPlansRequest request;
    if (c.filter) *request.mutable_filter() = *c.filter;
    auto reply = as<user::FindPlansResponse>("", "FindPlans", request);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    std::vector<std::string> ids;
    for (const auto& p : reply->plans()) {
      ids.push_back(p.id());
      EXPECT_EQ(p.metadata_json(), kLimits) << c.name;
      EXPECT_FALSE(p.has_private_metadata_json()) << c.name;
    }
    EXPECT_EQ(ids, c.expected) << c.name;
    // The last request the store received has no field mask, and its filter's presence and values
    // mirror the caller's.
    const auto sent = store_requests<store::FindPlansRequest>("FindPlans").back();
    EXPECT_FALSE(sent.has_field_mask()) << c.name;
    ASSERT_EQ(sent.has_filter(), c.filter.has_value()) << c.name;
    if (c.filter) {
      EXPECT_EQ(sent.filter().has_service_id(), c.filter->has_service_id()) << c.name;
      EXPECT_EQ(sent.filter().service_id(), c.filter->service_id()) << c.name;
      EXPECT_EQ(sent.filter().has_visible(), c.filter->has_visible()) << c.name;
      EXPECT_EQ(sent.filter().visible(), c.filter->visible()) << c.name;
    }
  }

  // A failing store list is passed through as is, even for a signed-in caller.
  stack.fail_next(kStore + "FindPlans", grpc::Status(StatusCode::UNAVAILABLE, "store down"));
  auto failed = as<user::FindPlansResponse>("alice", "FindPlans", user::FindPlansRequest{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error().error_message(), "store down");
}

}  // namespace
