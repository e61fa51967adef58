// The facility RPCs against the backend stand-ins, and the facility record
// conversions.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "backend/store_rpc/facility.hpp"
#include "server/v1/families/facilities.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/facility.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/user/v1/facility_ops.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::facility;
namespace references = zorvan::user_server::v1::references;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

const std::string kTeam = "team-1";  // owned by carol, dave is a member

// A location with every field and sub-record set, empty and zero values included.
template <class L>
L full_location() {
  // L is either the user or the store location type; both expose the same setters, so one builder
  // feeds both sides of the conversion tests and their bytes can be compared directly.
  L l;
  l.set_name("HQ");
  // A negative altitude, so a signed value must cross the conversion without losing its sign.
  l.set_altitude_meters(-1);
  // Set to the empty string on purpose: the tests check that a present but empty field keeps its
  // presence, not just its value.
  l.set_description("");
  // Together with the next two entries this gives an entry, an empty entry and a duplicate of the
  // first, so a conversion that sorts, dedupes or drops empties changes the list and fails.
  l.add_facility_ids("a");
  l.add_facility_ids("");
  l.add_facility_ids("a");
  l.set_latitude(52.5f);
  // A zero longitude that is still set, so presence rather than a non-zero value is what has to
  // survive.
  l.set_longitude(0.0f);
  // Built with an explicit length of three so the leading NUL byte is kept; a plain literal would
  // end at the NUL and give an empty string.
  l.set_oem_json(std::string("\0{}", 3));
  auto* part = l.mutable_part_location();
  // A negative ordinal, for the same sign check as the altitude.
  part->set_location_ordinal_value(-7);
  part->set_location_type("Slot");
  part->set_orientation("FrontToBack");
  part->set_reference("Front");
  // An empty service label that is still present, like the empty row and unit further down.
  part->set_service_label("");
  auto* placement = l.mutable_placement();
  placement->set_additional_info("i");
  placement->set_rack("R1");
  // The largest 32-bit unsigned value, so any narrowing or signed conversion of the offset would
  // show in the bytes.
  placement->set_rack_offset(4294967295u);
  placement->set_rack_offset_units("EIA_310");
  placement->set_row("");
  auto* a = l.mutable_postal_address();
  a->set_additional_code("1");
  a->set_additional_info("2");
  a->set_building("3");
  a->set_city("4");
  a->set_community("5");
  a->set_country("6");
  a->set_district("7");
  a->set_division("8");
  a->set_floor("9");
  // The largest 32-bit unsigned value again, for the house number.
  a->set_house_number(4294967295u);
  a->set_house_number_suffix("11");
  a->set_landmark("12");
  a->set_leading_street_direction("13");
  a->set_name("14");
  a->set_neighborhood("15");
  a->set_place_type("16");
  a->set_po_box("17");
  a->set_postal_code("18");
  a->set_road("19");
  a->set_road_branch("20");
  a->set_road_post_modifier("21");
  a->set_road_pre_modifier("22");
  a->set_road_section("23");
  a->set_road_sub_branch("24");
  a->set_room("25");
  a->set_seat("27");
  a->set_street("28");
  a->set_street_suffix("29");
  a->set_territory("30");
  a->set_trailing_street_suffix("31");
  a->set_unit("");
  return l;
}

// The twins are the same on the wire apart from where the facility keeps the
// location, so a location compares by its bytes.
template <class A, class B>
void expect_same_bytes(const A& a, const B& b) {
  // Serialized bytes include every set field, and a set but empty field with presence is written
  // even though it holds the default value. Equal bytes therefore prove both values and presence
  // without listing fields one by one.
  EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
}

// A user facility with every field set, including empty strings and an empty owner account, plus
// the full location. Round-trip and merge tests compare against it.
user::Facility full_user_facility() {
  user::Facility f;
  f.set_id("f1");
  f.add_chassis_ids("c1");
  f.add_chassis_ids("");
  f.add_child_facility_ids("k1");
  f.set_parent_facility_id("");
  f.set_description("desc");
  f.set_name("Lab");
  // The owner oneof holds an account case whose value is empty; the conversion must keep the case
  // and must not treat it as unset.
  f.set_owner_account_id("");
  f.set_type("site");
  // Seconds and nanos are both set so a conversion that drops the sub-second part fails the round
  // trip.
  f.mutable_created_at()->set_seconds(10);
  f.mutable_created_at()->set_nanos(5);
  f.set_created_by_account_id("creator");
  f.mutable_deleted_at()->set_seconds(11);
  f.set_deleted_by_account_id("deleter");
  f.mutable_updated_at()->set_seconds(12);
  f.set_updated_by_account_id("updater");
  f.set_oem_json("{\"x\":1}");
  *f.mutable_location() = full_location<user::RedfishLocation>();
  return f;
}

// ---------------------------------------------------------------------------
// conversions

TEST(FacilitySerde, LocationCarriesEveryFieldWithItsPresence) {
  // The full location goes to the store type and back. Matching bytes in both directions show that
  // each field and its presence cross unchanged.
  auto user_location = full_location<user::RedfishLocation>();
  store::RedfishLocation stored = serde::location_to_store(user_location);
  expect_same_bytes(user_location, stored);
  // The description was set to the empty string, so this checks presence and not the value.
  EXPECT_TRUE(stored.has_description());
  EXPECT_TRUE(stored.placement().has_row());
  // Three entries, one empty and one a duplicate, must all reach the store record in order.
  EXPECT_EQ(stored.facility_ids_size(), 3);
  expect_same_bytes(serde::location_to_user(stored), user_location);

  // Only an empty part_location sub-message is set here. The conversion must keep that empty
  // sub-message and must not create placement or any scalar field.
  user::RedfishLocation sparse;
  sparse.mutable_part_location();
  store::RedfishLocation converted = serde::location_to_store(sparse);
  EXPECT_TRUE(converted.has_part_location());
  EXPECT_FALSE(converted.has_placement());
  EXPECT_FALSE(converted.has_altitude_meters());
  // The exact serialized form of a location holding only the empty part_location, so nothing else
  // may be emitted.
  EXPECT_EQ(converted.SerializeAsString(), std::string("\x4a\x00", 2));
}

TEST(FacilitySerde, FacilityRoundTripKeepsEveryField) {
  user::Facility f = full_user_facility();
  store::Facility s = serde::to_store(f);
  EXPECT_EQ(s.oem_json(), "{\"x\":1}");
  // The owner was an empty account id, and the store record still carries the account case.
  EXPECT_TRUE(s.has_owner_account_id());
  EXPECT_EQ(s.owner_account_id(), "");
  // The parent was set to the empty string, and presence survives.
  EXPECT_TRUE(s.has_parent_facility_id());
  expect_same_bytes(s.location(), f.location());
  // A full round trip back to the user type must equal the original, including timestamps and
  // audit fields.
  EXPECT_TRUE(MessageDifferencer::Equals(serde::to_user(s), f));

  // Only a team owner is set. The fields that follow stay absent instead of being filled with
  // defaults.
  user::Facility bare;
  bare.set_owner_team_id("t");
  store::Facility t = serde::to_store(bare);
  EXPECT_TRUE(t.has_owner_team_id());
  EXPECT_FALSE(t.has_location());
  EXPECT_FALSE(t.has_oem_json());
  EXPECT_FALSE(t.has_description());
  // A default facility has no owner, and the conversion leaves the oneof unset instead of picking
  // a case.
  EXPECT_EQ(serde::to_store(user::Facility{}).owner_case(), store::Facility::OWNER_NOT_SET);
}

TEST(FacilitySerde, EveryFieldByNameBothWays) {
  // Fixture helpers that check the conversions field by field. The facility and location pairs are
  // checked in both directions; the filter is checked only on the way to the store, as only
  // filter_to_store is exercised.
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  zorvan::testing::expect_faithful_conversions(&serde::location_to_store, &serde::location_to_user);
  zorvan::testing::expect_carries_every_field(&serde::filter_to_store);
}

TEST(FacilitySerde, FilterKeepsPresenceAndText) {
  user::FacilityFilter filter;
  filter.set_owner_account_id("me");
  // An empty creator filter is still a filter: it must reach the store as present.
  filter.set_created_by_account_id("");
  store::FacilityFilter s = serde::filter_to_store(filter);
  EXPECT_EQ(s.owner_account_id(), "me");
  EXPECT_TRUE(s.has_created_by_account_id());
  EXPECT_FALSE(s.has_owner_team_id());
  // The combined owner-or-teams field is never produced from a user filter.
  EXPECT_FALSE(s.has_owner_account_id_or_one_of_owner_team_ids());
}

// A store record built from the full user facility but with its own id and a team owner. The merge
// and copy tests can then tell stored values from sent ones.
store::Facility stored_record() {
  store::Facility s = serde::to_store(full_user_facility());
  s.set_id("stored");
  s.set_owner_team_id("old-team");
  return s;
}

TEST(FacilitySerde, UpdateMergeReplacesEditableFieldsAndKeepsTheRest) {
  store::Facility stored = stored_record();
  user::Facility update;
  // A different id in the update; the merge keeps the stored record's id.
  update.set_id("other");
  update.add_chassis_ids("b");
  update.add_chassis_ids("a");
  update.set_name("New");
  update.set_description("");
  // The audit fields and created_at are forged in the update. The checks below show the merge
  // ignores them.
  update.set_created_by_account_id("forged");
  update.mutable_created_at()->set_seconds(99);
  update.set_updated_by_account_id("forged");

  store::Facility merged = stored;
  serde::assign_from_user_pb(merged, update);
  EXPECT_EQ(merged.id(), "stored");
  // The chassis list is replaced wholesale and keeps the order sent: the update had b then a.
  EXPECT_EQ(merged.chassis_ids_size(), 2);
  EXPECT_EQ(merged.chassis_ids(0), "b");
  // The update carried no children, so the stored children are gone. Every editable field is
  // replaced, not overlaid.
  EXPECT_EQ(merged.child_facility_ids_size(), 0);
  EXPECT_TRUE(merged.has_description());
  EXPECT_EQ(merged.description(), "");
  // Parent, type, location, oem_json and the owner were all set in the stored record and absent in
  // the update, so each is now absent.
  EXPECT_FALSE(merged.has_parent_facility_id());
  EXPECT_FALSE(merged.has_type());
  EXPECT_FALSE(merged.has_location());
  EXPECT_FALSE(merged.has_oem_json());
  // The stored team owner is cleared because the update named no owner.
  EXPECT_EQ(merged.owner_case(), store::Facility::OWNER_NOT_SET);
  EXPECT_EQ(merged.name(), "New");
  // Creator, creation time, updater and deleter all stay as stored, whatever the update sent.
  EXPECT_EQ(merged.created_by_account_id(), stored.created_by_account_id());
  EXPECT_EQ(merged.created_at().seconds(), stored.created_at().seconds());
  EXPECT_EQ(merged.updated_by_account_id(), stored.updated_by_account_id());
  EXPECT_EQ(merged.deleted_by_account_id(), stored.deleted_by_account_id());

  // Second pass: an owner account, an empty oem_json and a full location are now sent, and each is
  // stored with its presence.
  update.set_owner_account_id("acct");
  update.set_oem_json("");
  *update.mutable_location() = full_location<user::RedfishLocation>();
  serde::assign_from_user_pb(merged, update);
  EXPECT_TRUE(merged.has_owner_account_id());
  EXPECT_TRUE(merged.has_oem_json());
  expect_same_bytes(merged.location(), update.location());
}

TEST(FacilitySerde, ImportChangeTest) {
  // The stored record has an owner account and a full location that the imported base lacks. The
  // "unchanged" case still being the same shows that neither is compared.
  store::Facility stored;
  stored.add_chassis_ids("a");
  stored.add_chassis_ids("b");
  stored.set_name("Lab");
  stored.set_owner_account_id("x");
  *stored.mutable_location() = full_location<store::RedfishLocation>();
  user::Facility base;
  base.add_chassis_ids("a");
  base.add_chassis_ids("b");
  base.set_name("Lab");

  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas below capture anything.
    void (*change)(user::Facility&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](user::Facility&) {}, true},
      {"location and owner are not compared", [](user::Facility& f) { f.set_owner_team_id("t"); f.set_id("z"); }, true},
      {"audit fields are not compared", [](user::Facility& f) { f.set_created_by_account_id("z"); }, true},
      {"list order counts", [](user::Facility& f) { f.mutable_chassis_ids()->SwapElements(0, 1); }, false},
      {"child list", [](user::Facility& f) { f.add_child_facility_ids(""); }, false},
      {"empty description differs from absent", [](user::Facility& f) { f.set_description(""); }, false},
      {"name is case-sensitive", [](user::Facility& f) { f.set_name("lab"); }, false},
      {"parent", [](user::Facility& f) { f.set_parent_facility_id(""); }, false},
      {"type", [](user::Facility& f) { f.set_type("t"); }, false},
      {"oem_json", [](user::Facility& f) { f.set_oem_json("{}"); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the base, so one case's change never leaks into the
    // next.
    user::Facility imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
}

TEST(FacilitySerde, ImportCopy) {
  store::Facility stored = stored_record();
  // An imported record that differs in id, creator, owner and name. assign must take the owner and
  // content from it and keep the stored identity and creator.
  store::Facility imported = serde::to_store(full_user_facility());
  imported.set_id("imported");
  imported.set_created_by_account_id("someone");
  imported.set_owner_account_id("new-owner");
  imported.set_name("Imported");

  store::Facility result = stored;
  serde::assign(result, imported);
  // The id and creator come from the stored record; name, owner, oem_json and location come from
  // the import.
  EXPECT_EQ(result.id(), "stored");
  EXPECT_EQ(result.created_by_account_id(), stored.created_by_account_id());
  EXPECT_EQ(result.name(), "Imported");
  EXPECT_EQ(result.owner_account_id(), "new-owner");
  EXPECT_EQ(result.oem_json(), imported.oem_json());
  expect_same_bytes(result.location(), imported.location());

  // Fields cleared in the import are cleared in the result, so assign replaces rather than fills
  // in only what the import sets.
  imported.clear_location();
  imported.clear_description();
  serde::assign(result, imported);
  EXPECT_FALSE(result.has_location());
  EXPECT_FALSE(result.has_description());
}

// ---------------------------------------------------------------------------
// RPCs

class FacilitiesTest : public zorvan::testing::FamilyFixture {
 protected:
  // The family under test and the account names the tests use as callers.
  FacilitiesTest() : FamilyFixture("zorvan_user_server::v1::facilities", {"alice", "bob", "carol", "dave", "erin"}) {}

  void SetUp() override {
    FamilyFixture::SetUp();
    // Runs after the base fixture's SetUp, so the team is seeded on top of whatever the base
    // prepares. Every RPC test can rely on its ownership and membership.
    seed_team(kTeam, "carol", "carol", {"dave"});
  }

  // Seeds a facility owned by an account, with a separate creator so tests can tell owner rights
  // from creator rights. Returns the id the seed gives it.
  std::string seed_owned_by(const std::string& account, const std::string& creator, const std::string& name = "Site") {
    store::Facility f;
    f.set_name(name);
    f.set_owner_account_id(account);
    f.set_created_by_account_id(creator);
    return seed(f);
  }
  // Like seed_owned_by, but the owner is a team id, which need not exist (see the orphan test).
  std::string seed_team_owned(const std::string& team, const std::string& creator, const std::string& name = "Site") {
    store::Facility f;
    f.set_name(name);
    f.set_owner_team_id(team);
    f.set_created_by_account_id(creator);
    return seed(f);
  }
  // A chassis owned by an account, or by a team (`team`).
  std::string seed_chassis(const std::string& owner, const std::string& team = "") {
    // With an empty team the chassis is account-owned; otherwise it is team-owned. In both cases
    // the owner argument is recorded as creator.
    store::Chassis c;
    c.set_name("Rack");
    if (team.empty()) c.set_owner_account_id(owner);
    else c.set_owner_team_id(team);
    c.set_created_by_account_id(owner);
    return seed(c);
  }
  // Reads the record directly from the store, bypassing the RPC and its read checks. The id must
  // be one the store holds, as the optional is dereferenced without a check.
  store::Facility stored(const std::string& id) { return *stack.store().get<store::Facility>(id); }
  zorvan::Result<user::ValidateFacilityResponse> validate(const std::string& account, const user::Facility& f) {
    // This helper and the ones that follow each wrap the argument in the matching request. They
    // send it through the fixture as the given caller and return the reply or the error status.
    user::ValidateFacilityRequest request;
    *request.mutable_facility() = f;
    return as<user::ValidateFacilityResponse>(account, "ValidateFacility", request);
  }
  zorvan::Result<user::CreateFacilityResponse> create(const std::string& account, const user::Facility& f) {
    user::CreateFacilityRequest request;
    *request.mutable_facility() = f;
    return as<user::CreateFacilityResponse>(account, "CreateFacility", request);
  }
  zorvan::Result<user::UpdateFacilityResponse> update(const std::string& account, const user::Facility& f) {
    user::UpdateFacilityRequest request;
    *request.mutable_facility() = f;
    return as<user::UpdateFacilityResponse>(account, "UpdateFacility", request);
  }
  zorvan::Result<user::DeleteFacilityResponse> remove(const std::string& account, const std::string& id) {
    user::DeleteFacilityRequest request;
    request.set_id(id);
    return as<user::DeleteFacilityResponse>(account, "DeleteFacility", request);
  }
  zorvan::Result<user::FindFacilityResponse> find(const std::string& account, const std::string& id) {
    user::FindFacilityRequest request;
    request.set_id(id);
    return as<user::FindFacilityResponse>(account, "FindFacility", request);
  }
  // With no filter given, the request's filter stays unset rather than empty. The tests read that
  // difference back through last_store_filter.
  std::vector<std::string> find_names(const std::string& account, std::optional<user::FacilityFilter> filter = {}) {
    user::FindFacilitiesRequest request;
    if (filter) *request.mutable_filter() = *filter;
    auto reply = as<user::FindFacilitiesResponse>(account, "FindFacilities", request);
    // A failed RPC is reported here, and the function still returns an empty list, so the caller's
    // comparison also reports the failure.
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().error_message());
    std::vector<std::string> names;
    if (reply)
      for (const auto& f : reply->facilities()) names.push_back(f.name());
    return names;
  }
  // The filter of the last store FindFacilities call, if it carried one.
  std::optional<store::FacilityFilter> last_store_filter() {
    // Takes the most recent store FindFacilities call, so at least one must have been made since
    // the calls were last cleared.
    auto calls = stack.calls(kStore + "FindFacilities");
    store::FindFacilitiesRequest request;
    request.CopyFrom(*calls.back().request);
    // The family never asks the store for a partial record.
    EXPECT_FALSE(request.has_field_mask());
    if (!request.has_filter()) return std::nullopt;
    return request.filter();
  }
};

// Checks each validation error has the fixed title and 400 status with no other fields. It returns
// the detail texts in reply order, so tests compare the problems as a list.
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

TEST_F(FacilitiesTest, ValidationRules) {
  const std::string mine = seed_owned_by("alice", "alice", "mine");
  const std::string theirs = seed_owned_by("bob", "bob", "theirs");
  const std::string team = seed_team_owned(kTeam, "carol", "team");
  const std::string kName = "A name is required";
  const std::string kSelf = "A facility may not contain itself";
  const std::string kChild = "A child facility, when referenced, must be valid";
  const std::string kParent = "A parent facility, when referenced, must be valid";
  const std::string kChassis = "A chassis, when referenced, must be valid";
  const std::string my_rack = seed_chassis("alice");
  const std::string their_rack = seed_chassis("bob");
  const std::string team_rack = seed_chassis("carol", kTeam);

  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::Facility&)> shape;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"valid", "alice", [&](user::Facility& f) { f.add_child_facility_ids(mine); f.set_parent_facility_id(mine); }, {}},
      {"blank name passes", "alice", [](user::Facility& f) { f.set_name("  "); }, {}},
      {"empty name", "alice", [](user::Facility& f) { f.clear_name(); }, {kName}},
      {"child equal to itself", "alice", [](user::Facility& f) { f.set_id("x"); f.add_child_facility_ids("x"); }, {kSelf}},
      {"empty child of a facility without id", "alice", [](user::Facility& f) { f.add_child_facility_ids(""); }, {kSelf}},
      {"missing child twice", "alice",
       [](user::Facility& f) { f.add_child_facility_ids("nope"); f.add_child_facility_ids("nope"); }, {kChild, kChild}},
      {"unreadable child counts as missing", "alice", [&](user::Facility& f) { f.add_child_facility_ids(theirs); },
       {kChild}},
      {"missing parent", "alice", [](user::Facility& f) { f.set_parent_facility_id("nope"); }, {kParent}},
      {"empty parent is looked up", "alice", [](user::Facility& f) { f.set_parent_facility_id(""); }, {kParent}},
      {"unreadable parent counts as missing", "alice", [&](user::Facility& f) { f.set_parent_facility_id(theirs); },
       {kParent}},
      {"team member may reference", "dave", [&](user::Facility& f) { f.set_parent_facility_id(team); }, {}},
      {"administrator may reference any", kAdmin, [&](user::Facility& f) { f.add_child_facility_ids(theirs); }, {}},
      {"itself as parent passes", "alice", [&](user::Facility& f) { f.set_id(mine); f.set_parent_facility_id(mine); },
       {}},
      {"a chassis the store does not hold passes", "alice", [](user::Facility& f) { f.add_chassis_ids("nope"); }, {}},
      {"unreadable chassis, once per entry", "alice",
       [&](user::Facility& f) {
         f.add_chassis_ids(their_rack);
         f.add_chassis_ids(my_rack);
         f.add_chassis_ids(their_rack);
       },
       {kChassis, kChassis}},
      {"team member may list the team's chassis", "dave", [&](user::Facility& f) { f.add_chassis_ids(team_rack); },
       {}},
      {"administrator may list any chassis", kAdmin, [&](user::Facility& f) { f.add_chassis_ids(their_rack); }, {}},
      {"problems in order", "alice",
       [](user::Facility& f) {
         f.clear_name();
         f.set_id("x");
         f.set_parent_facility_id("nope");
         f.add_child_facility_ids("x");
       },
       {kName, kSelf, kParent}},
  };
  for (const Case& c : cases) {
    // Each case starts from a facility with a valid name, so only what the case shapes can raise a
    // problem; clearing the name is how the name cases opt in.
    user::Facility f;
    f.set_name("Site");
    c.shape(f);
    auto reply = validate(c.caller, f);
    // A transport-level failure stops the loop, since comparing details would mean nothing without
    // a reply.
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
  }
}

TEST_F(FacilitiesTest, ValidationLookupFailureEndsWithItsStatus) {
  const std::string mine = seed_owned_by("alice", "alice");
  user::Facility f;
  // The missing name is not reported: a failed lookup ends validation with its status instead of a
  // problem list.
  f.clear_name();
  f.add_child_facility_ids(mine);
  f.add_child_facility_ids("second");
  f.add_child_facility_ids("third");
  f.set_parent_facility_id(mine);
  // Clears earlier seed calls so asked_ids sees only this validation's lookups.
  stack.clear_calls();
  StderrCapture capture;
  // Only the next facility lookup fails. The other children already under way still complete, and
  // the failure wins.
  stack.fail_next(kStore + "FindFacility", grpc::Status(StatusCode::UNAVAILABLE, "down"), 1);
  auto reply = validate("alice", f);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.error().error_message(), "down");
  // The children under way end, each asked once; the parent is not looked up.
  std::vector<std::string> children = {mine, "second", "third"};
  std::sort(children.begin(), children.end());
  EXPECT_EQ(asked_ids("FindFacility"), children);
  auto records = capture.records();
  // One error record for the failure, whatever else completed.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("ERROR"), std::string::npos);
  EXPECT_NE(records[0].find("Failure looking up child facility err="), std::string::npos);

  // The same failure on the parent alone also ends validation, with a message naming the parent.
  stack.fail_next(kStore + "FindFacility", grpc::Status(StatusCode::INTERNAL, "boom"), 1);
  user::Facility parent_only;
  parent_only.set_name("x");
  parent_only.set_parent_facility_id(mine);
  auto parent = validate("alice", parent_only);
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().error_code(), StatusCode::INTERNAL);
  EXPECT_NE(capture.records().back().find("Failure looking up parent facility"), std::string::npos);
}

// The chassis lookups run a few at a time: a failing one ends validation
// with its status, logged once however many of those under way fail, and no
// lookup starts after it.
TEST_F(FacilitiesTest, AFailingChassisLookupEndsValidation) {
  user::Facility f;
  f.set_name("Site");
  // Forty distinct chassis ids, more than are looked up at once.
  for (int i = 0; i < 40; ++i) f.add_chassis_ids("rack-" + std::to_string(i));
  stack.clear_calls();
  StderrCapture capture;
  // Enough failures for every lookup, so the count of calls below shows how many started, not how
  // many failed.
  stack.fail_next(kStore + "FindChassis", grpc::Status(StatusCode::UNAVAILABLE, "chasses down"), 40);
  auto reply = validate("alice", f);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.error().error_message(), "chasses down");
  // Only the first batch started; no further lookup began after the failure.
  EXPECT_EQ(store_calls("FindChassis"), references::kLookupsAtOnce);
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("ERROR"), std::string::npos);
  EXPECT_NE(records[0].find("Failure looking up chassis err="), std::string::npos) << records[0];
}

// A chassis the caller may not read is not stored in a facility's list:
// Create and Update refuse it with the facility's answer and write nothing.
// Those the caller may read, or the store does not hold, are accepted, each
// new id looked up once; those the stored list already holds stand, so that
// another field can still change, by the RPC or the import.
TEST_F(FacilitiesTest, ChassisTheCallerMayNotReadAreNotStored) {
  const std::string kChassis = "A chassis, when referenced, must be valid";
  const std::string alices = seed_chassis("alice");
  const std::string bobs = seed_chassis("bob");
  const auto expect_refused = [&](const auto& reply) {
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(reply.error().error_message(), kChassis);
  };
  user::Facility listing;
  listing.set_name("Site");
  listing.add_chassis_ids(bobs);
  listing.add_chassis_ids(alices);
  stack.clear_calls();
  // Bob's own chassis plus Alice's, which he cannot read: the create is refused with the
  // validation message, and the store is never asked to create.
  expect_refused(create("bob", listing));
  EXPECT_EQ(store_calls("CreateFacility"), 0u);

  const std::string site = seed_owned_by("bob", "bob");
  // The stored record plus Alice's chassis: the update is refused, and the stored list stays
  // empty.
  user::Facility grown = serde::to_user(stored(site));
  grown.add_chassis_ids(alices);
  expect_refused(update("bob", grown));
  EXPECT_EQ(store_calls("UpdateFacility"), 0u);
  EXPECT_EQ(stored(site).chassis_ids_size(), 0);

  user::Facility fine;
  fine.set_name("Site");
  // Bob's chassis twice and an id the store lacks: all three entries are stored, but the duplicate
  // id is looked up only once, hence two lookups.
  for (const std::string& id : {bobs, std::string("no such chassis"), bobs}) fine.add_chassis_ids(id);
  stack.clear_calls();
  auto created = create("bob", fine);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  EXPECT_EQ(stored(created->facility().id()).chassis_ids_size(), 3);
  EXPECT_EQ(store_calls("FindChassis"), 2u);

  // Bob's facility lists Alice's chassis (she has taken it back from a team,
  // say): bob still changes the facility and adds his own; only the new id
  // is looked up.
  store::Facility kept;
  kept.set_name("Site");
  kept.set_owner_account_id("bob");
  kept.set_created_by_account_id("bob");
  kept.add_chassis_ids(alices);
  const std::string id = seed(kept);
  user::Facility changed = serde::to_user(stored(id));
  changed.set_description("changed");
  changed.add_chassis_ids(bobs);
  stack.clear_calls();
  auto updated = update("bob", changed);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  // Only the id the update adds is looked up; the one already stored is not checked again.
  auto asked = store_requests<store::FindChassisRequest>("FindChassis");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id(), bobs);
  // The import of the same record with a new description is counted as an update, and the stored
  // list keeps both chassis.
  user::ImportRequest request;
  *request.add_facilities() = changed;
  request.mutable_facilities(0)->set_description("imported");
  auto imported = as<user::ImportResponse>("bob", "Import", request);
  ASSERT_TRUE(imported.has_value()) << imported.error().error_message();
  EXPECT_EQ(imported->updates().facility_ids_size(), 1);
  EXPECT_EQ(stored(id).description(), "imported");
  EXPECT_EQ(stored(id).chassis_ids_size(), 2);
}

// A facility lists at most references::kMaxListed chassis: more are refused
// with the limit's text before any chassis is looked up, by the RPCs and the
// import alike; at the limit every chassis is looked up.
TEST_F(FacilitiesTest, TooManyChassisAreRefusedBeforeAnyLookup) {
  const std::string limit = "A facility may list at most 1000 chassis";
  const auto expect_limit = [&](const auto& refused) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error().error_message(), limit);
  };
  user::Facility crowded;
  crowded.set_name("Site");
  // One more chassis than the limit allows.
  for (int i = 0; i <= references::kMaxListed; ++i) crowded.add_chassis_ids("rack-" + std::to_string(i));
  const std::string site = seed_owned_by("alice", "alice");
  stack.clear_calls();
  // Validate answers with the limit as its one problem; the other RPCs fail with INVALID_ARGUMENT
  // and the same text.
  auto checked = validate("alice", crowded);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(details(*checked), std::vector<std::string>{limit});
  expect_limit(create("alice", crowded));
  user::Facility changed = crowded;
  changed.set_id(site);
  expect_limit(update("alice", changed));
  // Both the dry run and the real import are refused alike.
  for (bool dry : {true, false}) {
    user::ImportRequest request;
    request.set_dry_run(dry);
    *request.add_facilities() = crowded;
    request.mutable_facilities(0)->set_id("crowded");
    expect_limit(as<user::ImportResponse>("alice", "Import", request));
  }
  // None of the refusals above looked up a chassis or wrote a facility.
  EXPECT_EQ(store_calls("FindChassis"), 0u);
  EXPECT_EQ(store_calls("CreateFacility") + store_calls("UpdateFacility"), 0u);

  // Dropping one entry brings the list exactly to the limit. It validates with no problems, and
  // every distinct id is looked up once.
  crowded.mutable_chassis_ids()->RemoveLast();
  auto full = validate("alice", crowded);
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->errors().empty());
  EXPECT_EQ(store_calls("FindChassis"), static_cast<std::size_t>(references::kMaxListed));
}

// A facility lists at most references::kMaxListed child facilities: more
// are refused with the limit's text before any facility is looked up, by
// Validate, Create, Update and the import (dry run or not) alike. At the
// limit every child but the facility itself is looked up, once, a few at a
// time, and the problems come in list order.
TEST_F(FacilitiesTest, TooManyChildFacilitiesAreRefusedBeforeAnyLookup) {
  const std::string limit = "A facility may list at most 1000 child facilities";
  const std::string kSelf = "A facility may not contain itself";
  const std::string kChild = "A child facility, when referenced, must be valid";
  const std::string site = seed_owned_by("alice", "alice");
  const std::string mine = seed_owned_by("alice", "alice", "mine");
  const std::string theirs = seed_owned_by("bob", "bob", "theirs");
  using Problems = std::vector<std::string>;
  // An accepted reply maps to a marker, so a list comparison reports unexpected acceptance instead
  // of passing quietly.
  const auto refusal = [](const auto& reply) -> Problems {
    if (reply.has_value()) return {"(accepted)"};
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
    return {reply.error().error_message()};
  };
  const auto import = [&](user::Facility f, bool dry) {
    user::ImportRequest request;
    request.set_dry_run(dry);
    // A fixed id, so a lookup of the record itself during the import is recognisable in the calls.
    f.set_id("crowded");
    *request.add_facilities() = std::move(f);
    return refusal(as<user::ImportResponse>("alice", "Import", request));
  };
  struct Case {
    std::string name;
    std::function<Problems(user::Facility)> send;
  };
  const std::vector<Case> cases = {
      {"Validate",
       [&](user::Facility f) {
         auto checked = validate("alice", f);
         // Validate reports the limit as a problem, while the others report it as the error text.
         return checked ? details(*checked) : refusal(checked);
       }},
      {"Create", [&](user::Facility f) { return refusal(create("alice", f)); }},
      {"Update",
       [&](user::Facility f) {
         f.set_id(site);
         return refusal(update("alice", f));
       }},
      {"Import, dry run", [&](user::Facility f) { return import(std::move(f), true); }},
      {"Import", [&](user::Facility f) { return import(std::move(f), false); }},
  };
  user::Facility crowded;
  crowded.set_name("Site");
  // A readable parent; the checks below show that even it is not looked up once the limit is
  // exceeded.
  crowded.set_parent_facility_id(mine);
  for (int i = 0; i <= references::kMaxListed; ++i) crowded.add_child_facility_ids("listed-" + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stack.clear_calls();
    EXPECT_EQ(c.send(crowded), Problems{limit});
    // The only facility lookups allowed are of the record itself, which Update and the import
    // fetch.
    for (const std::string& asked : asked_ids("FindFacility"))
      EXPECT_TRUE(asked == site || asked == "crowded") << asked;  // the record itself, on Update and the import
    EXPECT_EQ(store_calls("CreateFacility") + store_calls("UpdateFacility"), 0u);
  }
  // The non-dry-run import created nothing.
  EXPECT_FALSE(stack.store().get<store::Facility>("crowded").has_value());

  user::Facility full;
  full.set_id(site);
  full.set_name("Site");
  Problems expected, asked;
  for (int i = 0; i < references::kMaxListed; ++i) {
    // Entry 0 is readable, entry 1 is not, entry 500 is the facility itself, and the rest do not
    // exist. At a limit of 1000 this gives 999 lookups and 999 problems in list order: 998 invalid
    // children and one self-containment at position 500.
    const std::string child = i == 0 ? mine : i == 1 ? theirs : i == 500 ? site : "listed-" + std::to_string(i);
    full.add_child_facility_ids(child);
    if (child == site) {
      expected.push_back(kSelf);
      continue;
    }
    asked.push_back(child);
    if (child != mine) expected.push_back(kChild);
  }
  // Sorted because lookups run several at a time, while the problems still come back in list
  // order.
  std::sort(asked.begin(), asked.end());
  stack.clear_calls();
  auto looked_up = validate("alice", full);
  ASSERT_TRUE(looked_up.has_value()) << looked_up.error().error_message();
  EXPECT_EQ(details(*looked_up), expected);
  // Validate does not look up the facility's own id, which appears neither as a child nor as a
  // request.
  EXPECT_EQ(asked_ids("FindFacility"), asked);
}

TEST_F(FacilitiesTest, ReadCheckFailureOfAReferenceEndsWithItsStatus) {
  // The referenced parent belongs to a team; the team cannot be looked up.
  const std::string parent = seed_team_owned(kTeam, "carol");
  user::Facility f;
  f.set_name("x");
  f.set_parent_facility_id(parent);
  stack.fail_next(kStore + "FindTeam", grpc::Status(StatusCode::UNAVAILABLE, "teams down"), 2);
  auto reply = validate("alice", f);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.error().error_message(), "teams down");
}

TEST_F(FacilitiesTest, MissingFacilityAndCredentials) {
  for (const char* rpc : {"CreateFacility", "UpdateFacility", "ValidateFacility"}) {
    // An empty request serializes to nothing, so the same empty message stands for each RPC's
    // request. All three must refuse it before any store call.
    auto reply = as<user::ValidateFacilityResponse>("alice", rpc, user::ValidateFacilityRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing facility") << rpc;
  }
  EXPECT_EQ(store_calls("FindFacility") + store_calls("CreateFacility") + store_calls("UpdateFacility"), 0u);
  // An empty account name is refused as unauthenticated.
  auto anonymous = find("", "x");
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
}

TEST_F(FacilitiesTest, CreateSetsOwnerAndCreatorAndDropsServerFields) {
  user::Facility f = full_user_facility();
  // Owner, parent and children are cleared so the create needs no reference lookups and takes the
  // caller as owner.
  f.clear_owner();
  f.clear_parent_facility_id();
  f.clear_child_facility_ids();
  auto reply = create("alice", f);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::Facility& out = reply->facility();
  // The id sent is ignored and the store assigns a new one.
  EXPECT_NE(out.id(), "f1");
  EXPECT_FALSE(out.id().empty());
  // The caller becomes both owner and creator whatever the request said.
  EXPECT_EQ(out.owner_account_id(), "alice");
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_FALSE(out.has_deleted_at());
  EXPECT_FALSE(out.has_deleted_by_account_id());
  EXPECT_FALSE(out.has_updated_at());
  EXPECT_FALSE(out.has_updated_by_account_id());
  EXPECT_NE(out.created_at().seconds(), 10);  // the store's time, not the request's

  store::Facility kept = stored(out.id());
  // Content fields are stored and returned as sent.
  EXPECT_EQ(kept.oem_json(), f.oem_json());
  expect_same_bytes(kept.location(), f.location());
  EXPECT_EQ(kept.description(), "desc");
  EXPECT_EQ(out.oem_json(), f.oem_json());
}

TEST_F(FacilitiesTest, CreateOwnerRules) {
  struct Case {
    std::string name;
    std::function<void(user::Facility&)> owner;
    StatusCode code;
    std::string stored_account;
    std::string stored_team;
  };
  const std::vector<Case> cases = {
      {"empty owner account counts as unset", [](user::Facility& f) { f.set_owner_account_id(""); }, StatusCode::OK,
       "dave", ""},
      {"empty owner team counts as unset", [](user::Facility& f) { f.set_owner_team_id(""); }, StatusCode::OK, "dave",
       ""},
      {"own account", [](user::Facility& f) { f.set_owner_account_id("dave"); }, StatusCode::OK, "dave", ""},
      {"a team the caller belongs to", [](user::Facility& f) { f.set_owner_team_id(kTeam); }, StatusCode::OK, "",
       kTeam},
      {"another account", [](user::Facility& f) { f.set_owner_account_id("bob"); }, StatusCode::PERMISSION_DENIED, "",
       ""},
      {"a missing team", [](user::Facility& f) { f.set_owner_team_id("nope"); }, StatusCode::PERMISSION_DENIED, "", ""},
  };
  for (const Case& c : cases) {
    user::Facility f;
    f.set_name(c.name);
    c.owner(f);
    // Counted per case, since earlier cases in the loop may have created records.
    auto before = store_calls("CreateFacility");
    auto reply = create("dave", f);
    if (c.code != StatusCode::OK) {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(reply.error().error_code(), c.code) << c.name;
      EXPECT_EQ(reply.error().error_message(), "Permission denied") << c.name;
      EXPECT_EQ(store_calls("CreateFacility"), before) << c.name;
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    store::Facility kept = stored(reply->facility().id());
    // An absent owner reads as the empty string, so one expected value covers both kinds.
    EXPECT_EQ(kept.has_owner_account_id() ? kept.owner_account_id() : "", c.stored_account) << c.name;
    EXPECT_EQ(kept.has_owner_team_id() ? kept.owner_team_id() : "", c.stored_team) << c.name;
  }
  // The team's owner may name it too.
  user::Facility f;
  f.set_name("by owner");
  f.set_owner_team_id(kTeam);
  EXPECT_TRUE(create("carol", f).has_value());
}

TEST_F(FacilitiesTest, CreateWithProblemsWritesNothing) {
  user::Facility f;
  f.set_parent_facility_id("nope");
  StderrCapture capture;
  auto reply = create("alice", f);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // Both problems, joined with "; " in the order they were found.
  EXPECT_EQ(reply.error().error_message(),
            "A name is required; A parent facility, when referenced, must be valid");
  EXPECT_EQ(store_calls("CreateFacility"), 0u);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  // The validation failure is logged once at debug level, with the joined problems.
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(records[0].find("Failure validating facility validation_errs=A name is required; A parent"),
            std::string::npos);
}

TEST_F(FacilitiesTest, UpdateOfUnknownIdRunsNoValidation) {
  user::Facility f;
  // The update first fetches the record. An unknown id ends with NOT_FOUND after that one lookup,
  // and the missing child is never checked.
  f.set_id("nope");
  f.add_child_facility_ids("also-nope");
  auto reply = update("alice", f);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(store_calls("FindFacility"), 1u);

  // A store reply without the record counts as an internal error, not as not found.
  stack.answer_without_message(kStore + "FindFacility");
  f.set_id(seed_owned_by("alice", "alice"));
  auto empty = update("alice", f);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().error_code(), StatusCode::INTERNAL);
}

TEST_F(FacilitiesTest, WriteRuleMatrix) {
  struct Case {
    std::string name;
    bool team_owned;  // else owned by alice, created by bob
    std::string caller;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"owner account", false, "alice", true},
      {"creator of an account-owned facility", false, "bob", false},
      {"administrator", false, kAdmin, false},
      {"team owner", true, "carol", true},
      {"creator of a team-owned facility", true, "erin", true},
      {"team member", true, "dave", false},
      {"stranger", true, "bob", false},
  };
  for (const Case& c : cases) {
    for (bool deleting : {false, true}) {
      // A fresh record for each case and each of update and delete, so earlier writes and deletes
      // do not affect later ones.
      const std::string id = c.team_owned ? seed_team_owned(kTeam, "erin") : seed_owned_by("alice", "bob");
      const store::Facility before = stored(id);
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = remove(c.caller, id);
        // A successful delete returns an empty reply.
        if (reply) EXPECT_EQ(reply->ByteSizeLong(), 0u);
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        // The update sends the current record with only the name changed, so nothing but the write
        // rule can refuse it.
        user::Facility f = serde::to_user(before);
        f.set_name("renamed");
        auto reply = update(c.caller, f);
        if (reply) EXPECT_EQ(reply->facility().name(), "renamed");
        status = reply ? grpc::Status::OK : reply.error();
      }
      const std::string label = c.name + (deleting ? " (delete)" : " (update)");
      auto after = stack.store().get<store::Facility>(id);
      if (c.allowed) {
        EXPECT_TRUE(status.ok()) << label << ": " << status.error_message();
        if (deleting) EXPECT_FALSE(after.has_value()) << label;
        else EXPECT_EQ(after->name(), "renamed") << label;
        continue;
      }
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(status.error_message(), "Permission denied") << label;
      // A refused write leaves the record exactly as seeded.
      ASSERT_TRUE(after.has_value()) << label;
      EXPECT_TRUE(MessageDifferencer::Equals(*after, before)) << label;
      auto records = capture.records();
      // One warning naming the caller and the facility.
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a facility account=" + c.caller + " facility=" + id),
                std::string::npos)
          << label;
    }
  }
}

TEST_F(FacilitiesTest, UpdateValidatesBeforeTheWriteCheck) {
  // Bob may not write this facility, yet the refusal is the validation error. Validation therefore
  // runs before the write check, and nothing is written.
  const std::string id = seed_owned_by("alice", "alice");
  user::Facility f = serde::to_user(stored(id));
  f.set_parent_facility_id("nope");
  auto reply = update("bob", f);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reply.error().error_message(), "A parent facility, when referenced, must be valid");
  EXPECT_EQ(store_calls("UpdateFacility"), 0u);
}

TEST_F(FacilitiesTest, UpdateMergesTheWholeRecord) {
  // Stored through the store directly, with a full set of content fields, so the update can show
  // which ones it drops.
  store::Facility seed = serde::to_store(full_user_facility());
  seed.clear_id();
  seed.clear_parent_facility_id();
  seed.clear_child_facility_ids();
  seed.set_owner_account_id("alice");
  seed.set_created_by_account_id("alice");
  seed.clear_updated_by_account_id();
  const std::string id = stack.store().put(seed);
  const store::Facility before = stored(id);

  user::Facility f;
  f.set_id(id);
  f.set_name("New");
  f.set_owner_account_id("alice");
  // The forged audit values and created_at are ignored by the merge.
  f.set_created_by_account_id("forged");
  f.mutable_created_at()->set_seconds(1);
  f.set_deleted_by_account_id("forged");
  f.set_oem_json("{\"new\":true}");
  auto reply = update("alice", f);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();

  store::Facility after = stored(id);
  EXPECT_EQ(after.name(), "New");
  // Description, type, location and chassis were stored and are absent from the update, so all are
  // removed.
  EXPECT_FALSE(after.has_description());
  EXPECT_FALSE(after.has_type());
  EXPECT_FALSE(after.has_location());
  EXPECT_EQ(after.chassis_ids_size(), 0);
  EXPECT_EQ(after.oem_json(), "{\"new\":true}");
  // The creator and creation time stay as stored, and the caller becomes the updater in both the
  // store and the reply.
  EXPECT_EQ(after.created_by_account_id(), "alice");
  EXPECT_EQ(after.created_at().seconds(), before.created_at().seconds());
  EXPECT_EQ(after.deleted_by_account_id(), before.deleted_by_account_id());
  EXPECT_EQ(after.updated_by_account_id(), "alice");
  EXPECT_EQ(reply->facility().updated_by_account_id(), "alice");
  EXPECT_EQ(reply->facility().oem_json(), "{\"new\":true}");

  // A location and an empty description are stored as sent.
  *f.mutable_location() = full_location<user::RedfishLocation>();
  f.set_description("");
  ASSERT_TRUE(update("alice", f).has_value());
  after = stored(id);
  expect_same_bytes(after.location(), f.location());
  EXPECT_TRUE(after.has_description());
}

TEST_F(FacilitiesTest, UpdateOwnerRules) {
  struct Case {
    std::string name;
    std::function<void(user::Facility&)> owner;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](user::Facility& f) { f.set_owner_account_id("alice"); }, StatusCode::OK},
      {"cleared", [](user::Facility& f) { f.clear_owner(); }, StatusCode::OK},
      {"empty account counts as cleared", [](user::Facility& f) { f.set_owner_account_id(""); }, StatusCode::OK},
      {"given to another account", [](user::Facility& f) { f.set_owner_account_id("bob"); },
       StatusCode::PERMISSION_DENIED},
      {"moved to a team the caller is not in", [](user::Facility& f) { f.set_owner_team_id(kTeam); },
       StatusCode::PERMISSION_DENIED},
  };
  for (const Case& c : cases) {
    // Owned by alice and created by erin, so owner rights and creator rights differ.
    const std::string id = seed_owned_by("alice", "erin");
    const store::Facility before = stored(id);
    user::Facility f = serde::to_user(before);
    c.owner(f);
    auto reply = update("alice", f);
    if (c.code == StatusCode::OK) {
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
      continue;
    }
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().error_code(), c.code) << c.name;
    // A refused owner change leaves the record as it was.
    EXPECT_TRUE(MessageDifferencer::Equals(stored(id), before)) << c.name;
  }

  // Cleared, the creator becomes the owner account.
  const std::string id = seed_owned_by("alice", "erin");
  user::Facility f = serde::to_user(stored(id));
  f.clear_owner();
  ASSERT_TRUE(update("alice", f).has_value());
  // Cleared, the record has no owner. Alice then loses write access, while erin as creator of an
  // unowned facility gains it.
  EXPECT_EQ(stored(id).owner_case(), store::Facility::OWNER_NOT_SET);
  EXPECT_FALSE(update("alice", f).has_value());
  EXPECT_TRUE(update("erin", f).has_value());

  // A team member who may write moves a facility into the team.
  const std::string mine = seed_owned_by("dave", "dave");
  user::Facility g = serde::to_user(stored(mine));
  g.set_owner_team_id(kTeam);
  ASSERT_TRUE(update("dave", g).has_value());
  EXPECT_EQ(stored(mine).owner_team_id(), kTeam);
}

TEST_F(FacilitiesTest, DeleteOfUnknownId) {
  auto reply = remove("alice", "nope");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::NOT_FOUND);
  // An unknown id is refused before any delete reaches the store.
  EXPECT_EQ(store_calls("DeleteFacility"), 0u);
}

TEST_F(FacilitiesTest, ReadRuleMatrix) {
  const std::string by_account = seed_owned_by("alice", "bob", "account-owned");
  const std::string by_team = seed_team_owned(kTeam, "erin", "team-owned");
  // Seeded in an immediately invoked lambda so the id can stay const.
  const std::string unowned = [&] {
    store::Facility f;
    f.set_name("unowned");
    f.set_created_by_account_id("erin");
    return seed(f);
  }();
  struct Case {
    std::string name;
    std::string id;
    std::string caller;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"owner account", by_account, "alice", true},
      {"creator, not owner", by_account, "bob", false},
      {"administrator", by_account, kAdmin, true},
      {"stranger", by_account, "carol", false},
      {"team owner", by_team, "carol", true},
      {"team member", by_team, "dave", true},
      {"creator of a team-owned facility", by_team, "erin", true},
      {"stranger to the team", by_team, "bob", false},
      {"creator of an unowned facility", unowned, "erin", true},
      {"stranger to an unowned facility", unowned, "alice", false},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    auto reply = find(c.caller, c.id);
    if (c.allowed) {
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
      EXPECT_EQ(reply->facility().id(), c.id) << c.name;
      // An allowed read logs nothing.
      EXPECT_TRUE(capture.records().empty()) << c.name;
    } else {
      ASSERT_FALSE(reply.has_value()) << c.name;
      EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED) << c.name;
      EXPECT_EQ(reply.error().error_message(), "Permission denied") << c.name;
      auto records = capture.records();
      ASSERT_EQ(records.size(), 1u) << c.name;
      // Each refused read logs one record naming the caller and the facility.
      EXPECT_NE(records[0].find("Unauthorized attempt to access a facility account=" + c.caller + " facility=" + c.id),
                std::string::npos)
          << c.name;
    }
  }
  auto missing = find("alice", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
}

TEST_F(FacilitiesTest, FindWithAMissingOwnerTeam) {
  const std::string orphan = seed_team_owned("gone", "erin", "orphan");
  seed_owned_by("alice", "alice", "mine");
  // A facility whose owner team is not held is answered as not found, not as a permission error.
  auto reply = find("alice", orphan);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::NOT_FOUND);

  StderrCapture capture;
  // Listing skips the orphan without logging, while its creator still sees it.
  EXPECT_EQ(find_names("alice"), std::vector<std::string>{"mine"});
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(find_names("erin"), std::vector<std::string>{"orphan"});
}

TEST_F(FacilitiesTest, FindManyKeepsReadableOnesInStoreOrder) {
  seed_owned_by("alice", "alice", "a1");
  seed_owned_by("bob", "bob", "b1");
  seed_team_owned(kTeam, "carol", "t1");
  seed_owned_by("alice", "alice", "a2");

  // Results keep the store's order with unreadable records dropped, and no filter is sent when
  // none was given.
  EXPECT_EQ(find_names("alice"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_FALSE(last_store_filter().has_value());
  EXPECT_EQ(find_names("dave"), std::vector<std::string>{"t1"});
  stack.clear_calls();
  // The administrator sees all four in store order, and no team is looked up for that.
  EXPECT_EQ(find_names(kAdmin), (std::vector<std::string>{"a1", "b1", "t1", "a2"}));
  EXPECT_EQ(store_calls("FindTeam"), 0u);

  StderrCapture capture;
  // Erin can read none of the four, and there is one log record per facility.
  EXPECT_TRUE(find_names("erin").empty());
  auto records = capture.records();
  EXPECT_EQ(records.size(), 4u);
}

TEST_F(FacilitiesTest, FindManyFilters) {
  seed_owned_by("alice", "alice", "alice-own");
  seed_owned_by("alice", "carol", "alice-by-carol");
  seed_team_owned(kTeam, "alice", "team-by-alice");
  seed_owned_by("bob", "bob", "bob-own");

  struct Case {
    std::string name;
    std::function<void(user::FacilityFilter&)> filter;
    std::string caller;
    std::vector<std::string> expected;
    std::function<void(const store::FacilityFilter&)> sent;
  };
  const std::vector<Case> cases = {
      {"owner me",
       [](user::FacilityFilter& f) { f.set_owner_account_id("me"); },
       "alice",
       {"alice-own", "alice-by-carol"},
       [](const store::FacilityFilter& s) {
         EXPECT_EQ(s.owner_account_id(), "alice");
         EXPECT_FALSE(s.has_created_by_account_id());
         EXPECT_FALSE(s.has_owner_team_id());
       }},
      {"Me is not me", [](user::FacilityFilter& f) { f.set_owner_account_id("Me"); }, "alice", {},
       [](const store::FacilityFilter& s) { EXPECT_EQ(s.owner_account_id(), "Me"); }},
      {" me is not me", [](user::FacilityFilter& f) { f.set_owner_account_id(" me"); }, "alice", {},
       [](const store::FacilityFilter& s) { EXPECT_EQ(s.owner_account_id(), " me"); }},
      {"creator me stays literal", [](user::FacilityFilter& f) { f.set_created_by_account_id("me"); }, "alice", {},
       [](const store::FacilityFilter& s) { EXPECT_EQ(s.created_by_account_id(), "me"); }},
      {"team me stays literal", [](user::FacilityFilter& f) { f.set_owner_team_id("me"); }, "alice", {},
       [](const store::FacilityFilter& s) { EXPECT_EQ(s.owner_team_id(), "me"); }},
      {"creator", [](user::FacilityFilter& f) { f.set_created_by_account_id("alice"); }, "alice",
       {"alice-own", "team-by-alice"}, [](const store::FacilityFilter&) {}},
      {"owner team", [](user::FacilityFilter& f) { f.set_owner_team_id(kTeam); }, "dave", {"team-by-alice"},
       [](const store::FacilityFilter&) {}},
      {"other owner, unreadable", [](user::FacilityFilter& f) { f.set_owner_account_id("bob"); }, "alice", {},
       [](const store::FacilityFilter& s) { EXPECT_EQ(s.owner_account_id(), "bob"); }},
      {"present but empty owner matches no owned facility",
       [](user::FacilityFilter& f) { f.set_owner_account_id(""); }, kAdmin, {},
       [](const store::FacilityFilter& s) { EXPECT_TRUE(s.has_owner_account_id()); }},
      {"empty filter selects everything", [](user::FacilityFilter&) {}, kAdmin,
       {"alice-own", "alice-by-carol", "team-by-alice", "bob-own"},
       [](const store::FacilityFilter& s) { EXPECT_EQ(s.ByteSizeLong(), 0u); }},
      {"fields combine", [](user::FacilityFilter& f) { f.set_owner_account_id("me"); f.set_created_by_account_id("carol"); },
       "alice", {"alice-by-carol"}, [](const store::FacilityFilter&) {}},
  };
  for (const Case& c : cases) {
    user::FacilityFilter filter;
    c.filter(filter);
    EXPECT_EQ(find_names(c.caller, filter), c.expected) << c.name;
    // find_names always sent a filter here, so the store request must carry one. The family never
    // fills the combined owner-or-teams field.
    auto sent = last_store_filter();
    ASSERT_TRUE(sent.has_value()) << c.name;
    EXPECT_FALSE(sent->has_owner_account_id_or_one_of_owner_team_ids()) << c.name;
    c.sent(*sent);
  }
}

TEST_F(FacilitiesTest, StoreFilterOwnerAccountOrTeams) {
  seed_owned_by("alice", "alice", "alice");
  seed_team_owned(kTeam, "carol", "team");
  seed_team_owned("other", "carol", "other");
  seed_owned_by("", "carol", "empty-owner");

  // Asks the store backend directly, bypassing the family, to test the combined owner-or-teams
  // filter. block_on waits for the answer.
  auto names = [&](const std::string& account, std::vector<std::string> teams) {
    store::FindFacilitiesRequest request;
    auto* either = request.mutable_filter()->mutable_owner_account_id_or_one_of_owner_team_ids();
    either->set_owner_account_id(account);
    for (auto& t : teams) either->add_owner_team_ids(t);
    auto reply = zorvan::block_on(zorvan::backend::ask<zorvan::store_rpc::find_facilities>(backends, request));
    EXPECT_TRUE(reply.has_value());
    std::vector<std::string> out;
    if (reply)
      for (const auto& f : reply->facilities()) out.push_back(f.name());
    return out;
  };
  EXPECT_EQ(names("alice", {kTeam}), (std::vector<std::string>{"alice", "team"}));
  // The empty account in the combined filter does not match the facility whose owner account is
  // empty; only the listed team matches.
  EXPECT_EQ(names("", {"other"}), std::vector<std::string>{"other"});
  // With an empty account and no teams, nothing matches.
  EXPECT_TRUE(names("", {}).empty());
}

TEST(FacilityFamily, AStoreReplyWithoutTheRecordIsInternal) {
  using zorvan::user_server::v1::facilities::FacilityFamily;
  // The same check for each of the three store replies the family relies on: one without its
  // record is an internal error.
  zorvan::testing::expect_reply_without_record_is_internal<FacilityFamily, store::FindFacilityResponse,
                                                           store::CreateFacilityResponse, store::UpdateFacilityResponse>();
}

}  // namespace
