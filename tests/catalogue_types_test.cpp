// The two hardware catalogues, device types and HAT types, against the
// backend stand-ins: they share their rules, so one typed suite runs them
// both. Then what sets each apart: the record conversions, and the HAT
// type's capabilities, which never travel.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/families/device_types.hpp"
#include "server/v1/families/hat_types.hpp"
#include "server/v1/store_serde/device_type.hpp"
#include "server/v1/store_serde/hat_type.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/file.pb.h"
#include "zorvan/user/v1/device_type_ops.pb.h"
#include "zorvan/user/v1/hat_type_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace v1 = zorvan::user_server::v1;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;
using Ids = std::vector<std::string>;

// Validation detail texts; cases compare them as ordered lists, so the rule order is part of the
// expectation.
const std::string kManufacturer = "A manufacturer is required";
const std::string kModel = "A model is required";
const std::string kImage = "An image file, when referenced, must be valid";

// Collects the detail texts of a validation reply, checking on the way that each error carries the
// fixed title, status "400", and no id, code or meta.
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
// The two catalogues, described for the shared suite.

struct DeviceTypes {
  using User = user::DeviceType;
  using Stored = store::DeviceType;
  using Filter = user::DeviceTypeFilter;
  using StoreFindMany = store::FindDeviceTypesRequest;
  using CreateRequest = user::CreateDeviceTypeRequest;
  using CreateResponse = user::CreateDeviceTypeResponse;
  using UpdateRequest = user::UpdateDeviceTypeRequest;
  using UpdateResponse = user::UpdateDeviceTypeResponse;
  using DeleteRequest = user::DeleteDeviceTypeRequest;
  using DeleteResponse = user::DeleteDeviceTypeResponse;
  using FindRequest = user::FindDeviceTypeRequest;
  using FindResponse = user::FindDeviceTypeResponse;
  using FindManyRequest = user::FindDeviceTypesRequest;
  using FindManyResponse = user::FindDeviceTypesResponse;
  using ValidateRequest = user::ValidateDeviceTypeRequest;
  using ValidateResponse = user::ValidateDeviceTypeResponse;
  // Joined to the verbs to form method names, such as "Create" + "DeviceType"; the listing method
  // adds a trailing "s".
  static inline const std::string rpc = "DeviceType";
  static inline const std::string target = std::string(v1::device_types::kTarget);
  // `create_noun` appears in the create validation log, while `noun` is used in the update log,
  // the permission warning and the missing-record messages; `id_key` names the id in the
  // permission warning.
  static inline const std::string create_noun = "device_type";
  static inline const std::string noun = "device type";
  static inline const std::string id_key = "deviceType";
  // These accessors adapt the generated field names, so the shared suite can reach the record in
  // any request or response.
  static auto* mutable_record(auto& m) { return m.mutable_device_type(); }
  static const auto& record(const auto& m) { return m.device_type(); }
  static bool has_record(const auto& m) { return m.has_device_type(); }
  static const auto& records(const auto& m) { return m.device_types(); }
  static constexpr auto to_user = &v1::store_serde::device_type::to_user;
};

// The same description for HAT types; every member mirrors `DeviceTypes` with the HAT type names.
struct HatTypes {
  using User = user::HatType;
  using Stored = store::HatType;
  using Filter = user::HatTypeFilter;
  using StoreFindMany = store::FindHatTypesRequest;
  using CreateRequest = user::CreateHatTypeRequest;
  using CreateResponse = user::CreateHatTypeResponse;
  using UpdateRequest = user::UpdateHatTypeRequest;
  using UpdateResponse = user::UpdateHatTypeResponse;
  using DeleteRequest = user::DeleteHatTypeRequest;
  using DeleteResponse = user::DeleteHatTypeResponse;
  using FindRequest = user::FindHatTypeRequest;
  using FindResponse = user::FindHatTypeResponse;
  using FindManyRequest = user::FindHatTypesRequest;
  using FindManyResponse = user::FindHatTypesResponse;
  using ValidateRequest = user::ValidateHatTypeRequest;
  using ValidateResponse = user::ValidateHatTypeResponse;
  static inline const std::string rpc = "HatType";
  static inline const std::string target = std::string(v1::hat_types::kTarget);
  static inline const std::string create_noun = "hat_type";
  static inline const std::string noun = "hat type";
  static inline const std::string id_key = "hatType";
  static auto* mutable_record(auto& m) { return m.mutable_hat_type(); }
  static const auto& record(const auto& m) { return m.hat_type(); }
  static bool has_record(const auto& m) { return m.has_hat_type(); }
  static const auto& records(const auto& m) { return m.hat_types(); }
  static constexpr auto to_user = &v1::store_serde::hat_type::to_user;
};

// A typed fixture instantiated once per catalogue, with the two ordinary accounts "alice" and
// "bob".
template <class C>
class CatalogueTest : public zorvan::testing::FamilyFixture {
 protected:
  using User = typename C::User;
  using Stored = typename C::Stored;

  CatalogueTest() : FamilyFixture(C::target, {"alice", "bob"}) {}

  // Writes a record straight into the store with the given creator and a created time of 10
  // seconds, bypassing the RPCs, and returns the id `seed` reports.
  std::string seed_type(const std::string& creator, const std::string& model = "M1") {
    Stored t;
    t.set_manufacturer("Acme");
    t.set_model(model);
    t.set_part_number("P-1");
    t.set_created_by_account_id(creator);
    t.mutable_created_at()->set_seconds(10);
    return this->seed(t);
  }
  std::string seed_file() {
    store::FileInfo f;
    f.set_filename("board.png");
    return this->seed(f);
  }
  // Dereferences without checking, so it must only be called for an id known to be stored.
  Stored stored(const std::string& id) { return *this->stack.store().template get<Stored>(id); }
  // The smallest record that passes validation: manufacturer and model set, with no image id, so
  // no file lookup happens.
  static User valid() {
    User t;
    t.set_manufacturer("Acme");
    t.set_model("M1");
    return t;
  }

  // Puts the record into the request through the traits and calls `verb + rpc` as `account`.
  template <class Response, class Request>
  zorvan::Result<Response> with_record(const std::string& account, const std::string& verb, const User& t) {
    Request request;
    *C::mutable_record(request) = t;
    return this->template as<Response>(account, verb + C::rpc, request);
  }
  auto validate(const std::string& account, const User& t) {
    return with_record<typename C::ValidateResponse, typename C::ValidateRequest>(account, "Validate", t);
  }
  auto create(const std::string& account, const User& t) {
    return with_record<typename C::CreateResponse, typename C::CreateRequest>(account, "Create", t);
  }
  auto update(const std::string& account, const User& t) {
    return with_record<typename C::UpdateResponse, typename C::UpdateRequest>(account, "Update", t);
  }
  auto remove(const std::string& account, const std::string& id) {
    typename C::DeleteRequest request;
    request.set_id(id);
    return this->template as<typename C::DeleteResponse>(account, "Delete" + C::rpc, request);
  }
  auto find(const std::string& account, const std::string& id) {
    typename C::FindRequest request;
    request.set_id(id);
    return this->template as<typename C::FindResponse>(account, "Find" + C::rpc, request);
  }
  // The ids FindDeviceTypes / FindHatTypes answers anonymously.
  Ids listed(std::optional<typename C::Filter> filter) {
    typename C::FindManyRequest request;
    if (filter) *request.mutable_filter() = *filter;
    // An empty account string makes the call without credentials, which is how the listing is
    // shown to be public.
    auto reply = this->template as<typename C::FindManyResponse>("", "Find" + C::rpc + "s", request);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().error_message());
    Ids ids;
    if (reply)
      for (const auto& t : C::records(*reply)) ids.push_back(t.id());
    return ids;
  }
  // The count of store writes for this catalogue, used to show that a refused call never reached a
  // write.
  std::size_t writes() { return this->store_calls("Create" + C::rpc) + this->store_calls("Update" + C::rpc); }
};

using Catalogues = ::testing::Types<DeviceTypes, HatTypes>;
// Names each typed instance after its `rpc` text, so test output shows DeviceType or HatType
// instead of an index.
class CatalogueNames {
 public:
  template <class C>
  static std::string GetName(int) {
    return C::rpc;
  }
};
TYPED_TEST_SUITE(CatalogueTest, Catalogues, CatalogueNames);

// Each case reshapes a valid record. The details must match in order, and the file lookup count
// shows that any present image id, even an empty one, is looked up exactly once.
TYPED_TEST(CatalogueTest, ValidationRules) {
  using User = typename TypeParam::User;
  const std::string file = this->seed_file();
  struct Case {
    std::string name;
    std::function<void(User&)> shape;
    std::vector<std::string> expected;
    std::size_t file_lookups;
  };
  const std::vector<Case> cases = {
      {"valid", [](User&) {}, {}, 0},
      {"empty texts are present",
       [](User& t) {
         t.set_manufacturer("");
         t.set_model("");
       },
       {},
       0},
      {"part number is free", [](User& t) { t.clear_part_number(); }, {}, 0},
      {"known image", [&](User& t) { t.set_image_file_info_id(file); }, {}, 1},
      {"empty image id is looked up", [](User& t) { t.set_image_file_info_id(""); }, {kImage}, 1},
      {"nothing set",
       [](User& t) {
         t.clear_manufacturer();
         t.clear_model();
       },
       {kManufacturer, kModel},
       0},
      {"every rule, in order",
       [](User& t) {
         t.clear_manufacturer();
         t.clear_model();
         t.set_image_file_info_id("nope");
       },
       {kManufacturer, kModel, kImage},
       1},
  };
  for (const Case& c : cases) {
    User t = this->valid();
    c.shape(t);
    // Calls are cleared before each case, and the lookups are counted before bob's second call, so
    // the count covers alice's call alone.
    this->stack.clear_calls();
    auto reply = this->validate("alice", t);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
    EXPECT_EQ(this->store_calls("FindFileInfo"), c.file_lookups) << c.name;
    // The rules do not depend on the caller.
    auto other = this->validate("bob", t);
    ASSERT_TRUE(other.has_value()) << c.name;
    // The whole reply, not just its details, must be identical for both callers.
    EXPECT_TRUE(MessageDifferencer::Equals(*reply, *other)) << c.name;
  }
}

TYPED_TEST(CatalogueTest, AFailingFileLookupEndsValidationWithItsStatus) {
  // `fail_next` with a count of 2 covers both the validate and the create call. The failed lookup
  // ends validation with its status, even though the missing fields would otherwise produce a
  // validation reply.
  typename TypeParam::User t;  // no manufacturer nor model either: the status wins
  t.set_image_file_info_id("img");
  StderrCapture capture;
  this->stack.fail_next(kStore + "FindFileInfo", grpc::Status(StatusCode::UNAVAILABLE, "files down"), 2);
  auto reply = this->validate("alice", t);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.error().error_message(), "files down");
  auto created = this->create("alice", t);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::UNAVAILABLE);
  // Create stopped at validation, so no write reached the store.
  EXPECT_EQ(this->writes(), 0u);
  // Two log records are expected, one per failed call, and the first is an error naming the failed
  // image lookup.
  auto records = this->family_records(capture);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("ERROR"), std::string::npos);
  EXPECT_NE(records[0].find("Failure looking up image file err="), std::string::npos);
}

TYPED_TEST(CatalogueTest, CredentialsAndMissingRecord) {
  using C = TypeParam;
  // Every write verb refuses anonymous calls before looking at the body.
  for (const std::string verb : {"Validate", "Create", "Update", "Delete"}) {
    // An empty Validate request is sent to every verb: an empty message encodes to no bytes and so
    // arrives as a request with nothing set, whatever its type.
    auto anonymous = this->template as<typename C::ValidateResponse>("", verb + C::rpc, typename C::ValidateRequest{});
    ASSERT_FALSE(anonymous.has_value()) << verb;
    EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED) << verb;
    EXPECT_EQ(anonymous.error().error_message(), "An authorization header is required") << verb;
  }
  // With credentials, each verb that takes a record refuses a request without one as
  // INVALID_ARGUMENT.
  for (const std::string verb : {"Validate", "Create", "Update"}) {
    auto reply = this->template as<typename C::ValidateResponse>("alice", verb + C::rpc, typename C::ValidateRequest{});
    ASSERT_FALSE(reply.has_value()) << verb;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << verb;
    EXPECT_EQ(reply.error().error_message(), "Missing " + C::noun) << verb;
  }
  EXPECT_EQ(this->writes(), 0u);
}

// Create ignores the client's id, audit accounts and times: it records the caller as creator and a
// fresh created time, and leaves the update and delete fields unset. The empty part number stays
// present rather than being dropped.
TYPED_TEST(CatalogueTest, CreateRecordsTheCallerAndDropsServerFields) {
  using C = TypeParam;
  auto t = this->valid();
  t.set_id("chosen");
  t.set_created_by_account_id("bob");
  t.set_updated_by_account_id("bob");
  t.mutable_created_at()->set_seconds(10);
  t.mutable_updated_at()->set_seconds(11);
  t.mutable_deleted_at()->set_seconds(12);
  t.set_part_number("");
  auto reply = this->create("alice", t);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const auto& out = C::record(*reply);
  EXPECT_NE(out.id(), "chosen");
  EXPECT_FALSE(out.id().empty());
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_FALSE(out.has_updated_by_account_id());
  EXPECT_NE(out.created_at().seconds(), 10);
  EXPECT_FALSE(out.has_updated_at());
  EXPECT_FALSE(out.has_deleted_at());
  EXPECT_TRUE(out.has_part_number());
  auto kept = this->stored(out.id());
  EXPECT_EQ(kept.created_by_account_id(), "alice");
  // The reply is exactly the stored record converted for the user, so nothing is added or hidden
  // between them.
  EXPECT_TRUE(MessageDifferencer::Equals(C::to_user(kept), out));
}

// Create reports the missing manufacturer and model joined by "; ". Update runs validation before
// the creator check, so bob gets the validation status too, not a permission error.
TYPED_TEST(CatalogueTest, CreateAndUpdateLogTheirOwnValidationTexts) {
  using C = TypeParam;
  const std::string id = this->seed_type("alice");
  typename C::User t;
  t.set_part_number("P-2");
  StderrCapture capture;
  auto created = this->create("alice", t);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(created.error().error_message(), kManufacturer + "; " + kModel);
  t.set_id(id);
  // Validation comes before the write rule: bob gets the validation status.
  for (const std::string caller : {"alice", "bob"}) {
    auto updated = this->update(caller, t);
    ASSERT_FALSE(updated.has_value()) << caller;
    EXPECT_EQ(updated.error().error_code(), StatusCode::INVALID_ARGUMENT) << caller;
    EXPECT_EQ(updated.error().error_message(), kManufacturer + "; " + kModel) << caller;
  }
  EXPECT_EQ(this->writes(), 0u);
  auto records = this->family_records(capture);
  // One record for each refused call (the create and the two updates); the create's debug record
  // uses `create_noun` and the first update's uses `noun`.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(records[0].find("Failure validating " + C::create_noun + " validation_errs=" + kManufacturer + "; " +
                            kModel),
            std::string::npos)
      << records[0];
  EXPECT_NE(records[1].find("Failure validating " + C::noun + " validation_errs=" + kManufacturer + "; " + kModel),
            std::string::npos)
      << records[1];
}

// An update's record lookup comes first, so an unknown id is NOT_FOUND without any image lookup
// even though an image id is set.
TYPED_TEST(CatalogueTest, UpdateOfUnknownIdRunsNoValidation) {
  typename TypeParam::User t;
  t.set_id("nope");
  t.set_image_file_info_id("nope");
  auto reply = this->update("alice", t);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(this->store_calls("FindFileInfo"), 0u);
}

// The four catalogue fields are taken whole, absent ones clearing the stored
// value; the id, the creator and the times stay as stored.
TYPED_TEST(CatalogueTest, UpdateReplacesTheCatalogueFieldsOnly) {
  using C = TypeParam;
  const std::string file = this->seed_file();
  const std::string id = this->seed_type("alice");
  const auto before = this->stored(id);
  typename C::User t;
  t.set_id(id);
  t.set_manufacturer("Other");
  t.set_model("");
  t.set_image_file_info_id(file);
  t.set_created_by_account_id("bob");
  t.set_updated_by_account_id("bob");
  t.mutable_created_at()->set_seconds(99);
  auto reply = this->update("alice", t);
  // The update replaces the manufacturer, model, part number and image id as sent. The creator and
  // created time stay as stored, and updated_by becomes the caller whatever the request said.
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const auto after = this->stored(id);
  EXPECT_TRUE(MessageDifferencer::Equals(C::to_user(after), C::record(*reply)));
  EXPECT_EQ(after.manufacturer(), "Other");
  EXPECT_TRUE(after.has_model());
  EXPECT_EQ(after.model(), "");
  EXPECT_EQ(after.image_file_info_id(), file);
  EXPECT_FALSE(after.has_part_number());
  EXPECT_EQ(after.created_by_account_id(), "alice");
  EXPECT_EQ(after.updated_by_account_id(), "alice");
  EXPECT_TRUE(MessageDifferencer::Equals(after.created_at(), before.created_at()));
}

// Only the creator may change or delete a catalogue entry; the administrator
// has no rights beyond that.
TYPED_TEST(CatalogueTest, WriteRuleIsTheCreator) {
  using C = TypeParam;
  struct Case {
    std::string caller;
    bool allowed;
  };
  // Only the creator may write; the second ordinary account and the administrator are both
  // refused.
  const std::vector<Case> cases = {{"alice", true}, {"bob", false}, {kAdmin, false}};
  for (bool deleting : {false, true}) {
    for (const Case& c : cases) {
      // A fresh record per case, so an allowed delete cannot remove the record the next case
      // needs.
      const std::string id = this->seed_type("alice");
      const auto before = this->stored(id);
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = this->remove(c.caller, id);
        // A successful delete answers an empty message.
        if (reply) EXPECT_EQ(reply->ByteSizeLong(), 0u);
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        auto t = C::to_user(before);
        t.set_model("M2");
        auto reply = this->update(c.caller, t);
        if (reply) EXPECT_EQ(C::record(*reply).model(), "M2");
        status = reply ? grpc::Status::OK : reply.error();
      }
      const std::string label = c.caller + (deleting ? " (delete)" : " (update)");
      auto after = this->stack.store().template get<typename C::Stored>(id);
      if (c.allowed) {
        EXPECT_TRUE(status.ok()) << label << ": " << status.error_message();
        EXPECT_EQ(after.has_value(), !deleting) << label;
        // An allowed write logs nothing.
        EXPECT_TRUE(this->family_records(capture).empty()) << label;
        continue;
      }
      // A refused write leaves the stored record untouched and logs one warning naming the caller
      // and the record id.
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(status.error_message(), "Permission denied") << label;
      ASSERT_TRUE(after.has_value()) << label;
      EXPECT_TRUE(MessageDifferencer::Equals(*after, before)) << label;
      auto records = this->family_records(capture);
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a " + C::noun + " account=" + c.caller + " " +
                                C::id_key + "=" + id),
                std::string::npos)
          << records[0];
    }
  }
  auto missing = this->remove("alice", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  // Only alice's allowed delete reached the store: refused deletes stop at the permission check,
  // and the unknown id stops at the lookup.
  EXPECT_EQ(this->store_calls("Delete" + C::rpc), 1u);  // the creator's only
}

// Find and FindMany answer anonymous callers too. The listing returns records in the order they
// were seeded.
TYPED_TEST(CatalogueTest, ReadsArePublic) {
  using C = TypeParam;
  EXPECT_EQ(this->listed(std::nullopt), Ids{});
  const std::string mine = this->seed_type("alice");
  const std::string theirs = this->seed_type("bob", "M2");

  for (const std::string account : {"", "alice"}) {
    auto found = this->find(account, theirs);
    ASSERT_TRUE(found.has_value()) << found.error().error_message();
    EXPECT_TRUE(MessageDifferencer::Equals(C::record(*found), C::to_user(this->stored(theirs))));
  }
  auto missing = this->find("", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);

  // The filter goes to the store present exactly when the request has one.
  EXPECT_EQ(this->listed(std::nullopt), (Ids{mine, theirs}));
  // The requests the store received for the listing method, oldest first; only the most recent one
  // is inspected.
  auto sent = this->template store_requests<typename C::StoreFindMany>("Find" + C::rpc + "s");
  EXPECT_FALSE(sent.back().has_filter());
  // An empty filter still counts as present and is passed on, while the field mask is never set.
  EXPECT_EQ(this->listed(typename C::Filter{}), (Ids{mine, theirs}));
  sent = this->template store_requests<typename C::StoreFindMany>("Find" + C::rpc + "s");
  EXPECT_TRUE(sent.back().has_filter());
  EXPECT_FALSE(sent.back().has_field_mask());
}

// A write's store reply without its record is answered without it; the
// lookup before an update or delete needs it.
TYPED_TEST(CatalogueTest, StoreRepliesWithoutTheRecord) {
  using C = TypeParam;
  const std::string id = this->seed_type("alice");
  this->stack.answer_empty(kStore + "Create" + C::rpc);
  auto created = this->create("alice", this->valid());
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  EXPECT_FALSE(C::has_record(*created));

  auto t = C::to_user(this->stored(id));
  this->stack.answer_empty(kStore + "Update" + C::rpc);
  auto updated = this->update("alice", t);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  EXPECT_FALSE(C::has_record(*updated));

  this->stack.answer_empty(kStore + "Find" + C::rpc);
  auto found = this->find("", id);
  ASSERT_TRUE(found.has_value()) << found.error().error_message();
  EXPECT_FALSE(C::has_record(*found));

  // A count of 2 empties both lookups, the one before the update and the one before the delete.
  this->stack.answer_empty(kStore + "Find" + C::rpc, 2);
  auto not_updated = this->update("alice", t);
  auto not_removed = this->remove("alice", id);
  ASSERT_FALSE(not_updated.has_value());
  ASSERT_FALSE(not_removed.has_value());
  for (const grpc::Status& s : {not_updated.error(), not_removed.error()}) {
    EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "Store answered without a " + C::noun);
  }
  // Both calls stopped at their lookup, so no delete reached the store.
  EXPECT_EQ(this->store_calls("Delete" + C::rpc), 0u);
}

// ---------------------------------------------------------------------------
// Device type conversions

namespace dt = v1::store_serde::device_type;

// The shared helpers check that each conversion maps every field, by name, both ways; an empty
// filter converts to one with no ids.
TEST(DeviceTypeSerde, EveryFieldByNameBothWays) {
  zorvan::testing::expect_faithful_conversions(&dt::to_store, &dt::to_user);
  zorvan::testing::expect_carries_every_field(&dt::filter_to_store);
  user::DeviceTypeFilter empty;
  store::DeviceTypeFilter converted = dt::filter_to_store(empty);
  EXPECT_EQ(converted.ids_size(), 0);
}

// A stored device type with every editable and audit field set, so a merge that wrongly kept or
// cleared a field shows up.
store::DeviceType stored_device_type() {
  store::DeviceType s;
  s.set_id("stored");
  s.set_manufacturer("Acme");
  s.set_model("M1");
  s.set_part_number("P-1");
  s.set_image_file_info_id("img");
  s.set_created_by_account_id("creator");
  s.mutable_created_at()->set_seconds(10);
  s.set_updated_by_account_id("before");
  return s;
}

// Both the user update merge and the import copy replace the editable fields wholesale: the set
// manufacturer and empty model are taken, and the absent part number and image clear the stored
// ones. The id and audit fields stay as stored.
TEST(DeviceTypeSerde, UpdateMergeAndImportCopyReplaceTheEditableFieldsOnly) {
  user::DeviceType update;
  update.set_id("other");
  update.set_manufacturer("New");
  update.set_model("");
  update.set_created_by_account_id("forged");
  update.set_updated_by_account_id("forged");
  update.mutable_created_at()->set_seconds(99);

  store::DeviceType merged = stored_device_type();
  dt::assign_from_user_pb(merged, update);
  store::DeviceType copied = stored_device_type();
  dt::assign(copied, dt::to_store(update));
  for (const store::DeviceType* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), "creator");
    EXPECT_EQ(r->created_at().seconds(), 10);
    EXPECT_EQ(r->updated_by_account_id(), "before");
    EXPECT_EQ(r->manufacturer(), "New");
    EXPECT_TRUE(r->has_model());
    EXPECT_EQ(r->model(), "");
    EXPECT_FALSE(r->has_part_number());
    EXPECT_FALSE(r->has_image_file_info_id());
  }
}

// `same` compares only the editable fields, and field presence counts, so an empty part number
// differs from the stored "P-1" just like any other value.
TEST(DeviceTypeSerde, ImportChangeTest) {
  const store::DeviceType stored = stored_device_type();
  const user::DeviceType base = dt::to_user(stored);
  struct Case {
    const char* name;
    void (*change)(user::DeviceType&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](user::DeviceType&) {}, true},
      {"id and audit fields are not compared",
       [](user::DeviceType& t) {
         t.set_id("z");
         t.set_created_by_account_id("z");
         t.set_updated_by_account_id("z");
         t.mutable_updated_at()->set_seconds(5);
       },
       true},
      {"manufacturer", [](user::DeviceType& t) { t.set_manufacturer("Other"); }, false},
      {"model absent", [](user::DeviceType& t) { t.clear_model(); }, false},
      {"empty part number differs from the stored one", [](user::DeviceType& t) { t.set_part_number(""); }, false},
      {"image", [](user::DeviceType& t) { t.set_image_file_info_id("other"); }, false},
  };
  for (const Case& c : cases) {
    user::DeviceType imported = base;
    c.change(imported);
    EXPECT_EQ(dt::same(imported, stored), c.same) << c.name;
  }
  user::DeviceType absent;
  store::DeviceType empty;
  empty.set_part_number("");
  // Two records with every field absent are the same, but absent and an empty part number are not.
  EXPECT_TRUE(dt::same(absent, store::DeviceType{}));
  EXPECT_FALSE(dt::same(absent, empty));
}

// ---------------------------------------------------------------------------
// HAT type conversions: every field but the capabilities, which never travel.

namespace ht = v1::store_serde::hat_type;

// Each pass fills every field, with values or with defaults. The capabilities must be dropped in
// each direction, and every other field must match once the source's capabilities are cleared.
TEST(HatTypeSerde, EveryFieldButCapabilitiesBothWays) {
  using zorvan::testing::Fill;
  for (Fill how : {Fill::Values, Fill::Defaults}) {
    SCOPED_TRACE(how == Fill::Values ? "values" : "defaults");
    user::HatType from_user = zorvan::testing::filled<user::HatType>(how, 0);
    ASSERT_TRUE(from_user.has_capabilities());
    store::HatType to_store = ht::to_store(from_user);
    EXPECT_FALSE(to_store.has_capabilities());
    from_user.clear_capabilities();
    zorvan::testing::expect_same_fields(from_user, to_store);

    store::HatType from_store = zorvan::testing::filled<store::HatType>(how, 0);
    ASSERT_TRUE(from_store.has_capabilities());
    user::HatType to_user = ht::to_user(from_store);
    EXPECT_FALSE(to_user.has_capabilities());
    from_store.clear_capabilities();
    zorvan::testing::expect_same_fields(from_store, to_user);
    // Converting the user form back to the store form must reproduce the store record without its
    // capabilities.
    EXPECT_TRUE(MessageDifferencer::Equals(ht::to_store(to_user), from_store));
  }
  // Capabilities that arrive with fields inside still count as present, and are dropped.
  user::HatType t;
  // Parsing a short non-empty byte string gives the capabilities real content, not just presence,
  // and they must still be dropped.
  ASSERT_TRUE(t.mutable_capabilities()->ParseFromString(std::string("\x0a\x01x", 3)));
  EXPECT_TRUE(t.has_capabilities());
  EXPECT_FALSE(ht::to_store(t).has_capabilities());
}

// Unlike the device type baseline, this also sets a url and an empty but present capabilities
// message.
store::HatType stored_hat_type() {
  store::HatType s;
  s.set_id("stored");
  s.set_manufacturer("Acme");
  s.set_model("H1");
  s.set_part_number("P-1");
  s.set_url("http://stored");
  s.mutable_capabilities();
  s.set_image_file_info_id("img");
  s.set_created_by_account_id("creator");
  s.mutable_created_at()->set_seconds(10);
  s.set_updated_by_account_id("before");
  return s;
}

TEST(HatTypeSerde, UpdateMergeAndImportCopy) {
  user::HatType update;
  update.set_id("other");
  update.set_manufacturer("New");
  update.mutable_capabilities();
  update.set_created_by_account_id("forged");
  update.set_updated_by_account_id("forged");
  update.mutable_created_at()->set_seconds(99);

  // The update takes the url too (absent here) and always drops the capabilities.
  store::HatType merged = stored_hat_type();
  ht::assign_from_user_pb(merged, update);
  EXPECT_FALSE(merged.has_url());
  EXPECT_FALSE(merged.has_capabilities());

  // The import copy leaves the stored url and capabilities alone.
  store::HatType copied = stored_hat_type();
  store::HatType imported = ht::to_store(update);
  imported.set_url("http://imported");
  imported.mutable_capabilities();
  ht::assign(copied, imported);
  EXPECT_EQ(copied.url(), "http://stored");
  EXPECT_TRUE(copied.has_capabilities());

  for (const store::HatType* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), "creator");
    EXPECT_EQ(r->created_at().seconds(), 10);
    EXPECT_EQ(r->updated_by_account_id(), "before");
    EXPECT_EQ(r->manufacturer(), "New");
    EXPECT_FALSE(r->has_model());
    EXPECT_FALSE(r->has_part_number());
    EXPECT_FALSE(r->has_image_file_info_id());
  }
}

// For HAT types `same` also ignores the url and the capabilities, besides the id and audit fields;
// presence still counts for the part number.
TEST(HatTypeSerde, ImportChangeTest) {
  const store::HatType stored = stored_hat_type();
  const user::HatType base = ht::to_user(stored);
  struct Case {
    const char* name;
    void (*change)(user::HatType&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](user::HatType&) {}, true},
      {"url, capabilities, id and audit fields are not compared",
       [](user::HatType& t) {
         t.set_url("http://else");
         t.mutable_capabilities();
         t.set_id("z");
         t.set_updated_by_account_id("z");
         t.mutable_updated_at()->set_seconds(5);
       },
       true},
      {"manufacturer", [](user::HatType& t) { t.set_manufacturer("Other"); }, false},
      {"model absent", [](user::HatType& t) { t.clear_model(); }, false},
      {"image", [](user::HatType& t) { t.clear_image_file_info_id(); }, false},
  };
  for (const Case& c : cases) {
    user::HatType imported = base;
    c.change(imported);
    EXPECT_EQ(ht::same(imported, stored), c.same) << c.name;
  }
  user::HatType empty_part;
  empty_part.set_part_number("");
  EXPECT_FALSE(ht::same(empty_part, store::HatType{}));
  EXPECT_TRUE(ht::same(user::HatType{}, store::HatType{}));
}

// ---------------------------------------------------------------------------
// HAT type capabilities through the RPCs

class HatTypeCapabilitiesTest : public CatalogueTest<HatTypes> {};

// Capabilities sent with a create are neither stored nor answered, while the url is kept.
TEST_F(HatTypeCapabilitiesTest, NeverStoredNorAnswered) {
  user::HatType t = valid();
  t.mutable_capabilities();
  t.set_url("http://board");
  auto created = create("alice", t);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  EXPECT_FALSE(created->hat_type().has_capabilities());
  EXPECT_EQ(created->hat_type().url(), "http://board");
  const std::string id = created->hat_type().id();
  EXPECT_FALSE(stored(id).has_capabilities());

  // A record the store holds with capabilities is answered without them, and
  // an update drops them from the store (and the url it does not name).
  store::HatType held = stored(id);
  held.mutable_capabilities();
  // The record is re-seeded with capabilities, so the find and list checks cover capabilities that
  // are already in the store.
  seed(held);
  auto found = find("", id);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->hat_type().has_capabilities());
  EXPECT_EQ(found->hat_type().url(), "http://board");
  user::FindHatTypesRequest all;
  auto listed = as<user::FindHatTypesResponse>("", "FindHatTypes", all);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->hat_types_size(), 1);
  EXPECT_FALSE(listed->hat_types(0).has_capabilities());

  user::HatType change = valid();
  change.set_id(id);
  change.mutable_capabilities();
  // The update's record has no url, so after the update the stored record has lost both its
  // capabilities and its url.
  auto updated = update("alice", change);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  EXPECT_FALSE(updated->hat_type().has_capabilities());
  EXPECT_FALSE(stored(id).has_capabilities());
  EXPECT_FALSE(stored(id).has_url());
}

}  // namespace
