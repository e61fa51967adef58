// The chassis RPCs against the backend stand-ins (with the device
// reconfiguration they trigger), and the chassis record conversions.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/families/chasses.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/chassis.hpp"
#include "server/v1/store_serde/device.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/store/v1/chassis_relations.pb.h"
#include "zorvan/store/v1/chassis_type.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/facility.pb.h"
#include "zorvan/store/v1/file.pb.h"
#include "zorvan/store/v1/tag.pb.h"
#include "zorvan/user/v1/chassis_ops.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::chassis;
namespace references = zorvan::user_server::v1::references;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::Fill;
using zorvan::testing::filled;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;
using Ids = std::vector<std::string>;

// Full method name under which the stack logs reconfiguration calls; reconfigured() reads the
// requests logged under it to learn which devices were reconfigured and in what order.
const std::string kReconfigure = "/zorvan.reconfig.v1.Reconfig/ReconfigureDevice";
// SetUp seeds both teams before every RPC test, and the read and write rule cases depend on this
// split: carol owns team-1 and dave is its member, alice owns team-2 alone, and bob and erin
// belong to neither.
const std::string kTeam = "team-1";   // owned by carol, dave is a member
const std::string kTeam2 = "team-2";  // owned by alice

// Validation detail texts. Each is compared word for word against an error record's detail and,
// joined with "; ", against an INVALID_ARGUMENT message, so any change to their wording must also
// be made here.
const std::string kName = "A name is required";
const std::string kType = "A chassis type, when referenced, must be valid";
const std::string kChild = "A child chassis, when referenced, must be valid";
const std::string kDevice = "A device, when referenced, must be valid";
const std::string kParent = "A parent chassis, when referenced, must be valid";
const std::string kSelf = "A chassis cannot contain itself";
// Also the whole error message when Create or Update refuses a facility the caller may not read.
const std::string kFacility = "A facility, when referenced, must be valid";

// ---------------------------------------------------------------------------
// conversions

// Every field both forms have goes over and comes back; the user form's
// metrics_subscription_ids is dropped on the way to the store.
TEST(ChassisSerde, EveryFieldBothWays) {
  // Both fill modes are run with two variants each, so every shared field is checked with
  // differing values. Passing the other form's descriptor keeps the fill to the fields both forms
  // have; without it the user-only list would break the round trip.
  for (Fill how : {Fill::Values, Fill::Defaults}) {
    for (int v = 0; v < 2; ++v) {
      SCOPED_TRACE(std::to_string(v));
      const auto user_record = filled<user::Chassis>(how, v, store::Chassis::descriptor());
      // MessageDifferencer::Equals compares every set field, so a value dropped or altered on
      // either leg, or a presence lost, fails this check.
      EXPECT_TRUE(MessageDifferencer::Equals(serde::to_user(serde::to_store(user_record)), user_record));
      const auto stored = filled<store::Chassis>(how, v, user::Chassis::descriptor());
      EXPECT_TRUE(MessageDifferencer::Equals(serde::to_store(serde::to_user(stored)), stored));
    }
  }
  // A record holding nothing but the user-only list. An empty store encoding shows that the list
  // leaves no trace there.
  user::Chassis with_metrics;
  with_metrics.add_metrics_subscription_ids("m");
  EXPECT_EQ(serde::to_store(with_metrics).ByteSizeLong(), 0u);
}

// The three lists sit under different field numbers in the two forms. A conversion that copied by
// number would silently swap their meanings, and this test catches that.
TEST(ChassisSerde, ListsKeepTheirMeaningUnderTheirOwnNumbers) {
  user::Chassis c;
  c.add_tag_ids("T");
  c.add_ancestor_chassis_ids("A");
  c.add_ancestor_facility_ids("F");
  // Pins the user form's exact encoding. The one-letter values come out in the order A, F, T.
  EXPECT_EQ(c.SerializeAsString(), std::string("\xBA\x02\x01" "A" "\xC2\x02\x01" "F" "\xCA\x02\x01" "T", 12));
  store::Chassis s = serde::to_store(c);
  // Under the same leading bytes the store encoding carries T, A, F. So the tag value moved to the
  // store's tag list and did not stay in the slot that held it in the user form.
  EXPECT_EQ(s.SerializeAsString(), std::string("\xBA\x02\x01" "T" "\xC2\x02\x01" "A" "\xCA\x02\x01" "F", 12));
  // Converting back must put each value into the accessor it started in.
  user::Chassis back = serde::to_user(s);
  EXPECT_EQ(back.tag_ids(0), "T");
  EXPECT_EQ(back.ancestor_chassis_ids(0), "A");
}

TEST(ChassisSerde, EnumsPresenceAndOwnerAreCarried) {
  user::Chassis c;
  c.set_type(user::RedfishChassis::Blade);  // 0, present
  // 99 is not a named value. It must come through unchanged in both directions, neither clamped
  // nor dropped.
  c.set_thermal_direction(static_cast<user::RedfishChassis::ThermalDirection>(99));
  // An empty string that is explicitly set must stay present after conversion. The import
  // comparison treats an absent field as different from an empty one.
  c.set_asset_tag("");
  c.set_owner_team_id("t");
  store::Chassis s = serde::to_store(c);
  EXPECT_TRUE(s.has_type());
  EXPECT_EQ(s.type(), 0);
  EXPECT_EQ(s.thermal_direction(), 99);
  // Never set in the user record, so it must stay absent in the store record.
  EXPECT_FALSE(s.has_environmental_class());
  EXPECT_TRUE(s.has_asset_tag());
  EXPECT_TRUE(s.has_owner_team_id());
  EXPECT_EQ(serde::to_user(s).thermal_direction(), 99);
  // An empty user record leaves the store's owner oneof unset; it does not pick an account owner
  // with empty text.
  EXPECT_EQ(serde::to_store(user::Chassis{}).owner_case(), store::Chassis::OWNER_NOT_SET);
}

// The filter conversion keeps each field's presence, including for empty strings, and keeps the
// repeated entries as they are, the empty id included.
TEST(ChassisSerde, FilterKeepsPresenceAndText) {
  user::ChassisFilter filter;
  filter.set_asset_tag("a");
  filter.set_chassis_type_id("");
  filter.set_created_by_account_id("me");
  filter.set_facility_id("f");
  filter.set_id("i");
  filter.set_name("");
  filter.set_owner_team_id("t");
  filter.set_owner_account_id("me");
  filter.set_parent_chassis_id("p");
  filter.set_type(user::RedfishChassis::Blade);
  filter.add_ids("x");
  filter.add_ids("");
  filter.add_tag_ids("g");
  store::ChassisFilter s = serde::filter_to_store(filter);
  // Same numbers, same values: the encodings agree byte for byte.
  EXPECT_EQ(s.SerializeAsString(), filter.SerializeAsString());
  // The user filter sets both owner fields, yet filter_to_store leaves this store-only combined
  // field unset.
  EXPECT_FALSE(s.has_owner_account_id_or_one_of_owner_team_ids());
  // A default user filter yields no type, so an enum value of zero is not turned into a type
  // condition.
  EXPECT_FALSE(serde::filter_to_store(user::ChassisFilter{}).has_type());
}

// A store chassis with a value in every shared field and the fixed id "stored". The merge and
// comparison tests use it as the record already held, and Create uses it as its input.
store::Chassis stored_record() {
  store::Chassis s = serde::to_store(filled<user::Chassis>(Fill::Values, 0, store::Chassis::descriptor()));
  s.set_id("stored");
  return s;
}

// Both paths must overwrite every content field from the update, clearing those the update leaves
// unset. The id, the audit fields and the ancestor lists must stay as stored: assign_from_user_pb
// is the update merge and assign is the import copy.
TEST(ChassisSerde, UpdateMergeAndImportCopyReplaceTheContentFieldsOnly) {
  const store::Chassis stored = stored_record();
  // Variant 1 differs from the variant-0 stored record in its values, so any field taken from the
  // wrong side shows up.
  user::Chassis update = filled<user::Chassis>(Fill::Values, 1);
  // Clearing two content fields shows that absence in the update clears the stored value instead
  // of keeping it; the has_description and device_ids checks below test this.
  update.clear_description();
  update.clear_device_ids();

  store::Chassis merged = stored;
  serde::assign_from_user_pb(merged, update);
  store::Chassis copied = stored;
  // The import copy is given a store record, so the update goes through to_store first.
  serde::assign(copied, serde::to_store(update));
  for (const store::Chassis* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), stored.created_by_account_id());
    EXPECT_EQ(r->created_at().seconds(), stored.created_at().seconds());
    EXPECT_EQ(r->updated_by_account_id(), stored.updated_by_account_id());
    EXPECT_EQ(r->deleted_by_account_id(), stored.deleted_by_account_id());
    EXPECT_EQ(Ids(r->ancestor_chassis_ids().begin(), r->ancestor_chassis_ids().end()),
              Ids(stored.ancestor_chassis_ids().begin(), stored.ancestor_chassis_ids().end()));
    EXPECT_EQ(Ids(r->ancestor_facility_ids().begin(), r->ancestor_facility_ids().end()),
              Ids(stored.ancestor_facility_ids().begin(), stored.ancestor_facility_ids().end()));
    EXPECT_FALSE(r->has_description());
    EXPECT_EQ(r->device_ids_size(), 0);
    EXPECT_EQ(r->name(), update.name());
    EXPECT_EQ(r->type(), update.type());
    EXPECT_EQ(r->owner_account_id(), update.owner_account_id());
    // Every content field now agrees with the update.
    user::Chassis content = update;
    *content.mutable_ancestor_chassis_ids() = r->ancestor_chassis_ids();
    *content.mutable_ancestor_facility_ids() = r->ancestor_facility_ids();
    // same ignores the id and the audit fields, as ImportChangeTest shows. Once the kept ancestor
    // lists are copied into content, any remaining content field that differs from the update
    // fails this check.
    EXPECT_TRUE(serde::same(content, *r));
  }
}

// serde::same tells whether an imported user record differs from the stored one. Each case changes
// one thing in a copy of an equal record and states whether the two must still compare the same.
TEST(ChassisSerde, ImportChangeTest) {
  store::Chassis stored = stored_record();
  // An account owner of "x" lets the team-owner case below reuse the same text, so only the oneof
  // case tells the two owners apart.
  stored.set_owner_account_id("x");
  // A stored float for the float case and the NaN check to work against. 1.5 is exact in float, so
  // the trip through to_user leaves it equal.
  stored.set_depth_mm(1.5f);
  // Built from stored, so base compares the same by construction; the "unchanged" case relies on
  // this.
  const user::Chassis base = serde::to_user(stored);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(user::Chassis&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](user::Chassis&) {}, true},
      {"id, audit fields and metrics subscriptions are not compared",
       [](user::Chassis& c) {
         c.set_id("z");
         c.set_created_by_account_id("z");
         c.clear_updated_at();
         c.add_metrics_subscription_ids("m");
       },
       true},
      {"device order counts", [](user::Chassis& c) { c.mutable_device_ids()->SwapElements(0, 1); }, false},
      {"ancestor lists are compared", [](user::Chassis& c) { c.add_ancestor_chassis_ids("a"); }, false},
      {"absent differs from empty", [](user::Chassis& c) { c.clear_asset_tag(); }, false},
      {"a float", [](user::Chassis& c) { c.set_depth_mm(2.5f); }, false},
      {"an enum", [](user::Chassis& c) { c.clear_type(); }, false},
      {"a flag", [](user::Chassis& c) { c.set_tainted(!c.tainted()); }, false},
      {"a team owner differs from an account owner of the same text",
       [](user::Chassis& c) { c.set_owner_team_id("x"); }, false},
      {"unset owner", [](user::Chassis& c) { c.clear_owner(); }, false},
      {"tags", [](user::Chassis& c) { c.clear_tag_ids(); }, false},
  };
  // Each case starts from a fresh copy of base, so one case's change never carries into the next.
  for (const Case& c : cases) {
    user::Chassis imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
  // Not a number equals nothing, itself included.
  stored.set_depth_mm(nan);
  // to_user carries the NaN across, yet same still reports a difference for this unmodified
  // conversion, because a comparison with NaN is false.
  user::Chassis with_nan = serde::to_user(stored);
  EXPECT_FALSE(serde::same(with_nan, stored));
}

// device::to_user must fill every user-form field from the store record, and the store-only values
// must stay out of the answer.
TEST(ChassisSerde, DeviceAnswerCarriesEveryUserField) {
  for (Fill how : {Fill::Values, Fill::Defaults}) {
    for (int v = 0; v < 2; ++v) {
      SCOPED_TRACE(std::to_string(v));
      auto stored = filled<store::Device>(how, v, user::Device::descriptor());
      // A value that only the store record holds. The comparison below shows it does not reach the
      // converted device.
      stored.set_netboot_profile_id("store only");
      // Through the wire once, so that the fill's repeated map key counts once.
      user::Device expected;
      ASSERT_TRUE(expected.ParseFromString(filled<user::Device>(how, v, store::Device::descriptor()).SerializeAsString()));
      // The reservation fields stay with the store.
      expected.clear_reserved_at();
      expected.clear_reserved_by_service_instance_id();
      expected.clear_reserved_by_account_id();
      // The comparison runs against the expected record after its three reservation fields are
      // cleared, so those fields must come out absent.
      const user::Device converted = zorvan::user_server::v1::store_serde::device::to_user(stored);
      std::string differences;
      MessageDifferencer differencer;
      // Collects each differing field path, so a failure names the field instead of only failing.
      differencer.ReportDifferencesToString(&differences);
      EXPECT_TRUE(differencer.Compare(converted, expected)) << differences;
    }
  }
}

// Runs the shared check with this family and its three store reply types. As the test name says, a
// store answer that lacks its record must come back as INTERNAL.
TEST(ChassisSerde, AStoreReplyWithoutTheRecordIsInternal) {
  zorvan::testing::expect_reply_without_record_is_internal<zorvan::user_server::v1::chasses::ChassisFamily,
                                                           store::FindChassisResponse, store::CreateChassisResponse,
                                                           store::UpdateChassisResponse>();
}

// ---------------------------------------------------------------------------
// RPCs

class ChassisTest : public zorvan::testing::FamilyFixture {
 protected:
  // The first argument has the form of the log targets seen in captured records (compare the
  // device_reconfig target checked below). The names are the accounts the cases call as.
  ChassisTest() : FamilyFixture("zorvan_user_server::v1::chasses", {"alice", "bob", "carol", "dave", "erin"}) {}

  void SetUp() override {
    // The base SetUp must run first, so that seed_team has a stack to write into.
    FamilyFixture::SetUp();
    seed_team(kTeam, "carol", "carol", {"dave"});
    seed_team(kTeam2, "alice", "alice", {});
  }

  // A chassis owned by an account (`team` empty) or a team.
  std::string seed_chassis(const std::string& owner, const std::string& creator, const std::string& name = "Rack",
                           const std::string& team = "") {
    store::Chassis c;
    c.set_name(name);
    // Exactly one owner is set. An empty team selects account ownership, so team chassis are
    // seeded with "" as the account owner.
    if (team.empty()) c.set_owner_account_id(owner);
    else c.set_owner_team_id(team);
    c.set_created_by_account_id(creator);
    // seed returns the id under which the record was stored, and the cases reference the record by
    // that id.
    return seed(c);
  }
  std::string seed_device(const std::string& owner, const std::string& team = "") {
    store::Device d;
    d.set_name("node");
    if (team.empty()) d.set_owner_account_id(owner);
    else d.set_owner_team_id(team);
    // The owning account is also recorded as creator. A team device has an empty creator.
    d.set_created_by_account_id(owner);
    return seed(d);
  }
  std::string seed_facility(const std::string& owner) {
    store::Facility f;
    f.set_name("Site");
    f.set_owner_account_id(owner);
    f.set_created_by_account_id(owner);
    return seed(f);
  }
  // Dereferences the optional without checking it, so call this only for ids that exist in the
  // store.
  store::Chassis stored(const std::string& id) { return *stack.store().get<store::Chassis>(id); }
  // The devices reconfigured so far, in call order.
  Ids reconfigured() {
    Ids out;
    for (const auto& call : stack.calls(kReconfigure)) {
      zorvan::reconfig::v1::ReconfigureDeviceRequest request;
      // Each logged request is copied into the concrete type to read its device_id; the output
      // keeps the order of the calls.
      request.CopyFrom(*call.request);
      out.push_back(request.device_id());
    }
    return out;
  }
  // The `ids` of the last store call of `rpc` (FindDevices or FindChasses).
  template <class Request>
  Ids last_filter_ids(const std::string& rpc) {
    auto requests = store_requests<Request>(rpc);
    // A sentinel and not an empty list, so a test that expects some ids cannot pass when the RPC
    // was never made.
    if (requests.empty()) return {"(no call)"};
    // Read-backs fetch whole records, so a field mask on the request would fail here.
    EXPECT_FALSE(requests.back().has_field_mask());
    return Ids(requests.back().filter().ids().begin(), requests.back().filter().ids().end());
  }

  // validate, create, update, remove and find wrap one record or id in the RPC's request and send
  // it as the given account. An empty account is unauthenticated, as MissingChassisAndCredentials
  // shows.
  zorvan::Result<user::ValidateChassisResponse> validate(const std::string& account, const user::Chassis& c) {
    user::ValidateChassisRequest request;
    *request.mutable_chassis() = c;
    return as<user::ValidateChassisResponse>(account, "ValidateChassis", request);
  }
  zorvan::Result<user::CreateChassisResponse> create(const std::string& account, const user::Chassis& c) {
    user::CreateChassisRequest request;
    *request.mutable_chassis() = c;
    return as<user::CreateChassisResponse>(account, "CreateChassis", request);
  }
  zorvan::Result<user::UpdateChassisResponse> update(const std::string& account, const user::Chassis& c) {
    user::UpdateChassisRequest request;
    *request.mutable_chassis() = c;
    return as<user::UpdateChassisResponse>(account, "UpdateChassis", request);
  }
  zorvan::Result<user::DeleteChassisResponse> remove(const std::string& account, const std::string& id) {
    user::DeleteChassisRequest request;
    request.set_id(id);
    return as<user::DeleteChassisResponse>(account, "DeleteChassis", request);
  }
  zorvan::Result<user::FindChassisResponse> find(const std::string& account, const std::string& id,
                                                 bool related = false) {
    user::FindChassisRequest request;
    request.set_id(id);
    request.set_include_related(related);
    return as<user::FindChassisResponse>(account, "FindChassis", request);
  }
  // Returns the names in reply order. If the RPC fails, it records a test failure and returns an
  // empty list.
  Ids find_names(const std::string& account, std::optional<user::ChassisFilter> filter = {}) {
    user::FindChassesRequest request;
    if (filter) *request.mutable_filter() = *filter;
    auto reply = as<user::FindChassesResponse>(account, "FindChasses", request);
    // The ternary keeps error() from being called on a successful reply.
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().error_message());
    Ids names;
    if (reply)
      for (const auto& c : reply->chasses()) names.push_back(c.name());
    return names;
  }
};

// Collects the detail texts in order, while checking that every validation error record has the
// same fixed shape: title "Validation Error", status "400", and no id, code or meta.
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

// Works on any list of records that have id(), whether a repeated field or a vector.
template <class List>
Ids ids_of(const List& records) {
  Ids out;
  for (const auto& r : records) out.push_back(r.id());
  return out;
}

// Each case starts from a chassis named "Rack", applies its shape as the given caller, and expects
// these problem details in order; an empty list means the chassis is valid. Validate answers
// successfully even when there are problems.
TEST_F(ChassisTest, ValidationRules) {
  const std::string mine = seed_chassis("alice", "alice");
  const std::string theirs = seed_chassis("bob", "bob");
  const std::string team = seed_chassis("", "carol", "team", kTeam);
  const std::string my_device = seed_device("alice");
  const std::string their_device = seed_device("bob");
  store::ChassisType type;
  type.set_manufacturer("Acme");
  // A chassis type with only a manufacturer. FindWithRelatedRecords shows that chassis types have
  // no read rule, so any caller may reference this one.
  const std::string type_id = seed(type);
  const std::string alices_site = seed_facility("alice");
  store::Facility site;
  site.set_name("Site");
  // A team-owned facility created by carol. dave, as a member of the team, may read it, and the
  // second facility case relies on this.
  site.set_owner_team_id(kTeam);
  site.set_created_by_account_id("carol");
  const std::string teams_site = seed(site);

  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::Chassis&)> shape;
    Ids expected;
  };
  const std::vector<Case> cases = {
      {"valid", "alice",
       [&](user::Chassis& c) {
         c.set_chassis_type_id(type_id);
         // The same chassis may be listed as child and also named as parent. Only a reference to
         // the chassis's own id is refused, and only when the id is set, which it is not here.
         c.add_child_chassis_ids(mine);
         c.add_device_ids(my_device);
         c.set_parent_chassis_id(mine);
         c.set_facility_id("no such facility");  // not held: left as named
       },
       {}},
      {"unreadable facility", "bob", [&](user::Chassis& c) { c.set_facility_id(alices_site); }, {kFacility}},
      {"team member's facility", "dave", [&](user::Chassis& c) { c.set_facility_id(teams_site); }, {}},
      {"empty name", "alice", [](user::Chassis& c) { c.clear_name(); }, {kName}},
      {"missing chassis type", "alice", [](user::Chassis& c) { c.set_chassis_type_id("nope"); }, {kType}},
      {"empty chassis type id is looked up", "alice", [](user::Chassis& c) { c.set_chassis_type_id(""); }, {kType}},
      {"missing child twice", "alice",
       [](user::Chassis& c) {
         // The same missing id listed twice gives two problems, so entries are not deduplicated
         // before the lookups.
         c.add_child_chassis_ids("nope");
         c.add_child_chassis_ids("nope");
       },
       {kChild, kChild}},
      {"unreadable child counts as missing", "alice", [&](user::Chassis& c) { c.add_child_chassis_ids(theirs); },
       {kChild}},
      {"missing device", "alice", [](user::Chassis& c) { c.add_device_ids("nope"); }, {kDevice}},
      {"unreadable device counts as missing", "alice", [&](user::Chassis& c) { c.add_device_ids(their_device); },
       {kDevice}},
      {"missing parent", "alice", [](user::Chassis& c) { c.set_parent_chassis_id("nope"); }, {kParent}},
      {"empty parent is looked up", "alice", [](user::Chassis& c) { c.set_parent_chassis_id(""); }, {kParent}},
      {"unreadable parent counts as missing", "alice", [&](user::Chassis& c) { c.set_parent_chassis_id(theirs); },
       {kParent}},
      {"itself as child", "alice",
       [&](user::Chassis& c) {
         // With the id set to an existing chassis, an entry equal to that id yields kSelf alone
         // and no kChild, so that entry is judged before any lookup.
         c.set_id(mine);
         c.add_child_chassis_ids(mine);
       },
       {kSelf}},
      {"itself as parent", "alice",
       [&](user::Chassis& c) {
         c.set_id(mine);
         c.set_parent_chassis_id(mine);
       },
       {kSelf}},
      {"team member may reference", "dave", [&](user::Chassis& c) { c.set_parent_chassis_id(team); }, {}},
      {"administrator may reference any", kAdmin,
       [&](user::Chassis& c) {
         // The administrator reads everything, so bob's chassis and device are valid references
         // for it.
         c.add_child_chassis_ids(theirs);
         c.add_device_ids(their_device);
       },
       {}},
      {"problems in order", "alice",
       [&](user::Chassis& c) {
         // The setters run in a mixed order, yet the problems come in a fixed order: name, type,
         // child entries in list order (here self, then missing), devices, parent.
         c.clear_name();
         c.set_id(mine);
         c.set_parent_chassis_id("nope");
         c.add_device_ids("nope");
         c.add_child_chassis_ids(mine);
         c.add_child_chassis_ids("nope");
         c.set_chassis_type_id("nope");
       },
       {kName, kType, kSelf, kChild, kDevice, kParent}},
  };
  for (const Case& c : cases) {
    user::Chassis chassis;
    chassis.set_name("Rack");
    c.shape(chassis);
    // Problems come back as error records in a successful reply, which is why the reply must have
    // a value.
    auto reply = validate(c.caller, chassis);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
  }
}

// A lookup (or the read check of what it found) failing with anything but
// NotFound ends validation: its status is the answer, the problems found so
// far are dropped, no later lookup is made, and one error record names it.
TEST_F(ChassisTest, ALookupFailureEndsValidationWithItsStatus) {
  // Owned by alice, who can read it without a team lookup, unlike the team chassis after it.
  const std::string mine = seed_chassis("alice", "alice");
  const std::string team = seed_chassis("", "carol", "team", kTeam);
  struct Case {
    // failing is the store method made to fail, record is the message text of the one log record
    // expected, and not_called lists the lookups that must never be made.
    std::string failing;  // the store RPC that fails
    std::function<void(user::Chassis&)> shape;
    std::string record;
    Ids not_called;
  };
  const std::vector<Case> cases = {
      {"FindChassisType",
       [](user::Chassis& c) {
         // The type is looked up before the children, so the failing type lookup keeps the missing
         // child from ever being looked up.
         c.set_chassis_type_id("t");
         c.add_child_chassis_ids("nope");
       },
       "Failure looking up chassis type", {"FindChassis"}},
      // The second child's owning team cannot be looked up.
      {"FindTeam",
       [&](user::Chassis& c) {
         // The first child needs no team lookup. The second needs FindTeam for alice's read check,
         // and that lookup fails, so the third child and the device are never reached.
         c.add_child_chassis_ids(mine);
         c.add_child_chassis_ids(team);
         c.add_child_chassis_ids("nope");
         c.add_device_ids("nope");
       },
       "Failure looking up child chassis", {"FindDevice"}},
      {"FindDevice",
       [](user::Chassis& c) {
         // The first device lookup fails, so the parent, which comes later in the order, is never
         // looked up.
         c.add_device_ids("d");
         c.add_device_ids("e");
         c.set_parent_chassis_id("nope");
       },
       "Failure looking up device", {"FindChassis"}},
      {"FindChassis", [](user::Chassis& c) { c.set_parent_chassis_id("p"); }, "Failure looking up parent chassis", {}},
  };
  for (const Case& c : cases) {
    user::Chassis chassis;  // no name: that problem is dropped with the rest
    c.shape(chassis);
    // Cleared for each case, so the not_called counts cover only this one validation.
    stack.clear_calls();
    StderrCapture capture;
    // Only the next call of that store method fails; the count of 1 limits it.
    stack.fail_next(kStore + c.failing, grpc::Status(StatusCode::UNAVAILABLE, "down"), 1);
    auto reply = validate("alice", chassis);
    ASSERT_FALSE(reply.has_value()) << c.record;
    EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE) << c.record;
    EXPECT_EQ(reply.error().error_message(), "down") << c.record;
    // Each later lookup in the fixed order must have been skipped.
    for (const auto& rpc : c.not_called) EXPECT_EQ(store_calls(rpc), 0u) << c.record << ": " << rpc;
    auto records = family_records(capture);
    ASSERT_EQ(records.size(), 1u) << c.record;
    EXPECT_NE(records[0].find("ERROR"), std::string::npos) << c.record;
    // The record must name the failing lookup, followed by its error as an err= field.
    EXPECT_NE(records[0].find(c.record + " err="), std::string::npos) << records[0];
  }
}

// A chassis lists at most references::kMaxListed child chassis and devices:
// more are refused with the limit's text before anything is looked up, by
// Validate, Create, Update and the import (dry run or not) alike. At the
// limit every entry but the chassis itself is looked up, once, and the
// problems come in list order.
TEST_F(ChassisTest, TooLongListsAreRefusedBeforeAnyLookup) {
  // The chassis the crowded requests update, and the only id that can stand for the chassis itself
  // in the list at the limit.
  const std::string rack = seed_chassis("alice", "alice");
  const std::string other = seed_chassis("alice", "alice", "Other");
  const std::string theirs = seed_chassis("bob", "bob");
  const std::string my_device = seed_device("alice");
  const std::string their_device = seed_device("bob");
  struct Case {
    std::string lookup;  // the store RPC that looks one entry up
    std::string limit;
    std::function<void(user::Chassis&, const std::string&)> add;
    std::string readable, unreadable;
    bool self;  // whether the list at the limit names the chassis itself too
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"FindChassis", "A chassis may list at most 1000 child chassis",
       [](user::Chassis& c, const std::string& id) { c.add_child_chassis_ids(id); }, other, theirs, true, kChild},
      {"FindDevice", "A chassis may list at most 1000 devices",
       [](user::Chassis& c, const std::string& id) { c.add_device_ids(id); }, my_device, their_device, false,
       kDevice},
  };
  // Counts the lookups of the made-up "listed-" ids. The limit check must leave this count at zero
  // for every RPC.
  const auto listed_asked = [&](const std::string& rpc) {
    const Ids asked = asked_ids(rpc);
    return std::count_if(asked.begin(), asked.end(), [](const std::string& id) { return id.starts_with("listed-"); });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lookup);
    const auto expect_limit = [&](const auto& refused) {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(refused.error().error_message(), c.limit);
    };
    // Starts from the stored rack so that Update targets an existing record. The type is set to
    // one that does not exist, so if the type were looked up it would add kType; a lone limit
    // problem shows it was not.
    user::Chassis crowded = serde::to_user(stored(rack));
    crowded.set_chassis_type_id("no such type");
    // The loop runs from 0 up to kMaxListed inclusive, so it adds kMaxListed + 1 entries, one over
    // the limit.
    for (int i = 0; i <= references::kMaxListed; ++i) c.add(crowded, "listed-" + std::to_string(i));
    stack.clear_calls();
    auto checked = validate("alice", crowded);
    ASSERT_TRUE(checked.has_value()) << checked.error().error_message();
    // Validate reports the limit as its only problem. The other paths below refuse with
    // INVALID_ARGUMENT carrying the same text.
    EXPECT_EQ(details(*checked), Ids{c.limit});
    expect_limit(update("alice", crowded));
    // Create is sent the same crowded record without the id that Update needed.
    crowded.clear_id();
    expect_limit(create("alice", crowded));
    for (bool dry : {true, false}) {
      user::ImportRequest request;
      request.set_dry_run(dry);
      *request.add_chasses() = crowded;
      // An id the store does not hold, so a write would create "crowded"; the check below shows no
      // record was written, whether for a dry run or not.
      request.mutable_chasses(0)->set_id("crowded");
      expect_limit(as<user::ImportResponse>("alice", "Import", request));
    }
    // None of the paths looked up a listed entry or the type, and none wrote a chassis.
    EXPECT_EQ(listed_asked(c.lookup), 0);
    EXPECT_EQ(store_calls("FindChassisType"), 0u);
    EXPECT_EQ(store_calls("CreateChassis") + store_calls("UpdateChassis"), 0u);
    EXPECT_FALSE(stack.store().get<store::Chassis>("crowded").has_value());

    Ids entries;
    // Exactly kMaxListed entries, which the limit accepts, so every entry goes to lookup.
    for (int i = 0; i < references::kMaxListed; ++i) entries.push_back("listed-" + std::to_string(i));
    entries[0] = c.readable;
    entries[1] = c.unreadable;
    // Only the child list puts the chassis itself in the middle, at index 500, to show that kSelf
    // lands in list position among the lookup results.
    if (c.self) entries[500] = rack;
    user::Chassis full;
    full.set_id(rack);
    full.set_name("Rack");
    Ids expected, asked;
    for (const std::string& entry : entries) {
      c.add(full, entry);
      // The self entry gives kSelf without a lookup. Every other entry is looked up once, and
      // every entry except the readable one gives the problem: bob's record because it cannot be
      // read, the "listed-" ids because they do not exist.
      if (entry == rack) {
        expected.push_back(kSelf);
        continue;
      }
      asked.push_back(entry);
      if (entry != c.readable) expected.push_back(c.problem);
    }
    // Sorted because asked_ids is not compared in list order. Only the set of lookups, each entry
    // once, is pinned, while the problems still come in list order.
    std::sort(asked.begin(), asked.end());
    stack.clear_calls();
    auto looked_up = validate("alice", full);
    ASSERT_TRUE(looked_up.has_value()) << looked_up.error().error_message();
    EXPECT_EQ(details(*looked_up), expected);
    EXPECT_EQ(asked_ids(c.lookup), asked);
  }
}

// A chassis is not put in a facility the caller may not read: Create and
// Update refuse it with the chassis's answer and write nothing. One the
// caller may read, or one the store does not hold, is accepted; one the
// chassis is already in stands, so that another field can still change, by
// the RPC or the import.
TEST_F(ChassisTest, AFacilityTheCallerMayNotReadIsNotStored) {
  // Two facilities with different owners; bob may read only his own.
  const std::string alices = seed_facility("alice");
  const std::string bobs = seed_facility("bob");
  const auto expect_refused = [&](const auto& reply) {
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(reply.error().error_message(), kFacility);
  };
  user::Chassis placed;
  placed.set_name("Rack");
  placed.set_facility_id(alices);
  stack.clear_calls();
  // bob may not read alice's facility, so Create is refused before any write.
  expect_refused(create("bob", placed));
  EXPECT_EQ(store_calls("CreateChassis"), 0u);

  const std::string rack = seed_chassis("bob", "bob");
  user::Chassis moved = serde::to_user(stored(rack));
  moved.set_facility_id(alices);
  expect_refused(update("bob", moved));
  moved.set_facility_id(bobs);
  // Moving into bob's own facility succeeds, so the rack now stands in bobs.
  ASSERT_TRUE(update("bob", moved).has_value());
  moved.set_facility_id(alices);  // from one facility to another's
  expect_refused(update("bob", moved));
  // The refused move wrote nothing; the rack is still in bob's facility.
  EXPECT_EQ(stored(rack).facility_id(), bobs);

  // A facility the caller may read is accepted, and so is an id the store does not hold; either is
  // stored exactly as sent.
  for (const std::string& accepted : {bobs, std::string("no such facility")}) {
    placed.set_facility_id(accepted);
    auto created = create("bob", placed);
    ASSERT_TRUE(created.has_value()) << accepted << ": " << created.error().error_message();
    EXPECT_EQ(stored(created->chassis().id()).facility_id(), accepted);
  }

  // Bob's chassis stands in Alice's facility (she has taken it back from a
  // team, say): bob still renames it, by the RPC and the import.
  store::Chassis kept;
  kept.set_name("Rack");
  kept.set_owner_account_id("bob");
  kept.set_created_by_account_id("bob");
  kept.set_facility_id(alices);
  // Seeded directly, so the record stands in a facility that bob cannot read.
  const std::string id = seed(kept);
  user::Chassis renamed = serde::to_user(stored(id));
  renamed.set_name("Renamed");
  // The facility is unchanged, so its read check does not block this rename.
  auto updated = update("bob", renamed);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  user::ImportRequest request;
  *request.add_chasses() = renamed;
  // The import also passes with the unreadable facility and changes the description. updates lists
  // the one chassis it wrote.
  request.mutable_chasses(0)->set_description("imported");
  auto imported = as<user::ImportResponse>("bob", "Import", request);
  ASSERT_TRUE(imported.has_value()) << imported.error().error_message();
  EXPECT_EQ(imported->updates().chassis_ids_size(), 1);
  EXPECT_EQ(stored(id).name(), "Renamed");
  EXPECT_EQ(stored(id).description(), "imported");
  EXPECT_EQ(stored(id).facility_id(), alices);
}

TEST_F(ChassisTest, MissingChassisAndCredentials) {
  for (const char* rpc : {"CreateChassis", "UpdateChassis", "ValidateChassis"}) {
    // The empty request is sent to each RPC. It decodes with no chassis whichever request type the
    // RPC expects, and each of the three refuses it in the same way.
    auto reply = as<user::ValidateChassisResponse>("alice", rpc, user::ValidateChassisRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing chassis") << rpc;
  }
  for (const char* rpc :
       {"ValidateChassis", "CreateChassis", "UpdateChassis", "DeleteChassis", "FindChassis", "FindChasses"}) {
    // An empty account is a call without credentials, and each of the six RPCs refuses it.
    auto anonymous = as<user::ValidateChassisResponse>("", rpc, user::ValidateChassisRequest{});
    ASSERT_FALSE(anonymous.has_value()) << rpc;
    EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED) << rpc;
  }
  // No refusal here reached the store, so these checks come before any chassis lookup or write.
  EXPECT_EQ(store_calls("FindChassis") + store_calls("CreateChassis") + store_calls("UpdateChassis"), 0u);
}

TEST_F(ChassisTest, CreateSetsOwnerAndCreatorAndDropsServerFields) {
  user::Chassis c = serde::to_user(stored_record());
  // Owner and references are cleared so that no lookup can add a problem; only the handling of
  // server-set fields is tested.
  c.clear_owner();
  c.clear_child_chassis_ids();
  c.clear_device_ids();
  c.clear_parent_chassis_id();
  c.clear_chassis_type_id();
  // A client-chosen id is ignored; Create stores the record under a new id.
  c.set_id("chosen");
  auto reply = create("alice", c);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::Chassis& out = reply->chassis();
  // The answer carries the new id, not the one the client chose.
  EXPECT_NE(out.id(), "chosen");
  EXPECT_FALSE(out.id().empty());
  EXPECT_EQ(out.owner_account_id(), "alice");
  EXPECT_EQ(out.created_by_account_id(), "alice");
  // The server-set update and delete fields from the filled record are dropped. The creator and
  // owner are taken from the caller.
  EXPECT_FALSE(out.has_updated_by_account_id());
  EXPECT_FALSE(out.has_deleted_at());
  EXPECT_FALSE(out.has_deleted_by_account_id());
  EXPECT_EQ(out.ancestor_chassis_ids_size(), c.ancestor_chassis_ids_size());  // passed on as sent
  EXPECT_EQ(out.oem_json(), c.oem_json());
  EXPECT_EQ(reply->changed_devices_size(), 0);
  // No devices are listed, so there is nothing to read back and nothing to reconfigure.
  EXPECT_EQ(store_calls("FindDevices"), 0u);
  EXPECT_TRUE(reconfigured().empty());
  // The tags are written to the store as sent.
  EXPECT_EQ(stored(out.id()).tag_ids_size(), c.tag_ids_size());
}

// Who may name which owner on Create. An empty account owner counts as no owner, and the caller
// then becomes the owner.
TEST_F(ChassisTest, CreateOwnerRules) {
  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::Chassis&)> owner;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"own account", "alice", [](user::Chassis& c) { c.set_owner_account_id("alice"); }, StatusCode::OK},
      {"empty owner counts as unset", "alice", [](user::Chassis& c) { c.set_owner_account_id(""); }, StatusCode::OK},
      {"another account", "alice", [](user::Chassis& c) { c.set_owner_account_id("bob"); },
       StatusCode::PERMISSION_DENIED},
      {"a team the caller owns", "alice", [](user::Chassis& c) { c.set_owner_team_id(kTeam2); }, StatusCode::OK},
      {"a team the caller belongs to", "dave", [](user::Chassis& c) { c.set_owner_team_id(kTeam); }, StatusCode::OK},
      {"a team of others", "erin", [](user::Chassis& c) { c.set_owner_team_id(kTeam); },
       StatusCode::PERMISSION_DENIED},
  };
  for (const Case& c : cases) {
    user::Chassis chassis;
    chassis.set_name("Rack");
    c.owner(chassis);
    auto reply = create(c.caller, chassis);
    EXPECT_EQ(reply ? StatusCode::OK : reply.error().error_code(), c.code) << c.name;
  }
  // Four cases succeed, so there are exactly four writes; the refused cases never reached the
  // store.
  EXPECT_EQ(store_calls("CreateChassis"), 4u);
}

// The listed devices are read back in one call and answered; those the
// caller may write are reconfigured, in the store's order; one it may only
// read (a team's, for a member) is answered but not reconfigured.
TEST_F(ChassisTest, CreateReadsBackAndReconfiguresTheListedDevices) {
  // dave may write his own devices. He may only read the team's device, since he is a member of
  // the team and not its owner.
  const std::string own = seed_device("dave");
  const std::string teams = seed_device("", kTeam);
  const std::string second = seed_device("dave");
  user::Chassis c;
  c.set_name("Rack");
  c.add_device_ids(second);
  c.add_device_ids(teams);
  c.add_device_ids(own);
  // The same device is listed twice, to show how duplicates are handled.
  c.add_device_ids(own);
  auto reply = create("dave", c);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // The read-back asks for all devices in one call, in request order, with the duplicate kept.
  EXPECT_EQ(last_filter_ids<store::FindDevicesRequest>("FindDevices"), (Ids{second, teams, own, own}));
  // Each device is answered once, in the order the store returns them.
  EXPECT_EQ(ids_of(reply->changed_devices()), (Ids{own, teams, second}));  // the store's order
  EXPECT_EQ(reply->changed_devices(0).name(), "node");
  // The team device is answered but not reconfigured, because dave may read it but not write it.
  // The rest follow the store's order.
  EXPECT_EQ(reconfigured(), (Ids{own, second}));
}

TEST_F(ChassisTest, ReconfigurationStopsAtTheFirstFailureAndLeavesTheAnswer) {
  const Ids devices = {seed_device("alice"), seed_device("alice"), seed_device("alice")};
  // Reconfiguring the middle device fails, so the last one must never be attempted.
  stack.fail_reconfigure(devices[1], grpc::Status(StatusCode::UNAVAILABLE, "reconfig down"));
  user::Chassis c;
  c.set_name("Rack");
  for (const auto& d : devices) c.add_device_ids(d);
  StderrCapture capture;
  auto reply = create("alice", c);
  // Cleared right after the call, so the failure cannot reach later calls of this test.
  stack.clear_reconfigure_failure(devices[1]);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // The create still succeeds and answers all three devices; the failure only stops the remaining
  // reconfigurations.
  EXPECT_EQ(reply->changed_devices_size(), 3);
  EXPECT_EQ(reconfigured(), (Ids{devices[0], devices[1]}));
  // All captured records, not only the family's, because this one comes from the device
  // reconfiguration target.
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("ERROR"), std::string::npos);
  EXPECT_NE(records[0].find("zorvan_user_server::v1::device_reconfig]"), std::string::npos);
  EXPECT_NE(records[0].find("Failed reconfiguring device err="), std::string::npos);
  EXPECT_NE(records[0].find("reconfig down"), std::string::npos);
  EXPECT_NE(records[0].find(" device_id=" + devices[1]), std::string::npos);
}

// After the write, a failing read-back is logged and the answer reports the
// stored change with what could be read.
TEST_F(ChassisTest, AFailingReadBackAfterTheWriteIsLoggedNotAnswered) {
  const std::string device = seed_device("alice");
  const std::string facility = seed_facility("alice");
  user::Chassis c;
  c.set_name("Rack");
  c.add_device_ids(device);
  c.set_facility_id(facility);
  // The device read-back after the write fails. The chassis is still created, and no device is
  // answered or reconfigured.
  stack.fail_next(kStore + "FindDevices", grpc::Status(StatusCode::UNAVAILABLE, "devices down"), 1);
  StderrCapture capture;
  auto created = create("alice", c);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  EXPECT_EQ(created->changed_devices_size(), 0);
  EXPECT_TRUE(reconfigured().empty());
  EXPECT_TRUE(stack.store().get<store::Chassis>(created->chassis().id()).has_value());

  // The facility left is read back (one it enters is looked up before the
  // write as well).
  user::Chassis moved = created->chassis();
  // Clearing the facility leaves nothing to look up before the write, so the one FindFacility
  // call, which fails, is the read-back of the facility left.
  moved.clear_facility_id();
  stack.fail_next(kStore + "FindFacility", grpc::Status(StatusCode::UNAVAILABLE, "facilities down"), 1);
  auto updated = update("alice", moved);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  EXPECT_EQ(updated->changed_facilities_size(), 0);
  // The update was written even though its read-back failed.
  EXPECT_FALSE(stored(moved.id()).has_facility_id());

  // The deletion has happened when its children cannot be read back; the
  // devices and the facility are still answered.
  const std::string child = seed_chassis("alice", "alice", "child");
  user::Chassis nested = serde::to_user(stored(moved.id()));
  nested.add_child_chassis_ids(child);
  nested.set_facility_id(facility);
  // The chassis now has a child, its device and the facility again, so the delete has chasses,
  // devices and a facility to read back.
  ASSERT_TRUE(update("alice", nested).has_value());
  // Only the read-back of chasses fails. The devices and the facility are still read back and
  // answered.
  stack.fail_next(kStore + "FindChasses", grpc::Status(StatusCode::UNAVAILABLE, "chasses down"), 1);
  auto removed = remove("alice", moved.id());
  ASSERT_TRUE(removed.has_value()) << removed.error().error_message();
  EXPECT_FALSE(stack.store().get<store::Chassis>(moved.id()).has_value());
  EXPECT_EQ(removed->changed_chasses_size(), 0);
  EXPECT_EQ(ids_of(removed->changed_devices()), (Ids{device}));
  EXPECT_EQ(ids_of(removed->changed_facilities()), (Ids{facility}));

  auto records = family_records(capture);
  // One record per failed read-back, in the order of the three RPCs above.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_NE(records[0].find("Failure re-reading devices err="), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("devices down"), std::string::npos);
  EXPECT_NE(records[1].find("Failure re-reading facility err="), std::string::npos) << records[1];
  EXPECT_NE(records[2].find("Failure re-reading chasses err="), std::string::npos) << records[2];
  EXPECT_NE(records[2].find(" chassis=" + moved.id()), std::string::npos) << records[2];
}

// Which records an update reads back and which devices it reconfigures.
TEST_F(ChassisTest, UpdateChangeDetection) {
  const std::string a = seed_device("alice");
  const std::string b = seed_device("alice");
  const std::string c_ = seed_device("alice");
  const std::string f1 = seed_facility("alice");
  const std::string f2 = seed_facility("alice");
  struct Case {
    std::string name;
    Ids stored_devices;
    std::optional<std::string> stored_facility;
    std::function<void(user::Chassis&)> change;
    Ids filter;  // the FindDevices ids; empty: no call
    Ids reconfigured;
    Ids facilities;  // changed_facilities
    Ids facility_lookups;  // the FindFacility ids: the one entered, judged before the write, then the read-back
  };
  const std::vector<Case> cases = {
      {"nothing that matters changes", {a, b}, f1, [](user::Chassis& x) { x.set_description("new"); }, {}, {}, {}, {}},
      {"device list changes", {a, b}, {}, [&](user::Chassis& x) { x.set_device_ids(0, b); x.set_device_ids(1, c_); },
       {a, b, b, c_}, {a, b, c_}, {}, {}},
      {"reordering is a change", {a, b}, {}, [](user::Chassis& x) { x.mutable_device_ids()->SwapElements(0, 1); },
       {a, b, b, a}, {a, b}, {}, {}},
      {"owner changes", {a, b}, {}, [](user::Chassis& x) { x.set_owner_team_id(kTeam2); }, {a, b, a, b}, {a, b}, {},
       {}},
      {"owner dropped", {a}, {}, [](user::Chassis& x) { x.clear_owner(); }, {a, a}, {a}, {}, {}},
      {"owner changes without devices", {}, {}, [](user::Chassis& x) { x.set_owner_team_id(kTeam2); }, {}, {}, {},
       {}},
      {"facility moves: the one left", {}, f1, [&](user::Chassis& x) { x.set_facility_id(f2); }, {}, {}, {f1},
       {f2, f1}},
      {"facility entered", {}, {}, [&](user::Chassis& x) { x.set_facility_id(f2); }, {}, {}, {f2}, {f2, f2}},
      {"facility left", {}, f1, [](user::Chassis& x) { x.clear_facility_id(); }, {}, {}, {f1}, {f1}},
  };
  // Each case seeds a new chassis, so earlier updates cannot affect it.
  for (const Case& k : cases) {
    store::Chassis s;
    s.set_name("Rack");
    s.set_owner_account_id("alice");
    s.set_created_by_account_id("alice");
    for (const auto& d : k.stored_devices) s.add_device_ids(d);
    if (k.stored_facility) s.set_facility_id(*k.stored_facility);
    const std::string id = seed(s);
    // The request starts from the stored record, so only the case's change differs from it.
    user::Chassis request = serde::to_user(stored(id));
    k.change(request);
    stack.clear_calls();
    auto reply = update("alice", request);
    ASSERT_TRUE(reply.has_value()) << k.name << ": " << reply.error().error_message();
    // An empty filter means no FindDevices call at all, not a call with no ids.
    if (k.filter.empty()) {
      EXPECT_EQ(store_calls("FindDevices"), 0u) << k.name;
    } else {
      EXPECT_EQ(last_filter_ids<store::FindDevicesRequest>("FindDevices"), k.filter) << k.name;
    }
    EXPECT_EQ(ids_of(reply->changed_devices()), k.reconfigured) << k.name;  // all writable here
    EXPECT_EQ(reconfigured(), k.reconfigured) << k.name;
    // The order of lookups is pinned: the facility entered first, then the read-back.
    EXPECT_EQ(ids_of(store_requests<store::FindFacilityRequest>("FindFacility")), k.facility_lookups) << k.name;
    EXPECT_EQ(ids_of(reply->changed_facilities()), k.facilities) << k.name;
  }
}

// Update keeps server-set fields from the stored record. Its answer holds only the read-back
// records that the caller may read.
TEST_F(ChassisTest, UpdateKeepsServerFieldsAndAnswersOnlyReadableRecords) {
  const std::string bobs_facility = seed_facility("bob");
  const std::string teams_device = seed_device("", kTeam);
  store::Chassis s;
  s.set_name("Rack");
  s.set_owner_team_id(kTeam);
  s.set_created_by_account_id("dave");
  s.add_ancestor_chassis_ids("above");
  s.add_device_ids(teams_device);
  s.set_facility_id(bobs_facility);
  const std::string id = seed(s);
  const store::Chassis before = stored(id);

  user::Chassis request = serde::to_user(before);
  // A creator sent by the client is ignored, and so is a cleared ancestor list.
  request.set_created_by_account_id("forged");
  request.clear_ancestor_chassis_ids();
  request.clear_device_ids();
  request.clear_facility_id();
  // Clearing the description only makes the request differ from the stored record.
  request.clear_description();
  auto reply = update("dave", request);  // the creator of a team's chassis
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const store::Chassis after = stored(id);
  EXPECT_EQ(after.created_by_account_id(), "dave");
  EXPECT_EQ(after.ancestor_chassis_ids_size(), 1);
  // updated_by is taken from the caller, and so is the updater in the answer.
  EXPECT_EQ(after.updated_by_account_id(), "dave");
  EXPECT_EQ(reply->chassis().updated_by_account_id(), "dave");
  // Leaving a facility the caller cannot read is allowed; only entering one is checked.
  EXPECT_FALSE(after.has_facility_id());
  // The team's device is readable for dave but not writable: answered, not reconfigured.
  EXPECT_EQ(ids_of(reply->changed_devices()), (Ids{teams_device}));
  EXPECT_TRUE(reconfigured().empty());
  // Bob's facility is read back but not shown to dave.
  EXPECT_EQ(store_calls("FindFacility"), 1u);
  EXPECT_EQ(reply->changed_facilities_size(), 0);
}

// An unknown id is answered NOT_FOUND before validation, so the listed device is never looked up.
TEST_F(ChassisTest, UpdateOfUnknownIdRunsNoValidation) {
  user::Chassis c;
  c.set_id("nope");
  c.add_device_ids("also-nope");
  auto reply = update("alice", c);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::NOT_FOUND);
  // FindDevice is the lookup validation would have made for the listed device; it was never made.
  EXPECT_EQ(store_calls("FindDevice"), 0u);
}

// The same rule governs Update and Delete. An account chassis is writable by its owner alone,
// neither its creator nor the administrator. A team chassis is writable by its creator and the
// team owner, but not by members. An unowned chassis is writable by its creator.
TEST_F(ChassisTest, UpdateAndDeleteWriteRule) {
  struct Case {
    std::string name;
    std::string caller;
    std::function<std::string()> seed_one;
    bool allowed;
  };
  // alice owns it and bob created it, so the owner and creator cases are told apart.
  auto by_account = [&] { return seed_chassis("alice", "bob"); };
  auto by_team = [&] { return seed_chassis("", "erin", "Rack", kTeam); };
  auto unowned = [&] {
    store::Chassis c;
    c.set_name("Rack");
    c.set_created_by_account_id("erin");
    return seed(c);
  };
  const std::vector<Case> cases = {
      {"owner account", "alice", by_account, true},
      {"creator of an account's chassis", "bob", by_account, false},
      {"administrator", kAdmin, by_account, false},
      {"creator of a team's chassis", "erin", by_team, true},
      {"owner of the owning team", "carol", by_team, true},
      {"member of the owning team", "dave", by_team, false},
      {"stranger", "bob", by_team, false},
      {"creator of an unowned chassis", "erin", unowned, true},
  };
  // Every pass seeds a fresh record, because an allowed delete removes the previous one.
  for (bool deleting : {false, true}) {
    for (const Case& c : cases) {
      const std::string id = c.seed_one();
      const store::Chassis before = stored(id);
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = remove(c.caller, id);
        // Both branches reduce the reply to a status, so that the checks below can serve both
        // RPCs.
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        user::Chassis request = serde::to_user(before);
        request.set_name("renamed");
        auto reply = update(c.caller, request);
        status = reply ? grpc::Status::OK : reply.error();
      }
      const std::string label = c.name + (deleting ? " (delete)" : " (update)");
      auto after = stack.store().get<store::Chassis>(id);
      if (c.allowed) {
        EXPECT_TRUE(status.ok()) << label << ": " << status.error_message();
        if (deleting) EXPECT_FALSE(after.has_value()) << label;
        else EXPECT_EQ(after->name(), "renamed") << label;
        continue;
      }
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(status.error_message(), "Permission denied") << label;
      ASSERT_TRUE(after.has_value()) << label;
      // A refused call leaves the stored record exactly as it was.
      EXPECT_TRUE(MessageDifferencer::Equals(*after, before)) << label;
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      // Each refusal logs one warning naming the caller and the chassis.
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a chassis account=" + c.caller + " chassis=" + id),
                std::string::npos)
          << label;
    }
  }
}

TEST_F(ChassisTest, UpdateValidatesAndLogsBeforeTheWriteCheck) {
  const std::string id = seed_chassis("alice", "alice");
  user::Chassis request = serde::to_user(stored(id));
  request.clear_name();
  request.add_device_ids("nope");
  StderrCapture capture;
  // bob may not write alice's chassis, yet the answer is INVALID_ARGUMENT, so validation runs
  // before the write check.
  auto reply = update("bob", request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // The problems are joined with "; " in validation order to form the message.
  EXPECT_EQ(reply.error().error_message(), kName + "; " + kDevice);
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(records[0].find("Failure validating chassis validation_errs=" + kName + "; " + kDevice),
            std::string::npos);
  // Invalid input never reaches the store write.
  EXPECT_EQ(store_calls("UpdateChassis"), 0u);
}

TEST_F(ChassisTest, DeleteAnswersWhatTheChassisPointedTo) {
  const std::string child1 = seed_chassis("alice", "alice", "child1");
  const std::string child2 = seed_chassis("alice", "alice", "child2");
  const std::string parent = seed_chassis("alice", "alice", "parent");
  const std::string bobs = seed_chassis("bob", "bob", "bobs");
  const std::string device = seed_device("alice");
  const std::string bobs_device = seed_device("bob");
  const std::string facility = seed_facility("alice");
  store::Chassis s;
  s.set_name("Rack");
  s.set_owner_account_id("alice");
  // The child order, with bob's child in the middle, shows that the read-back filter keeps list
  // order while the answer follows the store's order.
  s.add_child_chassis_ids(child2);
  s.add_child_chassis_ids(bobs);
  s.add_child_chassis_ids(child1);
  s.set_parent_chassis_id(parent);
  s.add_device_ids(bobs_device);
  s.add_device_ids(device);
  s.set_facility_id(facility);
  const std::string id = seed(s);
  auto reply = remove("alice", id);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_FALSE(stack.store().get<store::Chassis>(id).has_value());
  // Children and parent are read back in one call: the children in list order, then the parent.
  EXPECT_EQ(last_filter_ids<store::FindChassesRequest>("FindChasses"), (Ids{child2, bobs, child1, parent}));
  EXPECT_EQ(ids_of(reply->changed_chasses()), (Ids{child1, child2, parent}));  // the store's order, bob's left out
  EXPECT_EQ(last_filter_ids<store::FindDevicesRequest>("FindDevices"), (Ids{bobs_device, device}));
  // bob's device is read back but left out of the answer.
  EXPECT_EQ(ids_of(reply->changed_devices()), (Ids{device}));
  EXPECT_EQ(ids_of(reply->changed_facilities()), (Ids{facility}));
  // Deleting a chassis reconfigures no device, even though the devices are answered.
  EXPECT_TRUE(reconfigured().empty());

  // A chassis with no references gives an empty answer and makes no read-back calls.
  const std::string bare = seed_chassis("alice", "alice");
  stack.clear_calls();
  auto empty = remove("alice", bare);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->ByteSizeLong(), 0u);
  EXPECT_EQ(store_calls("FindChasses") + store_calls("FindDevices") + store_calls("FindFacility"), 0u);

  auto missing = remove("alice", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  // The one DeleteChassis counted since clear_calls is bare's. The unknown id is answered
  // NOT_FOUND without a delete being sent.
  EXPECT_EQ(store_calls("DeleteChassis"), 1u);
}

// The read rule is wider than the write rule. The administrator and every team member may read,
// but the creator of another account's chassis may not.
TEST_F(ChassisTest, FindReadRule) {
  const std::string by_account = seed_chassis("alice", "bob");
  const std::string by_team = seed_chassis("", "erin", "Rack", kTeam);
  struct Case {
    std::string caller;
    std::string id;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"alice", by_account, true},  {"bob", by_account, false},  {kAdmin, by_account, true},
      {"erin", by_team, true},      {"carol", by_team, true},    {"dave", by_team, true},
      {"bob", by_team, false},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    auto reply = find(c.caller, c.id);
    const std::string label = c.caller + " reads " + c.id;
    if (c.allowed) {
      ASSERT_TRUE(reply.has_value()) << label << ": " << reply.error().error_message();
      EXPECT_EQ(reply->chassis().id(), c.id) << label;
      // Without include_related the answer has no related message at all.
      EXPECT_FALSE(reply->has_related()) << label;
      continue;
    }
    ASSERT_FALSE(reply.has_value()) << label;
    EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED) << label;
    EXPECT_EQ(reply.error().error_message(), "Permission denied") << label;
    auto records = family_records(capture);
    ASSERT_EQ(records.size(), 1u) << label;
    EXPECT_NE(records[0].find("Unauthorized attempt to access a chassis account=" + c.caller + " chassis=" + c.id),
              std::string::npos)
        << label;
  }
  auto missing = find("alice", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
}

TEST_F(ChassisTest, FindWithRelatedRecords) {
  store::FileInfo image;
  image.set_filename("rack.png");
  const std::string image_id = seed(image);
  store::ChassisType type;
  type.set_manufacturer("Acme");
  type.set_image_file_info_id(image_id);
  // The type and bob's tag are created by bob, yet alice still gets them, because these kinds have
  // no read rule.
  type.set_created_by_account_id("bob");
  const std::string type_id = seed(type);
  store::Tag mine;
  mine.set_name("mine");
  mine.set_created_by_account_id("alice");
  store::Tag theirs;
  theirs.set_name("theirs");
  theirs.set_created_by_account_id("bob");
  const std::string tag = seed(mine);
  const std::string bobs_tag = seed(theirs);
  const std::string child = seed_chassis("alice", "alice", "child");
  const std::string bobs_parent = seed_chassis("bob", "bob", "parent");
  const std::string device = seed_device("alice");
  const std::string bobs_device = seed_device("bob");
  const std::string facility = seed_facility("alice");
  store::Chassis s;
  s.set_name("Rack");
  s.set_owner_account_id("alice");
  s.set_chassis_type_id(type_id);
  s.add_child_chassis_ids(child);
  s.set_parent_chassis_id(bobs_parent);
  s.add_device_ids(device);
  s.add_device_ids(bobs_device);
  s.set_facility_id(facility);
  s.add_tag_ids(tag);
  s.add_tag_ids(bobs_tag);
  const std::string id = seed(s);

  auto reply = find("alice", id, true);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  auto sent = store_requests<store::FindChassisRequest>("FindChassis");
  // The request for related records is passed on to the store.
  EXPECT_TRUE(sent.back().include_related());
  const auto& related = reply->related();
  // Records of others are left out; chassis types, files and tags (which have
  // no read rule) are kept.
  EXPECT_EQ(ids_of(related.chasses()), (Ids{child}));
  EXPECT_EQ(ids_of(related.chassis_types()), (Ids{type_id}));
  EXPECT_EQ(related.chassis_types(0).manufacturer(), "Acme");
  EXPECT_EQ(ids_of(related.devices()), (Ids{device}));
  EXPECT_EQ(ids_of(related.facilities()), (Ids{facility}));
  EXPECT_EQ(ids_of(related.tags()), (Ids{tag, bobs_tag}));
  EXPECT_EQ(related.tags(0).name(), "mine");
  EXPECT_EQ(ids_of(related.file_infos()), (Ids{image_id}));
  EXPECT_EQ(related.file_infos(0).filename(), "rack.png");

  // The administrator reads every related record.
  auto admin = find(kAdmin, id, true);
  ASSERT_TRUE(admin.has_value());
  // For the administrator nothing is dropped: both chasses, both devices and both tags.
  EXPECT_EQ(admin->related().chasses_size(), 2);
  EXPECT_EQ(admin->related().devices_size(), 2);
  EXPECT_EQ(admin->related().tags_size(), 2);

  // A chassis without references still answers a present, empty `related`.
  const std::string bare = seed_chassis("alice", "alice");
  auto empty = find("alice", bare, true);
  ASSERT_TRUE(empty.has_value());
  // The related message is set even though it is empty, unlike a find without related records.
  EXPECT_TRUE(empty->has_related());
  EXPECT_EQ(empty->related().ByteSizeLong(), 0u);
}

TEST_F(ChassisTest, FindChassesFilterAndReadRule) {
  seed_chassis("alice", "alice", "a1");
  seed_chassis("bob", "bob", "b1");
  seed_chassis("", "erin", "t1", kTeam);
  const std::string a2 = seed_chassis("alice", "bob", "a2");
  store::Chassis tagged;
  tagged.set_name("tagged");
  tagged.set_owner_account_id("alice");
  tagged.add_tag_ids("x");
  tagged.add_tag_ids("y");
  // A raw type number, so that the type filter below has a record to find.
  tagged.set_type(11);
  seed(tagged);

  StderrCapture capture;
  // Names come back in store order, after records the caller may not read are dropped.
  EXPECT_EQ(find_names("alice"), (Ids{"a1", "a2", "tagged"}));
  // Two records are dropped for alice, bob's b1 and the team's t1, and each logs a warning.
  EXPECT_EQ(family_records(capture).size(), 2u);  // one warning per record left out
  EXPECT_EQ(find_names("dave"), (Ids{"t1"}));
  // The administrator sees every record, in store order.
  EXPECT_EQ(find_names(kAdmin), (Ids{"a1", "b1", "t1", "a2", "tagged"}));

  user::ChassisFilter me;
  // "me" stands for the caller. The store filter is sent with alice's id, and the administrator
  // owns nothing.
  me.set_owner_account_id("me");
  EXPECT_EQ(find_names(kAdmin, me), Ids{});  // nothing is owned by the administrator
  EXPECT_EQ(find_names("alice", me), (Ids{"a1", "a2", "tagged"}));
  auto sent = store_requests<store::FindChassesRequest>("FindChasses");
  EXPECT_EQ(sent.back().filter().owner_account_id(), "alice");
  // The match is exact and case-sensitive: "Me" is passed to the store unchanged and finds
  // nothing.
  me.set_owner_account_id("Me");
  EXPECT_EQ(find_names("alice", me), Ids{});
  EXPECT_EQ(store_requests<store::FindChassesRequest>("FindChasses").back().filter().owner_account_id(), "Me");

  user::ChassisFilter team;
  team.set_owner_team_id(kTeam);
  EXPECT_EQ(find_names("carol", team), (Ids{"t1"}));
  user::ChassisFilter by_tag;
  by_tag.add_tag_ids("y");
  by_tag.add_tag_ids("z");
  // A record matches when it has any of the listed tags; "y" is enough here.
  EXPECT_EQ(find_names("alice", by_tag), (Ids{"tagged"}));
  user::ChassisFilter by_ids;
  by_ids.add_ids(a2);
  by_ids.add_ids("nope");
  // An id the store does not hold is simply not found.
  EXPECT_EQ(find_names("alice", by_ids), (Ids{"a2"}));
  user::ChassisFilter by_type;
  by_type.set_type(user::RedfishChassis::Rack);
  EXPECT_EQ(find_names("alice", by_type), (Ids{"tagged"}));
  user::ChassisFilter by_creator;
  by_creator.set_created_by_account_id("bob");
  EXPECT_EQ(find_names("alice", by_creator), (Ids{"a2"}));
  // An empty filter finds the same records as no filter.
  EXPECT_EQ(find_names("alice", user::ChassisFilter{}), (Ids{"a1", "a2", "tagged"}));

  // A record whose read check fails is left out without a record.
  stack.fail_next(kStore + "FindTeam", grpc::Status(StatusCode::UNAVAILABLE, "teams down"), 1);
  StderrCapture quiet;
  // Only t1 needs a team lookup for dave. When that lookup fails, t1 is dropped with no record,
  // while the other four are refused without a lookup and each logs its warning.
  EXPECT_EQ(find_names("dave"), Ids{});
  EXPECT_EQ(family_records(quiet).size(), 4u);  // the warnings of a1, b1, a2, tagged only
}

}  // namespace
