// The device RPCs against the backend stand-ins (with the device quota and
// the reconfiguration they trigger), and the device record conversions.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "common/consts.hpp"
#include "server/text/mac_address.hpp"
#include "server/v1/families/devices.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/device.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/store/v1/chassis.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/device_relations.pb.h"
#include "zorvan/store/v1/device_type.pb.h"
#include "zorvan/store/v1/endpoint.pb.h"
#include "zorvan/store/v1/facility.pb.h"
#include "zorvan/store/v1/hat.pb.h"
#include "zorvan/store/v1/plan.pb.h"
#include "zorvan/store/v1/service_instance.pb.h"
#include "zorvan/store/v1/tag.pb.h"
#include "zorvan/user/v1/device_ops.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::device;
namespace mac = zorvan::user_server::mac_address;
namespace device_rules = zorvan::user_server::v1::devices;
namespace references = zorvan::user_server::v1::references;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::Fill;
using zorvan::testing::filled;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;
using Ids = std::vector<std::string>;

// Full gRPC method path of the reconfiguration call. `reconfigured()` and the `fail_next` calls
// match recorded calls against it, so it must equal exactly the path the server calls.
const std::string kReconfigure = "/zorvan.reconfig.v1.Reconfig/ReconfigureDevice";
// The service id that `set_plan` gives each account's instance. The quota tests expect instances
// of any other service id not to count.
const std::string kSystemsManagement(zorvan::common::consts::service_offerings::VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID);
const std::string kTeam = "team-1";  // owned by carol, dave is a member

// Exact validation details expected when a referenced plan, device type or chassis cannot be used.
// A missing record and one the caller may not read yield the same text.
const std::string kPlan = "A compatible service plan, when referenced, must be valid";
const std::string kType = "A device type, when referenced, must be valid";
const std::string kChassis = "A chassis, when referenced, must be valid";

// Collects the `id()` of each record in list order, so comparisons also check the order in which
// the server answered.
template <class List>
Ids ids_of(const List& records) {
  Ids out;
  for (const auto& r : records) out.push_back(r.id());
  return out;
}

// Copies a repeated string field into a vector so that `EXPECT_EQ` can compare it and print it on
// failure.
template <class List>
Ids texts(const List& list) {
  return Ids(list.begin(), list.end());
}

// ---------------------------------------------------------------------------
// conversions

// Every field both forms have goes over and comes back, under its own number
// in each form; the reservation fields and the form-only fields stay behind.
TEST(DeviceSerde, EveryFieldBothWaysButReservationsAndFormOnlyFields) {
  // Runs both fill modes with two variants each, so every field is tried with distinct values and
  // with defaults, and two fields of one type swapped in the conversion would show up as a
  // difference.
  for (Fill how : {Fill::Values, Fill::Defaults}) {
    for (int v = 0; v < 2; ++v) {
      SCOPED_TRACE(std::to_string(v));
      user::Device sent = filled<user::Device>(how, v);
      const store::Device stored = serde::to_store(sent);
      // The store form never receives the reservation fields, even when the user form has all of
      // them set.
      EXPECT_FALSE(stored.has_reserved_at() || stored.has_reserved_by_account_id() ||
                   stored.has_reserved_by_service_instance_id());
      // Fields that only the store form has stay unset when converting from the user form.
      EXPECT_FALSE(stored.has_netboot_profile_id() || stored.has_config_id());
      // The expected round trip is the sent device minus what is not kept: the three reservation
      // fields and the metrics subscriptions, which only the user form has.
      user::Device expected = sent;
      expected.clear_reserved_at();
      expected.clear_reserved_by_account_id();
      expected.clear_reserved_by_service_instance_id();
      expected.clear_metrics_subscription_ids();
      std::string differences;
      MessageDifferencer differencer;
      // The differencer writes every differing field into the string, which is printed when the
      // round trip does not compare equal.
      differencer.ReportDifferencesToString(&differences);
      EXPECT_TRUE(differencer.Compare(serde::to_user(stored), expected)) << differences;

      // The other direction: a fully filled store record must show users none of its reservation
      // fields and no metrics subscriptions.
      store::Device kept = filled<store::Device>(how, v);
      const user::Device shown = serde::to_user(kept);
      EXPECT_FALSE(shown.has_reserved_at() || shown.has_reserved_by_account_id() ||
                   shown.has_reserved_by_service_instance_id());
      EXPECT_EQ(shown.metrics_subscription_ids_size(), 0);
    }
  }
}

TEST(DeviceSerde, NumbersFrom37OnDifferBetweenTheForms) {
  // One field of each kind whose number differs between the forms. The expected bytes pin both the
  // numbers used and that metrics ids are dropped.
  user::Device d;
  d.set_indicator_led(user::RedfishComputerSystem::Lit);
  d.set_oem_json("{}");
  d.add_endpoint_ids("e");
  d.add_metrics_subscription_ids("m");
  const store::Device s = serde::to_store(d);
  // Store: 37 indicator, 41 oem_json, 47 endpoint ids; nothing for metrics.
  EXPECT_EQ(s.SerializeAsString(), std::string("\xA8\x02\x01" "\xCA\x02\x02{}" "\xFA\x02\x01" "e", 12));
  // Presence decides, not value: the zero enum constant must still be carried into the store form.
  user::Device blinking;
  blinking.set_indicator_led(user::RedfishComputerSystem::Blinking);  // 0, present
  EXPECT_TRUE(serde::to_store(blinking).has_indicator_led());
  user::Device odd;
  // A number with no named constant must pass through both conversions unchanged, not be reset to
  // a default.
  odd.set_indicator_led(static_cast<user::RedfishComputerSystem::IndicatorLED>(7));
  EXPECT_EQ(static_cast<int>(serde::to_user(serde::to_store(odd)).indicator_led()), 7);
}

TEST(DeviceSerde, FilterMacAddressesMoveToTheirStoreNumber) {
  // `expect_same_fields` compares the two filters field by field. The combined owner-or-team field
  // has no user counterpart and must stay unset.
  user::DeviceFilter filter = filled<user::DeviceFilter>(Fill::Values, 0);
  const store::DeviceFilter s = serde::filter_to_store(filter);
  zorvan::testing::expect_same_fields(filter, s);
  EXPECT_FALSE(s.has_owner_account_id_or_one_of_owner_team_ids());
  user::DeviceFilter macs;
  // Only the address list is set, so the serialized bytes show which store number it lands on.
  macs.add_mac_addrs("a");
  EXPECT_EQ(serde::filter_to_store(macs).SerializeAsString(), std::string("\x9A\x01\x01" "a", 4));
  user::DeviceFilter empty_owner;
  // An owner set to the empty string still serializes, so presence is kept and an empty owner
  // stays a filter condition rather than no condition.
  empty_owner.set_owner_account_id("");
  EXPECT_EQ(serde::filter_to_store(empty_owner).SerializeAsString(), std::string("\x62\x00", 2));
}

store::Device stored_record() {
  // Filled against the user form's descriptor, so only fields both forms share get values. The id,
  // netboot profile and config are then set by hand, so tests can see these store-only values are
  // left alone.
  store::Device s = filled<store::Device>(Fill::Values, 0, user::Device::descriptor());
  s.set_id("stored");
  s.set_netboot_profile_id("netboot");
  s.set_config_id("config");
  return s;
}

// The update merge copies the 25 editable fields whole; the import copy adds
// the owner; everything else stays as stored.
TEST(DeviceSerde, UpdateMergeAndImportCopy) {
  const store::Device stored = stored_record();
  // The other variant's values make every copied field visibly change. Clearing description,
  // addresses and the ipv4 map shows that clearing is copied too.
  user::Device sent = filled<user::Device>(Fill::Values, 1);
  sent.clear_description();
  sent.clear_mac_addrs();
  sent.clear_ipv4_addr_by_interface();

  // The two paths under test: merging an update into a stored record, and copying a converted
  // import over one.
  store::Device merged = stored;
  serde::assign_from_user_pb(merged, sent);
  store::Device copied = stored;
  serde::assign(copied, serde::to_store(sent));
  // Both paths must keep the id, store-only fields, audit, reservation, indicator, endpoints and
  // interfaces, and must take the editable fields, cleared ones included.
  for (const store::Device* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->netboot_profile_id(), "netboot");
    EXPECT_EQ(r->config_id(), "config");
    EXPECT_EQ(r->created_by_account_id(), stored.created_by_account_id());
    EXPECT_EQ(r->updated_by_account_id(), stored.updated_by_account_id());
    EXPECT_EQ(r->reserved_by_account_id(), stored.reserved_by_account_id());
    EXPECT_EQ(r->indicator_led(), stored.indicator_led());
    EXPECT_EQ(texts(r->endpoint_ids()), texts(stored.endpoint_ids()));
    EXPECT_EQ(r->redfish_ethernet_interfaces_size(), stored.redfish_ethernet_interfaces_size());
    EXPECT_FALSE(r->has_description());
    EXPECT_EQ(r->mac_addrs_size(), 0);
    EXPECT_EQ(r->ipv4_addr_by_interface_size(), 0);
    EXPECT_EQ(r->name(), sent.name());
    EXPECT_EQ(texts(r->ancestor_chassis_ids()), texts(sent.ancestor_chassis_ids()));
    EXPECT_EQ(r->chassis_id(), sent.chassis_id());
    EXPECT_EQ(r->tainted(), sent.tainted());
  }
  EXPECT_TRUE(serde::owner_same(stored, merged));  // the merge keeps the owner
  EXPECT_TRUE(serde::owner_same(sent, copied));    // the import copy takes it
  // The import copy kept the stored indicator, so the sent content is given that indicator before
  // `same()` compares them.
  user::Device content = sent;
  content.set_indicator_led(static_cast<user::RedfishComputerSystem::IndicatorLED>(stored.indicator_led()));
  EXPECT_TRUE(serde::same(content, copied));
}

TEST(DeviceSerde, ImportChangeTest) {
  // The base is the stored record as the user form shows it, so unchanged it compares equal. An
  // owner is set so the owner cases have something to differ from.
  store::Device stored = stored_record();
  stored.set_owner_account_id("x");
  const user::Device base = serde::to_user(stored);
  // Each case edits a copy of the base and states whether `same()` must still hold afterwards.
  struct Case {
    const char* name;
    std::function<void(user::Device&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](user::Device&) {}, true},
      {"not compared: id, audit, interfaces, endpoints, metrics subscriptions",
       [](user::Device& d) {
         d.set_id("z");
         d.set_created_by_account_id("z");
         d.clear_redfish_ethernet_interfaces();
         d.clear_endpoint_ids();
         d.add_metrics_subscription_ids("m");
         // The reservation is not compared either, although the case name does not list it.
         d.set_reserved_by_account_id("r");
       },
       true},
      {"the indicator", [](user::Device& d) { d.clear_indicator_led(); }, false},
      {"mac order", [](user::Device& d) { d.mutable_mac_addrs()->SwapElements(0, 1); }, false},
      {"mac case",
       [](user::Device& d) {
         // Prefixing changes the text only, showing that addresses compare as text, not as parsed
         // values.
         d.set_mac_addrs(0, "X" + d.mac_addrs(0));
       },
       false},
      {"absent differs from empty", [](user::Device& d) { d.clear_asset_tag(); }, false},
      {"an extra map entry", [](user::Device& d) { (*d.mutable_mac_addr_by_interface())["eth9"] = "x"; }, false},
      {"a team owner of the same text", [](user::Device& d) { d.set_owner_team_id("x"); }, false},
      {"unset owner", [](user::Device& d) { d.clear_owner(); }, false},
      {"tainted", [](user::Device& d) { d.clear_tainted(); }, false},
  };
  // Each case starts from a fresh copy of the base, so edits never accumulate between cases.
  for (const Case& c : cases) {
    user::Device imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
  // Maps compare by entries, whatever their order.
  user::Device a = base;
  (*a.mutable_ipv6_addr_by_interface())["p"] = "1";
  (*a.mutable_ipv6_addr_by_interface())["q"] = "2";
  // `b` receives the same two entries in the opposite insertion order.
  store::Device b = stored;
  (*b.mutable_ipv6_addr_by_interface())["q"] = "2";
  (*b.mutable_ipv6_addr_by_interface())["p"] = "1";
  // `insert` skips keys already present, so `a` keeps its own values and ends with the same
  // entries as `b`.
  a.mutable_ipv6_addr_by_interface()->insert(b.ipv6_addr_by_interface().begin(), b.ipv6_addr_by_interface().end());
  EXPECT_TRUE(serde::same(a, b));
}

// ---------------------------------------------------------------------------
// RPCs

class DeviceTest : public zorvan::testing::FamilyFixture {
 protected:
  // Names the log target that `family_records` filters on, and the accounts the fixture can act
  // as.
  DeviceTest() : FamilyFixture("zorvan_user_server::v1::devices", {"alice", "bob", "carol", "dave", "erin"}) {}

  // Every account gets a Systems Management instance on a plan without metadata, so creates pass
  // the quota unless a test sets a limit. The team is owned by carol, with dave as a member.
  void SetUp() override {
    FamilyFixture::SetUp();
    seed_team(kTeam, "carol", "carol", {"dave"});
    for (const char* account : {"alice", "bob", "carol", "dave", "erin"}) set_plan(account, std::nullopt);
  }

  // The account's Systems Management instance on a plan with that metadata.
  std::string set_plan(const std::string& account, std::optional<std::string> metadata) {
    // Ids derive from the account, so a second call for the same account writes the same plan and
    // instance ids; Quota relies on this to change one account's limit. `nullopt` leaves the
    // metadata unset, which differs from empty text: the quota refuses empty text as unparsable.
    store::Plan plan;
    plan.set_id("plan-" + account);
    plan.set_name("plan");
    if (metadata) plan.set_metadata_json(*metadata);
    seed(plan);
    store::ServiceInstance instance;
    instance.set_id("instance-" + account);
    instance.set_owner_account_id(account);
    instance.set_service_id(kSystemsManagement);
    instance.set_plan_id(plan.id());
    return seed(instance);
  }

  std::string seed_device(const std::string& owner, const std::string& team = "", const Ids& macs = {},
                          const std::string& chassis = "") {
    store::Device d;
    d.set_name("node");
    if (team.empty()) d.set_owner_account_id(owner);
    else d.set_owner_team_id(team);
    d.set_created_by_account_id(owner);
    for (const auto& m : macs) d.add_mac_addrs(m);
    if (!chassis.empty()) d.set_chassis_id(chassis);
    return seed(d);
  }
  // A team's chassis is recorded as created by carol, the team's owner. Members such as dave may
  // then read it but not write it.
  std::string seed_chassis(const std::string& owner, const std::string& team = "") {
    store::Chassis c;
    c.set_name("Rack");
    if (team.empty()) c.set_owner_account_id(owner);
    else c.set_owner_team_id(team);
    c.set_created_by_account_id(team.empty() ? owner : "carol");
    return seed(c);
  }
  // Dereferences the optional, so it may only be called with an id the store holds.
  store::Device stored(const std::string& id) { return *stack.store().get<store::Device>(id); }
  // Decodes each recorded reconfiguration request, in call order, into the device id it names.
  // Calls made to fail by `fail_next` are recorded too.
  Ids reconfigured() {
    Ids out;
    for (const auto& call : stack.calls(kReconfigure)) {
      zorvan::reconfig::v1::ReconfigureDeviceRequest request;
      request.CopyFrom(*call.request);
      out.push_back(request.device_id());
    }
    return out;
  }

  zorvan::Result<user::ValidateDeviceResponse> validate(const std::string& account, const user::Device& d,
                                                        bool existing = false) {
    user::ValidateDeviceRequest request;
    *request.mutable_device() = d;
    request.set_existing(existing);
    return as<user::ValidateDeviceResponse>(account, "ValidateDevice", request);
  }
  zorvan::Result<user::CreateDeviceResponse> create(const std::string& account, const user::Device& d) {
    user::CreateDeviceRequest request;
    *request.mutable_device() = d;
    return as<user::CreateDeviceResponse>(account, "CreateDevice", request);
  }
  zorvan::Result<user::UpdateDeviceResponse> update(const std::string& account, const user::Device& d) {
    user::UpdateDeviceRequest request;
    *request.mutable_device() = d;
    return as<user::UpdateDeviceResponse>(account, "UpdateDevice", request);
  }
  zorvan::Result<user::DeleteDeviceResponse> remove(const std::string& account, const std::string& id) {
    user::DeleteDeviceRequest request;
    request.set_id(id);
    return as<user::DeleteDeviceResponse>(account, "DeleteDevice", request);
  }
  zorvan::Result<user::FindDeviceResponse> find(const std::string& account, const std::string& id,
                                                bool related = false) {
    user::FindDeviceRequest request;
    request.set_id(id);
    request.set_include_related(related);
    return as<user::FindDeviceResponse>(account, "FindDevice", request);
  }
  // Every listing sends a `name` field mask, which ListingFiltersAndReadRule shows is not passed
  // to the store. A failed call returns a sentinel list, so it also mismatches any expected ids.
  Ids find_ids(const std::string& account, std::optional<user::DeviceFilter> filter = {}) {
    user::FindDevicesRequest request;
    if (filter) *request.mutable_filter() = *filter;
    request.mutable_field_mask()->add_paths("name");
    auto reply = as<user::FindDevicesResponse>(account, "FindDevices", request);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().error_message());
    return reply ? ids_of(reply->devices()) : Ids{"(failed)"};
  }
  // An update that changes nothing of `id` but what `change` does.
  user::Device as_sent(const std::string& id) { return zorvan::user_server::v1::store_serde::device::to_user(stored(id)); }
};

// Every error of a validation reply must have the fixed Validation Error/400 shape with no id,
// code or meta. The details are returned in the reply's order.
template <class R>
Ids details(const R& reply) {
  Ids out;
  for (const auto& e : reply.errors()) {
    EXPECT_EQ(e.title(), "Validation Error");
    EXPECT_EQ(e.status(), "400");
    EXPECT_TRUE(e.id().empty() && e.code().empty() && e.meta().empty());
    out.push_back(e.detail());
  }
  return out;
}

TEST_F(DeviceTest, ValidationRules) {
  // Catalogue records without an owner, so any caller may reference them.
  store::Plan plan;
  plan.set_name("p");
  const std::string plan_id = seed(plan);
  store::DeviceType type;
  type.set_model("m");
  const std::string type_id = seed(type);
  // Three chassis: one of alice's, one of bob's that alice may not read, and the team's, which its
  // member dave may read.
  const std::string mine = seed_chassis("alice");
  const std::string theirs = seed_chassis("bob");
  const std::string teams = seed_chassis("", kTeam);
  // A device of bob's holding the address used by the conflict cases.
  const std::string taken = seed_device("bob", "", {"aa:bb:cc:dd:ee:01"});

  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::Device&)> shape;
    Ids expected;
    // Passed to validate as the request's `existing` flag, for the cases that check a stored
    // device against itself.
    bool existing = false;
  };
  const std::vector<Case> cases = {
      {"valid", "alice",
       [&](user::Device& d) {
         // Two spellings that differ in their last byte, so they are different addresses and do
         // not conflict.
         d.add_mac_addrs("aa:bb:cc:dd:ee:ff");
         d.add_mac_addrs("AA-BB-CC-DD-EE-FE");
         d.add_compatible_plan_ids(plan_id);
         d.set_device_type_id(type_id);
         d.set_chassis_id(mine);
       },
       {}},
      {"two refused addresses, in order", "alice",
       [](user::Device& d) {
         // This text is 14 characters long, and in the next one `o` sits at position 1 (positions
         // count from one). The interface map holds text that is not an address, yet it gives no
         // error: only `mac_addrs` is checked.
         d.add_mac_addrs("aa:bb:cc:dd:ee");
         d.add_mac_addrs("ok:");
         (*d.mutable_mac_addr_by_interface())["eth0"] = "not checked";
       },
       {"Invalid mac address (Invalid length of 14 characters)",
        "Invalid mac address (Unexpected character 'o' at position 1)"}},
      {"a missing plan twice, all looked up", "alice",
       [&](user::Device& d) {
         // Each missing occurrence gives its own error. Three ids, one of them valid, give two
         // kPlan details.
         d.add_compatible_plan_ids("nope");
         d.add_compatible_plan_ids(plan_id);
         d.add_compatible_plan_ids("nope");
       },
       {kPlan, kPlan}},
      {"a missing device type", "alice", [](user::Device& d) { d.set_device_type_id("nope"); }, {kType}},
      {"an empty device type id is looked up", "alice", [](user::Device& d) { d.set_device_type_id(""); }, {kType}},
      {"a missing chassis", "alice", [](user::Device& d) { d.set_chassis_id("nope"); }, {kChassis}},
      {"an unreadable chassis counts as missing", "alice", [&](user::Device& d) { d.set_chassis_id(theirs); },
       {kChassis}},
      {"a team member may name the team's chassis", "dave", [&](user::Device& d) { d.set_chassis_id(teams); }, {}},
      {"a taken address, in another case", "alice", [](user::Device& d) { d.add_mac_addrs("AA:BB:CC:DD:EE:01"); },
       {"A device with one of the mac addrs [\"AA:BB:CC:DD:EE:01\"] already exists"}},
      {"a device does not conflict with itself", "bob",
       [&](user::Device& d) {
         // With `existing` set, the device's own id keeps it from conflicting with itself. The
         // next case sends the same device without the flag and conflicts.
         d.set_id(taken);
         d.add_mac_addrs("aa:bb:cc:dd:ee:01");
       },
       {}, true},
      {"a new device with a stored device's id does", "bob",
       [&](user::Device& d) {
         d.set_id(taken);
         d.add_mac_addrs("aa:bb:cc:dd:ee:01");
       },
       {"A device with one of the mac addrs [\"aa:bb:cc:dd:ee:01\"] already exists"}},
      {"problems in order", "alice",
       [&](user::Device& d) {
         // Details come in a fixed order, whatever the order the fields were set in: address
         // format, plans, type, chassis, then uniqueness. The uniqueness message lists every sent
         // text, the malformed one included.
         d.set_chassis_id("nope");
         d.set_device_type_id("nope");
         d.add_compatible_plan_ids("nope");
         d.add_mac_addrs("x");
         d.add_mac_addrs("aa:bb:cc:dd:ee:01");
       },
       {"Invalid mac address (Unexpected character 'x' at position 1)", kPlan, kType, kChassis,
        "A device with one of the mac addrs [\"x\", \"aa:bb:cc:dd:ee:01\"] already exists"}},
  };
  // Each case starts from a named device. Problems come back as reply errors, so the RPC itself
  // must succeed.
  for (const Case& c : cases) {
    user::Device device;
    device.set_name("node");
    c.shape(device);
    auto reply = validate(c.caller, device, c.existing);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
  }
}

// Every lower-case spelling of an address (a device keeps its addresses as
// they were sent).
Ids spellings_of(const std::string& address) {
  // When the text is not an address, fails the expectation and returns an empty list.
  auto parsed = mac::parse(address);
  EXPECT_TRUE(parsed.has_value()) << address;
  return parsed ? mac::spellings(*parsed) : Ids{};
}

// The uniqueness query asks for every lower-case spelling of each address,
// each text once, and a text that is no address as itself in lower case; a
// device without addresses sends none (an empty list must not match every
// device). Many addresses are asked in several bounded queries.
TEST_F(DeviceTest, UniquenessQuery) {
  // A stored address that the device below does not use: the query must still be made, and it
  // finds nothing.
  seed_device("bob", "", {"aa:bb:cc:dd:ee:01"});
  user::Device device;
  device.add_mac_addrs("AA:BB:CC:DD:EE:02");
  // The same address as the line above in another spelling, so its spellings must be asked once,
  // not twice.
  device.add_mac_addrs("AABB.CCDD.EE02");
  device.add_mac_addrs("NOT-A-MAC");
  ASSERT_TRUE(validate("alice", device).has_value());
  auto requests = store_requests<store::FindDevicesRequest>("FindDevices");
  // All three texts are asked in a single query.
  ASSERT_EQ(requests.size(), 1u);
  Ids expected = spellings_of("aa:bb:cc:dd:ee:02");
  expected.push_back("not-a-mac");
  EXPECT_EQ(texts(requests[0].filter().mac_addrs()), expected);
  // No field mask and no owner filter, so the search covers every owner's devices.
  EXPECT_FALSE(requests[0].has_field_mask());
  EXPECT_FALSE(requests[0].filter().has_owner_account_id());

  stack.clear_calls();
  // A device with no addresses must send no query at all.
  auto none = validate("alice", user::Device{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->errors().empty());
  EXPECT_EQ(store_calls("FindDevices"), 0u);

  // As many 8-byte addresses as a device may list, the last one taken in
  // another spelling: every spelling of each asked once, in one query.
  stack.clear_calls();
  // Stored in dotted form. The last address built below is the same 8-byte value in colon form.
  seed_device("bob", "", {"0200.0000.0000.00ff"});
  user::Device many;
  for (int i = 0; i < device_rules::kMaxMacAddrs; ++i) {
    // Eight bytes in colon form take 23 characters, so 24 leaves room for the terminator. `i` sets
    // the last byte, except on the last address, which takes 0xff to hit the stored one.
    char text[24];
    std::snprintf(text, sizeof text, "02:00:00:00:00:00:00:%02X", i == device_rules::kMaxMacAddrs - 1 ? 0xff : i);
    many.add_mac_addrs(text);
  }
  auto found = validate("alice", many);
  ASSERT_TRUE(found.has_value());
  // All addresses are well formed, so the conflict is the only detail.
  ASSERT_EQ(details(*found).size(), 1u);
  EXPECT_NE(details(*found)[0].find("already exists"), std::string::npos);
  requests = store_requests<store::FindDevicesRequest>("FindDevices");
  ASSERT_EQ(requests.size(), 1u);
  // Checked by count only: the spellings of every address are asked within one request.
  EXPECT_EQ(requests[0].filter().mac_addrs_size(), device_rules::kMaxMacAddrs * 766);
}

// A device lists at most kMaxMacAddrs addresses: more are refused with the
// limit's text, in every path, before any address is parsed or looked up.
TEST_F(DeviceTest, TooManyAddressesAreRefusedUnread) {
  const std::string bobs = seed_device("bob", "", {"02:00:00:00:00:01"});
  const std::string limit = std::string(device_rules::kTooManyMacAddrs);
  user::Device crowded;
  crowded.set_name("switch");
  // One past the limit, and every text is unparsable. If any address were parsed, format errors
  // would appear beside the single limit detail.
  for (int i = 0; i <= device_rules::kMaxMacAddrs; ++i) crowded.add_mac_addrs("not an address " + std::to_string(i));

  auto checked = validate("bob", crowded);
  ASSERT_TRUE(checked.has_value());
  // Validate reports the limit as a detail; create, update and import refuse with it as an
  // INVALID_ARGUMENT message.
  EXPECT_EQ(details(*checked), Ids{limit});

  auto created = create("bob", crowded);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(created.error().error_message(), limit);

  // Bob's own stored device, with only its address list replaced.
  user::Device updated = as_sent(bobs);
  *updated.mutable_mac_addrs() = crowded.mac_addrs();
  auto refused_update = update("bob", updated);
  ASSERT_FALSE(refused_update.has_value());
  EXPECT_EQ(refused_update.error().error_message(), limit);

  // Both a dry run and a real import refuse the whole request.
  for (bool dry : {true, false}) {
    user::ImportRequest request;
    request.set_dry_run(dry);
    user::Device* imported = request.add_devices();
    *imported = crowded;
    imported->set_id("crowded");
    auto refused = as<user::ImportResponse>("bob", "Import", request);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error().error_message(), limit);
  }
  // No uniqueness lookup happened on any path, nothing was stored, and bob's device kept its
  // address.
  EXPECT_EQ(store_calls("FindDevices"), 0u);
  EXPECT_FALSE(stack.store().get<store::Device>("crowded").has_value());
  EXPECT_EQ(texts(stored(bobs).mac_addrs()), Ids{"02:00:00:00:00:01"});
}

// A device lists at most references::kMaxListed service instances and
// endpoints: more are refused with the limit's text, before any look-up, by
// the RPCs and the import alike. An update writes no endpoints: their number
// does not matter there.
TEST_F(DeviceTest, TooManyReferencesAreRefusedBeforeAnyLookup) {
  const std::string bobs = seed_device("bob");
  struct Case {
    std::string list;
    std::string limit;
    std::function<void(user::Device&, const std::string&)> add;
    // Whether Update stores this list, and so must refuse it when it is too long.
    bool update_writes;
  };
  const std::vector<Case> cases = {
      {"ServiceInstance", "A device may list at most 1000 service instances",
       [](user::Device& d, const std::string& id) { d.add_service_instance_ids(id); }, true},
      {"Endpoint", "A device may list at most 1000 endpoints",
       [](user::Device& d, const std::string& id) { d.add_endpoint_ids(id); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // Every refusing path must give INVALID_ARGUMENT with exactly the limit text.
    const auto expect_limit = [&](const auto& refused) {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(refused.error().error_message(), c.limit);
    };
    user::Device crowded;
    crowded.set_name("node");
    // kMaxListed + 1 entries. The ids need not exist, since nothing should be looked up.
    for (int i = 0; i <= references::kMaxListed; ++i) c.add(crowded, "id-" + std::to_string(i));
    // Cleared so the call counts below cover only this case.
    stack.clear_calls();
    auto checked = validate("bob", crowded);
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(details(*checked), Ids{c.limit});
    expect_limit(create("bob", crowded));
    for (bool dry : {true, false}) {
      user::ImportRequest request;
      request.set_dry_run(dry);
      *request.add_devices() = crowded;
      request.mutable_devices(0)->set_id("crowded");
      expect_limit(as<user::ImportResponse>("bob", "Import", request));
    }
    // The too-long list is added to a stored device. Updates do not write endpoints, so for
    // endpoints the update succeeds.
    user::Device changed = as_sent(bobs);
    for (int i = 0; i <= references::kMaxListed; ++i) c.add(changed, "id-" + std::to_string(i));
    auto updated = update("bob", changed);
    if (c.update_writes) expect_limit(updated);
    else EXPECT_TRUE(updated.has_value()) << updated.error().error_message();
    // `"Find" + c.list` names the store's single-record lookup, such as FindServiceInstance.
    EXPECT_EQ(store_calls("Find" + c.list), 0u);
    EXPECT_EQ(store_calls("CreateDevice"), 0u);
    EXPECT_FALSE(stack.store().get<store::Device>("crowded").has_value());
    // Neither list reached bob's stored device, not even through the accepted endpoint update.
    EXPECT_EQ(stored(bobs).service_instance_ids_size() + stored(bobs).endpoint_ids_size(), 0);
  }
}

// A device lists at most references::kMaxListed compatible plans: more are
// refused with the limit's text before any plan is looked up, by Validate,
// Create, Update and the import (dry run or not) alike. At the limit every
// plan is looked up, once, a few at a time, and each missing one is an error.
TEST_F(DeviceTest, TooManyCompatiblePlansAreRefusedBeforeAnyLookup) {
  const std::string limit = "A device may list at most 1000 compatible service plans";
  const std::string bobs = seed_device("bob");
  // Turns a reply into its refusal message, or a sentinel when accepted, so every path compares
  // against the same one-item list.
  const auto refusal = [](const auto& reply) -> Ids {
    if (reply.has_value()) return {"(accepted)"};
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
    return {reply.error().error_message()};
  };
  // Takes the device by value and gives it a fixed id, so each import sends its own copy.
  const auto import = [&](user::Device d, bool dry) {
    user::ImportRequest request;
    request.set_dry_run(dry);
    d.set_id("crowded");
    *request.add_devices() = std::move(d);
    return refusal(as<user::ImportResponse>("bob", "Import", request));
  };
  struct Case {
    std::string name;
    std::function<Ids(user::Device)> send;
  };
  const std::vector<Case> cases = {
      {"Validate",
       [&](user::Device d) {
         // Validate answers with details, so only a failed RPC goes through `refusal`.
         auto checked = validate("bob", d);
         return checked ? details(*checked) : refusal(checked);
       }},
      {"Create", [&](user::Device d) { return refusal(create("bob", d)); }},
      {"Update",
       [&](user::Device d) {
         // The update targets bob's stored device.
         d.set_id(bobs);
         return refusal(update("bob", d));
       }},
      {"Import, dry run", [&](user::Device d) { return import(std::move(d), true); }},
      {"Import", [&](user::Device d) { return import(std::move(d), false); }},
  };
  user::Device crowded;
  crowded.set_name("node");
  // A type that does not exist shows that the type lookup, which would follow the plans, is
  // skipped too.
  crowded.set_device_type_id("no such type");
  for (int i = 0; i <= references::kMaxListed; ++i) crowded.add_compatible_plan_ids("listed-" + std::to_string(i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stack.clear_calls();
    EXPECT_EQ(c.send(crowded), Ids{limit});
    // Neither a lookup nor a write happened on any path.
    EXPECT_EQ(store_calls("FindPlan") + store_calls("FindDeviceType"), 0u);
    EXPECT_EQ(store_calls("CreateDevice") + store_calls("UpdateDevice"), 0u);
  }
  EXPECT_FALSE(stack.store().get<store::Device>("crowded").has_value());
  EXPECT_EQ(stored(bobs).compatible_plan_ids_size(), 0);

  user::Device full;
  full.set_name("node");
  Ids asked;
  // Exactly kMaxListed plans. The first is bob's plan from SetUp, which exists; the rest do not,
  // so kMaxListed - 1 kPlan details come back.
  for (int i = 0; i < references::kMaxListed; ++i) {
    asked.push_back(i == 0 ? "plan-bob" : "listed-" + std::to_string(i));
    full.add_compatible_plan_ids(asked.back());
  }
  // In sorted text order `listed-10` comes before `listed-2`, and `plan-bob` sorts last.
  std::sort(asked.begin(), asked.end());
  stack.clear_calls();
  auto looked_up = validate("bob", full);
  ASSERT_TRUE(looked_up.has_value()) << looked_up.error().error_message();
  EXPECT_EQ(details(*looked_up), Ids(references::kMaxListed - 1, kPlan));
  // Each listed id was asked for exactly once.
  EXPECT_EQ(asked_ids("FindPlan"), asked);
}

// One hardware address, one device: another's address in any spelling the
// MAC rule accepts is taken, on create, update and import (dry run or not).
TEST_F(DeviceTest, AnAddressIsTakenInEverySpelling) {
  // alice holds the address; bob tries it in each spelling below.
  seed_device("alice", "", {"aa:bb:cc:00:00:01"});
  const std::string bobs = seed_device("bob", "", {"02:00:00:00:00:01"});
  // Plain hex, dashes, dots, a leading colon and upper-case forms of one address. Each must be
  // recognised as the taken one.
  const Ids spellings = {"aabbcc000001", "aa-bb-cc-00-00-01", "aa.bb.cc.00.00.01", ":aa:bb:cc:00:00:01",
                         "AABB.CC00.0001", "AA:BB:CC:00:00:01"};
  for (const std::string& spelt : spellings) {
    SCOPED_TRACE(spelt);
    // The detail quotes the address as the caller spelled it, not in a normalized form.
    const std::string detail = "A device with one of the mac addrs [\"" + spelt + "\"] already exists";
    user::Device fresh;
    fresh.set_name("mallory's");
    fresh.add_mac_addrs(spelt);
    auto created = create("bob", fresh);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(created.error().error_message(), detail);

    // Moving bob's device onto the taken address must be refused, and the device must keep its old
    // address.
    user::Device moved = as_sent(bobs);
    moved.clear_mac_addrs();
    moved.add_mac_addrs(spelt);
    auto updated = update("bob", moved);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().error_message(), detail);
    EXPECT_EQ(texts(stored(bobs).mac_addrs()), Ids{"02:00:00:00:00:01"});

    for (bool dry : {true, false}) {
      user::ImportRequest request;
      request.set_dry_run(dry);
      auto* imported = request.add_devices();
      // Different ids for the two runs, so the check after the loop shows whether the real import
      // wrote anything.
      imported->set_id(dry ? "imported-dry" : "imported");
      imported->set_name("mallory's");
      imported->add_mac_addrs(spelt);
      auto refused = as<user::ImportResponse>("bob", "Import", request);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(refused.error().error_message(), detail);
    }
    EXPECT_FALSE(stack.store().get<store::Device>("imported").has_value());
  }
  // Two devices of one import request holding one address in two spellings.
  user::ImportRequest pair;
  // No stored device has this address. The conflict is between the two devices of one request.
  for (const char* spelt : {"02:00:00:00:00:09", "0200.0000.0009"}) {
    auto* imported = pair.add_devices();
    imported->set_id(std::string("pair-") + spelt);
    imported->set_name("n");
    imported->add_mac_addrs(spelt);
  }
  auto refused = as<user::ImportResponse>("bob", "Import", pair);
  ASSERT_FALSE(refused.has_value());
  // The second device is the one reported, with its own spelling.
  EXPECT_EQ(refused.error().error_message(), "A device with one of the mac addrs [\"0200.0000.0009\"] already exists");
  // A device keeps its own address in another spelling.
  user::Device same = as_sent(bobs);
  same.clear_mac_addrs();
  same.add_mac_addrs("0200.0000.0001");
  ASSERT_TRUE(update("bob", same).has_value());
  EXPECT_EQ(texts(stored(bobs).mac_addrs()), Ids{"0200.0000.0001"});
}

// A lookup failing with anything but NotFound ends validation with its
// status; no later lookup is made.
TEST_F(DeviceTest, ALookupFailureEndsValidation) {
  struct Case {
    std::string failing;
    // The log text the failure must produce. `not_called` lists lookups that would come later in
    // validation.
    std::string record;  // empty: not logged
    Ids not_called;
  };
  const std::vector<Case> cases = {
      {"FindPlan", "Failure looking up service plan", {"FindDeviceType", "FindDevices"}},
      {"FindDeviceType", "Failure looking up device type", {"FindChassis", "FindDevices"}},
      {"FindChassis", "Failure looking up chassis", {"FindDevices"}},
      {"FindDevices", "", {}},
  };
  for (const Case& c : cases) {
    user::Device device;
    // A malformed address too, showing that a lookup failure wins over collected validation
    // details.
    device.add_mac_addrs("bad");
    device.add_compatible_plan_ids("p");
    device.add_compatible_plan_ids("q");
    device.set_device_type_id("t");
    device.set_chassis_id("c");
    stack.clear_calls();
    StderrCapture capture;
    // Only the next call fails. For FindPlan that is the first of the two plan lookups.
    stack.fail_next(kStore + c.failing, grpc::Status(StatusCode::UNAVAILABLE, "down"), 1);
    auto reply = validate("alice", device);
    ASSERT_FALSE(reply.has_value()) << c.failing;
    EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE) << c.failing;
    for (const auto& rpc : c.not_called) EXPECT_EQ(store_calls(rpc), 0u) << c.failing << ": " << rpc;
    // A failing uniqueness lookup is passed on without a record. The other failures log one ERROR
    // record naming what failed.
    auto records = family_records(capture);
    if (c.record.empty()) {
      EXPECT_TRUE(records.empty()) << c.failing;
    } else {
      ASSERT_EQ(records.size(), 1u) << c.failing;
      EXPECT_NE(records[0].find("ERROR"), std::string::npos);
      EXPECT_NE(records[0].find(c.record + " err="), std::string::npos) << records[0];
    }
  }
}

TEST_F(DeviceTest, MissingDeviceAndCredentials) {
  for (const char* rpc : {"CreateDevice", "UpdateDevice", "ValidateDevice"}) {
    // Each RPC gets an empty request without a device. The ValidateDevice response type is only
    // used to read the error.
    auto reply = as<user::ValidateDeviceResponse>("alice", rpc, user::ValidateDeviceRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing device") << rpc;
  }
  for (const char* rpc : {"ValidateDevice", "CreateDevice", "UpdateDevice", "DeleteDevice", "FindDevice", "FindDevices"}) {
    // An empty caller sends the request without credentials.
    auto anonymous = as<user::ValidateDeviceResponse>("", rpc, user::ValidateDeviceRequest{});
    ASSERT_FALSE(anonymous.has_value()) << rpc;
    EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED) << rpc;
  }
}

TEST_F(DeviceTest, CreateSetsOwnerCreatorAndLowerCaseAddresses) {
  // Converted from the filled store record. References are cleared so no lookup fails, and the
  // owner is cleared so the caller becomes the owner.
  user::Device d = serde::to_user(stored_record());
  d.clear_owner();
  d.clear_compatible_plan_ids();
  d.clear_device_type_id();
  d.clear_chassis_id();
  d.clear_mac_addrs();
  // The same upper-case address twice: duplicates within one device are no conflict, and both are
  // stored lower-cased. The interface map keeps its value as sent.
  d.add_mac_addrs("AA:BB:CC:DD:EE:FF");
  d.add_mac_addrs("AA:BB:CC:DD:EE:FF");
  (*d.mutable_mac_addr_by_interface())["eth0"] = "AA:BB:CC:DD:EE:FF";
  // The requested id is ignored; the answer carries the id the store chose.
  d.set_id("chosen");
  StderrCapture capture;
  auto reply = create("alice", d);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::Device& out = reply->device();
  EXPECT_NE(out.id(), "chosen");
  EXPECT_FALSE(out.id().empty());
  EXPECT_EQ(out.owner_account_id(), "alice");
  EXPECT_EQ(out.created_by_account_id(), "alice");
  // Create sets no update, deletion or reservation data, although the sent device had them.
  EXPECT_FALSE(out.has_updated_by_account_id());
  EXPECT_FALSE(out.has_deleted_at());
  EXPECT_FALSE(out.has_reserved_at());
  EXPECT_EQ(texts(out.mac_addrs()), (Ids{"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"}));
  EXPECT_EQ(out.mac_addr_by_interface().at("eth0"), "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(out.redfish_ethernet_interfaces_size(), d.redfish_ethernet_interfaces_size());
  EXPECT_EQ(out.oem_json(), d.oem_json());
  EXPECT_EQ(stored(out.id()).mac_addrs(0), "aa:bb:cc:dd:ee:ff");
  // The device the store created is reconfigured, not the id the request named.
  EXPECT_EQ(reconfigured(), Ids{out.id()});
  // The quota's calls: the caller's instance, its plan, the caller's devices (ids only).
  auto instances = store_requests<store::FindServiceInstancesRequest>("FindServiceInstances");
  // Exactly one instance lookup, filtered by the Systems Management service and by the caller as
  // owner.
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].filter().service_id(), kSystemsManagement);
  EXPECT_EQ(instances[0].filter().owner_account_id(), "alice");
  auto counts = store_requests<store::FindDevicesRequest>("FindDevices");
  ASSERT_EQ(counts.size(), 2u);  // uniqueness, then the count
  // The count query asks for ids only, and its mask and filter are compared as exact bytes.
  EXPECT_EQ(counts[1].field_mask().SerializeAsString(), std::string("\x0a\x02id", 4));
  EXPECT_EQ(counts[1].filter().SerializeAsString(), "\x62\x05" "alice");
  // A successful create writes no record under the family's log target.
  EXPECT_TRUE(family_records(capture).empty());
}

TEST_F(DeviceTest, CreateOwnerRulesAndChassisPlacement) {
  // bob's chassis, which alice may not read, and the team's chassis, which carol may write and
  // dave may only read.
  const std::string theirs = seed_chassis("bob");
  const std::string teams = seed_chassis("", kTeam);
  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::Device&)> shape;
    StatusCode code;
  };
  // An owner the caller may not use is a permission refusal. A chassis the caller may only read is
  // one too, while an unreadable chassis is a validation error.
  const std::vector<Case> cases = {
      {"own account", "alice", [](user::Device& d) { d.set_owner_account_id("alice"); }, StatusCode::OK},
      {"another account", "alice", [](user::Device& d) { d.set_owner_account_id("bob"); },
       StatusCode::PERMISSION_DENIED},
      {"a team the caller belongs to", "dave", [](user::Device& d) { d.set_owner_team_id(kTeam); }, StatusCode::OK},
      {"a team of others", "erin", [](user::Device& d) { d.set_owner_team_id(kTeam); },
       StatusCode::PERMISSION_DENIED},
      {"a chassis the caller may only read", "dave", [&](user::Device& d) { d.set_chassis_id(teams); },
       StatusCode::PERMISSION_DENIED},
      {"a chassis the caller may write", "carol", [&](user::Device& d) { d.set_chassis_id(teams); }, StatusCode::OK},
      {"a chassis the caller may not read", "alice", [&](user::Device& d) { d.set_chassis_id(theirs); },
       StatusCode::INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    user::Device device;
    device.set_name("node");
    c.shape(device);
    auto reply = create(c.caller, device);
    // OK stands for an accepted create.
    EXPECT_EQ(reply ? StatusCode::OK : reply.error().error_code(), c.code)
        << c.name << ": " << (reply ? "" : reply.error().error_message());
  }
  // Three of the seven cases were accepted, and only those reached the store's create.
  EXPECT_EQ(store_calls("CreateDevice"), 3u);
}

TEST_F(DeviceTest, Quota) {
  struct Case {
    std::string name;
    std::optional<std::string> metadata;
    int owned;  // devices alice owns before the create
    StatusCode code;
    std::string message;  // exact when not empty
  };
  // The fixed tail of the quota message; each case puts the limit in front of it.
  const std::string full = " devices allowed by your Systems Managementservice plan; you may upgrade your plan from your profile";
  // A create is refused once the owned count reaches the limit: with a limit of 5, owning 4 passes
  // and owning 5 or 6 is refused. Metadata that cannot be read gives INTERNAL with the parser's
  // text.
  const std::vector<Case> cases = {
      {"no metadata", std::nullopt, 3, StatusCode::OK, ""},
      {"other keys only", R"({"maxPlanInstances": 1})", 3, StatusCode::OK, ""},
      {"null limit", R"({"maxDevices": null})", 3, StatusCode::OK, ""},
      {"below the limit", R"({"maxDevices": 5})", 4, StatusCode::OK, ""},
      {"at the limit", R"({"maxDevices": 5})", 5, StatusCode::FAILED_PRECONDITION, "You have reached the limit of 5" + full},
      {"above the limit", R"({"maxDevices": 5})", 6, StatusCode::FAILED_PRECONDITION,
       "You have reached the limit of 5" + full},
      {"zero", "[0]", 0, StatusCode::FAILED_PRECONDITION, "You have reached the limit of 0" + full},
      {"empty metadata", "", 0, StatusCode::INTERNAL, "EOF while parsing a value at line 1 column 0"},
      {"a number alone", "7", 0, StatusCode::INTERNAL,
       "invalid type: integer `7`, expected struct PlanMetadata at line 1 column 1"},
      {"a string limit", R"({"maxDevices": "5"})", 0, StatusCode::INTERNAL,
       "invalid type: string \"5\", expected u32 at line 1 column 18"},
      {"out of range", R"({"maxDevices": 4294967296})", 0, StatusCode::INTERNAL,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty store. SetUp reseeds the team and plans, then `set_plan`
    // reuses alice's ids with this case's metadata.
    stack.store().clear();
    SetUp();
    set_plan("alice", c.metadata);
    // Devices alice owns, plus one team device that must not count.
    for (int i = 0; i < c.owned; ++i) seed_device("alice");
    seed_device("alice", kTeam);  // a team's device is not counted
    stack.clear_calls();
    StderrCapture capture;
    user::Device device;
    device.set_name("new");
    auto reply = create("alice", device);
    EXPECT_EQ(reply ? StatusCode::OK : reply.error().error_code(), c.code) << c.name;
    if (!c.message.empty() && !reply) EXPECT_EQ(reply.error().error_message(), c.message) << c.name;
    // A refused create neither writes nor reconfigures.
    EXPECT_EQ(store_calls("CreateDevice"), c.code == StatusCode::OK ? 1u : 0u) << c.name;
    EXPECT_EQ(reconfigured().size(), c.code == StatusCode::OK ? 1u : 0u) << c.name;
    // The quota's own records are outside the server's log targets.
    EXPECT_EQ(capture.text().find("device_quota"), std::string::npos) << c.name;
  }
}

TEST_F(DeviceTest, QuotaWithoutInstanceOrPlan) {
  // Skips DeviceTest::SetUp, so no account has a Systems Management instance.
  stack.store().clear();
  FamilyFixture::SetUp();
  // An instance of another service does not count.
  store::ServiceInstance other;
  other.set_owner_account_id("alice");
  other.set_service_id("another service");
  other.set_plan_id("p");
  seed(other);
  user::Device device;
  device.set_name("new");
  auto refused = create("alice", device);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(refused.error().error_message(), "Current user does not have a Systems Management service instance");
  // Without such an instance, the plan is never looked up.
  EXPECT_EQ(store_calls("FindPlan"), 0u);

  // The first instance decides; its plan is not there.
  store::ServiceInstance first;
  first.set_owner_account_id("alice");
  first.set_service_id(kSystemsManagement);
  first.set_plan_id("no such plan");
  seed(first);
  // Adds a second instance whose plan exists, but the first instance decides. Its missing plan
  // gives NOT_FOUND after one plan lookup, with no write.
  set_plan("alice", R"({"maxDevices": 0})");
  auto missing = create("alice", device);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(store_calls("FindPlan"), 1u);
  EXPECT_EQ(store_calls("CreateDevice"), 0u);
}

// Validation comes first: a device with problems is refused with them, and
// the quota is not consulted.
TEST_F(DeviceTest, ValidationBeforeQuota) {
  stack.store().clear();
  // The quota would refuse with FAILED_PRECONDITION here, so INVALID_ARGUMENT shows that
  // validation ran first.
  FamilyFixture::SetUp();  // alice has no Systems Management instance
  user::Device device;
  device.add_mac_addrs("nope");
  device.set_device_type_id("nope");
  StderrCapture capture;
  auto reply = create("alice", device);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // Details are joined with "; " into the error message, in validation order.
  const std::string message = "Invalid mac address (Unexpected character 'n' at position 1); " + kType;
  EXPECT_EQ(reply.error().error_message(), message);
  EXPECT_EQ(store_calls("FindServiceInstances"), 0u);
  auto records = family_records(capture);
  // One DEBUG record carries the same joined message.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(records[0].find("Failure validating device validation_errs=" + message), std::string::npos);
}

TEST_F(DeviceTest, CreateAnswersDespiteAFailingReconfiguration) {
  // Only the reconfiguration fails. The created device is still answered, and the failure is
  // logged with its id.
  stack.fail_next(kReconfigure, grpc::Status(StatusCode::UNAVAILABLE, "reconfig down"), 1);
  user::Device device;
  device.set_name("node");
  StderrCapture capture;
  auto reply = create("alice", device);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_EQ(reply->device().name(), "node");
  const std::string text = capture.text();
  EXPECT_NE(text.find("Failed reconfiguring device err="), std::string::npos);
  EXPECT_NE(text.find("device_id=" + reply->device().id()), std::string::npos);
}

TEST_F(DeviceTest, FindReadRule) {
  // `own` is alice's; `teams` is created by bob and owned by the team; `nobody` has no owner and
  // was created by erin.
  const std::string own = seed_device("alice");
  const std::string teams = seed_device("bob", kTeam);  // created by bob, owned by the team
  store::Device unowned;
  unowned.set_name("n");
  unowned.set_created_by_account_id("erin");
  const std::string nobody = seed(unowned);
  struct Case {
    std::string caller;
    std::string id;
    StatusCode code;
  };
  // Readers are the owner, the administrator, the team's members and owner, and the creator. erin
  // is outside the team, and a device without an owner is readable only by its creator.
  const std::vector<Case> cases = {
      {"alice", own, StatusCode::OK},          {"bob", own, StatusCode::PERMISSION_DENIED},
      {kAdmin, own, StatusCode::OK},           {"dave", teams, StatusCode::OK},
      {"carol", teams, StatusCode::OK},        {"bob", teams, StatusCode::OK},
      {"erin", teams, StatusCode::PERMISSION_DENIED}, {"erin", nobody, StatusCode::OK},
      {"alice", nobody, StatusCode::PERMISSION_DENIED}, {"alice", "nope", StatusCode::NOT_FOUND},
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    auto reply = find(c.caller, c.id);
    EXPECT_EQ(reply ? StatusCode::OK : reply.error().error_code(), c.code) << c.caller << " " << c.id;
    // Each refusal carries the fixed message and one WARN record naming the caller and the device.
    if (c.code == StatusCode::PERMISSION_DENIED) {
      EXPECT_EQ(reply.error().error_message(), "Permission denied");
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_NE(records[0].find("WARN"), std::string::npos);
      EXPECT_NE(records[0].find("Unauthorized attempt to access a device account=" + c.caller + " device=" + c.id),
                std::string::npos)
          << records[0];
    }
  }
}

// Related records come as the store sends them, without those the caller
// may not read; catalogue records (types, plans) are public.
TEST_F(DeviceTest, FindWithRelatedRecords) {
  // A facility of bob's holding alice's chassis, so a readable chassis sits in an unreadable
  // facility.
  store::Facility site;
  site.set_name("Site");
  site.set_owner_account_id("bob");
  site.set_created_by_account_id("bob");
  const std::string site_id = seed(site);
  store::Chassis rack;
  rack.set_name("Rack");
  rack.set_owner_account_id("alice");
  rack.set_created_by_account_id("alice");
  rack.set_facility_id(site_id);
  const std::string rack_id = seed(rack);
  store::Plan plan;
  plan.set_name("p");
  // A plan created by erin with private metadata: alice may read the plan but must not see that
  // field.
  plan.set_created_by_account_id("erin");
  plan.set_private_metadata_json("{\"secret\":1}");
  const std::string plan_id = seed(plan);
  store::DeviceType type;
  type.set_model("m");
  const std::string type_id = seed(type);
  // Tags created by both accounts. Both are returned, in the order the device lists them.
  store::Tag mine;
  mine.set_name("mine");
  mine.set_created_by_account_id("alice");
  store::Tag theirs;
  theirs.set_name("theirs");
  theirs.set_created_by_account_id("bob");
  const std::string mine_id = seed(mine);
  const std::string theirs_id = seed(theirs);
  store::Device d;
  d.set_name("node");
  d.set_owner_account_id("alice");
  d.set_created_by_account_id("alice");
  d.set_chassis_id(rack_id);
  d.add_compatible_plan_ids(plan_id);
  d.set_device_type_id(type_id);
  d.add_tag_ids(theirs_id);
  d.add_tag_ids(mine_id);
  const std::string id = seed(d);

  // Related records come only when asked for.
  auto plain = find("alice", id);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->has_related());
  auto with = find("alice", id, true);
  ASSERT_TRUE(with.has_value()) << with.error().error_message();
  ASSERT_TRUE(with->has_related());
  const auto& related = with->related();
  EXPECT_EQ(ids_of(related.chasses()), Ids{rack_id});
  EXPECT_EQ(related.facilities_size(), 0);  // bob's
  EXPECT_EQ(ids_of(related.plans()), Ids{plan_id});
  EXPECT_EQ(related.plans(0).name(), "p");
  EXPECT_FALSE(related.plans(0).has_private_metadata_json());  // only the plan's writer sees it
  EXPECT_EQ(ids_of(related.device_types()), Ids{type_id});
  EXPECT_EQ(ids_of(related.tags()), (Ids{theirs_id, mine_id}));  // tags have no read rule
  // The include_related flag reaches the store.
  auto requests = store_requests<store::FindDeviceRequest>("FindDevice");
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.back().include_related());

  // A store reply without the device is an error, not an empty answer.
  stack.answer_empty(kStore + "FindDevice");
  auto empty = find("alice", id, true);
  ASSERT_FALSE(empty.has_value());  // a reply without the device
  EXPECT_EQ(empty.error().error_code(), StatusCode::INTERNAL);
}

TEST_F(DeviceTest, ListingFiltersAndReadRule) {
  // Three devices by owner, then `t2`, created by alice for the team.
  const std::string a1 = seed_device("alice", "", {"aa:bb:cc:dd:ee:01"});
  const std::string b1 = seed_device("bob", "", {"aa:bb:cc:dd:ee:02"});
  const std::string t1 = seed_device("dave", kTeam, {"aa:bb:cc:dd:ee:03"});
  store::Device made_for_team;
  made_for_team.set_name("n");
  made_for_team.set_owner_team_id(kTeam);
  made_for_team.set_created_by_account_id("alice");
  const std::string t2 = seed(made_for_team);
  struct Case {
    std::string name;
    std::string caller;
    std::optional<user::DeviceFilter> filter;
    Ids expected;
  };
  // Wraps a filter built by a lambda in an optional, matching the Case field.
  auto filter = [](std::function<void(user::DeviceFilter&)> f) {
    user::DeviceFilter out;
    f(out);
    return std::optional<user::DeviceFilter>(out);
  };
  // dave sees `t1` as its creator and `t2` as a team member. `me` is replaced only in
  // `owner_account_id` and only in lower case. Creator-or-owner gives `a1` as owner and `t2` as
  // creator. Ids come back in store order, not in filter order.
  const std::vector<Case> cases = {
      {"no filter, readable only", "dave", std::nullopt, {t1, t2}},
      {"administrator sees all", kAdmin, std::nullopt, {a1, b1, t1, t2}},
      {"me", "alice", filter([](auto& f) { f.set_owner_account_id("me"); }), {a1}},
      {"Me is not me", "alice", filter([](auto& f) { f.set_owner_account_id("Me"); }), {}},
      {"me elsewhere is not replaced", "alice", filter([](auto& f) { f.set_created_by_account_id("me"); }), {}},
      {"creator or owner", "alice", filter([](auto& f) { f.set_create_by_or_owner_account_id("alice"); }), {a1, t2}},
      {"owner team", kAdmin, filter([](auto& f) { f.set_owner_team_id(kTeam); }), {t1, t2}},
      {"one address", kAdmin, filter([](auto& f) { f.set_mac_addr("aa:bb:cc:dd:ee:02"); }), {b1}},
      {"any of the addresses", kAdmin,
       filter([](auto& f) {
         f.add_mac_addrs("aa:bb:cc:dd:ee:03");
         f.add_mac_addrs("aa:bb:cc:dd:ee:01");
       }),
       {a1, t1}},
      {"ids", kAdmin,
       filter([&](auto& f) {
         f.add_ids(t2);
         f.add_ids(b1);
       }),
       {b1, t2}},
  };
  for (const Case& c : cases) {
    stack.clear_calls();
    EXPECT_EQ(find_ids(c.caller, c.filter), c.expected) << c.name;
    auto requests = store_requests<store::FindDevicesRequest>("FindDevices");
    ASSERT_EQ(requests.size(), 1u);
    // A filter reaches the store only when the caller sent one, and the `name` mask from
    // `find_ids` is not passed on.
    EXPECT_EQ(requests[0].has_filter(), c.filter.has_value()) << c.name;
    EXPECT_FALSE(requests[0].has_field_mask()) << c.name;
  }
  // A failing team lookup drops that device only (dave created t1: no lookup).
  stack.fail_next(kStore + "FindTeam", grpc::Status(StatusCode::UNAVAILABLE, "down"), 1);
  // `t2` is dropped because its team lookup fails; `t1` is kept without a lookup because dave
  // created it.
  EXPECT_EQ(find_ids("dave"), Ids{t1});
}

TEST_F(DeviceTest, UpdateCopiesEditableFieldsAndKeepsTheRest) {
  const std::string id = seed_device("alice", "", {"aa:bb:cc:dd:ee:01"});
  store::Device before = stored(id);
  // Store-only values are written into the stored record, which the update must keep.
  before.set_indicator_led(static_cast<store::Device::IndicatorLED>(2));
  before.add_endpoint_ids("e");
  before.set_netboot_profile_id("boot");
  seed(before);
  user::Device sent;
  sent.set_id(id);
  sent.set_name("renamed");
  // Its own address in upper case does not conflict, and it is stored lower-cased.
  sent.add_mac_addrs("AA:BB:CC:DD:EE:01");  // its own address: no conflict
  sent.set_owner_account_id("bob");          // never copied
  // The creator and the metrics subscriptions sent are ignored as well.
  sent.set_created_by_account_id("bob");
  sent.add_metrics_subscription_ids("m");
  auto reply = update("alice", sent);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const store::Device after = stored(id);
  EXPECT_EQ(after.name(), "renamed");
  EXPECT_EQ(texts(after.mac_addrs()), Ids{"aa:bb:cc:dd:ee:01"});
  EXPECT_EQ(after.owner_account_id(), "alice");
  EXPECT_EQ(after.created_by_account_id(), "alice");
  EXPECT_EQ(after.updated_by_account_id(), "alice");
  EXPECT_EQ(after.indicator_led(), 2);
  EXPECT_EQ(texts(after.endpoint_ids()), Ids{"e"});
  EXPECT_EQ(after.netboot_profile_id(), "boot");
  EXPECT_EQ(reply->device().name(), "renamed");
  EXPECT_EQ(reply->changed_chasses_size(), 0);
  // An unchanged chassis causes no read-back.
  EXPECT_EQ(store_calls("FindChasses"), 0u);
  EXPECT_EQ(reconfigured(), Ids{id});

  // Another device's address is refused, whatever its case.
  const std::string other = seed_device("alice", "", {"aa:bb:cc:dd:ee:09"});
  // Another device's address, in upper case, now conflicts.
  sent.add_mac_addrs("AA:BB:CC:DD:EE:09");
  auto taken = update("alice", sent);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // The detail lists every sent address as spelled, the device's own one included.
  EXPECT_EQ(taken.error().error_message(),
            "A device with one of the mac addrs [\"AA:BB:CC:DD:EE:01\", \"AA:BB:CC:DD:EE:09\"] already exists");
  // The other device is unchanged, and the refused update wrote nothing.
  EXPECT_EQ(stored(other).mac_addrs_size(), 1);
}

// A move answers the chassis on both sides, read back after the write, and
// the new chassis must be one the caller may write.
TEST_F(DeviceTest, UpdateChassisMove) {
  const std::string from = seed_chassis("alice");
  const std::string to = seed_chassis("alice");
  const std::string teams = seed_chassis("", kTeam);
  // A device of dave's sitting in alice's chassis `from`.
  const std::string id = seed_device("dave", "", {}, from);
  // dave may not write `from`, nor read it: it stays out of the answer.
  user::Device sent = as_sent(id);
  // dave may read the team chassis but not write it, so the move is refused before any write or
  // reconfiguration.
  sent.set_chassis_id(teams);
  auto denied = update("dave", sent);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(stored(id).chassis_id(), from);
  EXPECT_EQ(store_calls("UpdateDevice"), 0u);
  EXPECT_TRUE(reconfigured().empty());

  const std::string alices = seed_device("alice", "", {}, from);
  user::Device move = as_sent(alices);
  move.set_chassis_id(to);
  auto moved = update("alice", move);
  ASSERT_TRUE(moved.has_value()) << moved.error().error_message();
  // Both chassis, old then new, read back in one FindChasses after the write.
  EXPECT_EQ(ids_of(moved->changed_chasses()), (Ids{from, to}));
  auto queries = store_requests<store::FindChassesRequest>("FindChasses");
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(texts(queries[0].filter().ids()), (Ids{from, to}));
  EXPECT_EQ(reconfigured(), Ids{alices});

  // Out of every chassis: the old one only, no write check.
  stack.clear_calls();
  // Leaving a chassis needs no write check, and only the old chassis is answered.
  user::Device out = as_sent(alices);
  out.clear_chassis_id();
  auto left = update("alice", out);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(ids_of(left->changed_chasses()), Ids{to});

  // Out of the chassis with an empty id: it names no chassis, so there is no
  // lookup and no refusal, and the move is read back and reconfigured.
  ASSERT_TRUE(update("alice", move).has_value());
  stack.clear_calls();
  user::Device emptied = as_sent(alices);
  // An empty id is present but names no chassis.
  emptied.set_chassis_id("");
  auto out_of_it = update("alice", emptied);
  ASSERT_TRUE(out_of_it.has_value()) << out_of_it.error().error_message();
  EXPECT_EQ(store_calls("FindChassis"), 0u);
  EXPECT_EQ(ids_of(out_of_it->changed_chasses()), Ids{to});
  EXPECT_TRUE(stored(alices).has_chassis_id());
  EXPECT_EQ(stored(alices).chassis_id(), "");
  EXPECT_EQ(reconfigured(), Ids{alices});
  // Back into `to`, for the steps that follow.
  ASSERT_TRUE(update("alice", move).has_value());

  // Unchanged chassis: no lookup, no read-back.
  stack.clear_calls();
  // Resending the stored device unchanged causes neither a lookup nor a read-back.
  auto same = update("alice", as_sent(alices));
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(store_calls("FindChassis") + store_calls("FindChasses"), 0u);

  // The write stands when the read-back fails: logged, answered without chasses.
  user::Device back = as_sent(alices);
  back.set_chassis_id(from);
  // The read-back fails, yet the update succeeds: it is answered without chasses and logged once.
  stack.fail_next(kStore + "FindChasses", grpc::Status(StatusCode::UNAVAILABLE, "chasses down"), 1);
  StderrCapture capture;
  auto reread = update("alice", back);
  ASSERT_TRUE(reread.has_value()) << reread.error().error_message();
  EXPECT_EQ(reread->changed_chasses_size(), 0);
  EXPECT_EQ(stored(alices).chassis_id(), from);
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("Failure re-reading chasses err="), std::string::npos);
}

// The HAT, service instances and endpoints a device names: one the caller
// may not read is not stored. Create and Update refuse it with the device's
// answer and write nothing (an update writes no endpoints, so it refuses
// none); one the caller may read, or the store does not hold, is accepted; a
// reference the device already holds stands, so that another field can
// still change, by the RPC or the import.
TEST_F(DeviceTest, ReferencesTheCallerMayNotReadAreNotStored) {
  // The same hat seeded twice with different creators gives one record of alice's and one of
  // bob's.
  store::Hat hat;
  hat.set_created_by_account_id("alice");
  const std::string alices_hat = seed(hat);
  hat.set_created_by_account_id("bob");
  const std::string bobs_hat = seed(hat);
  store::Endpoint endpoint;
  endpoint.set_name("ssh");
  endpoint.set_created_by_account_id("alice");
  const std::string alices_endpoint = seed(endpoint);
  endpoint.set_created_by_account_id("bob");
  const std::string bobs_endpoint = seed(endpoint);

  struct Case {
    std::string name;
    std::string message;
    std::function<void(user::Device&, const std::string&)> name_it;
    std::function<Ids(const store::Device&)> stored_ids;
    std::string alices, bobs;
    bool update_writes;
  };
  // Per case: how a device names the record, how the stored ids are read back, alice's and bob's
  // record ids, and whether Update writes the field.
  const std::vector<Case> cases = {
      {"hat", "A hat, when referenced, must be valid", [](user::Device& d, const std::string& id) { d.set_hat_id(id); },
       [](const store::Device& d) { return d.has_hat_id() ? Ids{d.hat_id()} : Ids{}; }, alices_hat, bobs_hat, true},
      {"service instance", "A service instance, when referenced, must be valid",
       [](user::Device& d, const std::string& id) { d.add_service_instance_ids(id); },
       [](const store::Device& d) { return texts(d.service_instance_ids()); }, "instance-alice", "instance-bob", true},
      {"endpoint", "An endpoint, when referenced, must be valid",
       [](user::Device& d, const std::string& id) { d.add_endpoint_ids(id); },
       [](const store::Device& d) { return texts(d.endpoint_ids()); }, alices_endpoint, bobs_endpoint, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::Device device;
    device.set_name("node");
    c.name_it(device, c.alices);
    // bob names alice's record: validate reports it as a detail, and create refuses with it and
    // writes nothing.
    auto checked = validate("bob", device);
    ASSERT_TRUE(checked.has_value()) << checked.error().error_message();
    EXPECT_EQ(details(*checked), Ids{c.message});
    stack.clear_calls();
    auto created = create("bob", device);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(created.error().error_message(), c.message);
    EXPECT_EQ(store_calls("CreateDevice"), 0u);

    // A fresh device of bob's per case. The update is refused for written fields and accepted for
    // endpoints.
    const std::string bobs_device = seed_device("bob");
    user::Device changed = as_sent(bobs_device);
    c.name_it(changed, c.alices);
    auto updated = update("bob", changed);
    if (c.update_writes) {
      ASSERT_FALSE(updated.has_value());
      EXPECT_EQ(updated.error().error_code(), StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(updated.error().error_message(), c.message);
      EXPECT_EQ(store_calls("UpdateDevice"), 0u);
    } else {
      ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
    }
    // Either way, alice's record never reaches the stored device.
    EXPECT_TRUE(c.stored_ids(stored(bobs_device)).empty());

    // bob's own record and an id the store does not hold are both accepted and stored.
    for (const std::string& accepted : {c.bobs, std::string("no such record")}) {
      user::Device fine;
      fine.set_name("node");
      c.name_it(fine, accepted);
      auto made = create("bob", fine);
      ASSERT_TRUE(made.has_value()) << accepted << ": " << made.error().error_message();
      EXPECT_EQ(c.stored_ids(stored(made->device().id())), Ids{accepted});
    }

    // Bob's device already names Alice's record: bob still changes it.
    user::Device holding;
    holding.set_name("node");
    holding.set_owner_account_id("bob");
    holding.set_created_by_account_id("bob");
    c.name_it(holding, c.alices);
    const std::string id = seed(serde::to_store(holding));
    user::Device renamed = as_sent(id);
    renamed.set_description("renamed");
    auto kept = update("bob", renamed);
    ASSERT_TRUE(kept.has_value()) << kept.error().error_message();
    user::ImportRequest request;
    *request.add_devices() = renamed;
    request.mutable_devices(0)->set_description("imported");
    auto imported = as<user::ImportResponse>("bob", "Import", request);
    ASSERT_TRUE(imported.has_value()) << imported.error().error_message();
    // The import counts as an update of the existing device.
    EXPECT_EQ(imported->updates().device_ids_size(), 1);
    EXPECT_EQ(stored(id).description(), "imported");
    EXPECT_EQ(c.stored_ids(stored(id)), Ids{c.alices});
  }
}

TEST_F(DeviceTest, UpdateAndDeleteWriteRule) {
  // A team device created by bob.
  const std::string teams = seed_device("bob", kTeam);  // created by bob
  struct Case {
    std::string caller;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"dave", StatusCode::PERMISSION_DENIED},  // a member reads, does not write
      {kAdmin, StatusCode::PERMISSION_DENIED},
      {"erin", StatusCode::PERMISSION_DENIED},
      {"carol", StatusCode::OK},  // the team's owner
      {"bob", StatusCode::OK},    // the creator
  };
  for (const Case& c : cases) {
    StderrCapture capture;
    // An unchanged update, so only the write rule can refuse it.
    auto reply = update(c.caller, as_sent(teams));
    EXPECT_EQ(reply ? StatusCode::OK : reply.error().error_code(), c.code) << c.caller;
    if (c.code != StatusCode::OK) {
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << c.caller;
      // Each refusal logs one record naming the caller and the device.
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a device account=" + c.caller + " device=" + teams),
                std::string::npos);
    }
  }
  stack.clear_calls();
  // Delete follows the same rule. Refused deletes reach neither the store nor reconfiguration.
  for (const Case& c : cases) {
    if (c.code != StatusCode::OK) {
      auto reply = remove(c.caller, teams);
      ASSERT_FALSE(reply.has_value()) << c.caller;
      EXPECT_EQ(reply.error().error_code(), c.code) << c.caller;
    }
  }
  EXPECT_EQ(store_calls("DeleteDevice"), 0u);
  EXPECT_TRUE(reconfigured().empty());

  // When the team lookup fails, the delete fails with that status instead of reaching a permission
  // decision.
  stack.fail_next(kStore + "FindTeam", grpc::Status(StatusCode::UNAVAILABLE, "teams down"), 1);
  auto team_down = remove("erin", teams);
  ASSERT_FALSE(team_down.has_value());
  EXPECT_EQ(team_down.error().error_code(), StatusCode::UNAVAILABLE);

  // A failing reconfiguration neither fails nor undoes the delete, and the call is still recorded.
  stack.fail_next(kReconfigure, grpc::Status(StatusCode::UNAVAILABLE, "reconfig down"), 1);
  auto deleted = remove("carol", teams);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().error_message();
  EXPECT_FALSE(stack.store().get<store::Device>(teams).has_value());
  EXPECT_EQ(reconfigured(), Ids{teams});
  auto unknown = remove("carol", "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().error_code(), StatusCode::NOT_FOUND);
}

// A request body whose nested interface text is not UTF-8 is refused by the
// decoder, naming every record on the way to the field.
TEST_F(DeviceTest, UndecodableInterfaceNamesTheWholePath) {
  // Builds one length-delimited protobuf field: a tag byte of the number shifted left by three
  // with wire type 2, one length byte, then the body. Single bytes suffice for field numbers up to
  // 15 and bodies under 128 bytes. Here the nested parts are 3, 5, 7 and 9 bytes long.
  auto field = [](int number, const std::string& body) {
    return std::string(1, static_cast<char>((number << 3) | 2)) + std::string(1, static_cast<char>(body.size())) + body;
  };
  const std::string dhcp = field(2, "\xff");                 // DHCPv4.fallback_address
  const std::string interface = field(2, dhcp);              // RedfishEthernetInterface.dhcp_v4
  const std::string device = field(15, interface);           // Device.redfish_ethernet_interfaces
  const std::string request = field(1, device);              // CreateDeviceRequest.device
  // Sent as raw bytes with bearer credentials, bypassing the typed helpers so the invalid text
  // reaches the decoder.
  auto reply = call("/zorvan.user.v1.User/CreateDevice", {request}, zorvan::testing::bearer("alice"));
  EXPECT_EQ(reply.code, StatusCode::INTERNAL);
  // The message names each record from the innermost field outward.
  EXPECT_EQ(reply.message,
            "failed to decode Protobuf message: DhcPv4.fallback_address: RedfishEthernetInterface.dhcp_v4: "
            "Device.redfish_ethernet_interfaces: CreateDeviceRequest.device: invalid string value: data is not "
            "UTF-8 encoded");
  // Nothing was written.
  EXPECT_EQ(store_calls("CreateDevice"), 0u);
}

}  // namespace
