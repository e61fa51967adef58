// The role RPCs against the in-memory backend stand-ins.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/v1/store_serde/role.hpp"
#include "server/v1/families/roles.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/user/v1/role_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::role;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

// Builds a user-side role carrying only a name and a display name; every other field stays unset,
// so tests add server fields themselves when they need them.
user::Role role_of(const std::string& name, const std::string& display_name = "") {
  user::Role role;
  role.set_name(name);
  role.set_display_name(display_name);
  return role;
}

// Each test reaches the role RPCs through the family fixture, which is given the log target whose
// records family_records later returns, and the accounts alice and bob.
class RolesTest : public zorvan::testing::FamilyFixture {
 protected:
  RolesTest() : FamilyFixture("zorvan_user_server::v1::roles", {"alice", "bob"}) {}

  using FamilyFixture::seed;
  // Puts a store-side role straight into the backend, bypassing the RPCs. Its created_at of 3
  // seconds lets UpdateByTheCreator check that an update keeps the stored creation time, and an
  // empty creator gives the orphan role of the refusal cases.
  void seed(const std::string& id, const std::string& creator, const std::string& name = "ops") {
    store::Role role;
    role.set_id(id);
    role.set_name(name);
    role.set_display_name("Operators");
    role.set_created_by_account_id(creator);
    role.mutable_created_at()->set_seconds(3);
    // Resolves to the fixture's seed through the using-declaration above; without it, name lookup
    // would stop at this overload, which takes a string id, and the call would not compile.
    seed(role);
  }
};

// Validation answers problems inside the reply body rather than as a call failure: an empty name
// gives exactly one error, while the single-space name passes, so a blank name counts as a name.
TEST_F(RolesTest, Validate) {
  struct Case {
    std::string name;
    user::Role role;
    std::size_t errors;
  };
  for (const auto& c : std::vector<Case>{{"empty name", role_of("", "Shown"), 1},
                                         {"blank name", role_of(" "), 0},
                                         {"name only", role_of("ops"), 0}}) {
    SCOPED_TRACE(c.name);
    user::ValidateRoleRequest request;
    *request.mutable_role() = c.role;
    auto reply = as<user::ValidateRoleResponse>("alice", "ValidateRole", request);
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    ASSERT_EQ(reply->errors_size(), static_cast<int>(c.errors));
    // Only the empty-name case has an error; its title, detail and status "400" are fixed text,
    // and its id, code and meta must all stay empty.
    if (c.errors) {
      const auto& e = reply->errors(0);
      EXPECT_EQ(e.title(), "Validation Error");
      EXPECT_EQ(e.detail(), "A name is required");
      EXPECT_EQ(e.status(), "400");
      EXPECT_TRUE(e.id().empty() && e.code().empty() && e.meta().empty());
    }
  }
  // Validating a role never consults the store's FindRole, whatever the name.
  EXPECT_TRUE(stack.calls(kStore + "FindRole").empty());

  // A request with no role at all is a call failure with INVALID_ARGUMENT, unlike the empty-name
  // case, which is answered as a list entry.
  auto bare = as<user::ValidateRoleResponse>("alice", "ValidateRole", user::ValidateRoleRequest{});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bare.error().error_message(), "Missing role");
  user::ValidateRoleRequest request;
  *request.mutable_role() = role_of("ops");
  // Called as the empty account, a valid role is still refused UNAUTHENTICATED.
  auto anonymous = as<user::ValidateRoleResponse>("", "ValidateRole", request);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
}

TEST_F(RolesTest, CreateRecordsTheCallerAndDropsServerFields) {
  user::CreateRoleRequest request;
  // Every server-owned field is forged here: id, creator, the three timestamps and the updater;
  // the expected store request below keeps none of them.
  user::Role& role = *request.mutable_role() = role_of("ops", "Operators");
  role.set_id("chosen");
  role.set_created_by_account_id("bob");
  role.mutable_created_at()->set_seconds(9);
  role.mutable_updated_at()->set_seconds(9);
  role.mutable_deleted_at()->set_seconds(9);
  role.set_updated_by_account_id("bob");
  auto reply = as<user::CreateRoleResponse>("alice", "CreateRole", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();

  // What the store was asked to create.
  auto calls = stack.calls(kStore + "CreateRole");
  ASSERT_EQ(calls.size(), 1u);
  store::Role expected;
  expected.set_name("ops");
  expected.set_display_name("Operators");
  // The creator is the calling account alice, not the forged bob.
  expected.set_created_by_account_id("alice");
  // Compares serialized bytes so that field presence counts: a stray empty updater or zero
  // timestamp carried through would make the strings differ.
  EXPECT_EQ(dynamic_cast<const store::CreateRoleRequest&>(*calls[0].request).role().SerializeAsString(),
            expected.SerializeAsString());

  auto stored = stack.store().all<store::Role>();
  ASSERT_EQ(stored.size(), 1u);
  // The stored id is assigned by the store, so the client's "chosen" must not survive.
  EXPECT_NE(stored[0].id(), "chosen");
  // The reply equals the stored record converted to the user type, so the RPC answers what the
  // store holds rather than echoing the request.
  EXPECT_EQ(reply->role().SerializeAsString(), serde::to_user(stored[0]).SerializeAsString());
}

TEST_F(RolesTest, CreateRefusals) {
  // Captures stderr so the family's log record can be compared; the record check runs right after
  // the empty-name call, before the other two refusals.
  StderrCapture capture;
  user::CreateRoleRequest empty_name;
  *empty_name.mutable_role() = role_of("", "Shown");
  auto invalid = as<user::CreateRoleResponse>("alice", "CreateRole", empty_name);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // On Create the validation detail becomes the call's error message, where ValidateRole returned
  // it as a list entry.
  EXPECT_EQ(invalid.error().error_message(), "A name is required");
  EXPECT_EQ(family_records(capture), std::vector<std::string>{"[DEBUG zorvan_user_server::v1::roles] Failure "
                                                              "validating role validation_errs=A name is required"});

  auto bare = as<user::CreateRoleResponse>("alice", "CreateRole", user::CreateRoleRequest{});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bare.error().error_message(), "Missing role");

  user::CreateRoleRequest valid;
  *valid.mutable_role() = role_of("ops");
  auto anonymous = as<user::CreateRoleResponse>("", "CreateRole", valid);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
  // None of the three refusals reaches the store's CreateRole.
  EXPECT_EQ(store_calls("CreateRole"), 0u);
}

// A write's store reply, or the public read's, without the role answers
// success without one; the lookup before an update must find its role.
TEST_F(RolesTest, StoreRepliesWithoutTheRole) {
  // The seeded role r1 gives the update and the reads below something to look up.
  seed("r1", "alice");
  user::CreateRoleRequest create;
  *create.mutable_role() = role_of("ops", "Operators");
  // answer_empty makes the store's next CreateRole reply lack its role; the user RPC still
  // succeeds and simply answers without a role.
  stack.answer_empty(kStore + "CreateRole");
  auto created = as<user::CreateRoleResponse>("alice", "CreateRole", create);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  EXPECT_FALSE(created->has_role());

  user::UpdateRoleRequest update;
  *update.mutable_role() = role_of("admins", "");
  update.mutable_role()->set_id("r1");
  stack.answer_empty(kStore + "UpdateRole");
  auto updated = as<user::UpdateRoleResponse>("alice", "UpdateRole", update);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  EXPECT_FALSE(updated->has_role());

  user::FindRoleRequest find;
  find.set_id("r1");
  stack.answer_empty(kStore + "FindRole");
  auto found = as<user::FindRoleResponse>("", "FindRole", find);
  ASSERT_TRUE(found.has_value()) << found.error().error_message();
  EXPECT_FALSE(found->has_role());

  // Here the empty reply hits the lookup that precedes the update, which must find its role, so
  // the call fails INTERNAL instead of going on to write.
  stack.answer_empty(kStore + "FindRole");
  auto lookup = as<user::UpdateRoleResponse>("alice", "UpdateRole", update);
  ASSERT_FALSE(lookup.has_value());
  EXPECT_EQ(lookup.error().error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(lookup.error().error_message(), "Store answered without a role");
}

TEST_F(RolesTest, UpdateByTheCreator) {
  seed("r1", "alice");
  user::UpdateRoleRequest request;
  // The display name is sent empty and the creator and creation time are forged; the stored result
  // below shows which of these the update takes.
  user::Role& role = *request.mutable_role() = role_of("admins", "");
  role.set_id("r1");
  role.set_created_by_account_id("bob");
  role.mutable_created_at()->set_seconds(99);
  auto reply = as<user::UpdateRoleResponse>("alice", "UpdateRole", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();

  auto stored = stack.store().get<store::Role>("r1");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name(), "admins");
  // The empty display name replaces "Operators": an update overwrites it rather than keeping the
  // stored value.
  EXPECT_EQ(stored->display_name(), "");
  // Creator and created_at (3 seconds, from seed) stay as stored despite the forged bob and 99.
  EXPECT_EQ(stored->created_by_account_id(), "alice");
  EXPECT_EQ(stored->created_at().seconds(), 3);
  // The updater is set with presence, to the caller.
  ASSERT_TRUE(stored->has_updated_by_account_id());
  EXPECT_EQ(stored->updated_by_account_id(), "alice");
  EXPECT_EQ(reply->role().SerializeAsString(), serde::to_user(*stored).SerializeAsString());
}

TEST_F(RolesTest, UpdateAndDeleteRefusals) {
  seed("r1", "alice");
  // A role with an empty creator, which no caller may change, not even alice.
  seed("orphan", "");
  struct Case {
    std::string name;
    std::string rpc;
    std::string caller;
    std::string id;
    std::string new_name;
    StatusCode code;
    std::string log;  // expected role record, if any
  };
  const std::vector<Case> cases = {
      // The lookup comes before validation, validation before the write check.
      {"unknown id", "UpdateRole", "alice", "nope", "", StatusCode::NOT_FOUND, ""},
      {"empty name by another", "UpdateRole", "bob", "r1", "", StatusCode::INVALID_ARGUMENT,
       "[DEBUG zorvan_user_server::v1::roles] Failure validating role validation_errs=A name is required"},
      {"update by another", "UpdateRole", "bob", "r1", "x", StatusCode::PERMISSION_DENIED,
       "[WARN  zorvan_user_server::v1::roles] Unauthorized attempt to modify a role account=bob role=r1"},
      {"update by the administrator", "UpdateRole", kAdmin, "r1", "x", StatusCode::PERMISSION_DENIED,
       "[WARN  zorvan_user_server::v1::roles] Unauthorized attempt to modify a role account=" + kAdmin + " role=r1"},
      {"update of a role without creator", "UpdateRole", "alice", "orphan", "x", StatusCode::PERMISSION_DENIED,
       "[WARN  zorvan_user_server::v1::roles] Unauthorized attempt to modify a role account=alice role=orphan"},
      {"delete by another", "DeleteRole", "bob", "r1", "", StatusCode::PERMISSION_DENIED,
       "[WARN  zorvan_user_server::v1::roles] Unauthorized attempt to modify a role account=bob role=r1"},
      {"delete unknown", "DeleteRole", "alice", "nope", "", StatusCode::NOT_FOUND, ""},
      {"delete without credentials", "DeleteRole", "", "r1", "", StatusCode::UNAUTHENTICATED, ""},
  };
  // Each case runs one call under a fresh stderr capture and expects both the status and exactly
  // the listed log record, or no record at all when log is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    grpc::StatusCode code;
    // Both RPCs reduce to a status code so the cases share one check.
    if (c.rpc == "UpdateRole") {
      user::UpdateRoleRequest request;
      *request.mutable_role() = role_of(c.new_name);
      request.mutable_role()->set_id(c.id);
      auto reply = as<user::UpdateRoleResponse>(c.caller, c.rpc, request);
      // A success maps to StatusCode::OK, so an unexpected success shows up as a code mismatch
      // rather than as a read of a missing error.
      code = reply ? StatusCode::OK : reply.error().error_code();
    } else {
      user::DeleteRoleRequest request;
      request.set_id(c.id);
      auto reply = as<user::DeleteRoleResponse>(c.caller, c.rpc, request);
      code = reply ? StatusCode::OK : reply.error().error_code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(family_records(capture), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  // No refusal, whether from the lookup, validation, rights or credentials, reaches the store's
  // write calls.
  EXPECT_EQ(store_calls("UpdateRole"), 0u);
  EXPECT_EQ(store_calls("DeleteRole"), 0u);
}

TEST_F(RolesTest, DeleteByTheCreator) {
  seed("r1", "alice");
  user::DeleteRoleRequest request;
  request.set_id("r1");
  auto reply = as<user::DeleteRoleResponse>("alice", "DeleteRole", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // A successful delete answers an empty message.
  EXPECT_EQ(reply->ByteSizeLong(), 0u);
  EXPECT_FALSE(stack.store().get<store::Role>("r1").has_value());
}

// Reads need no credentials: every call below uses the empty caller.
TEST_F(RolesTest, ReadsArePublic) {
  seed("r1", "alice", "a");
  seed("r2", "bob", "b");
  seed("r3", "", "c");
  user::FindRoleRequest one;
  one.set_id("r2");
  auto found = as<user::FindRoleResponse>("", "FindRole", one);
  ASSERT_TRUE(found.has_value()) << found.error().error_message();
  // The user reply and the stored record serialize to the same bytes, as the conversion test
  // further down also requires.
  EXPECT_EQ(found->role().SerializeAsString(), stack.store().get<store::Role>("r2")->SerializeAsString());

  one.set_id("nope");
  auto missing = as<user::FindRoleResponse>("", "FindRole", one);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);

  // Lists twice, without and with a filter; the store request must carry the filter exactly when
  // the user request did, and never a field mask.
  for (bool with_filter : {false, true}) {
    SCOPED_TRACE(with_filter);
    // clear_calls resets the recorded calls so each pass sees only its own single FindRoles call.
    stack.clear_calls();
    user::FindRolesRequest request;
    // mutable_filter sets presence with no filter fields filled, which is all the second pass
    // needs.
    if (with_filter) request.mutable_filter();
    auto listed = as<user::FindRolesResponse>("", "FindRoles", request);
    ASSERT_TRUE(listed.has_value()) << listed.error().error_message();
    std::vector<std::string> ids;
    for (const auto& r : listed->roles()) ids.push_back(r.id());
    // All three seeded roles come back, in the order r1, r2, r3, the one without a creator
    // included.
    EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3"}));
    auto calls = stack.calls(kStore + "FindRoles");
    ASSERT_EQ(calls.size(), 1u);
    const auto& sent = dynamic_cast<const store::FindRolesRequest&>(*calls[0].request);
    EXPECT_EQ(sent.has_filter(), with_filter);
    EXPECT_FALSE(sent.has_field_mask());
  }
}

// An empty created_at message and an empty-string updater are set with presence; conversion must
// keep that presence, so the has_ checks pass and both types serialize to identical bytes.
TEST(RoleConversions, RoundTripKeepsPresence) {
  store::Role role;
  role.set_id("r1");
  role.set_name("ops");
  role.set_display_name("Ops");
  role.mutable_created_at();
  role.set_created_by_account_id("a");
  role.mutable_updated_at()->set_nanos(5);
  role.set_updated_by_account_id("");
  user::Role u = serde::to_user(role);
  EXPECT_TRUE(u.has_created_at());
  EXPECT_FALSE(u.has_deleted_at());
  EXPECT_TRUE(u.has_updated_by_account_id());
  EXPECT_EQ(u.SerializeAsString(), role.SerializeAsString());
  // Converting back to the store type gives the original bytes, closing the round trip.
  EXPECT_EQ(serde::to_store(u).SerializeAsString(), role.SerializeAsString());
}

TEST(RoleConversions, EveryFieldByNameBothWays) {
  // Checks both converters field by field, by name, through the test support.
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
}

// same compares only name and display name; assign copies only those two onto an existing record.
TEST(RoleConversions, SameAndAssignLookAtNameAndDisplayName) {
  store::Role stored;
  stored.set_id("r1");
  stored.set_name("ops");
  stored.set_display_name("Ops");
  stored.set_created_by_account_id("a");
  stored.mutable_created_at()->set_seconds(1);

  user::Role imported = serde::to_user(stored);
  // Id, creator and updated_at now differ from the stored role, yet same still holds.
  imported.set_id("other");
  imported.set_created_by_account_id("b");
  imported.mutable_updated_at()->set_seconds(2);
  EXPECT_TRUE(serde::same(imported, stored));
  imported.set_display_name("");
  EXPECT_FALSE(serde::same(imported, stored));
  imported.set_display_name("Ops");
  // "Ops" differs from "ops" only in case, so same compares names case-sensitively.
  imported.set_name("Ops");
  EXPECT_FALSE(serde::same(imported, stored));

  store::Role copy = serde::to_store(imported);
  copy.set_display_name("");
  // assign takes the name and the cleared display name from copy, while id, creator and created_at
  // stay; copy's updated_at of 2 seconds is not taken either.
  serde::assign(stored, copy);
  EXPECT_EQ(stored.name(), "Ops");
  EXPECT_EQ(stored.display_name(), "");
  EXPECT_EQ(stored.id(), "r1");
  EXPECT_EQ(stored.created_by_account_id(), "a");
  EXPECT_EQ(stored.created_at().seconds(), 1);
  EXPECT_FALSE(stored.has_updated_at());
}

TEST(RoleFamily, AStoreReplyWithoutTheRecordIsInternal) {
  using zorvan::user_server::v1::roles::RoleFamily;
  // Hands the role family and its Find, Create and Update store reply types to a shared support
  // check.
  zorvan::testing::expect_reply_without_record_is_internal<RoleFamily, store::FindRoleResponse,
                                                           store::CreateRoleResponse, store::UpdateRoleResponse>();
}

}  // namespace
