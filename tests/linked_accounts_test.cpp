// The linked account RPCs against the in-memory backend stand-ins.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/v1/store_serde/linked_account.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/user/v1/linked_account_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::linked_account;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

// kTarget names the fixture's target and also prefixes every log record the tests compare, for
// example "[ERROR " + kTarget + "] ...", so it must match the server's log target exactly.
const std::string kTarget = "zorvan_user_server::v1::linked_accounts";

// A null account_id leaves the field unset, while a pointer to an empty string sets it to "".
// Validate relies on that difference: "nothing" expects "A reference to a user is required", but
// "empty account id" expects "A referenced user must be valid".
user::LinkedAccount linked_of(const std::string& provider, const std::string* account_id) {
  user::LinkedAccount linked;
  linked.set_identity_provider(provider);
  if (account_id) linked.set_account_id(*account_id);
  linked.mutable_identity()->set_email("who@example.com");
  return linked;
}

class LinkedAccountsTest : public zorvan::testing::FamilyFixture {
 protected:
  // The fixture starts with the accounts alice and bob. The tests name them as callers and as
  // linked account ids.
  LinkedAccountsTest() : FamilyFixture(kTarget, {"alice", "bob"}) {}

  // seed_link writes a store record directly, bypassing the RPCs. Passing with_account false
  // leaves account_id unset, which the "bare" delete case needs.
  void seed_link(const std::string& id, const std::string& creator, const std::string& account_id,
                 bool with_account = true) {
    store::LinkedAccount linked;
    linked.set_id(id);
    linked.set_identity_provider("github");
    if (with_account) linked.set_account_id(account_id);
    linked.set_created_by_account_id(creator);
    // UpdateByTheCreator checks that these seconds (7) survive an update untouched.
    linked.mutable_created_at()->set_seconds(7);
    // The user name "octo" lets UpdateByTheCreator show that an update replaces the identity whole
    // rather than merging it.
    linked.mutable_identity()->set_user_name("octo");
    seed(linked);
  }
  // stored reads the in-memory store itself, so it sees a record whatever the read rules say.
  bool stored(const std::string& id) { return stack.store().get<store::LinkedAccount>(id).has_value(); }
};

TEST(LinkedAccountConversions, AreFaithful) {
  // The conversions between the store and user messages are checked in both directions.
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
}

// The merge replaces the three editable fields (the identity whole) and keeps
// everything else as stored.
TEST(LinkedAccountConversions, Merge) {
  store::LinkedAccount stored;
  stored.set_id("l1");
  stored.set_account_id("alice");
  stored.set_created_by_account_id("alice");
  stored.mutable_updated_at()->set_seconds(4);
  stored.mutable_identity()->set_email("old@example.com");
  stored.mutable_identity()->set_user_name("old");

  user::LinkedAccount changes;
  changes.set_id("other");
  changes.set_identity_provider("gitlab");
  changes.set_created_by_account_id("mallory");
  changes.mutable_identity()->set_email("new@example.com");
  store::LinkedAccount merged = stored;
  serde::assign_from_user_pb(merged, changes);
  EXPECT_EQ(merged.id(), "l1");
  EXPECT_EQ(merged.created_by_account_id(), "alice");
  EXPECT_EQ(merged.updated_at().seconds(), 4);
  EXPECT_EQ(merged.identity_provider(), "gitlab");
  // The changes carry no account_id, so the merge clears the stored "alice" rather than keeping
  // it.
  EXPECT_FALSE(merged.has_account_id());
  EXPECT_EQ(merged.identity().email(), "new@example.com");
  // The identity is replaced whole: the stored user_name "old" disappears because the changes'
  // identity has none.
  EXPECT_FALSE(merged.identity().has_user_name());

  // An absent identity in the changes clears the stored identity entirely.
  changes.clear_identity();
  serde::assign_from_user_pb(merged, changes);
  EXPECT_FALSE(merged.has_identity());
}

// The linked account must be the caller's own; the administrator may link any
// existing account. Another account reads like an unknown one, unasked.
TEST_F(LinkedAccountsTest, Validate) {
  const std::string alice = "alice", bob = "bob", nobody = "nobody", empty;
  struct Case {
    std::string name, caller;
    user::LinkedAccount linked;
    std::vector<std::string> errors;
    // lookups is how many FindAccount store calls the case may make. It is 0 where validation
    // refuses without asking the store, as for another account named by a non-administrator.
    std::size_t lookups;
  };
  const std::vector<Case> cases = {
      {"valid", "alice", linked_of("github", &alice), {}, 1},
      {"blank provider is a provider", "alice", linked_of(" ", &alice), {}, 1},
      {"nothing", "alice", linked_of("", nullptr),
       {"An identity provider is required", "A reference to a user is required"}, 0},
      {"another account", "alice", linked_of("github", &bob), {"A referenced user must be valid"}, 0},
      {"empty account id", "alice", linked_of("", &empty),
       {"An identity provider is required", "A referenced user must be valid"}, 0},
      {"administrator, another account", kAdmin, linked_of("github", &bob), {}, 1},
      {"administrator, unknown account", kAdmin, linked_of("github", &nobody), {"A referenced user must be valid"}, 1},
  };
  // Store call counts accumulate across the loop, so each case compares against the count taken
  // just before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = store_calls("FindAccount");
    user::ValidateLinkedAccountRequest request;
    *request.mutable_linked_account() = c.linked;
    auto reply = as<user::ValidateLinkedAccountResponse>(c.caller, "ValidateLinkedAccount", request);
    // Validation problems come back as error details in a successful reply, not as a failed RPC.
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    std::vector<std::string> details;
    for (const auto& e : reply->errors()) details.push_back(e.detail());
    EXPECT_EQ(details, c.errors);
    EXPECT_EQ(store_calls("FindAccount") - before, c.lookups);
  }

  // Here the provider is empty, yet the caller's own account is still looked up. The failed lookup
  // turns the whole call into an UNAVAILABLE status instead of a list of details.
  stack.fail_next(kStore + "FindAccount", grpc::Status(StatusCode::UNAVAILABLE, "down"));
  StderrCapture capture;
  user::ValidateLinkedAccountRequest request;
  *request.mutable_linked_account() = linked_of("", &alice);
  auto failed = as<user::ValidateLinkedAccountResponse>("alice", "ValidateLinkedAccount", request);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
  // Exactly one ERROR record is expected. Its tail after "err=" is not compared.
  ASSERT_EQ(family_records(capture).size(), 1u);
  EXPECT_TRUE(family_records(capture)[0].starts_with("[ERROR " + kTarget + "] Failure looking up user err="));
}

// Create: the caller is the creator, the client's id and audit fields are not
// stored, and the linked account comes back as `changed_account`.
TEST_F(LinkedAccountsTest, Create) {
  const std::string alice = "alice";
  user::CreateLinkedAccountRequest request;
  *request.mutable_linked_account() = linked_of("github", &alice);
  // A client-chosen id and audit fields must not reach the stored record: the reply gets a fresh
  // id, the caller as creator, and no updater.
  request.mutable_linked_account()->set_id("chosen");
  request.mutable_linked_account()->set_created_by_account_id("bob");
  request.mutable_linked_account()->set_updated_by_account_id("bob");
  auto reply = as<user::CreateLinkedAccountResponse>("alice", "CreateLinkedAccount", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_NE(reply->linked_account().id(), "chosen");
  EXPECT_EQ(reply->linked_account().created_by_account_id(), "alice");
  EXPECT_FALSE(reply->linked_account().has_updated_by_account_id());
  EXPECT_EQ(reply->linked_account().identity().email(), "who@example.com");
  // changed_account is the account the link refers to, here alice's own.
  ASSERT_TRUE(reply->has_changed_account());
  EXPECT_EQ(reply->changed_account().id(), "alice");

  // Validation failure: one status, one debug record, nothing stored.
  StderrCapture capture;
  *request.mutable_linked_account() = linked_of("", nullptr);
  auto invalid = as<user::CreateLinkedAccountResponse>("alice", "CreateLinkedAccount", request);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // Several validation errors are joined with "; " into one INVALID_ARGUMENT message. The same
  // text appears in the single DEBUG record.
  EXPECT_EQ(invalid.error().error_message(), "An identity provider is required; A reference to a user is required");
  EXPECT_EQ(family_records(capture),
            std::vector<std::string>{"[DEBUG " + kTarget +
                                     "] Failure validating linked_account validation_errs=An identity provider is "
                                     "required; A reference to a user is required"});
  // The count stays at 1, from the successful create above: the invalid request never reached the
  // store.
  EXPECT_EQ(store_calls("CreateLinkedAccount"), 1u);
}

// Store replies without their record answer success without it; the
// validation counts any account reply as found.
TEST_F(LinkedAccountsTest, CreateWithRepliesWithoutRecords) {
  const std::string alice = "alice";
  user::CreateLinkedAccountRequest request;
  *request.mutable_linked_account() = linked_of("github", &alice);
  // When the store's create reply carries no record, the RPC still succeeds. It omits
  // linked_account but still fills changed_account.
  stack.answer_empty(kStore + "CreateLinkedAccount");
  auto without_link = as<user::CreateLinkedAccountResponse>("alice", "CreateLinkedAccount", request);
  ASSERT_TRUE(without_link.has_value()) << without_link.error().error_message();
  EXPECT_FALSE(without_link->has_linked_account());
  EXPECT_TRUE(without_link->has_changed_account());

  // With the next two FindAccount answers empty, validation still passes, since any reply counts
  // as found. The create then succeeds without changed_account.
  stack.answer_empty(kStore + "FindAccount", 2);
  auto without_account = as<user::CreateLinkedAccountResponse>("alice", "CreateLinkedAccount", request);
  ASSERT_TRUE(without_account.has_value()) << without_account.error().error_message();
  EXPECT_TRUE(without_account->has_linked_account());
  EXPECT_FALSE(without_account->has_changed_account());
}

TEST_F(LinkedAccountsTest, UpdateByTheCreator) {
  seed_link("l1", "alice", "alice");
  const std::string alice = "alice";
  user::UpdateLinkedAccountRequest request;
  *request.mutable_linked_account() = linked_of("gitlab", &alice);
  request.mutable_linked_account()->set_id("l1");
  request.mutable_linked_account()->set_created_by_account_id("bob");
  auto reply = as<user::UpdateLinkedAccountResponse>("alice", "UpdateLinkedAccount", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const auto& updated = reply->linked_account();
  EXPECT_EQ(updated.identity_provider(), "gitlab");
  EXPECT_EQ(updated.created_by_account_id(), "alice");
  EXPECT_EQ(updated.created_at().seconds(), 7);
  // The updater is set to the caller on each update. The creation time from seed_link (7) is kept.
  EXPECT_EQ(updated.updated_by_account_id(), "alice");
  EXPECT_FALSE(updated.identity().has_user_name());

  struct Case {
    std::string name, caller;
    user::LinkedAccount linked;
    StatusCode code;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"invalid", "alice", linked_of("", &alice), StatusCode::INVALID_ARGUMENT,
       "[DEBUG " + kTarget + "] Failure validating linked account validation_errs=An identity provider is required"},
      {"administrator", kAdmin, linked_of("x", &alice), StatusCode::PERMISSION_DENIED,
       "[WARN  " + kTarget + "] Unauthorized attempt to modify a linked account account=" + kAdmin +
           " linkedAccount=l1"},
      {"the linked account itself", "bob", linked_of("x", nullptr), StatusCode::INVALID_ARGUMENT,
       "[DEBUG " + kTarget + "] Failure validating linked account validation_errs=A reference to a user is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    user::UpdateLinkedAccountRequest r;
    *r.mutable_linked_account() = c.linked;
    r.mutable_linked_account()->set_id("l1");
    auto refused = as<user::UpdateLinkedAccountResponse>(c.caller, "UpdateLinkedAccount", r);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), c.code);
    EXPECT_EQ(family_records(capture), std::vector<std::string>{c.log});
  }
  // Only the first, successful update reached the store. Each refusal above stopped earlier.
  EXPECT_EQ(store_calls("UpdateLinkedAccount"), 1u);
}

// Delete: the creator only; `changed_account` when the caller may read it.
TEST_F(LinkedAccountsTest, Delete) {
  seed_link("own", "alice", "alice");
  seed_link("foreign", "alice", "bob");  // linked by the administrator's rules elsewhere
  seed_link("bare", "alice", "", false);
  // Neither bob nor the administrator may delete a link alice created. The administrator gets no
  // exception here.
  for (const std::string& caller : {std::string("bob"), kAdmin}) {
    user::DeleteLinkedAccountRequest request;
    request.set_id("own");
    auto refused = as<user::DeleteLinkedAccountResponse>(caller, "DeleteLinkedAccount", request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  }
  EXPECT_TRUE(stored("own"));
  const std::size_t lookups = store_calls("FindAccount");
  struct Case {
    std::string id;
    bool changed;
  };
  // Each deletion by the creator succeeds. changed_account comes back only for "own", whose
  // account alice may read; "foreign" refers to bob, and "bare" refers to no account.
  for (const auto& c : std::vector<Case>{{"own", true}, {"foreign", false}, {"bare", false}}) {
    SCOPED_TRACE(c.id);
    user::DeleteLinkedAccountRequest request;
    request.set_id(c.id);
    auto reply = as<user::DeleteLinkedAccountResponse>("alice", "DeleteLinkedAccount", request);
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    EXPECT_EQ(reply->has_changed_account(), c.changed);
    if (c.changed) EXPECT_EQ(reply->changed_account().id(), "alice");
    EXPECT_FALSE(stored(c.id));
  }
  // Only one FindAccount call happens across the three deletions. The "foreign" and "bare" cases
  // return without asking the store.
  EXPECT_EQ(store_calls("FindAccount") - lookups, 1u);

  // A failing re-read after the deletion: logged, the deletion answered as done.
  seed_link("again", "alice", "alice");
  // The failure hits the re-read of the linked account after the record is gone. The reply still
  // succeeds, just without changed_account.
  stack.fail_next(kStore + "FindAccount", grpc::Status(StatusCode::UNAVAILABLE, "down"));
  StderrCapture capture;
  user::DeleteLinkedAccountRequest request;
  request.set_id("again");
  auto reply = as<user::DeleteLinkedAccountResponse>("alice", "DeleteLinkedAccount", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_FALSE(reply->has_changed_account());
  EXPECT_FALSE(stored("again"));
  ASSERT_EQ(family_records(capture).size(), 1u);
  EXPECT_TRUE(family_records(capture)[0].starts_with("[ERROR " + kTarget + "] Failure re-reading account err="));
}

TEST_F(LinkedAccountsTest, ReadRule) {
  // l1 is created by alice and refers to bob, while l2 is bob's own, so the two cases separate the
  // creator from the linked account.
  seed_link("l1", "alice", "bob");
  seed_link("l2", "bob", "bob");
  user::FindLinkedAccountRequest one;
  one.set_id("l1");
  for (const std::string& caller : {std::string("alice"), kAdmin}) {
    auto found = as<user::FindLinkedAccountResponse>(caller, "FindLinkedAccount", one);
    ASSERT_TRUE(found.has_value()) << found.error().error_message();
    // The creator and the administrator both get back the stored record byte for byte.
    EXPECT_EQ(found->linked_account().SerializeAsString(),
              stack.store().get<store::LinkedAccount>("l1")->SerializeAsString());
  }
  StderrCapture capture;
  // bob is the account l1 refers to but not its creator, and is refused with a WARN record.
  auto refused = as<user::FindLinkedAccountResponse>("bob", "FindLinkedAccount", one);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(family_records(capture),
            std::vector<std::string>{"[WARN  " + kTarget +
                                     "] Unauthorized attempt to access a linked account account=bob linkedAccount=l1"});

  user::FindLinkedAccountsRequest many;
  many.mutable_filter()->set_account_id("bob");
  auto listed = as<user::FindLinkedAccountsResponse>("bob", "FindLinkedAccounts", many);
  ASSERT_TRUE(listed.has_value()) << listed.error().error_message();
  // l1 also has account_id bob, yet only l2 is listed. The listing drops records the caller may
  // not read instead of failing.
  ASSERT_EQ(listed->linked_accounts_size(), 1);
  EXPECT_EQ(listed->linked_accounts(0).id(), "l2");
  // With an empty filter, the administrator sees every stored link.
  auto all = as<user::FindLinkedAccountsResponse>(kAdmin, "FindLinkedAccounts", user::FindLinkedAccountsRequest{});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->linked_accounts_size(), 2);
}

}  // namespace
