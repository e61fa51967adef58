// The invitation RPCs and the acceptance of an invitation, against the
// in-memory backend stand-ins.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/v1/store_serde/invite.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/user/v1/import.pb.h"
#include "zorvan/user/v1/invite_ops.pb.h"
#include "zorvan/user/v1/team_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::invite;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

// Log target of the invitation RPCs. The fixture is built with it, and the warning that ReadRule
// expects embeds it in the bracketed prefix, so renaming the target changes the expected record
// text.
const std::string kInvites = "zorvan_user_server::v1::invites";
// Log target of the acceptance step, distinct from kInvites. FailedDeletionIsReported searches
// every captured record for its ERROR prefix instead of going through family_records.
const std::string kAccept = "zorvan_user_server::v1::after_accept_invite";

// Fixture for the invitation tests. Accounts alice, bob, carol and dave are handed to
// FamilyFixture. Only bob (confirmed address) and carol (unconfirmed) get account records in
// SetUp. Team t1 is seeded with carol as its only member and is owned by alice, as the UpdateTeam
// check in InviteThenAccept shows.
class InvitesTest : public zorvan::testing::FamilyFixture {
 protected:
  InvitesTest() : FamilyFixture(kInvites, {"alice", "bob", "carol", "dave"}) {}

  void SetUp() override {
    // The base SetUp runs before anything is seeded. Callers without an account record here
    // (alice, dave) have no stored address unless a test seeds one, as AcceptanceOutcomes does for
    // dave.
    FamilyFixture::SetUp();
    account("bob", "bob@example.com", true);
    account("carol", "carol@example.com", false);
    seed_team("t1", "alice", "alice", {"carol"});
  }

  // Seeds a stored account. The confirmed flag decides the acceptance outcome. A confirmed address
  // lets its holder join directly. An unconfirmed one makes acceptance answer OK with
  // suggest_redirect_to_registration and keep the invitation.
  void account(const std::string& id, const std::string& email, bool confirmed) {
    store::Account record;
    record.set_id(id);
    record.set_email(email);
    record.set_email_confirmed(confirmed);
    seed(record);
  }

  // Seeds a JoinATeam invitation and returns the id that seed hands back; tests use that id. An
  // empty email or team leaves the field unset rather than set to empty. This is how the "no
  // recipient" and "no team" cases test absence. The team defaults to t1.
  std::string seed_invite(const std::string& id, const std::string& creator, const std::string& email,
                          const std::string& team = "t1") {
    store::Invite invite;
    invite.set_id(id);
    invite.set_type(store::Invite::JoinATeam);
    invite.set_created_by_account_id(creator);
    if (!email.empty()) invite.set_recipient_email(email);
    if (!team.empty()) invite.set_team_id(team);
    return seed(invite);
  }

  // An empty caller sends no credentials; the tables expect UNAUTHENTICATED for it.
  auto accept(const std::string& caller, const std::string& id) {
    user::AfterAcceptInviteRequest request;
    request.set_id(id);
    return as<user::AfterAcceptInviteResponse>(caller, "AfterAcceptInvite", request);
  }

  // Reads the team directly from the store, bypassing the RPCs, and returns member ids in stored
  // order. The lookup result is dereferenced without a check, so the team must exist when this is
  // called.
  std::vector<std::string> members(const std::string& team) {
    auto stored = stack.store().get<store::Team>(team);
    return {stored->member_account_ids().begin(), stored->member_account_ids().end()};
  }
  // Successful acceptance and deletion remove the record. Refusals and registration redirects
  // leave it in place.
  bool invite_stored(const std::string& id) { return stack.store().get<store::Invite>(id).has_value(); }
};

// to_store and to_user round-trip faithfully. The filter conversion keeps presence: an explicitly
// empty team id and the zero enum value arrive as set, and fields never touched stay absent. An
// enum number with no declared name (5) passes through to_store unchanged.
TEST(InviteConversions, AreFaithful) {
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  user::InviteFilter filter;
  filter.set_team_id("");
  filter.set_type(user::Invite::Unknown);
  const store::InviteFilter out = serde::filter_to_store(filter);
  EXPECT_TRUE(out.has_team_id() && out.has_type());
  EXPECT_FALSE(out.has_created_by_account_id() || out.has_recipient_email());
  user::Invite unnamed;
  unnamed.set_type(static_cast<user::Invite::Type>(5));
  EXPECT_EQ(static_cast<int>(serde::to_store(unnamed).type()), 5);
}

// The caller is the creator; the id and audit fields the client sent are not stored.
TEST_F(InvitesTest, CreateStoresTheCallerAsCreator) {
  // The client-chosen id, creator, creation time and deleter must all be ignored. The reply
  // carries a new id and alice as creator. The single store CreateInvite request has an empty id
  // and no created_at, while the recipient and type pass through.
  user::CreateInviteRequest request;
  user::Invite& invite = *request.mutable_invite();
  invite.set_id("chosen");
  invite.set_type(user::Invite::JoinATeam);
  invite.set_recipient_email("bob@example.com");
  invite.set_team_id("t1");
  invite.set_created_by_account_id("bob");
  invite.mutable_created_at()->set_seconds(5);
  invite.set_deleted_by_account_id("bob");
  auto reply = as<user::CreateInviteResponse>("alice", "CreateInvite", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_NE(reply->invite().id(), "chosen");
  EXPECT_EQ(reply->invite().created_by_account_id(), "alice");
  EXPECT_FALSE(reply->invite().has_deleted_by_account_id());
  auto sent = store_requests<store::CreateInviteRequest>("CreateInvite");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].invite().id().empty());
  EXPECT_FALSE(sent[0].invite().has_created_at());
  EXPECT_EQ(sent[0].invite().recipient_email(), "bob@example.com");
  EXPECT_EQ(sent[0].invite().type(), store::Invite::JoinATeam);
}

// Inviting into a team needs the team's write rule: its owner only.
TEST_F(InvitesTest, CreateNeedsWriteAccessToTheTeam) {
  // t2 is owned by bob and has alice as a member, so alice can be tested as a member who does not
  // own the team.
  seed_team("t2", "bob", "bob", {"alice"});
  struct Case {
    std::string name, caller, team;
    StatusCode code;
  };
  // Without a team there is no write check, so even carol may create. An unknown team is refused
  // exactly like a forbidden one, with PERMISSION_DENIED and the same message rather than
  // NOT_FOUND. Only OK cases may reach the store.
  const std::vector<Case> cases = {
      {"no team", "carol", "", StatusCode::OK},
      {"own team", "alice", "t1", StatusCode::OK},
      {"member of the team", "carol", "t1", StatusCode::PERMISSION_DENIED},
      {"member, another owner", "alice", "t2", StatusCode::PERMISSION_DENIED},
      {"stranger", "bob", "t1", StatusCode::PERMISSION_DENIED},
      {"unknown team", "alice", "nope", StatusCode::PERMISSION_DENIED},
      {"no credentials", "", "t1", StatusCode::UNAUTHENTICATED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Store calls accumulate across cases, so each case compares against its own starting count:
    // one more call on OK, none on refusal.
    const std::size_t before = store_calls("CreateInvite");
    user::CreateInviteRequest request;
    request.mutable_invite()->set_recipient_email("x@example.com");
    if (!c.team.empty()) request.mutable_invite()->set_team_id(c.team);
    auto reply = as<user::CreateInviteResponse>(c.caller, "CreateInvite", request);
    EXPECT_EQ(reply ? StatusCode::OK : reply.error().error_code(), c.code);
    EXPECT_EQ(store_calls("CreateInvite") - before, c.code == StatusCode::OK ? 1u : 0u);
    if (c.code == StatusCode::PERMISSION_DENIED) EXPECT_EQ(reply.error().error_message(), "Permission denied");
  }
  // A request with no invite at all fails with INVALID_ARGUMENT and its own message, distinct from
  // the refusals above.
  auto bare = as<user::CreateInviteResponse>("alice", "CreateInvite", user::CreateInviteRequest{});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bare.error().error_message(), "Missing invite");
}

TEST_F(InvitesTest, ValidateReportsNothingAndAsksNobody) {
  user::ValidateInviteRequest request;
  request.mutable_invite()->set_team_id("nope");
  // Both a request naming an unknown team and a completely empty request get an OK reply with no
  // errors, and no FindTeam lookup is made for either.
  for (const auto& r : {request, user::ValidateInviteRequest{}}) {
    auto reply = as<user::ValidateInviteResponse>("bob", "ValidateInvite", r);
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    EXPECT_EQ(reply->errors_size(), 0);
  }
  EXPECT_TRUE(stack.calls(kStore + "FindTeam").empty());
}

// Read by the creator and the administrator only; others are refused with a
// warning, and lists leave their invitations out in the store's order.
TEST_F(InvitesTest, ReadRule) {
  // i1 and i3 are alice's in t1; i2 is bob's and has no team. The list assertions below expect
  // seeding order, i1 then i3.
  seed_invite("i1", "alice", "bob@example.com");
  seed_invite("i2", "bob", "alice@example.com", "");
  seed_invite("i3", "alice", "carol@example.com");
  // The creator and the administrator both get exactly the stored record, byte for byte, so no
  // field is stripped on the way out.
  for (const std::string& caller : {std::string("alice"), kAdmin}) {
    user::FindInviteRequest one;
    one.set_id("i1");
    auto found = as<user::FindInviteResponse>(caller, "FindInvite", one);
    ASSERT_TRUE(found.has_value()) << found.error().error_message();
    EXPECT_EQ(found->invite().SerializeAsString(), stack.store().get<store::Invite>("i1")->SerializeAsString());
  }
  for (const std::string caller : {"bob", "carol"}) {  // the recipient, a member of the team
    // The capture is scoped to one caller, so each refusal must produce exactly one warning naming
    // that caller and i1.
    StderrCapture capture;
    user::FindInviteRequest one;
    one.set_id("i1");
    auto found = as<user::FindInviteResponse>(caller, "FindInvite", one);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().error_code(), StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(family_records(capture),
              std::vector<std::string>{"[WARN  " + kInvites + "] Unauthorized attempt to access an invite account=" +
                                       caller + " invite=i1"});
  }
  user::FindInvitesRequest many;
  // mutable_filter creates an empty filter, so this first store request carries a filter while the
  // administrator's request below does not. Bob's i2 is dropped from alice's list rather than
  // failing it.
  many.mutable_filter();
  auto mine = as<user::FindInvitesResponse>("alice", "FindInvites", many);
  ASSERT_TRUE(mine.has_value()) << mine.error().error_message();
  ASSERT_EQ(mine->invites_size(), 2);
  EXPECT_EQ(mine->invites(0).id(), "i1");
  EXPECT_EQ(mine->invites(1).id(), "i3");
  auto all = as<user::FindInvitesResponse>(kAdmin, "FindInvites", user::FindInvitesRequest{});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->invites_size(), 3);
  // The creator filter is passed on; bob's invitation is not readable by alice, so the list is
  // empty rather than refused.
  many.mutable_filter()->set_created_by_account_id("bob");
  auto theirs = as<user::FindInvitesResponse>("alice", "FindInvites", many);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->invites_size(), 0);
  // Requests are recorded in call order: sent[0] is alice's first list, sent[1] the
  // administrator's filterless one.
  auto sent = store_requests<store::FindInvitesRequest>("FindInvites");
  EXPECT_TRUE(sent[0].has_filter());
  EXPECT_FALSE(sent[1].has_filter());
}

// Only the creator withdraws an invitation; the administrator is no exception.
TEST_F(InvitesTest, DeleteByTheCreatorOnly) {
  seed_invite("i1", "alice", "bob@example.com");
  // Neither the recipient nor the administrator may withdraw it, and the record must still exist
  // afterwards. Only then does alice's deletion succeed. A repeat finds nothing and reports
  // NOT_FOUND, not PERMISSION_DENIED.
  for (const std::string& caller : {std::string("bob"), kAdmin}) {
    user::DeleteInviteRequest request;
    request.set_id("i1");
    auto refused = as<user::DeleteInviteResponse>(caller, "DeleteInvite", request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  }
  EXPECT_TRUE(invite_stored("i1"));
  user::DeleteInviteRequest request;
  request.set_id("i1");
  auto deleted = as<user::DeleteInviteResponse>("alice", "DeleteInvite", request);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().error_message();
  EXPECT_FALSE(invite_stored("i1"));
  auto again = as<user::DeleteInviteResponse>("alice", "DeleteInvite", request);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().error_code(), StatusCode::NOT_FOUND);
}

// The whole road: alice invites bob into her team, bob accepts once and is a
// member once; the invitation is used up.
TEST_F(InvitesTest, InviteThenAccept) {
  user::CreateInviteRequest create;
  create.mutable_invite()->set_type(user::Invite::JoinATeam);
  create.mutable_invite()->set_recipient_email("bob@example.com");
  create.mutable_invite()->set_team_id("t1");
  // Created through the RPC so that acceptance uses the server-assigned id.
  auto created = as<user::CreateInviteResponse>("alice", "CreateInvite", create);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  const std::string id = created->invite().id();

  // bob's account is confirmed and has the invited address, so he joins at once with no
  // registration redirect and is appended after carol.
  auto accepted = accept("bob", id);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().error_message();
  EXPECT_FALSE(accepted->suggest_redirect_to_registration());
  EXPECT_EQ(members("t1"), (std::vector<std::string>{"carol", "bob"}));
  EXPECT_FALSE(invite_stored(id));
  // Exactly one team write. It keeps alice as owner and leaves updated_by_account_id unset.
  auto sent = store_requests<store::UpdateTeamRequest>("UpdateTeam");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].team().owner_account_id(), "alice");
  EXPECT_FALSE(sent[0].team().has_updated_by_account_id());

  // The invitation was consumed, so a repeat is NOT_FOUND and bob is not added twice.
  auto again = accept("bob", id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(members("t1"), (std::vector<std::string>{"carol", "bob"}));
}

TEST_F(InvitesTest, AcceptanceOutcomes) {
  // dave gets a confirmed account and is already t3's only member, so the table can cover
  // accepting into a team the caller already belongs to.
  account("dave", "dave@example.com", true);
  seed_team("t3", "alice", "alice", {"dave"});
  struct Case {
    std::string name, caller, email, team;
    StatusCode code;
    // The defaults describe a refusal: no redirect, t3 still just dave, invitation kept.
    bool redirect = false;
    std::vector<std::string> t3_after = {"dave"};
    bool invite_kept = true;
  };
  // An address with no account, or an unconfirmed one, answers OK with a redirect and keeps the
  // invitation. Both "already a member" and "no team" succeed without a team write but consume the
  // invitation. An invitation without a recipient is refused to every caller.
  const std::vector<Case> cases = {
      {"no account with the address", "bob", "nobody@example.com", "t3", StatusCode::OK, true},
      {"the account is not confirmed", "carol", "carol@example.com", "t3", StatusCode::OK, true},
      {"another account accepts", "alice", "bob@example.com", "t3", StatusCode::PERMISSION_DENIED},
      {"no recipient", "bob", "", "t3", StatusCode::PERMISSION_DENIED},
      {"already a member", "dave", "dave@example.com", "t3", StatusCode::OK, false, {"dave"}, false},
      {"no team", "bob", "bob@example.com", "", StatusCode::OK, false, {"dave"}, false},
      {"unknown team", "bob", "bob@example.com", "nope", StatusCode::NOT_FOUND},
      {"no credentials", "", "bob@example.com", "t3", StatusCode::UNAUTHENTICATED},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh id (a0, a1, …) so an invitation consumed in one case cannot affect
    // the next.
    const std::string id = seed_invite("a" + std::to_string(n++), "alice", c.email, c.team);
    // No case may write a team: each one is refused, redirected, already a member, or has no team.
    const std::size_t updates = store_calls("UpdateTeam");
    auto reply = accept(c.caller, id);
    ASSERT_EQ(reply ? StatusCode::OK : reply.error().error_code(), c.code);
    if (reply) EXPECT_EQ(reply->suggest_redirect_to_registration(), c.redirect);
    EXPECT_EQ(members("t3"), c.t3_after);
    EXPECT_EQ(store_calls("UpdateTeam"), updates);
    EXPECT_EQ(invite_stored(id), c.invite_kept);
  }
}

// Another's unconfirmed sign-up under the invitee's address, listed first,
// does not keep the invitee out: the caller's own confirmed account joins.
// Anyone else still gets the first account's answer.
TEST_F(InvitesTest, AnUnconfirmedSignUpUnderTheAddressDoesNotBlockTheInvitee) {
  // The other sign-up is seeded before erin's own account, so an address lookup lists it first.
  // sign_in makes erin a caller the stack accepts, since she is not among the fixture's accounts.
  account("mallorys-sign-up", "erin@example.com", false);
  zorvan::testing::sign_in(stack, "erin");
  account("erin", "erin@example.com", true);
  seed_invite("i1", "alice", "erin@example.com");
  seed_invite("i2", "alice", "erin@example.com");

  // bob holds neither account, so he gets the first account's answer. That account is unconfirmed,
  // so he is redirected and i2 stays.
  auto other = accept("bob", "i2");
  ASSERT_TRUE(other.has_value()) << other.error().error_message();
  EXPECT_TRUE(other->suggest_redirect_to_registration());
  EXPECT_TRUE(invite_stored("i2"));

  // erin's own confirmed account wins for her: she joins t1 after carol and i1 is consumed.
  auto joined = accept("erin", "i1");
  ASSERT_TRUE(joined.has_value()) << joined.error().error_message();
  EXPECT_FALSE(joined->suggest_redirect_to_registration());
  EXPECT_EQ(members("t1"), (std::vector<std::string>{"carol", "erin"}));
  EXPECT_FALSE(invite_stored("i1"));
}

// An invitation admits only into a team its creator may still write: after
// the team was deleted and made again by someone else under its id (here by
// an import), accepting it is refused and writes nothing. The import refuses
// that id while the invitation still names it, unless the caller wrote the
// invitation.
TEST_F(InvitesTest, AnInvitationOutlivingItsTeamAdmitsNobody) {
  seed_invite("i1", "alice", "bob@example.com");
  user::DeleteTeamRequest erase;
  erase.set_id("t1");
  // alice deletes t1 through the RPC while i1 still names it.
  ASSERT_TRUE(as<user::DeleteTeamResponse>("alice", "DeleteTeam", erase).has_value());

  user::ImportRequest takeover;
  auto* team = takeover.add_teams();
  team->set_id("t1");
  team->set_name("mallory's");
  team->set_owner_account_id("dave");
  team->add_member_account_ids("dave");
  // dave's import of a team under the freed id is refused both as a dry run and for real, and no
  // team t1 appears in the store.
  for (bool dry : {true, false}) {
    takeover.set_dry_run(dry);
    auto refused = as<user::ImportResponse>("dave", "Import", takeover);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  }
  EXPECT_FALSE(stack.store().get<store::Team>("t1").has_value());
  // The same import with alice as owner and member passes as a dry run: the invitation's creator
  // may reuse the id, and a dry run writes nothing.
  takeover.set_dry_run(true);
  team->set_owner_account_id("alice");
  team->add_member_account_ids("alice");
  auto own = as<user::ImportResponse>("alice", "Import", takeover);
  EXPECT_TRUE(own.has_value()) << own.error().error_message();

  // Made again by dave all the same (the store stand-in allows it).
  seed_team("t1", "dave", "dave", {"dave"});
  // The invitation's creator cannot write dave's team, so acceptance is refused. No UpdateTeam is
  // sent, dave stays the only member, and i1 is kept.
  const std::size_t updates = store_calls("UpdateTeam");
  auto accepted = accept("bob", "i1");
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(members("t1"), std::vector<std::string>{"dave"});
  EXPECT_EQ(store_calls("UpdateTeam"), updates);
  EXPECT_TRUE(invite_stored("i1"));
}

// A deletion that fails after the team was written is reported, so the
// invitation cannot silently stay usable; the membership stays.
TEST_F(InvitesTest, FailedDeletionIsReported) {
  seed_invite("i1", "alice", "bob@example.com");
  // The next store DeleteInvite fails with UNAVAILABLE after the team was already updated. The
  // reply carries that status, bob stays a member, and an ERROR record under kAccept is written.
  stack.fail_next(kStore + "DeleteInvite", grpc::Status(StatusCode::UNAVAILABLE, "store down"));
  StderrCapture capture;
  auto reply = accept("bob", "i1");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(members("t1"), (std::vector<std::string>{"carol", "bob"}));
  bool logged = false;
  // The record ends with the error text, so only its prefix is matched, across every captured
  // record.
  for (const auto& r : capture.records())
    logged = logged || r.starts_with("[ERROR " + kAccept + "] Failed deleting invite e=");
  EXPECT_TRUE(logged) << capture.text();
  // A second try completes it without adding bob twice.
  auto again = accept("bob", "i1");
  ASSERT_TRUE(again.has_value()) << again.error().error_message();
  EXPECT_EQ(members("t1"), (std::vector<std::string>{"carol", "bob"}));
  EXPECT_FALSE(invite_stored("i1"));
}

}  // namespace
