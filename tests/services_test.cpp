// The service RPCs against the backend stand-ins, and the service record
// conversions.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/families/services.hpp"
#include "server/v1/store_serde/service.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/file.pb.h"
#include "zorvan/user/v1/service_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::service;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

// Expected detail texts of the three validation rules, listed in the order the service checks
// them; the update error message joins them with "; " in this same order.
const std::string kName = "A name is required";
const std::string kDisplayName = "A display name is required";
const std::string kImage = "A referenced image file must be valid";

// Collects the detail text of each error in the reply, in reply order, so a test can compare the
// exact sequence; along the way it checks that every error is a plain validation error with title
// "Validation Error", status "400" and no id, code or meta.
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

// A filled record as a decoder would hold it: the filler may give the
// metadata map a key twice, which the encoding keeps once.
template <class M>
M normalized(const M& m) {
  M out;
  out.ParseFromString(m.SerializeAsString());
  return out;
}

// Every field of `from` in `to` by name: the map as a set of pairs (its order
// is undefined), the rest as the shared check compares them.
template <class From, class To>
void expect_same_service_fields(const From& from, const To& to) {
  // Without entries the map comparison below would pass without checking anything, so the filler
  // must have put something in the map.
  ASSERT_GT(from.metadata_size(), 0);
  EXPECT_EQ(from.metadata_size(), to.metadata_size());
  for (const auto& [key, value] : from.metadata()) {
    ASSERT_TRUE(to.metadata().contains(key)) << key;
    EXPECT_EQ(to.metadata().at(key), value) << key;
  }
  // The maps are cleared on copies so the shared check compares only the remaining fields; the map
  // was already compared as a set of pairs above.
  From from_rest = from;
  To to_rest = to;
  from_rest.clear_metadata();
  to_rest.clear_metadata();
  zorvan::testing::expect_same_fields(from_rest, to_rest);
}

TEST(ServiceSerde, EveryFieldButCompatibleImagesBothWays) {
  using zorvan::testing::Fill;
  // The filter conversion is checked by the shared helper, which confirms that every filter field
  // is carried across.
  zorvan::testing::expect_carries_every_field(&serde::filter_to_store);
  // Both fill modes run so that fields set to their default values must also survive, not only
  // fields holding distinct values.
  for (Fill how : {Fill::Values, Fill::Defaults}) {
    SCOPED_TRACE(how == Fill::Values ? "values" : "defaults");
    // The store record's fields all reach the user record, whose image list stays empty.
    const auto original = normalized(zorvan::testing::filled<store::Service>(how, 0));
    const user::Service shown = serde::to_user(original);
    expect_same_service_fields(original, shown);
    EXPECT_EQ(shown.compatible_image_ids_size(), 0);
    // Converting back to the store form must give exactly the original, so to_user drops nothing
    // the store holds.
    EXPECT_TRUE(MessageDifferencer::Equals(serde::to_store(shown), original));

    // The user record's fields all reach the store but the image list.
    const auto sent = normalized(zorvan::testing::filled<user::Service>(how, 0));
    // If the filler left the image list empty, clearing it below would prove nothing.
    ASSERT_GT(sent.compatible_image_ids_size(), 0);
    const store::Service stored = serde::to_store(sent);
    expect_same_service_fields(stored, sent);
    user::Service expected = sent;
    // The store record has no image list, so the round trip can only return the user record
    // without it.
    expected.clear_compatible_image_ids();
    EXPECT_TRUE(MessageDifferencer::Equals(serde::to_user(stored), expected));
  }
}

TEST(ServiceSerde, PresenceSurvives) {
  // An optional field set to an empty string or false must stay present after conversion, and an
  // unset one must stay absent.
  user::Service s;
  s.set_description("");
  s.set_plan_updateable(false);
  store::Service converted = serde::to_store(s);
  EXPECT_TRUE(converted.has_description());
  EXPECT_TRUE(converted.has_plan_updateable());
  EXPECT_FALSE(converted.has_long_description());
  EXPECT_FALSE(converted.has_image_file_info_id());

  user::ServiceFilter filter;
  // A default filter converts with no tag, while a tag explicitly set to the empty string is
  // carried as present.
  EXPECT_FALSE(serde::filter_to_store(filter).has_tag());
  filter.set_tag("");
  filter.set_include_non_visible(true);
  store::ServiceFilter sent = serde::filter_to_store(filter);
  EXPECT_TRUE(sent.has_tag());
  EXPECT_TRUE(sent.include_non_visible());
}

// A store record with every field set, audit times 10 and 20, used as the existing record for the
// merge tests and as the import comparison base.
store::Service stored_record() {
  store::Service s;
  s.set_id("stored");
  s.set_name("web");
  s.set_display_name("Web");
  s.set_description("old");
  s.set_long_description("old long");
  s.set_image_url("http://x");
  s.set_image_file_info_id("img");
  (*s.mutable_metadata())["a"] = "1";
  (*s.mutable_metadata())["b"] = "2";
  s.add_tags("t1");
  s.add_tags("t2");
  s.add_plan_ids("p1");
  s.set_plan_updateable(true);
  s.set_visible(true);
  s.set_created_by_account_id("creator");
  s.mutable_created_at()->set_seconds(10);
  s.set_updated_by_account_id("before");
  s.mutable_updated_at()->set_seconds(20);
  return s;
}

TEST(ServiceSerde, UpdateMergeAndImportCopyReplaceTheEditableFieldsOnly) {
  // The update forges the id, the audit fields and deleted_at, which must not reach the record;
  // name, metadata and plan ids are the editable values it supplies.
  user::Service update;
  update.set_id("other");
  update.set_name("api");
  (*update.mutable_metadata())["c"] = "3";
  update.add_plan_ids("p2");
  update.add_plan_ids("p1");
  update.add_compatible_image_ids("image");
  update.set_created_by_account_id("forged");
  update.set_updated_by_account_id("forged");
  update.mutable_created_at()->set_seconds(99);
  update.mutable_deleted_at()->set_seconds(99);

  store::Service merged = stored_record();
  // Two paths must agree: merging the user message directly, and assigning a record already
  // converted to the store form.
  serde::assign_from_user_pb(merged, update);
  store::Service copied = stored_record();
  serde::assign(copied, serde::to_store(update));
  for (const store::Service* r : {&merged, &copied}) {
    // Server-owned fields keep the stored values: id, creator, creation time, updater and update
    // time, with no deletion mark.
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), "creator");
    EXPECT_EQ(r->created_at().seconds(), 10);
    EXPECT_EQ(r->updated_by_account_id(), "before");
    EXPECT_EQ(r->updated_at().seconds(), 20);
    EXPECT_FALSE(r->has_deleted_at());
    EXPECT_EQ(r->name(), "api");
    // Each editable field takes the update's state even when the update leaves it unset, so
    // display name becomes empty, optional fields become absent, tags empty and visible false.
    EXPECT_EQ(r->display_name(), "");
    EXPECT_FALSE(r->has_description());
    EXPECT_FALSE(r->has_long_description());
    EXPECT_FALSE(r->has_image_url());
    EXPECT_FALSE(r->has_image_file_info_id());
    EXPECT_FALSE(r->has_plan_updateable());
    EXPECT_FALSE(r->visible());
    EXPECT_EQ(r->tags_size(), 0);
    // Metadata is replaced, not merged, so the stored "a" and "b" are gone and only "c" remains.
    ASSERT_EQ(r->metadata_size(), 1);
    EXPECT_EQ(r->metadata().at("c"), "3");
    ASSERT_EQ(r->plan_ids_size(), 2);
    // Plan ids keep the order the update sent, so p2 stays before p1.
    EXPECT_EQ(r->plan_ids(0), "p2");
  }
}

TEST(ServiceSerde, ImportChangeTest) {
  const store::Service stored = stored_record();
  // The base is the stored record converted to the user form, so the "unchanged" case must compare
  // equal.
  const user::Service base = serde::to_user(stored);
  struct Case {
    const char* name;
    std::function<void(user::Service&)> change;
    // The result expected from same after the change is applied.
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](user::Service&) {}, true},
      {"id, audit fields and compatible images are not compared",
       [](user::Service& s) {
         s.set_id("z");
         s.set_created_by_account_id("z");
         s.set_updated_by_account_id("z");
         s.mutable_updated_at()->set_seconds(5);
         s.mutable_deleted_at()->set_seconds(5);
         s.add_compatible_image_ids("image");
       },
       true},
      {"metadata written in another order",
       [](user::Service& s) {
         s.clear_metadata();
         (*s.mutable_metadata())["b"] = "2";
         (*s.mutable_metadata())["a"] = "1";
       },
       true},
      {"description absent", [](user::Service& s) { s.clear_description(); }, false},
      {"display name", [](user::Service& s) { s.set_display_name("web"); }, false},
      {"image file", [](user::Service& s) { s.set_image_file_info_id("other"); }, false},
      {"image url", [](user::Service& s) { s.set_image_url("http://x "); }, false},
      {"long description", [](user::Service& s) { s.set_long_description("Old long"); }, false},
      {"metadata value", [](user::Service& s) { (*s.mutable_metadata())["a"] = "9"; }, false},
      {"metadata key added", [](user::Service& s) { (*s.mutable_metadata())["c"] = "3"; }, false},
      {"name", [](user::Service& s) { s.set_name("api"); }, false},
      {"plan ids", [](user::Service& s) { s.add_plan_ids("p1"); }, false},
      {"plan updateable absent", [](user::Service& s) { s.clear_plan_updateable(); }, false},
      {"tags in another order",
       [](user::Service& s) {
         s.clear_tags();
         s.add_tags("t2");
         s.add_tags("t1");
       },
       false},
      {"visible", [](user::Service& s) { s.set_visible(false); }, false},
  };
  for (const Case& c : cases) {
    user::Service imported = base;
    c.change(imported);
    // Each change is applied to a fresh copy of the base, so the cases do not affect one another.
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
  // Absent and empty differ.
  store::Service bare_stored;
  user::Service bare;
  EXPECT_TRUE(serde::same(bare, bare_stored));
  bare.set_description("");
  EXPECT_FALSE(serde::same(bare, bare_stored));
  bare.clear_description();
  bare.set_plan_updateable(false);
  EXPECT_FALSE(serde::same(bare, bare_stored));
}

TEST(ServiceSerde, AStoreReplyWithoutTheRecordIsInternal) {
  // The shared check that a store FindService reply lacking the record ends as INTERNAL,
  // instantiated for this family and reply type.
  zorvan::testing::expect_reply_without_record_is_internal<zorvan::user_server::v1::services::ServiceFamily,
                                                           store::FindServiceResponse>();
}

// ---------------------------------------------------------------------------
// RPCs

class ServicesTest : public zorvan::testing::FamilyFixture {
 protected:
  // The fixture is named after the family's log target, whose records family_records picks out,
  // and is given two ordinary accounts.
  ServicesTest() : FamilyFixture("zorvan_user_server::v1::services", {"alice", "bob"}) {}

  std::string seed_service(const std::string& creator, bool visible = true, std::vector<std::string> tags = {}) {
    store::Service s;
    s.set_name("web");
    s.set_display_name("Web");
    s.set_visible(visible);
    for (auto& t : tags) s.add_tags(t);
    s.set_created_by_account_id(creator);
    return seed(s);
  }
  // Returns the id of a stored file record, which the image rule can find.
  std::string seed_file() {
    store::FileInfo f;
    f.set_filename("web.png");
    return seed(f);
  }
  // The smallest record that passes every validation rule.
  static user::Service valid() {
    user::Service s;
    s.set_name("web");
    s.set_display_name("Web");
    return s;
  }
  // Each helper wraps the record or id in its request and calls the RPC as the given account; the
  // Result holds either the reply or the gRPC status.
  zorvan::Result<user::ValidateServiceResponse> validate(const std::string& account, const user::Service& s) {
    user::ValidateServiceRequest request;
    *request.mutable_service() = s;
    return as<user::ValidateServiceResponse>(account, "ValidateService", request);
  }
  zorvan::Result<user::CreateServiceResponse> create(const std::string& account, const user::Service& s) {
    user::CreateServiceRequest request;
    *request.mutable_service() = s;
    return as<user::CreateServiceResponse>(account, "CreateService", request);
  }
  zorvan::Result<user::UpdateServiceResponse> update(const std::string& account, const user::Service& s) {
    user::UpdateServiceRequest request;
    *request.mutable_service() = s;
    return as<user::UpdateServiceResponse>(account, "UpdateService", request);
  }
  zorvan::Result<user::DeleteServiceResponse> remove(const std::string& account, const std::string& id) {
    user::DeleteServiceRequest request;
    request.set_id(id);
    return as<user::DeleteServiceResponse>(account, "DeleteService", request);
  }
};

TEST_F(ServicesTest, ValidationRules) {
  const std::string file = seed_file();
  struct Case {
    std::string name;
    std::function<void(user::Service&)> shape;
    std::vector<std::string> expected;
    // How many FindFileInfo calls the case should cause: the lookup happens only when an image id
    // is present, even an empty one.
    std::size_t file_lookups;
  };
  const std::vector<Case> cases = {
      {"valid, no image named", [](user::Service&) {}, {}, 0},
      {"blanks are text",
       [](user::Service& s) {
         // A single space counts as text, so these pass the name rules.
         s.set_name(" ");
         s.set_display_name(" ");
       },
       {},
       0},
      {"known image", [&](user::Service& s) { s.set_image_file_info_id(file); }, {}, 1},
      {"empty image id is looked up", [](user::Service& s) { s.set_image_file_info_id(""); }, {kImage}, 1},
      {"the other fields are free",
       [](user::Service& s) {
         s.set_id("anything");
         s.add_plan_ids("no such plan");
         s.add_compatible_image_ids("no such image");
         s.set_image_url("not a url");
         s.set_created_by_account_id("someone");
       },
       {},
       0},
      {"every rule, in order",
       [](user::Service& s) {
         s.clear_name();
         s.clear_display_name();
         s.set_image_file_info_id("nope");
       },
       {kName, kDisplayName, kImage},
       1},
  };
  for (const Case& c : cases) {
    user::Service s = valid();
    c.shape(s);
    // Calls are cleared per case so the lookup count belongs to this validation alone.
    stack.clear_calls();
    auto reply = validate("alice", s);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
    EXPECT_EQ(store_calls("FindFileInfo"), c.file_lookups) << c.name;
    // Bob gets the same reply as alice, so validation does not depend on who calls.
    auto other = validate("bob", s);
    ASSERT_TRUE(other.has_value()) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(*reply, *other)) << c.name;
  }
}

TEST_F(ServicesTest, AFailingFileLookupEndsValidationWithItsStatus) {
  const std::string id = seed_service("alice");
  // The record has no name or display name, yet the lookup failure must end validation before
  // those errors can be reported.
  user::Service s;  // breaks the name rules as well
  s.set_id(id);
  s.set_image_file_info_id("img");
  StderrCapture capture;
  // The next lookups fail, covering both calls below.
  stack.fail_next(kStore + "FindFileInfo", grpc::Status(StatusCode::UNAVAILABLE, "files down"), 2);
  auto validated = validate("alice", s);
  auto updated = update("alice", s);
  ASSERT_FALSE(validated.has_value());
  ASSERT_FALSE(updated.has_value());
  // The store's status reaches the caller unchanged in both RPCs, not as a validation error.
  for (const grpc::Status& status : {validated.error(), updated.error()}) {
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "files down");
  }
  // Update stops at the failed lookup and never writes.
  EXPECT_EQ(store_calls("UpdateService"), 0u);
  // Each of the two failures is logged once, at ERROR, with the store status in the text.
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_NE(r.find("ERROR"), std::string::npos);
    EXPECT_NE(r.find("Failure looking up image file err=status: Unavailable, message: \"files down\""),
              std::string::npos)
        << r;
  }
}

TEST_F(ServicesTest, CredentialsAndMissingRecord) {
  // Without an account every RPC, Delete included, is rejected as unauthenticated.
  for (const char* rpc : {"ValidateService", "CreateService", "UpdateService", "DeleteService"}) {
    auto anonymous = as<user::ValidateServiceResponse>("", rpc, user::ValidateServiceRequest{});
    ASSERT_FALSE(anonymous.has_value()) << rpc;
    EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED) << rpc;
  }
  for (const char* rpc : {"ValidateService", "CreateService", "UpdateService"}) {
    // An empty message serializes to no bytes, so this request decodes as an empty request with no
    // service under each of the three RPCs.
    auto reply = as<user::ValidateServiceResponse>("alice", rpc, user::ValidateServiceRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing service") << rpc;
  }
  // None of the rejections reached the store.
  EXPECT_EQ(store_calls("CreateService") + store_calls("FindService") + store_calls("FindFileInfo"), 0u);
}

// Create applies no rule; the caller becomes the creator and the server's
// own fields are the store's to set.
TEST_F(ServicesTest, CreateStoresAnyRecordWithTheCallerAsCreator) {
  // The record would fail every validation rule, yet create must store it.
  user::Service s;  // no name, no display name, an image that does not exist
  s.set_image_file_info_id("nope");
  s.set_id("chosen");
  s.set_created_by_account_id("bob");
  s.set_updated_by_account_id("bob");
  s.mutable_created_at()->set_seconds(10);
  s.mutable_deleted_at()->set_seconds(10);
  s.add_compatible_image_ids("image");
  s.add_plan_ids("no such plan");
  s.set_plan_updateable(false);
  auto reply = create("alice", s);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // Create does not look up the image at all.
  EXPECT_EQ(store_calls("FindFileInfo"), 0u);
  const user::Service& out = reply->service();
  // The store assigns the id and timestamps, and the caller's id replaces the forged creator;
  // updater, deletion mark and image list are dropped.
  EXPECT_FALSE(out.id().empty());
  EXPECT_NE(out.id(), "chosen");
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_FALSE(out.has_updated_by_account_id());
  EXPECT_FALSE(out.has_deleted_at());
  EXPECT_NE(out.created_at().seconds(), 10);
  EXPECT_EQ(out.compatible_image_ids_size(), 0);
  // plan_updateable set to false stays present.
  EXPECT_TRUE(out.has_plan_updateable());
  EXPECT_EQ(out.image_file_info_id(), "nope");
  // The store received the caller as creator, along with the unchecked plan id.
  auto sent = store_requests<store::CreateServiceRequest>("CreateService");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].service().created_by_account_id(), "alice");
  EXPECT_EQ(sent[0].service().plan_ids(0), "no such plan");

  // When the store answers without a record, create still succeeds and hands back a reply without
  // a service, unlike update.
  stack.answer_empty(kStore + "CreateService");
  auto without = create("alice", valid());
  ASSERT_TRUE(without.has_value()) << without.error().error_message();
  EXPECT_FALSE(without->has_service());
}

TEST_F(ServicesTest, UpdateMergesTheEditableFieldsAndRecordsTheUpdater) {
  // The seeded record is visible and tagged a and b, so the assertions can show the merge
  // replacing both.
  const std::string id = seed_service("alice", true, {"a", "b"});
  user::Service s = valid();
  s.set_id(id);
  s.set_name("api");
  s.set_description("new");
  s.add_compatible_image_ids("image");
  s.set_created_by_account_id("bob");
  auto reply = update("alice", s);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::Service& out = reply->service();
  EXPECT_EQ(out.id(), id);
  EXPECT_EQ(out.name(), "api");
  EXPECT_EQ(out.description(), "new");
  // The update set no tags and no visible flag, so the merge clears them.
  EXPECT_EQ(out.tags_size(), 0);
  EXPECT_FALSE(out.visible());
  // The forged creator "bob" is ignored, and the caller is recorded as the updater.
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_EQ(out.updated_by_account_id(), "alice");
  EXPECT_EQ(out.compatible_image_ids_size(), 0);
  // The merged record was written back to the store.
  auto kept = stack.store().get<store::Service>(id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name(), "api");
  EXPECT_EQ(kept->created_by_account_id(), "alice");
}

TEST_F(ServicesTest, UpdateOrderLookupThenRulesThenWriteRule) {
  const std::string id = seed_service("alice");
  user::Service broken;
  broken.set_id(id);
  broken.set_image_file_info_id("nope");

  StderrCapture capture;
  // The rules come before the write rule: bob is told what is wrong.
  auto reply = update("bob", broken);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // The rule messages are joined with "; " in rule order into a single INVALID_ARGUMENT message.
  EXPECT_EQ(reply.error().error_message(), kName + "; " + kDisplayName + "; " + kImage);
  // The validation failure is logged once, at DEBUG.
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(records[0].find("Failure validating service validation_errs=" + kName + "; " + kDisplayName + "; " +
                            kImage),
            std::string::npos)
      << records[0];

  // The lookup comes before the rules.
  stack.clear_calls();
  broken.set_id("nope");
  auto missing = update("alice", broken);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(store_calls("FindFileInfo"), 0u);

  // A FindService answer without the record ends as INTERNAL, and nothing is written.
  stack.answer_empty(kStore + "FindService");
  broken.set_id(id);
  auto empty = update("alice", broken);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(empty.error().error_message(), "Store answered without a service");
  EXPECT_EQ(store_calls("UpdateService"), 0u);
}

// Only the creator may change or delete a service; the administrator has no
// rights beyond that, and a service without a creator belongs to nobody.
TEST_F(ServicesTest, WriteRuleIsTheCreator) {
  struct Case {
    std::string creator;
    std::string caller;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"alice", "alice", true}, {"alice", "bob", false}, {"alice", kAdmin, false}, {"", "alice", false}};
  for (bool deleting : {false, true}) {
    for (const Case& c : cases) {
      const std::string id = seed_service(c.creator);
      // A snapshot so a refused call can be shown to leave the record unchanged.
      const store::Service before = *stack.store().get<store::Service>(id);
      stack.clear_calls();
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = remove(c.caller, id);
        // A successful delete answers with an empty message.
        if (reply) EXPECT_EQ(reply->ByteSizeLong(), 0u);
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        // The update starts from the stored record and changes one field, so only the ownership
        // rule can refuse it.
        user::Service s = serde::to_user(before);
        s.set_display_name("Changed");
        auto reply = update(c.caller, s);
        status = reply ? grpc::Status::OK : reply.error();
      }
      const std::string label = "creator '" + c.creator + "', caller " + c.caller + (deleting ? " (delete)" : "");
      auto after = stack.store().get<store::Service>(id);
      // The rule consults only the creator field, never teams.
      EXPECT_EQ(store_calls("FindTeam"), 0u) << label;
      if (c.allowed) {
        EXPECT_TRUE(status.ok()) << label << ": " << status.error_message();
        // Allowed deletes remove the record, and allowed updates keep it.
        EXPECT_EQ(after.has_value(), !deleting) << label;
        continue;
      }
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(status.error_message(), "Permission denied") << label;
      // A refused call makes no write, the record stays byte-for-byte the same, and one WARN
      // record names the caller and the service.
      EXPECT_EQ(store_calls("UpdateService") + store_calls("DeleteService"), 0u) << label;
      ASSERT_TRUE(after.has_value()) << label;
      EXPECT_TRUE(MessageDifferencer::Equals(*after, before)) << label;
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a service account=" + c.caller + " service=" + id),
                std::string::npos)
          << records[0];
    }
  }
  stack.clear_calls();
  // Deleting an unknown id reports NOT_FOUND before any delete is sent.
  auto missing = remove("alice", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(store_calls("DeleteService"), 0u);
}

TEST_F(ServicesTest, FindServiceIsAPublicRelay) {
  store::Service hidden;
  hidden.set_name("hidden");
  hidden.set_visible(false);
  hidden.set_created_by_account_id("bob");
  hidden.mutable_deleted_at()->set_seconds(5);
  // A hidden, deleted record owned by bob, which must still be returned as stored.
  const std::string id = seed(hidden);

  StderrCapture capture;
  user::FindServiceRequest request;
  request.set_id(id);
  // Callers with and without an account get the same record, since no credentials or visibility
  // check applies.
  for (const std::string& caller : {std::string(), std::string("alice")}) {
    auto found = as<user::FindServiceResponse>(caller, "FindService", request);
    ASSERT_TRUE(found.has_value()) << found.error().error_message();
    EXPECT_EQ(found->service().name(), "hidden");
    EXPECT_TRUE(found->service().has_deleted_at());
  }

  // An answer without the record passes through as a reply without a service, not as INTERNAL as
  // in update.
  stack.answer_empty(kStore + "FindService");
  auto absent = as<user::FindServiceResponse>("", "FindService", request);
  ASSERT_TRUE(absent.has_value()) << absent.error().error_message();
  EXPECT_FALSE(absent->has_service());

  // Store errors reach the caller with code and message unchanged, including NOT_FOUND and
  // PERMISSION_DENIED.
  for (const grpc::Status& status : {grpc::Status(StatusCode::NOT_FOUND, "no such service"),
                                     grpc::Status(StatusCode::PERMISSION_DENIED, "store says no")}) {
    stack.fail_next(kStore + "FindService", status);
    auto failed = as<user::FindServiceResponse>("", "FindService", user::FindServiceRequest{});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().error_code(), status.error_code());
    EXPECT_EQ(failed.error().error_message(), status.error_message());
  }
  auto sent = store_requests<store::FindServiceRequest>("FindService");
  // An empty request id is relayed to the store as given.
  EXPECT_EQ(sent.back().id(), "");
  // The relay writes no log records, even on failure.
  EXPECT_TRUE(family_records(capture).empty());
}

TEST_F(ServicesTest, FindServicesHandsTheFilterToTheStore) {
  const std::string web = seed_service("alice", true, {"web"});
  const std::string hidden = seed_service("bob", false, {"web"});
  const std::string db = seed_service("bob", true, {"db", "web"});
  // A visible record with no tags, which only the filters without a tag return.
  const std::string plain = seed_service("alice", true);

  struct Case {
    std::string name;
    std::optional<user::ServiceFilter> filter;
    std::vector<std::string> expected;
  };
  auto filter = [](std::optional<std::string> tag, bool include_non_visible) {
    user::ServiceFilter f;
    if (tag) f.set_tag(*tag);
    f.set_include_non_visible(include_non_visible);
    return f;
  };
  const std::vector<Case> cases = {
      {"no filter", std::nullopt, {web, hidden, db, plain}},
      {"empty filter", filter(std::nullopt, false), {web, db, plain}},
      {"hidden ones included", filter(std::nullopt, true), {web, hidden, db, plain}},
      {"by tag", filter("web", false), {web, db}},
      {"by tag, hidden ones included", filter("web", true), {web, hidden, db}},
      {"empty tag", filter("", true), {}},
  };
  for (const Case& c : cases) {
    user::FindServicesRequest request;
    // The filter is set only when the case has one, so its absence reaches the store as absence.
    if (c.filter) *request.mutable_filter() = *c.filter;
    auto reply = as<user::FindServicesResponse>("", "FindServices", request);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    std::vector<std::string> ids;
    for (const auto& s : reply->services()) {
      ids.push_back(s.id());
      // List replies carry no compatible image ids either.
      EXPECT_EQ(s.compatible_image_ids_size(), 0);
    }
    EXPECT_EQ(ids, c.expected) << c.name;
    const auto sent = store_requests<store::FindServicesRequest>("FindServices").back();
    EXPECT_FALSE(sent.has_field_mask()) << c.name;
    // The filter is forwarded as sent, including whether the tag is present, with no field mask
    // added.
    ASSERT_EQ(sent.has_filter(), c.filter.has_value()) << c.name;
    if (c.filter) {
      EXPECT_EQ(sent.filter().has_tag(), c.filter->has_tag()) << c.name;
      EXPECT_EQ(sent.filter().tag(), c.filter->tag()) << c.name;
      EXPECT_EQ(sent.filter().include_non_visible(), c.filter->include_non_visible()) << c.name;
    }
  }

  // A failing store list call reaches the caller unchanged.
  stack.fail_next(kStore + "FindServices", grpc::Status(StatusCode::UNAVAILABLE, "store down"));
  auto failed = as<user::FindServicesResponse>("alice", "FindServices", user::FindServicesRequest{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error().error_message(), "store down");
}

}  // namespace
