// The application RPCs against the backend stand-ins, and the application
// record conversions.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/families/applications.hpp"
#include "server/v1/store_serde/application.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/user/v1/application_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::application;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::Fill;
using zorvan::testing::filled;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

const std::string kTeam = "team-1";  // owned by carol, dave is a member
// The exact detail texts of the two validation errors; the tests compare them verbatim, in order,
// and joined with "; " in error messages.
const std::string kName = "A name is required";
const std::string kDevice = "A run-at device, when referenced, must be valid";

// ---------------------------------------------------------------------------
// conversions

TEST(ApplicationSerde, EveryFieldBothWaysRunAtDeviceIncluded) {
  // Converting in both directions must keep every field, the run-at device included.
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  user::Application app;
  app.set_run_at_device_id("");
  app.set_deleted_by_account_id("");
  // With two fields set to empty strings, to_store keeps both as present, giving a fixed non-empty
  // encoding; a default application and a default filter both convert to zero bytes.
  EXPECT_EQ(serde::to_store(app).SerializeAsString(), std::string("\x1a\x00\x3a\x00", 4));
  EXPECT_EQ(serde::to_store(user::Application{}).ByteSizeLong(), 0u);
  EXPECT_EQ(serde::filter_to_store(user::ApplicationFilter{}).ByteSizeLong(), 0u);
}

TEST(ApplicationSerde, UpdateMergeIsARename) {
  const store::Application stored = filled<store::Application>(Fill::Values, 0);
  user::Application update = filled<user::Application>(Fill::Values, 1);
  store::Application merged = stored;
  // assign_from_user_pb copies only the name: after the stored name is put back, merged equals
  // stored even though update filled every field.
  serde::assign_from_user_pb(merged, update);
  EXPECT_EQ(merged.name(), update.name());
  store::Application rest = merged;
  rest.set_name(stored.name());
  EXPECT_TRUE(MessageDifferencer::Equals(rest, stored)) << rest.DebugString();

  // A missing name in the update still overwrites, leaving an empty name, while the run-at device
  // is never taken from the update.
  update.clear_name();
  update.clear_run_at_device_id();
  serde::assign_from_user_pb(merged, update);
  EXPECT_EQ(merged.name(), "");
  EXPECT_EQ(merged.run_at_device_id(), stored.run_at_device_id());
}

// ---------------------------------------------------------------------------
// RPCs

class ApplicationsTest : public zorvan::testing::FamilyFixture {
 protected:
  ApplicationsTest()
      : FamilyFixture("zorvan_user_server::v1::applications", {"alice", "bob", "carol", "dave"}) {}

  void SetUp() override {
    FamilyFixture::SetUp();
    // Carol owns kTeam and dave is a member, so dave may use devices of that team.
    seed_team(kTeam, "carol", "carol", {"dave"});
  }

  // With no team the device is owned by the account; with a team it is owned by the team. Either
  // way owner is recorded as the creator.
  std::string seed_device(const std::string& owner, const std::string& team = "") {
    store::Device d;
    d.set_name("node");
    if (team.empty()) d.set_owner_account_id(owner);
    else d.set_owner_team_id(team);
    d.set_created_by_account_id(owner);
    return seed(d);
  }
  // The device is optional so that leaving it out differs from storing an empty device id.
  std::string seed_app(const std::string& creator, const std::string& name,
                       std::optional<std::string> device = std::nullopt) {
    store::Application a;
    a.set_name(name);
    if (device) a.set_run_at_device_id(*device);
    a.set_created_by_account_id(creator);
    return seed(a);
  }
  // Reads the record straight from the store, without the RPC access rules; the id must exist,
  // since the result is dereferenced unchecked.
  store::Application stored(const std::string& id) { return *stack.store().get<store::Application>(id); }

  template <class Reply, class Request>
  zorvan::Result<Reply> send(const std::string& account, const std::string& rpc, const user::Application& app) {
    Request request;
    *request.mutable_application() = app;
    return as<Reply>(account, rpc, request);
  }
  auto validate(const std::string& account, const user::Application& app) {
    return send<user::ValidateApplicationResponse, user::ValidateApplicationRequest>(account, "ValidateApplication",
                                                                                     app);
  }
  auto create(const std::string& account, const user::Application& app) {
    return send<user::CreateApplicationResponse, user::CreateApplicationRequest>(account, "CreateApplication", app);
  }
  auto update(const std::string& account, const user::Application& app) {
    return send<user::UpdateApplicationResponse, user::UpdateApplicationRequest>(account, "UpdateApplication", app);
  }
  std::vector<std::string> listed_names(const std::string& account, bool with_filter = false) {
    user::FindApplicationsRequest request;
    // mutable_application-style access here sets an empty filter, so this request differs from one
    // without a filter; the store request checks at the end of the listing test depend on that.
    if (with_filter) request.mutable_filter();
    auto reply = as<user::FindApplicationsResponse>(account, "FindApplications", request);
    EXPECT_TRUE(reply.has_value()) << reply.error().error_message();
    std::vector<std::string> names;
    if (reply)
      for (const auto& a : reply->applications()) names.push_back(a.name());
    return names;
  }
};

TEST_F(ApplicationsTest, ValidationRules) {
  const std::string mine = seed_device("alice");
  const std::string theirs = seed_device("bob");
  const std::string team = seed_device("carol", kTeam);
  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::Application&)> shape;
    std::vector<std::string> expected;
  };
  // A name of spaces passes and only an empty name fails. The device must exist and be readable by
  // the caller: its own, one of its team, or any device for the administrator. An empty device id
  // is still looked up and fails. When both checks fail, the name error comes first.
  const std::vector<Case> cases = {
      {"no device", "alice", [](user::Application&) {}, {}},
      {"own device", "alice", [&](user::Application& a) { a.set_run_at_device_id(mine); }, {}},
      {"blank name", "alice", [](user::Application& a) { a.set_name("  "); }, {}},
      {"empty name", "alice", [](user::Application& a) { a.clear_name(); }, {kName}},
      {"unknown device", "alice", [](user::Application& a) { a.set_run_at_device_id("nope"); }, {kDevice}},
      {"empty device id is looked up", "alice", [](user::Application& a) { a.set_run_at_device_id(""); }, {kDevice}},
      {"another's device counts as missing", "alice", [&](user::Application& a) { a.set_run_at_device_id(theirs); },
       {kDevice}},
      {"a device of the caller's team", "dave", [&](user::Application& a) { a.set_run_at_device_id(team); }, {}},
      {"administrator may name any device", kAdmin, [&](user::Application& a) { a.set_run_at_device_id(theirs); },
       {}},
      {"both, in order", "alice",
       [](user::Application& a) {
         a.clear_name();
         a.set_run_at_device_id("nope");
       },
       {kName, kDevice}},
  };
  for (const Case& c : cases) {
    user::Application app;
    // Each case starts from a valid application named "web", which shape then changes.
    app.set_name("web");
    c.shape(app);
    auto reply = validate(c.caller, app);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    std::vector<std::string> details;
    // Every validation error has the same title, status "400" and empty id, code and meta; only
    // the detail differs.
    for (const auto& e : reply->errors()) {
      EXPECT_EQ(e.title(), "Validation Error");
      EXPECT_EQ(e.status(), "400");
      EXPECT_TRUE(e.id().empty() && e.code().empty() && e.meta().empty());
      details.push_back(e.detail());
    }
    EXPECT_EQ(details, c.expected) << c.name;
  }
}

TEST_F(ApplicationsTest, DeviceLookupFailureIsTheAnswer) {
  const std::string mine = seed_device("alice");
  user::Application app;
  app.set_run_at_device_id(mine);  // and no name
  const std::string existing = seed_app("alice", "web");
  for (const char* rpc : {"ValidateApplication", "CreateApplication", "UpdateApplication"}) {
    SCOPED_TRACE(rpc);
    // The existing id lets UpdateApplication find the record and go on to the device lookup.
    app.set_id(existing);
    // A failed FindDevice store call becomes the RPC's own status and message, not a validation
    // error, and is logged as one ERROR line; the failure is armed again before each RPC.
    stack.fail_next(kStore + "FindDevice", grpc::Status(StatusCode::UNAVAILABLE, "devices down"));
    StderrCapture capture;
    auto reply = send<user::ValidateApplicationResponse, user::ValidateApplicationRequest>("alice", rpc, app);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(reply.error().error_message(), "devices down");
    auto records = family_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rfind("[ERROR zorvan_user_server::v1::applications] Failure looking up run-at device err=", 0),
              0u)
        << records[0];
  }
  // None of the three RPCs writes anything.
  EXPECT_EQ(store_calls("CreateApplication") + store_calls("UpdateApplication"), 0u);
}

TEST_F(ApplicationsTest, RequestsWithoutAnApplication) {
  for (const char* rpc : {"CreateApplication", "UpdateApplication", "ValidateApplication"}) {
    // A request with no application gives INVALID_ARGUMENT "Missing application" for all three
    // RPCs, before any store lookup.
    auto reply = as<user::ValidateApplicationResponse>("alice", rpc, user::ValidateApplicationRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing application") << rpc;
  }
  EXPECT_EQ(store_calls("FindApplication") + store_calls("CreateApplication"), 0u);
}

TEST_F(ApplicationsTest, CreateCarriesTheRunAtDeviceAndSetsTheCreator) {
  const std::string device = seed_device("alice");
  user::Application app = filled<user::Application>(Fill::Values, 0);
  app.set_run_at_device_id(device);
  auto reply = create("alice", app);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();

  auto sent = store_requests<store::CreateApplicationRequest>("CreateApplication");
  ASSERT_EQ(sent.size(), 1u);
  // The store receives the name, the device and the caller as creator; the client id, every
  // timestamp and the updater and deleter are cleared.
  const store::Application& s = sent[0].application();
  EXPECT_EQ(s.id(), "");
  EXPECT_EQ(s.name(), app.name());
  EXPECT_EQ(s.run_at_device_id(), device);
  EXPECT_EQ(s.created_by_account_id(), "alice");
  EXPECT_FALSE(s.has_created_at() || s.has_updated_at() || s.has_deleted_at() || s.has_updated_by_account_id() ||
               s.has_deleted_by_account_id());

  const user::Application& out = reply->application();
  EXPECT_FALSE(out.id().empty());
  EXPECT_EQ(out.run_at_device_id(), device);
  EXPECT_EQ(stored(out.id()).run_at_device_id(), device);

  // Reading the application back through FindApplication shows that the run-at device was stored.
  auto found = as<user::FindApplicationResponse>("alice", "FindApplication", [&] {
    user::FindApplicationRequest r;
    r.set_id(out.id());
    return r;
  }());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->application().run_at_device_id(), device);

  // An empty store answer to CreateApplication still gives a successful reply without an
  // application.
  stack.answer_empty(kStore + "CreateApplication");
  auto empty = create("alice", app);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_application());
}

TEST_F(ApplicationsTest, InvalidCreateWritesNothing) {
  user::Application app;
  // With no name and an unknown device, both errors are joined with "; " into the INVALID_ARGUMENT
  // message, logged once at DEBUG, and nothing is written.
  app.set_run_at_device_id("nope");
  StderrCapture capture;
  auto reply = create("alice", app);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reply.error().error_message(), kName + "; " + kDevice);
  EXPECT_EQ(store_calls("CreateApplication"), 0u);
  EXPECT_EQ(family_records(capture),
            std::vector<std::string>{"[DEBUG zorvan_user_server::v1::applications] Failure validating application "
                                     "validation_errs=" + kName + "; " + kDevice});
}

TEST_F(ApplicationsTest, UpdateRenamesAndKeepsTheRest) {
  const std::string old_device = seed_device("alice");
  const std::string new_device = seed_device("alice");
  const std::string id = seed_app("alice", "web", old_device);
  const store::Application before = stored(id);

  // A named run-at device is still validated, but the update only renames.
  user::Application change;
  // The creator, creation time and deleter are client values that must be ignored; the new device
  // must pass validation but is not stored.
  change.set_id(id);
  change.set_name("api");
  change.set_run_at_device_id(new_device);
  change.set_created_by_account_id("bob");
  change.mutable_created_at()->set_seconds(9);
  change.set_deleted_by_account_id("bob");
  auto reply = update("alice", change);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();

  auto sent = store_requests<store::UpdateApplicationRequest>("UpdateApplication");
  ASSERT_EQ(sent.size(), 1u);
  // The store receives the old record with only the new name and the caller as updater, and the
  // reply still shows the old device.
  store::Application expected = before;
  expected.set_name("api");
  expected.set_updated_by_account_id("alice");
  EXPECT_TRUE(MessageDifferencer::Equals(sent[0].application(), expected)) << sent[0].application().DebugString();
  EXPECT_EQ(reply->application().run_at_device_id(), old_device);

  // The rename as clients send it, with only the id and the name: the run-at device stays.
  user::Application rename;
  // A rename carrying only id and name must leave the run-at device unchanged.
  rename.set_id(id);
  rename.set_name("www");
  ASSERT_TRUE(update("alice", rename).has_value());
  EXPECT_EQ(stored(id).name(), "www");
  EXPECT_EQ(stored(id).run_at_device_id(), old_device);
}

TEST_F(ApplicationsTest, UpdateOrderLookupValidationThenWriteRule) {
  const std::string theirs = seed_device("bob");
  const std::string id = seed_app("alice", "web");
  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::Application&)> shape;
    StatusCode code;
    std::string log;
  };
  // The order of checks: an unknown id gives NOT_FOUND before validation, so its missing name
  // raises nothing; validation comes before the permission check, so another caller's invalid
  // update gives INVALID_ARGUMENT; a valid update by another caller or the administrator gives
  // PERMISSION_DENIED; and the creator naming a device it cannot read fails validation.
  const std::vector<Case> cases = {
      {"unknown id is not validated", "bob", [](user::Application& a) { a.set_id("nope"); a.clear_name(); },
       StatusCode::NOT_FOUND, ""},
      {"invalid by another", "bob", [](user::Application& a) { a.clear_name(); }, StatusCode::INVALID_ARGUMENT,
       "[DEBUG zorvan_user_server::v1::applications] Failure validating application validation_errs=" + kName},
      {"valid by another", "bob", [](user::Application&) {}, StatusCode::PERMISSION_DENIED,
       "[WARN  zorvan_user_server::v1::applications] Unauthorized attempt to modify an application account=bob "
       "application=" + id},
      {"valid by the administrator", kAdmin, [](user::Application&) {}, StatusCode::PERMISSION_DENIED,
       "[WARN  zorvan_user_server::v1::applications] Unauthorized attempt to modify an application account=" + kAdmin +
           " application=" + id},
      {"creator naming a device it cannot read", "alice",
       [&](user::Application& a) { a.set_run_at_device_id(theirs); }, StatusCode::INVALID_ARGUMENT,
       "[DEBUG zorvan_user_server::v1::applications] Failure validating application validation_errs=" + kDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::Application app;
    app.set_id(id);
    app.set_name("renamed");
    c.shape(app);
    StderrCapture capture;
    auto reply = update(c.caller, app);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), c.code);
    EXPECT_EQ(family_records(capture), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  // No case writes, so the stored name stays "web".
  EXPECT_EQ(store_calls("UpdateApplication"), 0u);
  EXPECT_EQ(stored(id).name(), "web");
}

TEST_F(ApplicationsTest, ReadAndDeleteRules) {
  const std::string id = seed_app("alice", "web");
  struct Case {
    std::string name;
    std::string rpc;
    std::string caller;
    std::string id;
    StatusCode code;
    std::string log;
  };
  const std::string warn = "[WARN  zorvan_user_server::v1::applications] ";
  // The administrator may read but not delete; the cases share one record and run in order, so the
  // successful delete comes last.
  const std::vector<Case> cases = {
      {"creator reads", "FindApplication", "alice", id, StatusCode::OK, ""},
      {"administrator reads", "FindApplication", kAdmin, id, StatusCode::OK, ""},
      {"another may not read", "FindApplication", "bob", id, StatusCode::PERMISSION_DENIED,
       warn + "Unauthorized attempt to access an application account=bob application=" + id},
      {"unknown id", "FindApplication", "alice", "nope", StatusCode::NOT_FOUND, ""},
      {"administrator may not delete", "DeleteApplication", kAdmin, id, StatusCode::PERMISSION_DENIED,
       warn + "Unauthorized attempt to modify an application account=" + kAdmin + " application=" + id},
      {"delete unknown", "DeleteApplication", "alice", "nope", StatusCode::NOT_FOUND, ""},
      {"creator deletes", "DeleteApplication", "alice", id, StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    user::FindApplicationRequest request;
    request.set_id(c.id);
    grpc::StatusCode code = StatusCode::OK;
    if (c.rpc == "FindApplication") {
      auto reply = as<user::FindApplicationResponse>(c.caller, c.rpc, request);
      if (!reply) code = reply.error().error_code();
      else EXPECT_EQ(reply->application().name(), "web");
    } else {
      auto reply = as<user::DeleteApplicationResponse>(c.caller, c.rpc, request);
      if (!reply) code = reply.error().error_code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(family_records(capture), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  // After the final delete the record is gone from the store.
  EXPECT_FALSE(stack.store().get<store::Application>(id).has_value());
}

TEST_F(ApplicationsTest, StoreReplyWithoutTheApplicationIsAnError) {
  const std::string id = seed_app("alice", "web");
  // All three RPCs fetch the record by id through the store's FindApplication first; an empty
  // answer gives INTERNAL, and no update or delete reaches the store.
  for (const char* rpc : {"FindApplication", "DeleteApplication", "UpdateApplication"}) {
    stack.answer_empty(kStore + "FindApplication");
    user::UpdateApplicationRequest request;
    request.mutable_application()->set_id(id);
    request.mutable_application()->set_name("x");
    user::FindApplicationRequest by_id;
    by_id.set_id(id);
    // The replies are refused before any message: the reply type does not matter.
    auto reply = std::string(rpc) == "UpdateApplication"
                     ? as<user::DeleteApplicationResponse>("alice", rpc, request)
                     : as<user::DeleteApplicationResponse>("alice", rpc, by_id);
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INTERNAL) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Store answered without an application") << rpc;
  }
  EXPECT_EQ(store_calls("DeleteApplication") + store_calls("UpdateApplication"), 0u);
}

TEST_F(ApplicationsTest, ListingKeepsWhatTheCallerMayRead) {
  seed_app("alice", "a1");
  seed_app("bob", "b1");
  seed_app("alice", "a2");
  {
    StderrCapture capture;
    // Alice sees her two applications, and bob's is dropped with one WARN line.
    EXPECT_EQ(listed_names("alice"), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(family_records(capture).size(), 1u);
  }
  // The administrator, sending an empty filter, sees all three in store order.
  EXPECT_EQ(listed_names(kAdmin, true), (std::vector<std::string>{"a1", "b1", "a2"}));
  // Carol created no application and sees none, even though she owns a team.
  EXPECT_EQ(listed_names("carol"), std::vector<std::string>{});
  auto sent = store_requests<store::FindApplicationsRequest>("FindApplications");
  // Each listing makes exactly one store request.
  ASSERT_EQ(sent.size(), 3u);
  // With no filter the store request is empty; with an empty filter the filter is forwarded as
  // present, so the request is a fixed non-empty encoding.
  EXPECT_EQ(sent[0].ByteSizeLong(), 0u);
  EXPECT_EQ(sent[1].SerializeAsString(), std::string("\x0a\x00", 2));
}

}  // namespace
