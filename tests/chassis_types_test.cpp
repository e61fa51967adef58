// The chassis type RPCs against the backend stand-ins, and the chassis type
// record conversions.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/families/chassis_types.hpp"
#include "server/v1/store_serde/chassis_type.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/file.pb.h"
#include "zorvan/user/v1/chassis_type_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::chassis_type;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

// Expected validation detail texts. Where several rules fail, the tests below expect them in this
// order: manufacturer, model, type, image.
const std::string kManufacturer = "A manufacturer is required";
const std::string kModel = "A model is required";
const std::string kType = "A type is required";
const std::string kImage = "An image file, when referenced, must be valid";

// Collects each error's detail text in reply order, so comparing the result with a vector also
// checks the order. Along the way it checks that every error has the title "Validation Error",
// status "400", and empty id, code and meta.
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

TEST(ChassisTypeSerde, EveryFieldByNameBothWays) {
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  zorvan::testing::expect_carries_every_field(&serde::filter_to_store);
}

// Presence must survive conversion. An empty capabilities message and an empty url count as set,
// while an unset manufacturer stays unset.
TEST(ChassisTypeSerde, PresenceSurvivesBothWays) {
  user::ChassisType t;
  t.mutable_capabilities();
  t.set_url("");
  store::ChassisType s = serde::to_store(t);
  EXPECT_TRUE(s.has_capabilities());
  EXPECT_FALSE(s.capabilities().has_device_capacity());
  EXPECT_TRUE(s.has_url());
  EXPECT_FALSE(s.has_manufacturer());
  // A device capacity of 0 is a set value, so it must still be present after a store-to-user round
  // trip.
  t.mutable_capabilities()->set_device_capacity(0);
  EXPECT_TRUE(serde::to_user(serde::to_store(t)).capabilities().has_device_capacity());

  user::ChassisTypeFilter filter;
  // An empty id is kept as an entry, so the converted filter still holds two ids with the empty
  // one first.
  filter.add_ids("");
  filter.add_ids("a");
  store::ChassisTypeFilter converted = serde::filter_to_store(filter);
  EXPECT_FALSE(converted.has_type());
  ASSERT_EQ(converted.ids_size(), 2);
  EXPECT_EQ(converted.ids(0), "");
  // A type of "" is still a set type and must reach the store filter.
  filter.set_type("");
  EXPECT_TRUE(serde::filter_to_store(filter).has_type());
}

// A fully populated stored record, including creator, creation time and last updater. It is the
// "before" state for the merge test and the stored side of the comparison test.
store::ChassisType stored_record() {
  store::ChassisType s;
  s.set_id("stored");
  s.set_manufacturer("Acme");
  s.set_model("R1");
  s.set_type("Rack");
  s.set_url("http://x");
  s.set_image_file_info_id("img");
  s.mutable_capabilities()->set_device_capacity(4);
  s.set_created_by_account_id("creator");
  s.mutable_created_at()->set_seconds(10);
  s.set_updated_by_account_id("before");
  return s;
}

// Both the update merge (assign_from_user_pb) and the import copy (to_store then assign) keep the
// stored id, creator, creation time and last updater, ignoring the forged values. The editable
// fields are replaced as a whole: those absent from the update (model, url, image, capabilities)
// end up absent rather than keeping their stored values.
TEST(ChassisTypeSerde, UpdateMergeAndImportCopyReplaceTheEditableFieldsOnly) {
  user::ChassisType update;
  update.set_id("other");
  update.set_manufacturer("New");
  update.set_created_by_account_id("forged");
  update.set_updated_by_account_id("forged");
  update.mutable_created_at()->set_seconds(99);

  store::ChassisType merged = stored_record();
  serde::assign_from_user_pb(merged, update);
  store::ChassisType copied = stored_record();
  store::ChassisType imported = serde::to_store(update);
  serde::assign(copied, imported);
  // The same expectations apply to both paths, so the two must agree field by field.
  for (const store::ChassisType* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), "creator");
    EXPECT_EQ(r->created_at().seconds(), 10);
    EXPECT_EQ(r->updated_by_account_id(), "before");
    EXPECT_EQ(r->manufacturer(), "New");
    EXPECT_FALSE(r->has_model());
    EXPECT_FALSE(r->has_url());
    EXPECT_FALSE(r->has_image_file_info_id());
    EXPECT_FALSE(r->has_capabilities());
  }
}

// serde::same decides whether an imported record matches the stored one. It ignores id and audit
// fields but treats presence as significant, so clearing a field or setting it to an empty value
// counts as a change.
TEST(ChassisTypeSerde, ImportChangeTest) {
  const store::ChassisType stored = stored_record();
  // The base is the stored record converted to the user form, so the "unchanged" case must compare
  // equal.
  const user::ChassisType base = serde::to_user(stored);
  struct Case {
    const char* name;
    void (*change)(user::ChassisType&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](user::ChassisType&) {}, true},
      {"id and audit fields are not compared",
       [](user::ChassisType& t) {
         t.set_id("z");
         t.set_updated_by_account_id("z");
         t.mutable_updated_at()->set_seconds(5);
       },
       true},
      {"manufacturer", [](user::ChassisType& t) { t.set_manufacturer("Other"); }, false},
      {"device capacity", [](user::ChassisType& t) { t.mutable_capabilities()->set_device_capacity(5); }, false},
      {"capacity 0 differs from absent",
       [](user::ChassisType& t) { t.mutable_capabilities()->clear_device_capacity(); }, false},
      {"empty capabilities differ from absent", [](user::ChassisType& t) { t.clear_capabilities(); }, false},
      {"LED flag", [](user::ChassisType& t) { t.mutable_capabilities()->set_has_node_ident_led(false); }, false},
      {"empty type differs from absent", [](user::ChassisType& t) { t.set_part_number(""); }, false},
      {"url", [](user::ChassisType& t) { t.clear_url(); }, false},
      {"image", [](user::ChassisType& t) { t.set_image_file_info_id("other"); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the base so changes do not accumulate across cases.
    user::ChassisType imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
  // Two records with nothing set are the same.
  user::ChassisType bare;
  store::ChassisType bare_stored;
  EXPECT_TRUE(serde::same(bare, bare_stored));
}

TEST(ChassisTypeSerde, AStoreReplyWithoutTheRecordIsInternal) {
  zorvan::testing::expect_reply_without_record_is_internal<
      zorvan::user_server::v1::chassis_types::ChassisTypeFamily, store::FindChassisTypeResponse,
      store::CreateChassisTypeResponse, store::UpdateChassisTypeResponse>();
}

// ---------------------------------------------------------------------------
// RPCs

class ChassisTypesTest : public zorvan::testing::FamilyFixture {
 protected:
  ChassisTypesTest() : FamilyFixture("zorvan_user_server::v1::chassis_types", {"alice", "bob"}) {}

  // Seeds a record owned by the given creator with the three required texts filled in. It returns
  // the id, which the tests then pass to update, delete and the store reads.
  std::string seed_type(const std::string& creator, const std::string& type = "Rack") {
    store::ChassisType t;
    t.set_manufacturer("Acme");
    t.set_model("R1");
    t.set_type(type);
    t.set_created_by_account_id(creator);
    return seed(t);
  }
  // Seeds a file record whose id the image rule accepts as a known file.
  std::string seed_file() {
    store::FileInfo f;
    f.set_filename("rack.png");
    return seed(f);
  }
  // The smallest record that passes every rule: manufacturer, model and type set.
  static user::ChassisType valid() {
    user::ChassisType t;
    t.set_manufacturer("Acme");
    t.set_model("R1");
    t.set_type("Rack");
    return t;
  }
  // Each wrapper below sends its request as the given account. It returns either the response or
  // the grpc status, and an empty account stands for an anonymous caller.
  zorvan::Result<user::ValidateChassisTypeResponse> validate(const std::string& account, const user::ChassisType& t) {
    user::ValidateChassisTypeRequest request;
    *request.mutable_chassis_type() = t;
    return as<user::ValidateChassisTypeResponse>(account, "ValidateChassisType", request);
  }
  zorvan::Result<user::CreateChassisTypeResponse> create(const std::string& account, const user::ChassisType& t) {
    user::CreateChassisTypeRequest request;
    *request.mutable_chassis_type() = t;
    return as<user::CreateChassisTypeResponse>(account, "CreateChassisType", request);
  }
  zorvan::Result<user::UpdateChassisTypeResponse> update(const std::string& account, const user::ChassisType& t) {
    user::UpdateChassisTypeRequest request;
    *request.mutable_chassis_type() = t;
    return as<user::UpdateChassisTypeResponse>(account, "UpdateChassisType", request);
  }
  zorvan::Result<user::DeleteChassisTypeResponse> remove(const std::string& account, const std::string& id) {
    user::DeleteChassisTypeRequest request;
    request.set_id(id);
    return as<user::DeleteChassisTypeResponse>(account, "DeleteChassisType", request);
  }
};

// The rules check presence rather than content. Empty texts pass, but an image id, even an empty
// one, is looked up and must name a known file.
TEST_F(ChassisTypesTest, ValidationRules) {
  const std::string file = seed_file();
  struct Case {
    std::string name;
    std::function<void(user::ChassisType&)> shape;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"valid", [](user::ChassisType&) {}, {}},
      {"empty texts are present",
       [](user::ChassisType& t) {
         t.set_manufacturer("");
         t.set_model("");
         t.set_type("");
       },
       {}},
      {"known image", [&](user::ChassisType& t) { t.set_image_file_info_id(file); }, {}},
      {"empty image id is looked up", [](user::ChassisType& t) { t.set_image_file_info_id(""); }, {kImage}},
      {"part number, url and capabilities are free",
       [](user::ChassisType& t) {
         t.set_part_number("");
         t.set_url("not a url");
         t.mutable_capabilities()->set_device_capacity(0);
       },
       {}},
      {"every rule, in order",
       [](user::ChassisType& t) {
         t.clear_manufacturer();
         t.clear_model();
         t.clear_type();
         t.set_image_file_info_id("nope");
       },
       {kManufacturer, kModel, kType, kImage}},
  };
  // Every case starts from valid(), so only the shaped fields differ.
  for (const Case& c : cases) {
    user::ChassisType t = valid();
    c.shape(t);
    auto reply = validate("alice", t);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    // Exact vector equality, so the order of the errors matters as well as their set.
    EXPECT_EQ(details(*reply), c.expected) << c.name;
    // The rules do not depend on the caller.
    auto other = validate("bob", t);
    ASSERT_TRUE(other.has_value()) << c.name;
    // Whole replies must be identical for both callers, not just the detail lists.
    EXPECT_TRUE(MessageDifferencer::Equals(*reply, *other)) << c.name;
  }
}

TEST_F(ChassisTypesTest, AFailingFileLookupEndsValidationWithItsStatus) {
  user::ChassisType t;
  t.set_image_file_info_id("img");
  StderrCapture capture;
  // The failure is armed for two calls, one for the validate below and one for the create, so both
  // see the outage.
  stack.fail_next(kStore + "FindFileInfo", grpc::Status(StatusCode::UNAVAILABLE, "files down"), 2);
  auto reply = validate("alice", t);
  // The lookup's status ends the call unchanged, with code and message passed through, instead of
  // becoming a validation error.
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.error().error_message(), "files down");
  auto created = create("alice", t);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::UNAVAILABLE);
  // Create stops at the failed lookup and never writes to the store.
  EXPECT_EQ(store_calls("CreateChassisType"), 0u);
  auto records = family_records(capture);
  // One log record per failed call; the first is an ERROR naming the image lookup.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("ERROR"), std::string::npos);
  EXPECT_NE(records[0].find("Failure looking up image file err="), std::string::npos);
}

TEST_F(ChassisTypesTest, CredentialsAndMissingRecord) {
  // An empty request message encodes to no bytes, so the same empty Validate request can be sent
  // to all four methods. Each must refuse an anonymous caller with UNAUTHENTICATED.
  for (const char* rpc : {"ValidateChassisType", "CreateChassisType", "UpdateChassisType", "DeleteChassisType"}) {
    auto anonymous = as<user::ValidateChassisTypeResponse>("", rpc, user::ValidateChassisTypeRequest{});
    ASSERT_FALSE(anonymous.has_value()) << rpc;
    EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED) << rpc;
  }
  // With credentials, the three methods that carry a record reject a request without one. Delete
  // is left out because it takes only an id.
  for (const char* rpc : {"ValidateChassisType", "CreateChassisType", "UpdateChassisType"}) {
    auto reply = as<user::ValidateChassisTypeResponse>("alice", rpc, user::ValidateChassisTypeRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing chassis type") << rpc;
  }
}

// Create ignores a client-chosen id, creator, updater and creation time. It records the caller as
// creator, leaves updater unset and assigns its own id and time.
TEST_F(ChassisTypesTest, CreateRecordsTheCallerAndDropsServerFields) {
  user::ChassisType t = valid();
  t.set_id("chosen");
  t.set_created_by_account_id("bob");
  t.set_updated_by_account_id("bob");
  t.mutable_created_at()->set_seconds(10);
  t.mutable_capabilities()->set_has_node_ident_led(false);
  auto reply = create("alice", t);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::ChassisType& out = reply->chassis_type();
  EXPECT_NE(out.id(), "chosen");
  EXPECT_FALSE(out.id().empty());
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_FALSE(out.has_updated_by_account_id());
  EXPECT_NE(out.created_at().seconds(), 10);
  // A false LED flag is a set value and must still be present in the reply.
  EXPECT_TRUE(out.capabilities().has_has_node_ident_led());
  // The stored record, not just the reply, must carry the caller as creator.
  auto kept = stack.store().get<store::ChassisType>(out.id());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->created_by_account_id(), "alice");
}

TEST_F(ChassisTypesTest, CreateAndUpdateLogTheirOwnValidationTexts) {
  // Seeding a record lets the update pass its id lookup and reach validation.
  const std::string id = seed_type("alice");
  user::ChassisType t;
  t.set_type("Rack");
  StderrCapture capture;
  auto created = create("alice", t);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // Create and update report the failed rules joined with "; " as the INVALID_ARGUMENT message.
  EXPECT_EQ(created.error().error_message(), kManufacturer + "; " + kModel);
  t.set_id(id);
  auto updated = update("alice", t);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(updated.error().error_message(), kManufacturer + "; " + kModel);
  // Neither call may reach a store write when validation fails.
  EXPECT_EQ(store_calls("CreateChassisType") + store_calls("UpdateChassisType"), 0u);
  auto records = family_records(capture);
  // Each call logs one DEBUG record. Create's text says "chassis_type" and update's says "chassis
  // type", so each call's message is matched exactly.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(records[0].find("Failure validating chassis_type validation_errs=" + kManufacturer + "; " + kModel),
            std::string::npos);
  EXPECT_NE(records[1].find("Failure validating chassis type validation_errs=" + kManufacturer + "; " + kModel),
            std::string::npos);
}

// Update looks the record up first. An unknown id yields NOT_FOUND before the image rule runs, so
// no file lookup happens even though the image id is unknown too.
TEST_F(ChassisTypesTest, UpdateOfUnknownIdRunsNoValidation) {
  user::ChassisType t;
  t.set_id("nope");
  t.set_image_file_info_id("nope");
  auto reply = update("alice", t);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(store_calls("FindFileInfo"), 0u);
}

// Only the creator may change or delete a chassis type; the administrator has
// no rights beyond that.
TEST_F(ChassisTypesTest, WriteRuleIsTheCreator) {
  struct Case {
    std::string caller;
    bool allowed;
  };
  const std::vector<Case> cases = {{"alice", true}, {"bob", false}, {kAdmin, false}};
  // Updates are tried first, then deletes. Each case seeds its own record so an earlier delete
  // cannot affect later cases.
  for (bool deleting : {false, true}) {
    for (const Case& c : cases) {
      const std::string id = seed_type("alice");
      // Snapshot used to prove a refused call leaves the stored record untouched.
      const store::ChassisType before = *stack.store().get<store::ChassisType>(id);
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = remove(c.caller, id);
        // A successful delete answers with an empty message.
        if (reply) EXPECT_EQ(reply->ByteSizeLong(), 0u);
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        // The update starts from the stored record with a new model and a forged creator. When
        // allowed, the reply keeps "alice" as creator and records the caller as updater.
        user::ChassisType t = serde::to_user(before);
        t.set_model("R2");
        t.set_created_by_account_id("forged");
        auto reply = update(c.caller, t);
        if (reply) {
          EXPECT_EQ(reply->chassis_type().model(), "R2");
          EXPECT_EQ(reply->chassis_type().created_by_account_id(), "alice");
          EXPECT_EQ(reply->chassis_type().updated_by_account_id(), c.caller);
        }
        status = reply ? grpc::Status::OK : reply.error();
      }
      const std::string label = c.caller + (deleting ? " (delete)" : " (update)");
      auto after = stack.store().get<store::ChassisType>(id);
      // Allowed calls skip the refusal checks. The record must exist after an update and be gone
      // after a delete.
      if (c.allowed) {
        EXPECT_TRUE(status.ok()) << label << ": " << status.error_message();
        EXPECT_EQ(after.has_value(), !deleting) << label;
        continue;
      }
      // Refusals use PERMISSION_DENIED and log one WARN naming the caller and the record id.
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(status.error_message(), "Permission denied") << label;
      ASSERT_TRUE(after.has_value()) << label;
      EXPECT_TRUE(MessageDifferencer::Equals(*after, before)) << label;
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a chassis type account=" + c.caller +
                                " chassisType=" + id),
                std::string::npos)
          << label;
    }
  }
  // Deleting an unknown id gives NOT_FOUND without a store delete.
  auto missing = remove("alice", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  // Across the whole test, only alice's delete reached the store. Refused deletes and the unknown
  // id stop before it.
  EXPECT_EQ(store_calls("DeleteChassisType"), 1u);  // the creator's only
}

// Find and list need no credentials; every call here is anonymous.
TEST_F(ChassisTypesTest, ReadsArePublic) {
  const std::string rack = seed_type("alice", "Rack");
  const std::string shelf = seed_type("bob", "Shelf");
  const std::string other_rack = seed_type("bob", "Rack");

  user::FindChassisTypeRequest one;
  one.set_id(shelf);
  auto found = as<user::FindChassisTypeResponse>("", "FindChassisType", one);
  ASSERT_TRUE(found.has_value()) << found.error().error_message();
  EXPECT_EQ(found->chassis_type().type(), "Shelf");
  one.set_id("nope");
  auto missing = as<user::FindChassisTypeResponse>("", "FindChassisType", one);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);

  // Lists the ids returned for a filter. Passing nullopt sends no filter at all, while an empty
  // filter is sent as a present, empty filter.
  auto ids_of = [&](std::optional<user::ChassisTypeFilter> filter) {
    user::FindChassisTypesRequest request;
    if (filter) *request.mutable_filter() = *filter;
    auto reply = as<user::FindChassisTypesResponse>("", "FindChassisTypes", request);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().error_message());
    std::vector<std::string> ids;
    if (reply)
      for (const auto& t : reply->chassis_types()) ids.push_back(t.id());
    return ids;
  };
  using Ids = std::vector<std::string>;
  // With no filter, all three seeded records come back in seeding order.
  EXPECT_EQ(ids_of(std::nullopt), (Ids{rack, shelf, other_rack}));
  auto sent = store_requests<store::FindChassisTypesRequest>("FindChassisTypes");
  EXPECT_FALSE(sent.back().has_filter());
  // An empty filter returns the same records but must still reach the store as a present filter.
  EXPECT_EQ(ids_of(user::ChassisTypeFilter{}), (Ids{rack, shelf, other_rack}));
  EXPECT_TRUE(store_requests<store::FindChassisTypesRequest>("FindChassisTypes").back().has_filter());
  user::ChassisTypeFilter by_type;
  by_type.set_type("Rack");
  EXPECT_EQ(ids_of(by_type), (Ids{rack, other_rack}));
  user::ChassisTypeFilter by_ids;
  by_ids.add_ids(other_rack);
  by_ids.add_ids(shelf);
  // The result follows the store's order, not the order of the ids in the request.
  EXPECT_EQ(ids_of(by_ids), (Ids{shelf, other_rack}));  // the store's order
  sent = store_requests<store::FindChassisTypesRequest>("FindChassisTypes");
  // Filtering by ids alone must not add a type to the store filter, and no field mask is sent.
  EXPECT_FALSE(sent.back().filter().has_type());
  EXPECT_FALSE(sent.back().has_field_mask());
}

}  // namespace
