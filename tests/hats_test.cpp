// The HAT RPCs against the backend stand-ins (the device they name read back
// after each change), and the HAT record conversions.

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/families/hats.hpp"
#include "server/v1/store_serde/device.hpp"
#include "server/v1/store_serde/hat.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/hat_type.pb.h"
#include "zorvan/user/v1/hat_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::hat;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;
using Ids = std::vector<std::string>;

// The four details the HAT rules produce; replies and joined status messages are compared against
// them.
const std::string kTypeRequired = "A hat type is required";
const std::string kTypeInvalid = "A referenced hat type must be valid";
const std::string kDeviceRequired = "A hat must reference a device";
const std::string kDeviceInvalid = "A referenced device must be valid";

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

TEST(HatSerde, EveryFieldByNameBothWays) {
  // expect_faithful_conversions checks the field mapping both ways. The extra lines show that
  // presence survives the conversion: an empty but set hat_type_id stays set, and an unset
  // description stays unset.
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  user::Hat t;
  t.set_hat_type_id("");
  EXPECT_TRUE(serde::to_store(t).has_hat_type_id());
  EXPECT_FALSE(serde::to_store(t).has_description());
}

// A stored HAT with every field set, audit fields included, used as the record that updates are
// merged into.
store::Hat stored_hat() {
  store::Hat s;
  s.set_id("stored");
  s.set_device_id("d1");
  s.set_hat_type_id("t1");
  s.set_description("board");
  s.set_created_by_account_id("creator");
  s.mutable_created_at()->set_seconds(10);
  s.set_updated_by_account_id("before");
  s.set_deleted_by_account_id("gone");
  return s;
}

TEST(HatSerde, UpdateMergeAndImportCopyReplaceTheEditableFieldsOnly) {
  user::Hat update;
  update.set_id("other");
  update.set_device_id("d2");
  update.set_hat_type_id("");
  update.set_created_by_account_id("forged");
  update.set_updated_by_account_id("forged");
  update.clear_deleted_by_account_id();
  update.mutable_created_at()->set_seconds(99);

  // Two merge paths are checked: assign_from_user_pb merges the user HAT directly, and assign
  // copies from its to_store conversion. Both must keep id and every audit field from the stored
  // record, and take device_id, the set but empty hat_type_id and the unset description from the
  // update, so the stored "board" is cleared.
  store::Hat merged = stored_hat();
  serde::assign_from_user_pb(merged, update);
  store::Hat copied = stored_hat();
  serde::assign(copied, serde::to_store(update));
  for (const store::Hat* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), "creator");
    EXPECT_EQ(r->created_at().seconds(), 10);
    EXPECT_EQ(r->updated_by_account_id(), "before");
    EXPECT_EQ(r->deleted_by_account_id(), "gone");
    EXPECT_EQ(r->device_id(), "d2");
    EXPECT_TRUE(r->has_hat_type_id());
    EXPECT_EQ(r->hat_type_id(), "");
    EXPECT_FALSE(r->has_description());
  }
}

TEST(HatSerde, ImportChangeTest) {
  const store::Hat stored = stored_hat();
  const user::Hat base = serde::to_user(stored);
  struct Case {
    const char* name;
    void (*change)(user::Hat&);
    bool same;
  };
  // same compares only device_id, hat_type_id and description, presence included: clearing
  // hat_type_id counts as a change, while changes to the id or audit fields do not.
  const Case cases[] = {
      {"unchanged", [](user::Hat&) {}, true},
      {"id and audit fields are not compared",
       [](user::Hat& h) {
         h.set_id("z");
         h.set_created_by_account_id("z");
         h.set_updated_by_account_id("z");
         h.clear_deleted_by_account_id();
         h.mutable_updated_at()->set_seconds(5);
       },
       true},
      {"device", [](user::Hat& h) { h.set_device_id("d2"); }, false},
      {"hat type absent", [](user::Hat& h) { h.clear_hat_type_id(); }, false},
      {"description", [](user::Hat& h) { h.set_description("other"); }, false},
  };
  for (const Case& c : cases) {
    user::Hat imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
  // Against an empty store record, a set but empty description or hat type differs from an unset
  // field; two fully empty records are the same.
  user::Hat empty_description;
  empty_description.set_description("");
  EXPECT_FALSE(serde::same(empty_description, store::Hat{}));
  user::Hat empty_type;
  empty_type.set_hat_type_id("");
  EXPECT_FALSE(serde::same(empty_type, store::Hat{}));
  EXPECT_TRUE(serde::same(user::Hat{}, store::Hat{}));
}

// ---------------------------------------------------------------------------
// RPCs

// alice belongs to bob's team "crew" and owns the team "own".
class HatsTest : public zorvan::testing::FamilyFixture {
 protected:
  // The first argument is the log target whose records family_records picks out; the list names
  // the accounts the fixture sets up.
  HatsTest() : FamilyFixture("zorvan_user_server::v1::hats", {"alice", "bob", "carol"}) {}

  void SetUp() override {
    FamilyFixture::SetUp();
    seed_team("crew", "bob", "bob", {"alice"});
    seed_team("own", "alice", "alice", {});
    // Seeds one hat type and four devices: one owned by alice, one owned by bob, and one each
    // owned by the teams crew and own.
    hat_type = seed_hat_type();
    mine = seed_device("alice");
    theirs = seed_device("bob");
    crew = seed_device("", "crew");
    own_team = seed_device("", "own");
  }

  // A device is owned by an account or by a team, never both; team devices are recorded as created
  // by bob.
  std::string seed_device(const std::string& owner, const std::string& team = "") {
    store::Device d;
    d.set_name("node");
    if (team.empty()) d.set_owner_account_id(owner);
    else d.set_owner_team_id(team);
    d.set_created_by_account_id(team.empty() ? owner : "bob");
    return seed(d);
  }
  std::string seed_hat_type() {
    store::HatType t;
    t.set_manufacturer("Acme");
    t.set_model("H1");
    t.set_created_by_account_id("carol");
    return seed(t);
  }
  // Every seeded HAT names the fixture's hat type and has created_at of 10 seconds, so a test can
  // tell whether the server kept or replaced that value.
  std::string seed_hat(const std::string& creator, const std::string& device) {
    store::Hat h;
    h.set_device_id(device);
    h.set_hat_type_id(hat_type);
    h.set_description("board");
    h.set_created_by_account_id(creator);
    h.mutable_created_at()->set_seconds(10);
    return seed(h);
  }
  // Reads the record straight from the store, without going through the server's rules.
  store::Hat stored(const std::string& id) { return *stack.store().get<store::Hat>(id); }
  user::Device device(const std::string& id) {
    // Converted to the user form so that it can be compared with changed_device in replies.
    return zorvan::user_server::v1::store_serde::device::to_user(*stack.store().get<store::Device>(id));
  }
  // The smallest HAT that passes validation: a device id and the seeded hat type.
  user::Hat valid(const std::string& device_id) const {
    user::Hat h;
    h.set_device_id(device_id);
    h.set_hat_type_id(hat_type);
    return h;
  }

  // Each wrapper puts its argument into a fresh request and sends it through as() under the given
  // account.
  zorvan::Result<user::ValidateHatResponse> validate(const std::string& account, const user::Hat& h) {
    user::ValidateHatRequest request;
    *request.mutable_hat() = h;
    return as<user::ValidateHatResponse>(account, "ValidateHat", request);
  }
  zorvan::Result<user::CreateHatResponse> create(const std::string& account, const user::Hat& h) {
    user::CreateHatRequest request;
    *request.mutable_hat() = h;
    return as<user::CreateHatResponse>(account, "CreateHat", request);
  }
  zorvan::Result<user::UpdateHatResponse> update(const std::string& account, const user::Hat& h) {
    user::UpdateHatRequest request;
    *request.mutable_hat() = h;
    return as<user::UpdateHatResponse>(account, "UpdateHat", request);
  }
  zorvan::Result<user::DeleteHatResponse> remove(const std::string& account, const std::string& id) {
    user::DeleteHatRequest request;
    request.set_id(id);
    return as<user::DeleteHatResponse>(account, "DeleteHat", request);
  }
  zorvan::Result<user::FindHatResponse> find(const std::string& account, const std::string& id) {
    user::FindHatRequest request;
    request.set_id(id);
    return as<user::FindHatResponse>(account, "FindHat", request);
  }
  // Counts the store's HAT writes; a value of 0 proves that a refused request wrote nothing.
  std::size_t writes() { return store_calls("CreateHat") + store_calls("UpdateHat") + store_calls("DeleteHat"); }

  std::string hat_type, mine, theirs, crew, own_team;
};

TEST_F(HatsTest, ValidationRules) {
  struct Case {
    std::string name;
    std::function<void(user::Hat&)> shape;
    std::vector<std::string> expected;
    Ids lookups;  // the store finds it makes, in order
  };
  // Lookups run hat type first, then device, even when the type is already unknown. A present but
  // empty hat type id is looked up and reported invalid, not required; a device the caller cannot
  // read is reported like an unknown one; with no references at all, nothing is looked up.
  const std::vector<Case> cases = {
      {"own device", [](user::Hat&) {}, {}, {"FindHatType", "FindDevice"}},
      {"device of a team the caller owns", [&](user::Hat& h) { h.set_device_id(own_team); }, {}, {"FindHatType", "FindDevice"}},
      {"nothing named, nothing looked up",
       [](user::Hat& h) {
         h.clear_hat_type_id();
         h.clear_device_id();
       },
       {kTypeRequired, kDeviceRequired},
       {}},
      {"an empty hat type id is looked up", [](user::Hat& h) { h.set_hat_type_id(""); }, {kTypeInvalid},
       {"FindHatType", "FindDevice"}},
      {"both references unknown",
       [](user::Hat& h) {
         h.set_hat_type_id("nope");
         h.set_device_id("nope");
       },
       {kTypeInvalid, kDeviceInvalid},
       {"FindHatType", "FindDevice"}},
      {"a device the caller cannot read is missing", [&](user::Hat& h) { h.set_device_id(theirs); }, {kDeviceInvalid},
       {"FindHatType", "FindDevice"}},
  };
  for (const Case& c : cases) {
    user::Hat h = valid(mine);
    c.shape(h);
    // Clearing the calls before each case means only this validation's lookups are counted; other
    // store paths are filtered out below.
    stack.clear_calls();
    auto reply = validate("alice", h);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
    Ids lookups;
    for (const auto& call : stack.calls())
      if (call.path == kStore + "FindHatType" || call.path == kStore + "FindDevice")
        lookups.push_back(call.path.substr(kStore.size()));
    EXPECT_EQ(lookups, c.lookups) << c.name;
  }
}

// A device the caller may read but not write is refused outright, in
// ValidateHat, CreateHat and UpdateHat alike.
TEST_F(HatsTest, AReadableDeviceTheCallerCannotWriteIsDenied) {
  const std::string hat = seed_hat("alice", mine);
  user::Hat moved = valid(crew);
  moved.set_id(hat);
  StderrCapture capture;
  std::vector<grpc::Status> statuses;
  // Each of the three RPCs is refused with PERMISSION_DENIED instead of getting validation
  // details, and each writes one log record.
  auto validated = validate("alice", valid(crew));
  statuses.push_back(validated ? grpc::Status::OK : validated.error());
  auto created = create("alice", valid(crew));
  statuses.push_back(created ? grpc::Status::OK : created.error());
  auto updated = update("alice", moved);
  statuses.push_back(updated ? grpc::Status::OK : updated.error());
  for (const grpc::Status& s : statuses) {
    EXPECT_EQ(s.error_code(), StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(s.error_message(), "Permission denied");
  }
  EXPECT_EQ(writes(), 0u);
  auto records = family_records(capture);
  // One record per refused RPC; only the first record's text is checked.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("WARN"), std::string::npos);
  EXPECT_NE(records[0].find("Unauthorized attempt to modify a device account=alice device=" + crew),
            std::string::npos)
      << records[0];
}

TEST_F(HatsTest, FailingLookupsEndValidationWithTheirStatus) {
  struct Case {
    std::string name;
    std::string failing;
    user::Hat hat;
    std::string log;
    Ids calls_after;  // lookups that must not have happened
  };
  user::Hat unknown_type = valid(mine);
  unknown_type.set_hat_type_id("nope");
  const std::vector<Case> cases = {
      {"hat type", "FindHatType", valid(mine), "Failure looking up hat type err=", {"FindDevice"}},
      {"device, after an unknown hat type", "FindDevice", unknown_type, "Failure looking up device err=", {}},
  };
  for (const Case& c : cases) {
    stack.clear_calls();
    StderrCapture capture;
    // The count of 2 covers two calls, one for ValidateHat and one for CreateHat, so both see the
    // failure.
    stack.fail_next(kStore + c.failing, grpc::Status(StatusCode::UNAVAILABLE, "store down"), 2);
    auto validated = validate("alice", c.hat);
    auto created = create("alice", c.hat);
    ASSERT_FALSE(validated.has_value()) << c.name;
    ASSERT_FALSE(created.has_value()) << c.name;
    for (const grpc::Status* failed : {&validated.error(), &created.error()}) {
      EXPECT_EQ(failed->error_code(), StatusCode::UNAVAILABLE) << c.name;
      EXPECT_EQ(failed->error_message(), "store down") << c.name;
    }
    for (const std::string& rpc : c.calls_after) EXPECT_EQ(store_calls(rpc), 0u) << c.name;
    EXPECT_EQ(writes(), 0u) << c.name;
    auto records = family_records(capture);
    // One ERROR record per failing RPC.
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_NE(records[0].find("ERROR"), std::string::npos) << c.name;
    EXPECT_NE(records[0].find(c.log), std::string::npos) << records[0];
  }
}

TEST_F(HatsTest, CredentialsAndMissingRecord) {
  for (const char* rpc : {"ValidateHat", "CreateHat", "UpdateHat", "DeleteHat", "FindHat", "FindHats"}) {
    // Only the credentials matter here, so one empty ValidateHatRequest and reply type are reused
    // for every path.
    auto anonymous = as<user::ValidateHatResponse>("", rpc, user::ValidateHatRequest{});
    ASSERT_FALSE(anonymous.has_value()) << rpc;
    EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED) << rpc;
  }
  for (const char* rpc : {"ValidateHat", "CreateHat", "UpdateHat"}) {
    // The three RPCs that carry a HAT answer INVALID_ARGUMENT "Missing hat" when the request holds
    // none.
    auto reply = as<user::ValidateHatResponse>("alice", rpc, user::ValidateHatRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing hat") << rpc;
  }
  EXPECT_EQ(writes(), 0u);
}

TEST_F(HatsTest, CreateRecordsTheCallerAndAnswersTheDevice) {
  // The id and audit fields set by the client are ignored: the server picks the id, records the
  // caller as creator, sets a new created_at and leaves updated_by and deleted_by unset. The set
  // but empty description stays set.
  user::Hat h = valid(mine);
  h.set_id("chosen");
  h.set_description("");
  h.set_created_by_account_id("bob");
  h.set_updated_by_account_id("bob");
  h.set_deleted_by_account_id("bob");
  h.mutable_created_at()->set_seconds(10);
  auto reply = create("alice", h);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::Hat& out = reply->hat();
  EXPECT_NE(out.id(), "chosen");
  EXPECT_FALSE(out.id().empty());
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_FALSE(out.has_updated_by_account_id());
  EXPECT_FALSE(out.has_deleted_by_account_id());
  EXPECT_NE(out.created_at().seconds(), 10);
  EXPECT_TRUE(out.has_description());
  EXPECT_TRUE(MessageDifferencer::Equals(serde::to_user(stored(out.id())), out));
  ASSERT_TRUE(reply->has_changed_device());
  EXPECT_TRUE(MessageDifferencer::Equals(reply->changed_device(), device(mine)));
  EXPECT_EQ(store_calls("FindDevice"), 2u);  // validation, then the read-back

  // A store reply without the HAT is answered without it; the device is still read.
  stack.answer_empty(kStore + "CreateHat");
  auto bare = create("alice", valid(mine));
  ASSERT_TRUE(bare.has_value()) << bare.error().error_message();
  EXPECT_FALSE(bare->has_hat());
  EXPECT_TRUE(bare->has_changed_device());
}

TEST_F(HatsTest, CreateAndUpdateRejectInvalidRecords) {
  const std::string hat = seed_hat("alice", mine);
  // A HAT with only an id and a description breaks both reference rules; the details are joined
  // with "; " in rule order.
  user::Hat h;
  h.set_id(hat);
  h.set_description("x");
  StderrCapture capture;
  auto created = create("alice", h);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(created.error().error_message(), kTypeRequired + "; " + kDeviceRequired);
  // Validation comes before the write rule: bob gets the validation status.
  for (const std::string caller : {"alice", "bob"}) {
    auto updated = update(caller, h);
    ASSERT_FALSE(updated.has_value()) << caller;
    EXPECT_EQ(updated.error().error_code(), StatusCode::INVALID_ARGUMENT) << caller;
    EXPECT_EQ(updated.error().error_message(), kTypeRequired + "; " + kDeviceRequired) << caller;
  }
  EXPECT_EQ(writes(), 0u);
  auto records = family_records(capture);
  // One DEBUG record for each refused call, each carrying the joined details.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& r : records) {
    EXPECT_NE(r.find("DEBUG"), std::string::npos);
    EXPECT_NE(r.find("Failure validating hat validation_errs=" + kTypeRequired + "; " + kDeviceRequired),
              std::string::npos)
        << r;
  }
  // An unknown id is the store's NotFound, before any validation.
  h.set_id("nope");
  stack.clear_calls();
  auto unknown = update("alice", h);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), StatusCode::NOT_FOUND);
  // No reference lookup ran, so the missing id ended the update before validation.
  EXPECT_EQ(store_calls("FindHatType") + store_calls("FindDevice"), 0u);
}

// The update answers with the device the HAT now names, not the one it left.
TEST_F(HatsTest, UpdateMovesTheHatAndAnswersTheNewDevice) {
  const std::string hat = seed_hat("alice", mine);
  const store::Hat before = stored(hat);
  // The HAT moves from alice's own device to the device of the team she owns.
  user::Hat h = valid(own_team);
  h.set_id(hat);
  // The forged creator and created_at are ignored, the unset description clears the stored one,
  // and the caller becomes updated_by.
  h.set_created_by_account_id("bob");
  h.mutable_created_at()->set_seconds(99);
  auto reply = update("alice", h);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const store::Hat after = stored(hat);
  EXPECT_EQ(after.device_id(), own_team);
  EXPECT_FALSE(after.has_description());
  EXPECT_EQ(after.created_by_account_id(), "alice");
  EXPECT_EQ(after.updated_by_account_id(), "alice");
  EXPECT_TRUE(MessageDifferencer::Equals(after.created_at(), before.created_at()));
  EXPECT_TRUE(MessageDifferencer::Equals(reply->hat(), serde::to_user(after)));
  ASSERT_TRUE(reply->has_changed_device());
  EXPECT_EQ(reply->changed_device().id(), own_team);
}

// Only the creator may change or delete a HAT; the administrator has no
// rights beyond that.
TEST_F(HatsTest, WriteRuleIsTheCreator) {
  struct Case {
    std::string caller;
    bool allowed;
  };
  // alice created every HAT in this test; bob and the administrator are both refused.
  const std::vector<Case> cases = {{"alice", true}, {"bob", false}, {kAdmin, false}};
  for (bool deleting : {false, true}) {
    for (const Case& c : cases) {
      // On a device of the caller's own, so that only the HAT's rule decides.
      const std::string hat = seed_hat("alice", seed_device(c.caller));
      const store::Hat before = stored(hat);
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = remove(c.caller, hat);
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        user::Hat h = serde::to_user(before);
        h.set_description("changed");
        auto reply = update(c.caller, h);
        status = reply ? grpc::Status::OK : reply.error();
      }
      const std::string label = c.caller + (deleting ? " (delete)" : " (update)");
      auto after = stack.store().get<store::Hat>(hat);
      // An allowed update keeps the record and an allowed delete removes it; a refused call leaves
      // the record equal to before and writes one WARN record.
      if (c.allowed) {
        EXPECT_TRUE(status.ok()) << label << ": " << status.error_message();
        EXPECT_EQ(after.has_value(), !deleting) << label;
        continue;
      }
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(status.error_message(), "Permission denied") << label;
      ASSERT_TRUE(after.has_value()) << label;
      EXPECT_TRUE(MessageDifferencer::Equals(*after, before)) << label;
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a hat account=" + c.caller + " hat=" + hat),
                std::string::npos)
          << records[0];
    }
  }
}

TEST_F(HatsTest, DeleteAnswersTheDeviceTheHatLeftWhenTheCallerMayReadIt) {
  struct Case {
    std::string name;
    std::string device;
    bool answered;
  };
  // alice's HATs on a device she no longer may read, and on one the store no
  // longer holds, are removed all the same.
  const std::vector<Case> cases = {
      {"own device", mine, true},
      {"team device", crew, true},
      {"device no longer readable", theirs, false},
      {"device gone", "gone", false},
  };
  for (const Case& c : cases) {
    // seed_hat does not check the device, so a HAT can name the never-seeded id "gone".
    const std::string hat = seed_hat("alice", c.device);
    StderrCapture capture;
    auto reply = remove("alice", hat);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_FALSE(stack.store().get<store::Hat>(hat).has_value()) << c.name;
    EXPECT_EQ(reply->has_changed_device(), c.answered) << c.name;
    if (c.answered) EXPECT_TRUE(MessageDifferencer::Equals(reply->changed_device(), device(c.device))) << c.name;
    // No family records are written, not even when the device can no longer be read or no longer
    // exists.
    EXPECT_TRUE(family_records(capture).empty()) << c.name;
  }
}

// The write has happened: a failing read-back is logged and the answer
// reports the change without the device, so that a retry does not repeat it.
TEST_F(HatsTest, AFailingDeviceReadBackStillAnswersTheWrite) {
  const std::string hat = seed_hat("alice", mine);
  StderrCapture capture;
  // Delete looks up no device before the write, so this single failure hits the read-back.
  stack.fail_next(kStore + "FindDevice", grpc::Status(StatusCode::UNAVAILABLE, "devices down"));
  auto reply = remove("alice", hat);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_FALSE(reply->has_changed_device());
  EXPECT_FALSE(stack.store().get<store::Hat>(hat).has_value());
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("ERROR"), std::string::npos);
  EXPECT_NE(records[0].find("Failure re-reading device err="), std::string::npos) << records[0];
}

TEST_F(HatsTest, ReadRuleIsTheCreatorOrTheAdministrator) {
  // HAT 0 and 4 are bob's on his device, 1 and 2 are alice's and carol's on alice's device, and 3
  // is alice's on the crew device.
  const Ids hats = {seed_hat("bob", theirs), seed_hat("alice", mine), seed_hat("carol", mine),
                    seed_hat("alice", crew), seed_hat("bob", theirs)};
  struct Case {
    std::string caller;
    Ids expected;
    std::size_t warnings;
  };
  // Each HAT left out of the answer adds one warning: alice gets 1 and 3 and three warnings, bob
  // gets 0 and 4 and three warnings, and the administrator gets all five with none. Owning the
  // device does not let alice see carol's HAT.
  const std::vector<Case> cases = {
      {"alice", {hats[1], hats[3]}, 3},
      {kAdmin, hats, 0},
      {"bob", {hats[0], hats[4]}, 3},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    auto reply = as<user::FindHatsResponse>(c.caller, "FindHats", user::FindHatsRequest{});
    ASSERT_TRUE(reply.has_value()) << c.caller << ": " << reply.error().error_message();
    Ids ids;
    for (const auto& h : reply->hats()) ids.push_back(h.id());
    EXPECT_EQ(ids, c.expected) << c.caller;
    auto records = family_records(capture);
    EXPECT_EQ(records.size(), c.warnings) << c.caller;
    for (const auto& r : records) EXPECT_NE(r.find("Unauthorized attempt to access a hat account=" + c.caller), std::string::npos) << r;
  }
  auto sent = store_requests<store::FindHatsRequest>("FindHats");
  // The store request is empty (zero bytes), so the filtering by caller happens in the server.
  EXPECT_EQ(sent.back().ByteSizeLong(), 0u);

  // FindHat applies the same rule to a single HAT: the creator and the administrator may read it,
  // and anyone else is refused and logged.
  auto own = find("alice", hats[1]);
  ASSERT_TRUE(own.has_value()) << own.error().error_message();
  EXPECT_TRUE(MessageDifferencer::Equals(own->hat(), serde::to_user(stored(hats[1]))));
  auto admin = find(kAdmin, hats[0]);
  ASSERT_TRUE(admin.has_value()) << admin.error().error_message();
  StderrCapture capture;
  auto denied = find("alice", hats[0]);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error().error_message(), "Permission denied");
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("Unauthorized attempt to access a hat account=alice hat=" + hats[0]), std::string::npos);
  auto missing = find("alice", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
}

TEST_F(HatsTest, FindHatsOverAnEmptyStoreIsEmpty) {
  // The fixture seeds no HATs, so the store holds none and the list comes back empty, not as an
  // error.
  auto reply = as<user::FindHatsResponse>("alice", "FindHats", user::FindHatsRequest{});
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_EQ(reply->hats_size(), 0);
}

}  // namespace
