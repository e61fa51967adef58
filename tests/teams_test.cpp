// The team RPCs against the in-memory backend stand-ins.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/v1/store_serde/team.hpp"
#include "server/v1/families/teams.hpp"
#include "server/v1/kit/references.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/user/v1/import.pb.h"
#include "zorvan/user/v1/team_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::team;
namespace references = zorvan::user_server::v1::references;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

// Builds a user-facing team for requests. A nullopt owner leaves the owner oneof unset, while an
// empty string sets it to "", which validation still treats as no owner (see "empty owner counts
// as none"). Members keep the given order and any duplicates, so the lookup and error counts below
// depend on them exactly.
user::Team team_of(const std::string& name, std::optional<std::string> owner, std::vector<std::string> members) {
  user::Team team;
  team.set_name(name);
  if (owner) team.set_owner_account_id(*owner);
  for (auto& m : members) team.add_member_account_ids(m);
  return team;
}

// Keeps only each error's detail text, in reply order, so cases compare both the order and the
// number of errors, duplicates included.
std::vector<std::string> details(const user::ValidateTeamResponse& response) {
  std::vector<std::string> out;
  for (const auto& e : response.errors()) out.push_back(e.detail());
  return out;
}

// The family name given to the base matches the target in every expected log record. The
// validation cases treat the four listed names as known accounts and "zed" as unknown.
class TeamsTest : public zorvan::testing::FamilyFixture {
 protected:
  TeamsTest() : FamilyFixture("zorvan_user_server::v1::teams", {"alice", "bob", "carol", "dave"}) {}

  // A stored team; `owner` nullopt leaves the oneof unset.
  using FamilyFixture::seed;
  // Writes a team straight into the store, bypassing the RPCs. The name is always "team " + id:
  // UpdateByOthers relies on it to show the name was untouched, and FindManyFilters filters on it.
  // The using declaration keeps the base seed visible beside this overload.
  std::string seed(const std::string& id, std::optional<std::string> owner, const std::string& creator,
                   std::vector<std::string> members = {}) {
    store::Team team;
    team.set_id(id);
    team.set_name("team " + id);
    if (owner) team.set_owner_account_id(*owner);
    team.set_created_by_account_id(creator);
    for (auto& m : members) team.add_member_account_ids(m);
    return seed(team);
  }
};

// --- validation -----------------------------------------------------------------

TEST_F(TeamsTest, ValidationRules) {
  // One validation case: the expected error details in order, and lookups, the number of
  // FindAccount store calls the RPC should make.
  struct Case {
    std::string name;
    user::Team team;
    std::vector<std::string> errors;
    std::size_t lookups;
  };
  // Lookups count the owner once and each listed member once, with no merging. "valid" makes 3
  // (owner alice, then members alice and bob), "unknown member twice" makes 4 (alice, alice, zed,
  // zed), and with no owner and no members nothing is looked up. An unknown owner who is listed
  // gives a member error instead of the membership error. "membership is exact" shows ids are
  // compared without case folding or trimming.
  const std::vector<Case> cases = {
      {"valid", team_of("ops", "alice", {"alice", "bob"}), {}, 3},
      {"no name, no owner, no members", team_of("", std::nullopt, {}),
       {"A name is required", "An owner is required"}, 0},
      {"empty owner counts as none", team_of("ops", "", {"alice"}), {"An owner is required"}, 1},
      {"owner not a member", team_of("ops", "alice", {"bob"}), {"Owner must also be a member"}, 2},
      {"owner with no members", team_of("ops", "alice", {}), {"Owner must also be a member"}, 1},
      {"unknown owner, not a member", team_of("ops", "zed", {"alice"}),
       {"Referenced owner user must be valid", "Owner must also be a member"}, 2},
      {"unknown owner listed as member", team_of("ops", "zed", {"zed"}),
       {"Referenced owner user must be valid", "Referenced member user must be valid"}, 2},
      {"unknown member twice", team_of("ops", "alice", {"alice", "zed", "zed"}),
       {"Referenced member user must be valid", "Referenced member user must be valid"}, 4},
      {"membership is exact", team_of("ops", "alice", {"Alice", "alice "}),
       {"Owner must also be a member", "Referenced member user must be valid", "Referenced member user must be valid"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the recorded calls so the FindAccount count covers only this case.
    stack.clear_calls();
    user::ValidateTeamRequest request;
    *request.mutable_team() = c.team;
    // Caller dave belongs to no team, so validating needs no right over the team. Problems come
    // back inside a successful reply, not as an RPC error.
    auto reply = as<user::ValidateTeamResponse>("dave", "ValidateTeam", request);
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.errors);
    // Every validation error carries the same fixed title and status, and leaves id, code and meta
    // empty.
    for (const auto& e : reply->errors()) {
      EXPECT_EQ(e.title(), "Validation Error");
      EXPECT_EQ(e.status(), "400");
      EXPECT_TRUE(e.id().empty() && e.code().empty() && e.meta().empty());
    }
    EXPECT_EQ(store_calls("FindAccount"), c.lookups);
  }
}

// The first lookup is the owner's, and it fails. The RPC then fails with the store's own code and
// message. The "A name is required" error the nameless team would have produced is not returned.
// Exactly one ERROR record names the owner lookup.
TEST_F(TeamsTest, ValidationStoreFailureEndsIt) {
  stack.fail_next(kStore + "FindAccount", grpc::Status(StatusCode::UNAVAILABLE, "store down"));
  user::ValidateTeamRequest request;
  *request.mutable_team() = team_of("", "alice", {"alice"});
  StderrCapture capture;
  auto reply = as<user::ValidateTeamResponse>("dave", "ValidateTeam", request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.error().error_message(), "store down");
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("[ERROR zorvan_user_server::v1::teams] Failure looking up owner user err="))
      << records[0];
}

// With no owner set, the first lookup is a member's, so the failure lands there and the single
// ERROR record names the member lookup. The store's status again comes back unchanged, and nothing
// collected is returned.
TEST_F(TeamsTest, MemberLookupFailureDropsCollectedErrors) {
  user::ValidateTeamRequest request;
  *request.mutable_team() = team_of("", std::nullopt, {"alice", "bob"});
  stack.fail_next(kStore + "FindAccount", grpc::Status(StatusCode::UNAVAILABLE, "later"));
  StderrCapture capture;
  auto reply = as<user::ValidateTeamResponse>("dave", "ValidateTeam", request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.error().error_message(), "later");
  // The members under way end, each asked once.
  EXPECT_EQ(asked_ids("FindAccount"), (std::vector<std::string>{"alice", "bob"}));
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("[ERROR zorvan_user_server::v1::teams] Failure looking up member user err="))
      << records[0];
}

// A team lists at most references::kMaxListed members: more are refused with
// the limit's text before any account is looked up, by Validate, Create,
// Update and the import (dry run or not) alike. At the limit every member is
// looked up, once, a few at a time, and each unknown one is an error.
TEST_F(TeamsTest, TooManyMembersAreRefusedBeforeAnyLookup) {
  // The refusal text every entry point must return word for word.
  const std::string limit = "A team may list at most 1000 members";
  // Gives the Update case a real target. Its single member is checked after the loop to show that
  // nothing was written.
  seed("ops-1", "alice", "alice", {"alice"});
  using Problems = std::vector<std::string>;
  // Turns a reply into a problem list. An accepted reply becomes a "(accepted)" entry, so the
  // comparison with the limit text fails visibly. A refusal must be INVALID_ARGUMENT.
  const auto refusal = [](const auto& reply) -> Problems {
    if (reply.has_value()) return {"(accepted)"};
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
    return {reply.error().error_message()};
  };
  // Wraps the team in an import with the given dry-run flag. The fixed id "crowded" lets the test
  // confirm afterwards that no team with that id was stored.
  const auto import = [&](user::Team team, bool dry) {
    user::ImportRequest request;
    request.set_dry_run(dry);
    team.set_id("crowded");
    *request.add_teams() = std::move(team);
    return refusal(as<user::ImportResponse>("alice", "Import", request));
  };
  struct Case {
    std::string name;
    std::function<Problems(user::Team)> send;
  };
  const std::vector<Case> cases = {
      {"Validate",
       [&](user::Team team) {
         user::ValidateTeamRequest request;
         *request.mutable_team() = std::move(team);
         auto checked = as<user::ValidateTeamResponse>("alice", "ValidateTeam", request);
         // Validate may report the limit either as a detail in a successful reply or as a refusal.
         // Both shapes reduce to the same one-entry list.
         return checked ? details(*checked) : refusal(checked);
       }},
      {"Create",
       [&](user::Team team) {
         user::CreateTeamRequest request;
         *request.mutable_team() = std::move(team);
         return refusal(as<user::CreateTeamResponse>("alice", "CreateTeam", request));
       }},
      {"Update",
       [&](user::Team team) {
         // Targets the seeded team, so the request would reach an existing record.
         team.set_id("ops-1");
         user::UpdateTeamRequest request;
         *request.mutable_team() = std::move(team);
         return refusal(as<user::UpdateTeamResponse>("alice", "UpdateTeam", request));
       }},
      {"Import, dry run", [&](user::Team team) { return import(std::move(team), true); }},
      {"Import", [&](user::Team team) { return import(std::move(team), false); }},
  };
  std::vector<std::string> members;
  // The loop runs through kMaxListed inclusive. That gives kMaxListed + 1 members, one past the
  // limit, all with unknown account ids.
  for (int i = 0; i <= references::kMaxListed; ++i) members.push_back("listed-" + std::to_string(i));
  const user::Team crowded = team_of("ops", "alice", members);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stack.clear_calls();
    // Each path must return exactly the limit text, with no other problem joined to it.
    EXPECT_EQ(c.send(crowded), Problems{limit});
    // Zero writes is checked across both store create and update calls, covering Create, Update
    // and the import that is not a dry run.
    EXPECT_EQ(store_calls("FindAccount"), 0u);
    EXPECT_EQ(store_calls("CreateTeam") + store_calls("UpdateTeam"), 0u);
  }
  EXPECT_FALSE(stack.store().get<store::Team>("crowded").has_value());
  EXPECT_EQ(stack.store().get<store::Team>("ops-1")->member_account_ids_size(), 1);

  // Dropping one member leaves exactly kMaxListed, which must pass the count check and go on to
  // lookups. Entries 0 and 500 become the known accounts alice and bob.
  members.pop_back();
  members[0] = "alice";
  members[500] = "bob";
  // Expected lookups are every member plus the owner, so alice appears twice: once as owner and
  // once as member 0. The list is sorted before it is compared with asked_ids.
  std::vector<std::string> asked = members;
  asked.push_back("alice");  // the owner
  std::sort(asked.begin(), asked.end());
  stack.clear_calls();
  user::ValidateTeamRequest request;
  *request.mutable_team() = team_of("ops", "alice", members);
  auto looked_up = as<user::ValidateTeamResponse>("alice", "ValidateTeam", request);
  ASSERT_TRUE(looked_up.has_value()) << looked_up.error().error_message();
  // Only alice and bob are known. Each of the other members.size() - 2 entries yields one
  // "Referenced member user must be valid".
  EXPECT_EQ(details(*looked_up), Problems(members.size() - 2, "Referenced member user must be valid"));
  EXPECT_EQ(asked_ids("FindAccount"), asked);
}

// A request with no team is refused as INVALID_ARGUMENT with "Missing team", even from an
// authenticated caller. An empty caller id is refused as UNAUTHENTICATED.
TEST_F(TeamsTest, ValidateWithoutTeamOrCredentials) {
  auto bare = as<user::ValidateTeamResponse>("dave", "ValidateTeam", user::ValidateTeamRequest{});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bare.error().error_message(), "Missing team");

  user::ValidateTeamRequest request;
  *request.mutable_team() = team_of("ops", "alice", {"alice"});
  auto anonymous = as<user::ValidateTeamResponse>("", "ValidateTeam", request);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
}

// --- create -------------------------------------------------------------------------

TEST_F(TeamsTest, CreateStoresTheTeamWithTheCallerAsCreator) {
  user::CreateTeamRequest request;
  user::Team& team = *request.mutable_team();
  team = team_of("ops", "alice", {"alice", "bob"});
  // The client sets an id, a creator, a creation time, an updater and a deleter, none of which it
  // has a say in. The empty description tests that presence survives.
  team.set_id("chosen-id");
  team.set_description("");
  team.add_chassis_ids("c1");
  team.add_lambda_trigger_ids("lt1");
  team.set_created_by_account_id("bob");
  team.mutable_created_at()->set_seconds(5);
  team.set_updated_by_account_id("bob");
  team.set_deleted_by_account_id("bob");
  auto reply = as<user::CreateTeamResponse>("alice", "CreateTeam", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();

  // Reads the request the store recorded. The reference dynamic_cast throws std::bad_cast if the
  // recorded message is not a store CreateTeamRequest.
  auto calls = stack.calls(kStore + "CreateTeam");
  ASSERT_EQ(calls.size(), 1u);
  const store::Team& t = dynamic_cast<const store::CreateTeamRequest&>(*calls[0].request).team();
  // The store receives no id and the caller as creator, whatever the client sent. created_at,
  // updated_by and deleted_by arrive unset, while the empty description keeps its presence and the
  // chassis and lambda trigger lists pass through.
  EXPECT_TRUE(t.id().empty());
  EXPECT_EQ(t.created_by_account_id(), "alice");
  EXPECT_FALSE(t.has_created_at());
  EXPECT_FALSE(t.has_updated_by_account_id());
  EXPECT_FALSE(t.has_deleted_by_account_id());
  EXPECT_EQ(t.owner_account_id(), "alice");
  EXPECT_TRUE(t.has_description());
  EXPECT_EQ(t.chassis_ids_size(), 1);
  EXPECT_EQ(t.lambda_trigger_ids_size(), 1);
  auto stored = stack.store().all<store::Team>();
  ASSERT_EQ(stored.size(), 1u);
  // The store assigns the id. The reply is exactly the stored record converted back with to_user.
  EXPECT_FALSE(stored[0].id().empty());
  EXPECT_EQ(reply->team().SerializeAsString(), serde::to_user(stored[0]).SerializeAsString());
}

// The request validates, since bob is owner and member, so alice's refusal comes from the owner
// rule. Its WARN record has no team= part, and no create reaches the store. bob, the named owner,
// is then accepted and recorded as creator.
TEST_F(TeamsTest, CreateByAnyoneWhoIsTheOwner) {
  // A caller may name only itself as owner, even when it validates.
  user::CreateTeamRequest request;
  *request.mutable_team() = team_of("ops", "bob", {"alice", "bob"});
  StderrCapture capture;
  auto refused = as<user::CreateTeamResponse>("alice", "CreateTeam", request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(refused.error().error_message(), "Permission denied");
  EXPECT_EQ(family_records(capture),
            std::vector<std::string>{"[WARN  zorvan_user_server::v1::teams] Unauthorized attempt to modify a team "
                                     "account=alice"});
  EXPECT_EQ(store_calls("CreateTeam"), 0u);

  auto accepted = as<user::CreateTeamResponse>("bob", "CreateTeam", request);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().error_message();
  EXPECT_EQ(accepted->team().created_by_account_id(), "bob");
}

// Several validation errors are joined with "; " into one message. The nameless, ownerless team
// sent by alice is refused for validation rather than permission, so validation runs before the
// owner check.
TEST_F(TeamsTest, CreateRefusals) {
  struct Case {
    std::string name;
    user::CreateTeamRequest request;
    StatusCode code;
    std::string message;
  };
  user::CreateTeamRequest invalid;
  *invalid.mutable_team() = team_of("", std::nullopt, {});
  user::CreateTeamRequest not_member;
  *not_member.mutable_team() = team_of("ops", "alice", {"bob"});
  const std::vector<Case> cases = {
      {"no team", {}, StatusCode::INVALID_ARGUMENT, "Missing team"},
      {"no name, no owner", invalid, StatusCode::INVALID_ARGUMENT, "A name is required; An owner is required"},
      {"owner not a member", not_member, StatusCode::INVALID_ARGUMENT, "Owner must also be a member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    auto reply = as<user::CreateTeamResponse>("alice", "CreateTeam", c.request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), c.code);
    EXPECT_EQ(reply.error().error_message(), c.message);
    // Only requests that carry a team log the single DEBUG record, whose text repeats the joined
    // message. The "no team" case is skipped here.
    if (c.request.has_team()) {
      EXPECT_EQ(family_records(capture),
                std::vector<std::string>{"[DEBUG zorvan_user_server::v1::teams] Failure validating team "
                                         "validation_errs=" + c.message});
    }
  }
  EXPECT_EQ(store_calls("CreateTeam"), 0u);
  EXPECT_TRUE(stack.store().all<store::Team>().empty());

  // The not_member request would fail validation, yet an empty caller gets UNAUTHENTICATED, so
  // credentials are checked first.
  auto anonymous = as<user::CreateTeamResponse>("", "CreateTeam", not_member);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
}

// A store failure while checking the owner ends the create with the store's status, and no create
// call reaches the store.
TEST_F(TeamsTest, CreateStopsOnStoreFailureDuringValidation) {
  user::CreateTeamRequest request;
  *request.mutable_team() = team_of("ops", "alice", {"alice"});
  stack.fail_next(kStore + "FindAccount", grpc::Status(StatusCode::UNAVAILABLE, "store down"));
  auto reply = as<user::CreateTeamResponse>("alice", "CreateTeam", request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.error().error_message(), "store down");
  EXPECT_EQ(store_calls("CreateTeam"), 0u);
}

// --- the write and read rules ------------------------------------------------------

// Stored teams for the rule matrices: "owned" has owner alice (creator
// carol, members alice and bob); "unset" has no owner and creator alice;
// "empty" has an owner oneof holding "" and creator alice.
struct RuleCase {
  std::string team;
  std::string caller;
  // write is exercised through DeleteTeam and read through FindTeam and FindTeams.
  bool write;
  bool read;
};
// Only the owner may write "owned". The administrator may read it but not write it, and a member
// (bob) or the creator (carol) gets neither. With the owner unset, the creator alice takes the
// owner's place. With the owner holding "", the creator gets nothing and only the administrator
// can read.
const std::vector<RuleCase> kRuleCases = {
    {"owned", "alice", true, true},   {"owned", "bob", false, false},  {"owned", "carol", false, false},
    {"owned", kAdmin, false, true},   {"owned", "dave", false, false}, {"unset", "alice", true, true},
    {"unset", "dave", false, false},  {"empty", "alice", false, false}, {"empty", kAdmin, false, true},
};

class TeamRulesTest : public TeamsTest {
 protected:
  // Seeds the three teams described above before each test of this fixture.
  void SetUp() override {
    TeamsTest::SetUp();
    seed("owned", "alice", "carol", {"alice", "bob"});
    seed("unset", std::nullopt, "alice", {"alice"});
    seed("empty", "", "alice", {"alice"});
  }
};

TEST_F(TeamRulesTest, DeleteOnlyByTheOwnerAccount) {
  for (const auto& c : kRuleCases) {
    SCOPED_TRACE(c.team + " by " + c.caller);
    stack.clear_calls();
    StderrCapture capture;
    user::DeleteTeamRequest request;
    request.set_id(c.team);
    auto reply = as<user::DeleteTeamResponse>(c.caller, "DeleteTeam", request);
    // A granted delete removes the record, makes one store delete and logs nothing. The team is
    // then reseeded, so later cases see the same three teams; only "owned" and "unset" ever need
    // it, since no case grants write on "empty".
    if (c.write) {
      ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
      EXPECT_FALSE(stack.store().get<store::Team>(c.team).has_value());
      ASSERT_EQ(store_calls("DeleteTeam"), 1u);
      EXPECT_TRUE(family_records(capture).empty());
      // Put it back for the next case.
      if (c.team == "owned") seed("owned", "alice", "carol", {"alice", "bob"});
      if (c.team == "unset") seed("unset", std::nullopt, "alice", {"alice"});
    } else {
      // A refusal makes no store delete and logs one WARN naming both the caller and the team id.
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(reply.error().error_message(), "Permission denied");
      EXPECT_EQ(store_calls("DeleteTeam"), 0u);
      EXPECT_EQ(family_records(capture),
                std::vector<std::string>{"[WARN  zorvan_user_server::v1::teams] Unauthorized attempt to modify a team "
                                         "account=" + c.caller + " team=" + c.team});
    }
  }
}

// A readable team comes back byte-for-byte equal to the stored record, since the user and store
// messages serialize alike (see the conversion tests). A refusal logs a WARN about access, not
// modification.
TEST_F(TeamRulesTest, FindOnlyByTheOwnerAccountAndTheAdministrator) {
  for (const auto& c : kRuleCases) {
    SCOPED_TRACE(c.team + " by " + c.caller);
    StderrCapture capture;
    user::FindTeamRequest request;
    request.set_id(c.team);
    auto reply = as<user::FindTeamResponse>(c.caller, "FindTeam", request);
    if (c.read) {
      ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
      auto stored = stack.store().get<store::Team>(c.team);
      EXPECT_EQ(reply->team().SerializeAsString(), stored->SerializeAsString());
      EXPECT_TRUE(family_records(capture).empty());
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(family_records(capture),
                std::vector<std::string>{"[WARN  zorvan_user_server::v1::teams] Unauthorized attempt to access a team "
                                         "account=" + c.caller + " team=" + c.team});
    }
  }
}

// With no filter, every stored team is fetched and any the caller cannot read is left out of the
// list. Each one left out costs one WARN. alice loses only "empty", bob loses all three, and the
// administrator loses none. Ids come back in seed order.
TEST_F(TeamRulesTest, FindManyLeavesOutWhatTheCallerCannotRead) {
  struct Case {
    std::string caller;
    std::vector<std::string> ids;
    std::size_t warnings;
  };
  for (const auto& c : std::vector<Case>{{"alice", {"owned", "unset"}, 1},
                                         {"bob", {}, 3},
                                         {kAdmin, {"owned", "unset", "empty"}, 0}}) {
    SCOPED_TRACE(c.caller);
    StderrCapture capture;
    auto reply = as<user::FindTeamsResponse>(c.caller, "FindTeams", user::FindTeamsRequest{});
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    std::vector<std::string> ids;
    for (const auto& t : reply->teams()) ids.push_back(t.id());
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(family_records(capture).size(), c.warnings);
  }
}

TEST_F(TeamRulesTest, UnknownIdIsTheStoresNotFound) {
  // Each RPC names a team that does not exist. The outcome is folded into a Result<void>, so the
  // three reply types share one check.
  for (std::string rpc : {"FindTeam", "DeleteTeam", "UpdateTeam"}) {
    SCOPED_TRACE(rpc);
    StderrCapture capture;
    zorvan::Result<void> outcome;
    if (rpc == "FindTeam") {
      user::FindTeamRequest request;
      request.set_id("nope");
      auto r = as<user::FindTeamResponse>(kAdmin, rpc, request);
      outcome = r ? zorvan::Result<void>{} : zorvan::fail(r.error());
    } else if (rpc == "DeleteTeam") {
      user::DeleteTeamRequest request;
      request.set_id("nope");
      auto r = as<user::DeleteTeamResponse>("alice", rpc, request);
      outcome = r ? zorvan::Result<void>{} : zorvan::fail(r.error());
    } else {
      user::UpdateTeamRequest request;
      *request.mutable_team() = team_of("", std::nullopt, {});  // invalid, but not looked at
      request.mutable_team()->set_id("nope");
      auto r = as<user::UpdateTeamResponse>("alice", rpc, request);
      outcome = r ? zorvan::Result<void>{} : zorvan::fail(r.error());
    }
    // The store's NOT_FOUND is returned as is, with no log record. For Update this comes back
    // instead of INVALID_ARGUMENT for the invalid team, so the stored team is fetched before the
    // request is validated.
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().error_code(), StatusCode::NOT_FOUND);
    EXPECT_TRUE(family_records(capture).empty());
  }
  // No account lookup, delete or update reaches the store for a missing team.
  EXPECT_EQ(store_calls("FindAccount"), 0u);
  EXPECT_EQ(store_calls("DeleteTeam"), 0u);
  EXPECT_EQ(store_calls("UpdateTeam"), 0u);
}

TEST_F(TeamRulesTest, StoreFailuresComeBackUnchanged) {
  struct Case {
    std::string rpc;         // the team RPC called by alice
    std::string store_call;  // the store call that fails
  };
  for (const auto& c : std::vector<Case>{{"CreateTeam", "CreateTeam"},
                                         {"UpdateTeam", "UpdateTeam"},
                                         {"DeleteTeam", "DeleteTeam"},
                                         {"FindTeam", "FindTeam"},
                                         {"FindTeams", "FindTeams"}}) {
    SCOPED_TRACE(c.rpc);
    // Each case arms one failure on the named store call only. For Update and Delete, the earlier
    // read of "owned" and alice's owner check pass, and the write itself fails.
    stack.fail_next(kStore + c.store_call, grpc::Status(StatusCode::UNAVAILABLE, "store busy"));
    grpc::Status status;
    if (c.rpc == "CreateTeam" || c.rpc == "UpdateTeam") {
      user::UpdateTeamRequest request;  // same shape as CreateTeamRequest
      *request.mutable_team() = team_of("ops", "alice", {"alice"});
      request.mutable_team()->set_id("owned");
      auto r = as<user::UpdateTeamResponse>("alice", c.rpc, request);
      status = r ? grpc::Status::OK : r.error();
    } else if (c.rpc == "FindTeams") {
      auto r = as<user::FindTeamsResponse>("alice", c.rpc, user::FindTeamsRequest{});
      status = r ? grpc::Status::OK : r.error();
    } else {
      user::FindTeamRequest request;  // same shape as DeleteTeamRequest
      request.set_id("owned");
      auto r = as<user::FindTeamResponse>("alice", c.rpc, request);
      status = r ? grpc::Status::OK : r.error();
    }
    EXPECT_EQ(status.error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "store busy");
  }
  // After all five failures, "owned" survives and there are still exactly three teams: the failed
  // create added nothing and the failed delete removed nothing.
  EXPECT_TRUE(stack.store().get<store::Team>("owned").has_value());
  EXPECT_EQ(stack.store().all<store::Team>().size(), 3u);
}

// Find, list and delete from an empty caller are all refused before any store call.
TEST_F(TeamRulesTest, LookupsNeedCredentials) {
  user::FindTeamRequest one;
  one.set_id("owned");
  auto found = as<user::FindTeamResponse>("", "FindTeam", one);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().error_code(), StatusCode::UNAUTHENTICATED);
  auto listed = as<user::FindTeamsResponse>("", "FindTeams", user::FindTeamsRequest{});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().error_code(), StatusCode::UNAUTHENTICATED);
  user::DeleteTeamRequest gone;
  gone.set_id("owned");
  auto deleted = as<user::DeleteTeamResponse>("", "DeleteTeam", gone);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(store_calls("FindTeam") + store_calls("FindTeams") + store_calls("DeleteTeam"), 0u);
}

// --- update --------------------------------------------------------------------------

TEST_F(TeamsTest, UpdateCopiesTheEditableFieldsOnly) {
  // A stored team with a value in every field the update might touch, including the ones it must
  // keep.
  store::Team stored;
  stored.set_id("t1");
  stored.set_name("old");
  stored.set_description("old description");
  stored.set_owner_account_id("alice");
  stored.set_created_by_account_id("carol");
  stored.mutable_created_at()->set_seconds(7);
  stored.add_member_account_ids("alice");
  stored.add_chassis_ids("c-old");
  stored.add_lambda_trigger_ids("lt-old");
  stack.store().put(stored);

  user::UpdateTeamRequest request;
  user::Team& team = *request.mutable_team();
  team = team_of("new", "bob", {"bob", "alice"});  // names bob as owner: not applied
  team.set_id("t1");
  // The request adds devices and lambdas, replaces the lambda trigger list, omits description and
  // chassis, and claims bob as creator.
  team.add_device_ids("d1");
  team.add_lambda_ids("l1");
  team.add_lambda_trigger_ids("lt-new");
  team.set_created_by_account_id("bob");
  auto reply = as<user::UpdateTeamResponse>("alice", "UpdateTeam", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();

  // Name, description, chassis, devices, lambdas and members follow the request, so the absent
  // description and empty chassis list clear the stored ones. Owner, creator, creation time and
  // lambda triggers keep their stored values, and the updater becomes the caller.
  auto after = stack.store().get<store::Team>("t1");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->name(), "new");
  EXPECT_FALSE(after->has_description());
  EXPECT_EQ(after->chassis_ids_size(), 0);
  EXPECT_EQ(after->device_ids_size(), 1);
  EXPECT_EQ(after->lambda_ids_size(), 1);
  ASSERT_EQ(after->member_account_ids_size(), 2);
  EXPECT_EQ(after->member_account_ids(0), "bob");
  EXPECT_EQ(after->owner_account_id(), "alice");
  EXPECT_EQ(after->created_by_account_id(), "carol");
  EXPECT_EQ(after->created_at().seconds(), 7);
  ASSERT_EQ(after->lambda_trigger_ids_size(), 1);
  EXPECT_EQ(after->lambda_trigger_ids(0), "lt-old");
  EXPECT_EQ(after->updated_by_account_id(), "alice");
  // The reply is the updated record converted with to_user.
  EXPECT_EQ(reply->team().SerializeAsString(), serde::to_user(*after).SerializeAsString());
}

// Whether an owner is named, and whether that owner is a known account, are checked on the
// request. The owner that must be listed as a member is the stored one. In "owner left out" the
// request alone is valid (bob owns and is listed), but alice, the stored owner, is missing from
// the members, so the update is refused.
TEST_F(TeamsTest, UpdateChecksTheOwnerThatStays) {
  seed("t1", "alice", "alice", {"alice", "bob"});
  struct Case {
    std::string name;
    user::Team team;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The stored owner would no longer be a member.
      {"owner left out", team_of("ops", "bob", {"bob"}), StatusCode::INVALID_ARGUMENT, "Owner must also be a member"},
      // The request's own owner is still checked as sent.
      {"no owner named", team_of("ops", std::nullopt, {"alice"}), StatusCode::INVALID_ARGUMENT, "An owner is required"},
      {"unknown owner named", team_of("ops", "zed", {"alice", "bob"}), StatusCode::INVALID_ARGUMENT,
       "Referenced owner user must be valid"},
      // Only the stored owner has to be a member, not the one the request names.
      {"another owner named", team_of("ops", "bob", {"alice", "bob"}), StatusCode::OK, ""},
      {"no name", team_of("", "alice", {"alice"}), StatusCode::INVALID_ARGUMENT, "A name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user::UpdateTeamRequest request;
    *request.mutable_team() = c.team;
    request.mutable_team()->set_id("t1");
    auto reply = as<user::UpdateTeamResponse>("alice", "UpdateTeam", request);
    // On success the reply still names alice as owner, though the request named bob.
    if (c.code == StatusCode::OK) {
      ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
      EXPECT_EQ(reply->team().owner_account_id(), "alice");
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error().error_code(), c.code);
      EXPECT_EQ(reply.error().error_message(), c.message);
    }
  }
}

// Every case fails and none writes. A member sending an invalid team gets the validation error,
// not a permission refusal. The administrator, who can read "t1", still cannot modify it.
TEST_F(TeamsTest, UpdateByOthers) {
  seed("t1", "alice", "alice", {"alice", "bob"});
  struct Case {
    std::string name;
    std::string caller;
    user::Team team;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Validation comes first and looks at the request alone.
      {"invalid, by a member", "bob", team_of("", "bob", {"bob"}), StatusCode::INVALID_ARGUMENT,
       "A name is required"},
      {"valid, by a member", "bob", team_of("ops", "alice", {"alice", "bob"}), StatusCode::PERMISSION_DENIED,
       "Permission denied"},
      // Naming oneself as owner gives no right.
      {"names itself owner", "dave", team_of("ops", "dave", {"dave"}), StatusCode::PERMISSION_DENIED,
       "Permission denied"},
      {"administrator", kAdmin, team_of("ops", "alice", {"alice"}), StatusCode::PERMISSION_DENIED,
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    user::UpdateTeamRequest request;
    *request.mutable_team() = c.team;
    request.mutable_team()->set_id("t1");
    auto reply = as<user::UpdateTeamResponse>(c.caller, "UpdateTeam", request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), c.code);
    EXPECT_EQ(reply.error().error_message(), c.message);
    if (c.code == StatusCode::PERMISSION_DENIED) {
      // Each permission refusal logs one WARN naming the caller and the team id.
      EXPECT_EQ(family_records(capture),
                std::vector<std::string>{"[WARN  zorvan_user_server::v1::teams] Unauthorized attempt to modify a team "
                                         "account=" + c.caller + " team=t1"});
    }
  }
  EXPECT_EQ(store_calls("UpdateTeam"), 0u);
  // The stored name is still the seed's, so no case wrote anything.
  EXPECT_EQ(stack.store().get<store::Team>("t1")->name(), "team t1");
}

// Both refusals happen before the stored team is fetched, so no store FindTeam call is made.
TEST_F(TeamsTest, UpdateWithoutTeamOrCredentials) {
  auto bare = as<user::UpdateTeamResponse>("alice", "UpdateTeam", user::UpdateTeamRequest{});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bare.error().error_message(), "Missing team");
  user::UpdateTeamRequest request;
  *request.mutable_team() = team_of("ops", "alice", {"alice"});
  auto anonymous = as<user::UpdateTeamResponse>("", "UpdateTeam", request);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(store_calls("FindTeam"), 0u);
}

// --- filters ---------------------------------------------------------------------------

TEST_F(TeamsTest, FindManyFilters) {
  // The seeds cover each owner shape: alice twice, bob, an unset owner and an empty-string owner.
  // n1 is put straight into the store with an owner but no name, members or creator.
  seed("a1", "alice", "alice", {"alice"});
  seed("a2", "alice", "alice", {"alice"});
  seed("b1", "bob", "bob", {"bob"});
  seed("u1", std::nullopt, "alice", {"alice"});
  seed("e1", "", "alice");
  stack.store().put([] {
    store::Team t;
    t.set_id("n1");
    t.set_owner_account_id("alice");
    return t;  // no name
  }());
  struct Case {
    std::string name;
    std::string caller;
    // nullopt sends a request with no filter message at all, which is distinct from an empty
    // filter.
    std::optional<user::TeamFilter> filter;
    std::vector<std::string> ids;
    std::optional<std::string> sent_owner;  // the owner filter the store received
  };
  // nullopt leaves a filter field unset, while "" sets it present; the empty-owner and empty-name
  // cases rely on that.
  auto filter = [](std::optional<std::string> id, std::optional<std::string> name, std::optional<std::string> owner) {
    user::TeamFilter f;
    if (id) f.set_id(*id);
    if (name) f.set_name(*name);
    if (owner) f.set_owner_account_id(*owner);
    return f;
  };
  // An owner of "me" is replaced by the caller's id before the store sees it, only in the owner
  // field and only in that exact lowercase form. alice's "me" finds a1, a2 and n1, the
  // administrator's finds nothing, and an id of "me" matches nothing. An empty owner matches e1
  // but not u1, so presence counts. An empty name matches only n1, whose name was never set.
  const std::vector<Case> cases = {
      {"me", "alice", filter({}, {}, "me"), {"a1", "a2", "n1"}, "alice"},
      {"me as administrator", kAdmin, filter({}, {}, "me"), {}, kAdmin},
      {"Me is sent unchanged", kAdmin, filter({}, {}, "Me"), {}, "Me"},
      {"owner by id", kAdmin, filter({}, {}, "bob"), {"b1"}, "bob"},
      {"empty owner", kAdmin, filter({}, {}, ""), {"e1"}, ""},
      {"by id", kAdmin, filter("a2", {}, {}), {"a2"}, std::nullopt},
      {"me in id is no caller", "alice", filter("me", {}, {}), {}, std::nullopt},
      {"by name", kAdmin, filter({}, "team b1", {}), {"b1"}, std::nullopt},
      {"empty name", kAdmin, filter({}, "", {}), {"n1"}, std::nullopt},
      {"empty filter", kAdmin, filter({}, {}, {}), {"a1", "a2", "b1", "u1", "e1", "n1"}, std::nullopt},
      {"no filter", kAdmin, std::nullopt, {"a1", "a2", "b1", "u1", "e1", "n1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack.clear_calls();
    user::FindTeamsRequest request;
    if (c.filter) *request.mutable_filter() = *c.filter;
    auto reply = as<user::FindTeamsResponse>(c.caller, "FindTeams", request);
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    std::vector<std::string> ids;
    for (const auto& t : reply->teams()) ids.push_back(t.id());
    EXPECT_EQ(ids, c.ids);

    // Each RPC makes exactly one store FindTeams call. The sent filter keeps the presence of
    // itself and of each field, no field mask is added, and only the owner value may differ from
    // the request.
    auto calls = stack.calls(kStore + "FindTeams");
    ASSERT_EQ(calls.size(), 1u);
    const auto& sent = dynamic_cast<const store::FindTeamsRequest&>(*calls[0].request);
    EXPECT_EQ(sent.has_filter(), c.filter.has_value());
    EXPECT_FALSE(sent.has_field_mask());
    EXPECT_EQ(sent.filter().has_owner_account_id(), c.sent_owner.has_value());
    if (c.sent_owner) EXPECT_EQ(sent.filter().owner_account_id(), *c.sent_owner);
    if (c.filter) {
      EXPECT_EQ(sent.filter().has_id(), c.filter->has_id());
      EXPECT_EQ(sent.filter().has_name(), c.filter->has_name());
    }
  }
}

// --- conversions ---------------------------------------------------------------------

store::Team full_store_team() {
  // A store team with every field present, using edge values. It has an empty description, owner
  // and deleter that must keep presence, a duplicated and an empty member id, a deletion time with
  // only nanos, and an empty update time.
  store::Team t;
  t.set_id("t1");
  t.add_chassis_ids("c1");
  t.set_description("");
  t.add_device_ids("d1");
  t.add_facility_ids("f1");
  t.add_member_account_ids("m1");
  t.add_member_account_ids("m1");
  t.add_member_account_ids("");
  t.set_name("ops");
  t.set_owner_account_id("");
  t.mutable_created_at()->set_seconds(1);
  t.set_created_by_account_id("c");
  t.mutable_deleted_at()->set_nanos(2);
  t.set_deleted_by_account_id("");
  t.mutable_updated_at();
  t.set_updated_by_account_id("u");
  t.add_lambda_ids("l1");
  t.add_lambda_trigger_ids("lt1");
  return t;
}

// The converted user team serializes to the same bytes as the store team, and converting back
// gives those bytes again, so field numbers and presence match on both sides. A default store team
// converts to a message with nothing set and zero bytes.
TEST(TeamConversions, RoundTripKeepsEveryFieldAndPresence) {
  store::Team t = full_store_team();
  user::Team u = serde::to_user(t);
  EXPECT_EQ(u.SerializeAsString(), t.SerializeAsString());
  EXPECT_EQ(serde::to_store(u).SerializeAsString(), t.SerializeAsString());

  store::Team bare;
  user::Team bare_user = serde::to_user(bare);
  EXPECT_FALSE(bare_user.has_owner_account_id());
  EXPECT_FALSE(bare_user.has_description());
  EXPECT_FALSE(bare_user.has_created_at());
  EXPECT_EQ(bare_user.ByteSizeLong(), 0u);
}

TEST(TeamConversions, EveryFieldByNameBothWays) {
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  zorvan::testing::expect_carries_every_field(&serde::filter_to_store);
}

// The filter conversion keeps an empty name present and leaves "me" as sent. The caller
// substitution seen in FindManyFilters is not done here.
TEST(TeamConversions, FilterKeepsPresence) {
  user::TeamFilter f;
  f.set_name("");
  f.set_owner_account_id("me");
  store::TeamFilter s = serde::filter_to_store(f);
  EXPECT_FALSE(s.has_id());
  EXPECT_TRUE(s.has_name());
  EXPECT_EQ(s.owner_account_id(), "me");
  EXPECT_EQ(s.SerializeAsString(), f.SerializeAsString());
}

// The base conversion must compare equal to the record it came from.
TEST(TeamConversions, SameComparesNineFields) {
  const store::Team stored = full_store_team();
  const user::Team base = serde::to_user(stored);
  EXPECT_TRUE(serde::same(base, stored));
  struct Case {
    std::string name;
    std::function<void(user::Team&)> change;
    bool same;
  };
  // Id, creator, times and updater are ignored. Nine fields are compared: member order,
  // description presence, owner presence and value, lambda triggers, chassis, devices, facilities,
  // lambdas, and name, case-sensitively. Swapping members 0 and 2 turns m1, m1, "" into "", m1,
  // m1, so order alone makes a difference.
  const std::vector<Case> cases = {
      {"id", [](user::Team& t) { t.set_id("other"); }, true},
      {"creator", [](user::Team& t) { t.set_created_by_account_id("x"); }, true},
      {"times", [](user::Team& t) { t.mutable_created_at()->set_seconds(99); t.clear_updated_at(); }, true},
      {"updater", [](user::Team& t) { t.clear_updated_by_account_id(); }, true},
      {"member order", [](user::Team& t) { t.mutable_member_account_ids()->SwapElements(0, 2); }, false},
      {"description absent", [](user::Team& t) { t.clear_description(); }, false},
      {"owner unset", [](user::Team& t) { t.clear_owner(); }, false},
      {"owner other", [](user::Team& t) { t.set_owner_account_id("x"); }, false},
      {"lambda triggers", [](user::Team& t) { t.add_lambda_trigger_ids("lt2"); }, false},
      {"chassis", [](user::Team& t) { t.clear_chassis_ids(); }, false},
      {"devices", [](user::Team& t) { t.add_device_ids("d2"); }, false},
      {"facilities", [](user::Team& t) { t.set_facility_ids(0, "f2"); }, false},
      {"lambdas", [](user::Team& t) { t.clear_lambda_ids(); }, false},
      {"name", [](user::Team& t) { t.set_name("Ops"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user::Team imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same);
  }
  // owner_same holds when both sides have the owner unset.
  store::Team unset = stored;
  unset.clear_owner();
  user::Team unset_user = serde::to_user(unset);
  EXPECT_TRUE(serde::owner_same(unset_user, unset));
}

// assign copies chassis, description, devices, facilities, lambdas, members and name from the
// imported team into the stored one. Id, owner, creator, lambda triggers and all timestamps stay.
// The imported team has no description, so the stored empty description is cleared. The imported
// team itself must come through unchanged.
TEST(TeamConversions, AssignCopiesSevenFields) {
  store::Team stored = full_store_team();
  store::Team imported;
  imported.set_id("other");
  imported.add_chassis_ids("c9");
  imported.add_device_ids("d9");
  imported.add_facility_ids("f9");
  imported.add_lambda_ids("l9");
  imported.add_member_account_ids("m9");
  imported.set_name("renamed");
  imported.set_owner_account_id("someone");
  imported.add_lambda_trigger_ids("lt9");
  imported.set_created_by_account_id("x");
  const store::Team imported_before = imported;
  serde::assign(stored, imported);

  store::Team expected = full_store_team();
  *expected.mutable_chassis_ids() = imported.chassis_ids();
  expected.clear_description();
  *expected.mutable_device_ids() = imported.device_ids();
  *expected.mutable_facility_ids() = imported.facility_ids();
  *expected.mutable_lambda_ids() = imported.lambda_ids();
  *expected.mutable_member_account_ids() = imported.member_account_ids();
  expected.set_name("renamed");
  EXPECT_EQ(stored.SerializeAsString(), expected.SerializeAsString());
  EXPECT_EQ(imported.SerializeAsString(), imported_before.SerializeAsString());

  // The update merge copies the same seven fields.
  store::Team merged = full_store_team();
  // Going through the user form first must give the same bytes as assign on the store form.
  serde::assign_from_user_pb(merged, serde::to_user(imported));
  EXPECT_EQ(merged.SerializeAsString(), expected.SerializeAsString());
}

// For the three store replies that carry a team, a reply lacking the record must surface as
// INTERNAL.
TEST(TeamFamily, AStoreReplyWithoutTheRecordIsInternal) {
  using zorvan::user_server::v1::teams::TeamFamily;
  zorvan::testing::expect_reply_without_record_is_internal<TeamFamily, store::FindTeamResponse,
                                                           store::CreateTeamResponse, store::UpdateTeamResponse>();
}

}  // namespace
