// The Import RPC against the in-memory backend stand-ins: every kind through
// create, no change and update; dry runs; the write rules; the order of the
// kinds; failures before and during the writes.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include "common/consts.hpp"
#include "server/v1/bulk_import/bulk_import.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/store_service.pb.h"
#include "zorvan/user/v1/device_ops.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace {

namespace pb = google::protobuf;
namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;
using Strings = std::vector<std::string>;

// The ids of one kind in an answer's Adds, Updates or Deletes.
Strings ids_in(const pb::Message& lists, const std::string& field) {
  // Looks the field up by name through reflection, so a misspelled name in a KindCase fails the
  // EXPECT_NE and the loop guard `f &&` then returns an empty list instead of dereferencing null.
  const pb::FieldDescriptor* f = lists.GetDescriptor()->FindFieldByName(field);
  EXPECT_NE(f, nullptr) << field;
  Strings out;
  // Reads the repeated string field element by element, so the returned ids keep the order the
  // answer lists them in.
  for (int i = 0; f && i < lists.GetReflection()->FieldSize(lists, f); ++i)
    out.push_back(lists.GetReflection()->GetRepeatedString(lists, f, i));
  return out;
}

// One kind's validation errors: record id -> the details, in order.
std::map<std::string, Strings> errors_in(const user::ImportResponse& response, const std::string& field) {
  // validation_errors holds one map field per kind; reflection shows a map as repeated entry
  // messages with a "key" and a "value" field, which is how the loop below reads it.
  const pb::Message& all = response.validation_errors();
  const pb::FieldDescriptor* f = all.GetDescriptor()->FindFieldByName(field);
  EXPECT_NE(f, nullptr) << field;
  std::map<std::string, Strings> out;
  for (int i = 0; f && i < all.GetReflection()->FieldSize(all, f); ++i) {
    const pb::Message& entry = all.GetReflection()->GetRepeatedMessage(all, f, i);
    const auto* d = entry.GetDescriptor();
    // Each map value is copied into a user::ErrorObjects, so this helper assumes every kind's map
    // has ErrorObjects as its value type.
    user::ErrorObjects objects;
    objects.CopyFrom(entry.GetReflection()->GetMessage(entry, d->FindFieldByName("value")));
    // operator[] creates the id's entry even when its error_object list is empty, which is why a
    // caller can see an id with no details and must check for that separately.
    Strings& details = out[entry.GetReflection()->GetString(entry, d->FindFieldByName("key"))];
    for (const auto& e : objects.error_object()) details.push_back(e.detail());
  }
  return out;
}

// Whether every id list of the answer is empty.
bool nothing_listed(const user::ImportResponse& response) {
  // Walks the three id-list messages in turn and asks FieldSize of every field they declare, so it
  // relies on each of those fields being repeated; validation errors are not looked at here.
  for (const pb::Message* lists :
       {static_cast<const pb::Message*>(&response.adds()), static_cast<const pb::Message*>(&response.updates()),
        static_cast<const pb::Message*>(&response.deletes())}) {
    for (int i = 0; i < lists->GetDescriptor()->field_count(); ++i)
      if (lists->GetReflection()->FieldSize(*lists, lists->GetDescriptor()->field(i)) != 0) return false;
  }
  return true;
}

// The first constructor argument is the same module path that import_records filters log lines on;
// "alice" and "bob" are the account ids every test below calls as, next to kAdmin.
class ImportTest : public zorvan::testing::FamilyFixture {
 protected:
  ImportTest() : FamilyFixture("zorvan_user_server::v1::import", {"alice", "bob"}) {}

  // An empty caller string is how the tests make an anonymous call (see the UNAUTHENTICATED check
  // in the empty-request test).
  zorvan::Result<user::ImportResponse> import(const std::string& caller, const user::ImportRequest& request) {
    return as<user::ImportResponse>(caller, "Import", request);
  }

  // The store calls that write (Create*, Update*) so far.
  std::size_t writes() {
    // Counts over every store call recorded since the last clear_calls, so most tests compare a
    // count taken before an import with one taken after instead of expecting zero; Delete calls
    // are not counted.
    std::size_t n = 0;
    for (const auto& call : stack.calls())
      if (call.path.starts_with(kStore + "Create") || call.path.starts_with(kStore + "Update")) ++n;
    return n;
  }

  // The import's log lines: "[INFO  zorvan_user_server::v1::import::roles] Created role r1 ops".
  static Strings import_records(const StderrCapture& capture) {
    Strings out;
    for (const auto& r : capture.records())
      if (r.find("zorvan_user_server::v1::import::") != std::string::npos) out.push_back(r);
    return out;
  }

  // The account's Systems Management instance, on a plan with that metadata.
  void set_plan(const std::string& account, std::optional<std::string> metadata) {
    // The ids derive from the account: for "alice" the plan is "plan-alice" and the instance
    // "instance-alice", which a later test names as another account's service instance.
    store::Plan plan;
    plan.set_id("plan-" + account);
    plan.set_name("plan");
    // With std::nullopt the plan keeps no metadata_json at all; the quota tests pass a JSON text
    // with maxDevices instead.
    if (metadata) plan.set_metadata_json(*metadata);
    seed(plan);
    store::ServiceInstance instance;
    instance.set_id("instance-" + account);
    instance.set_owner_account_id(account);
    instance.set_service_id(std::string(zorvan::common::consts::service_offerings::VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID));
    instance.set_plan_id(plan.id());
    seed(instance);
  }

  // The display name matches role()'s default, so a stored role and a requested role with the same
  // id differ only where the test gives them different names.
  store::Role stored_role(const std::string& id, const std::string& creator, const std::string& name) {
    store::Role role;
    role.set_id(id);
    role.set_name(name);
    role.set_display_name("Operators");
    role.set_created_by_account_id(creator);
    seed(role);
    return role;
  }
};

// Builds a request-side role; with the default display name it compares equal to a role from
// stored_role except for the name.
user::Role role(const std::string& id, const std::string& name, const std::string& display = "Operators") {
  user::Role r;
  r.set_id(id);
  r.set_name(name);
  r.set_display_name(display);
  return r;
}

// ---- every kind: created, then unchanged, then updated, with its errors

// How a kind's record is filled: version 0 is valid, 1 differs from 0 in a
// compared field, 2 differs again and breaks a rule.
struct KindCase {
  // Together these four names let one test body reach the request list, the answer's id lists, the
  // error map and the store message type purely by reflection.
  std::string list;     // the request list: "roles"
  std::string ids;      // the answer's id lists: "role_ids"
  std::string errors;   // the answer's error map: "role_errors"
  std::string record;   // the store record: "Role" (FindRole, CreateRole, UpdateRole)
  // The account the kind's imports run as; accounts use kAdmin because a caller may not import
  // another account's record.
  std::string caller;
  // Receives the record already added to the request list with id "k1"; version selects which of
  // the three fillings described above is written.
  std::function<void(pb::Message&, int version)> fill;
  std::string invalid;  // how the first error of version 2 begins (empty: the kind has no rules)
  std::string logged;   // what the log lines say after "Created "/"Updated " for id "k1"
};

// Adapts a typed fill to the generic Message the request list hands back; dynamic_cast on a
// reference throws std::bad_cast if the list holds some other message type than R.
template <class R>
std::function<void(pb::Message&, int)> filler(std::function<void(R&, int)> fill) {
  return [fill](pb::Message& m, int version) { fill(dynamic_cast<R&>(m), version); };
}

std::vector<KindCase> kind_cases() {
  // Version 0 gives "first", versions 1 and 2 give "second", so version 2 keeps version 1's
  // compared field and differs from it only by breaking the kind's rule.
  const auto text = [](int version) { return version == 0 ? std::string("first") : std::string("second"); };
  return {
      {"services", "service_ids", "service_errors", "Service", "alice",
       filler<user::Service>([=](user::Service& s, int v) {
         // The empty name at version 2 is what breaks the rule; the display name carries the
         // compared change.
         s.set_name(v == 2 ? "" : "svc");
         s.set_display_name(text(v));
       }),
       "A name is required", "service k1 svc"},
      {"plans", "plan_ids", "plan_errors", "Plan", "alice",
       filler<user::Plan>([=](user::Plan& p, int v) {
         p.set_name("basic");
         p.set_display_name(v == 2 ? "" : text(v));
         // Names the service the kind test seeds as "stored-service" before the loop, so the
         // plan's reference resolves.
         p.set_service_id("stored-service");
       }),
       "A display name is required", "plan k1 basic"},
      {"roles", "role_ids", "role_errors", "Role", "alice",
       filler<user::Role>([=](user::Role& r, int v) {
         r.set_name(v == 2 ? "" : "ops");
         r.set_display_name(text(v));
       }),
       "A name is required", "role k1 ops"},
      {"teams", "team_ids", "team_errors", "Team", "alice",
       filler<user::Team>([=](user::Team& t, int v) {
         t.set_name(v == 2 ? "" : "crew");
         t.set_description(text(v));
         // Owner and member are the caller, so the caller may write the team on every version.
         t.set_owner_account_id("alice");
         t.add_member_account_ids("alice");
       }),
       "A name is required", "team k1 crew"},
      {"accounts", "account_ids", "account_errors", "Account", kAdmin,
       filler<user::Account>([=](user::Account& a, int v) {
         a.set_username(v == 2 ? "" : "k1name");
         a.set_email("k1@example.com");
         a.set_first(text(v));
         a.set_last("Last");
       }),
       "A username is required", "account k1 k1name"},
      {"chassis_types", "chassis_type_ids", "chassis_type_errors", "ChassisType", "alice",
       filler<user::ChassisType>([=](user::ChassisType& t, int v) {
         // Version 2 leaves the manufacturer unset rather than setting it empty; the expected
         // error names a missing manufacturer.
         if (v != 2) t.set_manufacturer("Acme");
         t.set_model(text(v));
         t.set_type("Rack");
       }),
       "A manufacturer is required", "chassis type k1"},
      {"device_types", "device_type_ids", "device_type_errors", "DeviceType", "alice",
       filler<user::DeviceType>([=](user::DeviceType& t, int v) {
         if (v != 2) t.set_manufacturer("Acme");
         t.set_model(text(v));
       }),
       "A manufacturer is required", "device type k1"},
      {"hat_types", "hat_type_ids", "hat_type_errors", "HatType", "alice",
       filler<user::HatType>([=](user::HatType& t, int v) {
         if (v != 2) t.set_manufacturer("Acme");
         t.set_model(text(v));
       }),
       "A manufacturer is required", "hat type k1"},
      {"facilities", "facility_ids", "facility_errors", "Facility", "alice",
       filler<user::Facility>([=](user::Facility& f, int v) {
         f.set_name(v == 2 ? "" : "site");
         f.set_description(text(v));
       }),
       "A name is required", "facility k1 site"},
      {"chasses", "chassis_ids", "chassis_errors", "Chassis", "alice",
       filler<user::Chassis>([=](user::Chassis& c, int v) {
         c.set_name(v == 2 ? "" : "rack");
         c.set_description(text(v));
       }),
       "A name is required", "chassis k1 rack"},
      {"hats", "hat_ids", "hat_errors", "Hat", "alice",
       filler<user::Hat>([=](user::Hat& h, int v) {
         // Both references point at records seeded before the loop; version 2 drops the hat type
         // to break the rule.
         if (v != 2) h.set_hat_type_id("stored-hat-type");
         h.set_device_id("stored-device");
         h.set_description(text(v));
       }),
       "A hat type is required", "hat k1"},
      {"devices", "device_ids", "device_errors", "Device", "alice",
       filler<user::Device>([=](user::Device& d, int v) {
         d.set_name("node");
         d.set_description(text(v));
         // The device keeps its name on every version; version 2 adds a malformed MAC address as
         // its broken rule.
         if (v == 2) d.add_mac_addrs("not a mac");
       }),
       "Invalid mac address", "device k1 node"},
      {"tags", "tag_ids", "tag_errors", "Tag", "alice",
       filler<user::Tag>([=](user::Tag& t, int v) {
         t.set_name(v == 2 ? "" : "label");
         t.set_description(text(v));
       }),
       "A name is required", "tag k1 label"},
      {"lambda_trigger_types", "lambda_trigger_type_ids", "lambda_trigger_type_errors", "LambdaTriggerType", "alice",
       filler<user::LambdaTriggerType>([=](user::LambdaTriggerType& t, int v) {
         t.set_name(v == 2 ? "" : "trigger");
         t.set_description(text(v));
       }),
       "A name is required", "lambda_trigger_type k1 trigger"},
      {"lambdas", "lambda_ids", "lambda_errors", "Lambda", "alice",
       filler<user::Lambda>([=](user::Lambda& l, int v) {
         l.set_name(v == 2 ? "" : "job");
         l.set_description(text(v));
         l.set_script("return 1");
         l.set_script_content_type("text/x-lua");
       }),
       "A name is required", "lambda k1 job"},
      {"api_keys", "api_key_ids", "api_key_errors", "ApiKey", "alice",
       filler<user::ApiKey>([=](user::ApiKey& k, int v) {
         // Api keys have no rules checked here: version 2 only changes the private key, and the
         // case expects no errors but still an update.
         k.set_private_key(v == 2 ? "another-key" : "a-key");
         k.set_description(text(v));
       }),
       "", "api key k1"},
      {"ssh_keys", "ssh_key_ids", "ssh_key_errors", "SshKey", "alice",
       filler<user::SshKey>([=](user::SshKey& k, int v) {
         k.set_name(v == 2 ? "" : "laptop");
         k.set_fingerprint(text(v));
         // The public key stays the same on every version; only the name and the fingerprint vary.
         k.set_public_key("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINnnnt5prQ2HfzU3/wiGZSNhXIU1gDdy7AYwQvBMe16G fixture@ed25519");
       }),
       "A name is required", "ssh key k1 laptop"},
      {"templates", "template_ids", "template_errors", "Template", "alice",
       filler<user::Template>([=](user::Template& t, int v) {
         t.set_name(v == 2 ? "" : "boot");
         t.set_contents(text(v));
       }),
       "A name is required", "template k1 boot"},
      {"file_groups", "file_group_ids", "file_group_errors", "FileGroup", "alice",
       filler<user::FileGroup>([=](user::FileGroup& g, int v) {
         g.set_name(v == 2 ? "" : "images");
         g.set_description(text(v));
       }),
       "A name is required", "file group k1 images"},
  };
}

// Puts exactly one record in the kind's list; setting "id" by reflection means every kind's
// request message must have a string field named "id".
user::ImportRequest request_with(const KindCase& c, int version) {
  user::ImportRequest request;
  const pb::FieldDescriptor* list = request.GetDescriptor()->FindFieldByName(c.list);
  // AddMessage appends a new element to the repeated field and returns it mutable, so fill writes
  // straight into the request.
  pb::Message* record = request.GetReflection()->AddMessage(&request, list);
  record->GetReflection()->SetString(record, record->GetDescriptor()->FindFieldByName("id"), "k1");
  c.fill(*record, version);
  return request;
}

// The seeds below are the records that the plan and hat fillings reference, so their references
// are valid.
TEST_F(ImportTest, EveryKindIsCreatedThenUnchangedThenUpdated) {
  store::Service service;
  service.set_id("stored-service");
  seed(service);
  store::HatType hat_type;
  hat_type.set_id("stored-hat-type");
  seed(hat_type);
  store::Device device;
  device.set_id("stored-device");
  device.set_created_by_account_id("alice");
  seed(device);
  // Gives alice a plan without metadata before the device kind creates a record, as the quota
  // tests show created devices are counted against the caller's plan.
  set_plan("alice", std::nullopt);

  // All kinds share one fixture, so store contents and call history accumulate; the Update counts
  // below stay per kind because store_calls is asked for "Update" plus the kind's record name.
  for (const KindCase& c : kind_cases()) {
    SCOPED_TRACE(c.list);
    // The log target's last segment is the request list's name, and the level is padded to "INFO
    // " with two spaces.
    const std::string target = "[INFO  zorvan_user_server::v1::import::" + c.list + "] ";
    // Finds the store message type by its full name so the created record can be read back
    // generically.
    const pb::Descriptor* kind = pb::DescriptorPool::generated_pool()->FindMessageTypeByName("zorvan.store.v1." + c.record);
    ASSERT_NE(kind, nullptr);

    // Created, with the request's id and the caller as its creator.
    StderrCapture capture;
    auto created = import(c.caller, request_with(c, 0));
    ASSERT_TRUE(created.has_value()) << created.error().error_message();
    EXPECT_EQ(ids_in(created->adds(), c.ids), Strings{"k1"});
    EXPECT_TRUE(ids_in(created->updates(), c.ids).empty());
    EXPECT_TRUE(errors_in(*created, c.errors).empty());
    // get returns a pointer that is null when no record with that id is stored.
    auto stored = stack.store().get(*kind, "k1");
    ASSERT_NE(stored, nullptr);
    // Only kinds whose store type has a created_by_account_id field are checked for the caller as
    // creator.
    if (const auto* creator = kind->FindFieldByName("created_by_account_id"))
      EXPECT_EQ(stored->GetReflection()->GetString(*stored, creator), c.caller);
    EXPECT_EQ(import_records(capture), Strings{target + "Created " + c.logged});

    // The same request again changes nothing.
    const std::size_t before = writes();
    auto again = import(c.caller, request_with(c, 0));
    ASSERT_TRUE(again.has_value()) << again.error().error_message();
    EXPECT_TRUE(nothing_listed(*again));
    EXPECT_EQ(writes(), before);

    // A compared field changes: updated, once.
    auto changed = import(c.caller, request_with(c, 1));
    ASSERT_TRUE(changed.has_value()) << changed.error().error_message();
    EXPECT_EQ(ids_in(changed->updates(), c.ids), Strings{"k1"});
    EXPECT_TRUE(ids_in(changed->adds(), c.ids).empty());
    // Exactly one: the repeated version-0 import made no Update call, so this is the only one so
    // far.
    EXPECT_EQ(store_calls("Update" + c.record), 1u);
    EXPECT_EQ(import_records(capture).back(), target + "Updated " + c.logged);
    // A second version-1 import is unchanged, which shows the update stored the compared field.
    auto settled = import(c.caller, request_with(c, 1));
    ASSERT_TRUE(settled.has_value());
    EXPECT_TRUE(nothing_listed(*settled));

    // A record that breaks a rule is reported under its id and imported all the same.
    auto invalid = import(c.caller, request_with(c, 2));
    ASSERT_TRUE(invalid.has_value()) << invalid.error().error_message();
    const auto found = errors_in(*invalid, c.errors);
    if (c.invalid.empty()) {  // a kind without rules
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      ASSERT_FALSE(found.at("k1").empty());
      // rfind with position 0 returns 0 only when the detail starts with the expected text, i.e. a
      // prefix check.
      EXPECT_EQ(found.at("k1")[0].rfind(c.invalid, 0), 0u) << found.at("k1")[0];
    }
    EXPECT_EQ(ids_in(invalid->updates(), c.ids), Strings{"k1"});
    EXPECT_EQ(store_calls("Update" + c.record), 2u);
  }
}

// ---- the answer's shape

TEST_F(ImportTest, EmptyRequestAnswersEmptyListsAndCallsNoStore) {
  // Clears the history so the loop below sees only this import's calls.
  stack.clear_calls();
  user::ImportRequest request;
  request.set_dry_run(true);
  auto reply = import("alice", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_TRUE(reply->dry_run());
  // All four answer sub-messages are present even when nothing is in them.
  EXPECT_TRUE(reply->has_adds() && reply->has_deletes() && reply->has_updates() && reply->has_validation_errors());
  EXPECT_TRUE(nothing_listed(*reply));
  // Zero bytes means the error maps hold no entries at all, not merely empty ones.
  EXPECT_EQ(reply->validation_errors().ByteSizeLong(), 0u);
  // The two Find paths skipped here are the authentication's look-ups; any other Find would mean
  // the empty import looked something up.
  for (const auto& call : stack.calls()) {  // only the authentication's own look-ups
    if (call.path == kStore + "FindAccessToken" || call.path == kStore + "FindApiKeys") continue;
    EXPECT_FALSE(call.path.starts_with(kStore + "Find")) << call.path;
  }

  // An empty caller carries no credentials and is refused before the import runs.
  auto anonymous = import("", request);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
}

// An import holds at most kMaxRecords records of all kinds together, counted
// in the request's bytes: more are refused before the request is decoded or
// anything looked up.
TEST_F(ImportTest, TooManyRecordsAreRefusedBeforeAnyLookup) {
  namespace bulk = zorvan::user_server::v1::bulk_import;
  // Dry run is set so that, if the limit were not enforced, nothing would be written.
  user::ImportRequest request;
  request.set_dry_run(true);
  // Adds kMaxRecords/2 roles and as many tags; for an even kMaxRecords, say 10, that is 5 + 5 = 10
  // records, exactly at the limit, and the extra tag below makes 11.
  for (std::size_t i = 0; i < bulk::kMaxRecords / 2; ++i) {
    user::Role* role = request.add_roles();
    role->set_id("role-" + std::to_string(i));
    role->set_name("r");
    user::Tag* tag = request.add_tags();
    tag->set_id("tag-" + std::to_string(i));
    tag->set_name("t");
  }
  // check_size is given the serialized bytes, which is how the count is taken without decoding the
  // request.
  EXPECT_TRUE(bulk::check_size(request.SerializeAsString()).ok());

  // The extra tag has no name; the refusal must come from the count alone, before any rule is
  // checked.
  request.add_tags()->set_id("one-more");
  const grpc::Status counted = bulk::check_size(request.SerializeAsString());
  EXPECT_EQ(counted.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(counted.error_message(), bulk::kTooManyRecords);
  // Cleared so the loop below sees only the refused import's calls.
  stack.clear_calls();
  auto refused = import("alice", request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), bulk::kTooManyRecords);
  // Besides the authentication's look-ups, TrackActiveAccount is allowed; any other store path
  // means the import went past its size check.
  for (const auto& call : stack.calls()) {  // only the authentication's own calls
    if (call.path == kStore + "FindAccessToken" || call.path == kStore + "FindApiKeys" ||
        call.path == kStore + "TrackActiveAccount")
      continue;
    EXPECT_FALSE(call.path.starts_with(kStore)) << call.path;
  }
}

// ---- dry runs

TEST_F(ImportTest, DryRunWritesNothingAndAnswersAsTheRealRun) {
  // The stored role is named "old", so the request's "known" role differs from it in the name
  // only.
  stored_role("known", "alice", "old");
  user::ImportRequest request;
  *request.add_roles() = role("fresh", "ops");
  *request.add_roles() = role("known", "new");
  *request.add_roles() = role("fresh", "ops", "Changed");  // the same id again, after its create
  request.set_dry_run(true);

  StderrCapture capture;
  auto dry = import("alice", request);
  ASSERT_TRUE(dry.has_value()) << dry.error().error_message();
  EXPECT_TRUE(dry->dry_run());
  EXPECT_EQ(ids_in(dry->adds(), "role_ids"), (Strings{"fresh"}));
  // Updates follow request order: "known" comes from the second record and "fresh" from the third.
  EXPECT_EQ(ids_in(dry->updates(), "role_ids"), (Strings{"known", "fresh"}));
  EXPECT_EQ(writes(), 0u);
  // A dry run also logs nothing, besides making no Create or Update call.
  EXPECT_TRUE(import_records(capture).empty());
  EXPECT_EQ(stack.store().get<store::Role>("known")->name(), "old");
  EXPECT_FALSE(stack.store().get<store::Role>("fresh").has_value());

  request.set_dry_run(false);
  auto real = import("alice", request);
  ASSERT_TRUE(real.has_value()) << real.error().error_message();
  // Comparing serialized lists checks that the real run answers id for id and in the same order as
  // the dry run.
  EXPECT_EQ(real->adds().SerializeAsString(), dry->adds().SerializeAsString());
  EXPECT_EQ(real->updates().SerializeAsString(), dry->updates().SerializeAsString());
  EXPECT_EQ(stack.store().get<store::Role>("known")->name(), "new");
  // The stored display name comes from the last record with that id, so the create and the update
  // both took effect.
  EXPECT_EQ(stack.store().get<store::Role>("fresh")->display_name(), "Changed");
  // One line per write in request order, including the update of the record the same request had
  // just created.
  EXPECT_EQ(import_records(capture), (Strings{"[INFO  zorvan_user_server::v1::import::roles] Created role fresh ops",
                                              "[INFO  zorvan_user_server::v1::import::roles] Updated role known new",
                                              "[INFO  zorvan_user_server::v1::import::roles] Updated role fresh ops"}));
}

// ---- what a created record keeps

TEST_F(ImportTest, CreatedRecordKeepsItsIdButNoOtherAuditField) {
  // Every audit field is set to values the caller could not choose, naming another account as
  // creator and updater.
  user::Role r = role("chosen", "ops");
  r.set_created_by_account_id("bob");
  r.mutable_created_at()->set_seconds(7);
  r.set_updated_by_account_id("bob");
  r.mutable_updated_at()->set_seconds(8);
  r.mutable_deleted_at()->set_seconds(9);
  user::ImportRequest request;
  *request.add_roles() = r;
  auto reply = import("alice", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // store_requests returns the CreateRole requests the import sent, as the store received them.
  const auto sent = store_requests<store::CreateRoleRequest>("CreateRole");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].role().id(), "chosen");
  // The request's creator is dropped and replaced by the caller.
  EXPECT_EQ(sent[0].role().created_by_account_id(), "alice");
  EXPECT_FALSE(sent[0].role().has_created_at());
  EXPECT_FALSE(sent[0].role().has_updated_at() || sent[0].role().has_deleted_at());
  // The updater is an optional field here, so has_ tells it was left out rather than set empty.
  EXPECT_FALSE(sent[0].role().has_updated_by_account_id());
}

// The import applies no owner default: a record created without an owner
// stays without one, and the next import of it is unchanged.
TEST_F(ImportTest, AnUnsetOwnerStaysUnset) {
  // None of the three records sets an owner, and none of the teams gets members.
  user::ImportRequest request;
  user::Facility* facility = request.add_facilities();
  facility->set_id("site");
  facility->set_name("Site");
  user::Team* team = request.add_teams();
  team->set_id("crew");
  team->set_name("crew");
  user::Chassis* chassis = request.add_chasses();
  chassis->set_id("rack");
  chassis->set_name("Rack");
  ASSERT_TRUE(import("alice", request).has_value());
  const store::Facility stored_site = *stack.store().get<store::Facility>("site");
  const store::Team stored_team = *stack.store().get<store::Team>("crew");
  const store::Chassis stored_rack = *stack.store().get<store::Chassis>("rack");
  // Each of the three kinds is checked through reflection against its "owner" oneof.
  for (const pb::Message* stored : std::vector<const pb::Message*>{&stored_site, &stored_team, &stored_rack}) {
    SCOPED_TRACE(stored->GetDescriptor()->name());
    const auto* oneof = stored->GetDescriptor()->FindOneofByName("owner");
    // GetOneofFieldDescriptor returns null when no field of the oneof is set, i.e. the stored
    // record has no owner at all.
    EXPECT_EQ(stored->GetReflection()->GetOneofFieldDescriptor(*stored, oneof), nullptr);
    EXPECT_EQ(stored->GetReflection()->GetString(*stored, stored->GetDescriptor()->FindFieldByName(
                                                              "created_by_account_id")),
              "alice");
  }
  // A stored record without an owner compares equal to a request record without one, so this
  // import lists nothing.
  auto again = import("alice", request);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(nothing_listed(*again));

  // The owner and the location reach the stored facility and count as changes.
  facility->mutable_location()->set_name("hall");
  // Only the facility gained a location, so it is the one expected among the updates.
  auto located = import("alice", request);
  ASSERT_TRUE(located.has_value());
  EXPECT_EQ(ids_in(located->updates(), "facility_ids"), Strings{"site"});
  EXPECT_EQ(stack.store().get<store::Facility>("site")->location().name(), "hall");
}

// A stored owner meets a request record without one: where the kind's copy
// takes the owner, the update clears it (under the write rule), and the next
// import is unchanged; where it does not, the stored owner stays.
TEST_F(ImportTest, AnAbsentOwnerClearsTheStoredOneWhereTheCopyTakesIt) {
  // The stored chassis has alice as owner; the request's chassis below sets none.
  store::Chassis rack;
  rack.set_id("rack");
  rack.set_name("Rack");
  rack.set_owner_account_id("alice");
  rack.set_created_by_account_id("alice");
  seed(rack);
  seed_team("crew", "alice", "alice", {"alice"});
  user::ImportRequest request;
  user::Chassis* chassis = request.add_chasses();
  chassis->set_id("rack");
  chassis->set_name("Rack");
  user::Team* team = request.add_teams();
  team->set_id("crew");
  team->set_name("renamed crew");
  // The team in the request also sets no owner, only a new name and its member.
  team->add_member_account_ids("alice");

  auto first = import("alice", request);
  ASSERT_TRUE(first.has_value()) << first.error().error_message();
  EXPECT_EQ(ids_in(first->updates(), "chassis_ids"), Strings{"rack"});
  // The chassis's update cleared the stored owner instead of keeping it.
  EXPECT_FALSE(stack.store().get<store::Chassis>("rack")->has_owner_account_id());
  // The team's copy leaves the owner alone.
  EXPECT_EQ(ids_in(first->updates(), "team_ids"), Strings{"crew"});
  EXPECT_EQ(stack.store().get<store::Team>("crew")->name(), "renamed crew");
  // The team's name changed but its stored owner is still alice.
  EXPECT_EQ(stack.store().get<store::Team>("crew")->owner_account_id(), "alice");

  auto second = import("alice", request);
  ASSERT_TRUE(second.has_value());
  // With the owner cleared, the same request is now unchanged for the chassis.
  EXPECT_TRUE(ids_in(second->updates(), "chassis_ids").empty());

  // Clearing another's owner is a write like any other.
  store::Chassis bobs;
  bobs.set_id("bobs-rack");
  bobs.set_name("Rack");
  bobs.set_owner_account_id("bob");
  bobs.set_created_by_account_id("bob");
  seed(bobs);
  user::ImportRequest theirs;
  // The request's chassis has no owner, so importing it would clear bob's owner, a write to bob's
  // record that alice may not make.
  theirs.add_chasses()->set_id("bobs-rack");
  theirs.mutable_chasses(0)->set_name("Rack");
  auto refused = import("alice", theirs);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  // The refusal left bob's record as it was.
  EXPECT_EQ(stack.store().get<store::Chassis>("bobs-rack")->owner_account_id(), "bob");
}

// ---- write rules

TEST_F(ImportTest, RecordsTheCallerMayNotWriteStopTheImportBeforeAnyWrite) {
  // Each record seeded below belongs to bob or to a team bob owns, so alice may at most read it.
  stored_role("bobs-role", "bob", "ops");
  store::Facility bobs_site;
  bobs_site.set_id("bobs-site");
  bobs_site.set_name("Site");
  bobs_site.set_owner_account_id("bob");
  bobs_site.set_created_by_account_id("bob");
  seed(bobs_site);
  seed_team("bobs-team", "bob", "bob", {"bob"});
  // A chassis and a device alice may read (she is a member of the owning
  // team) but not write (bob owns the team).
  seed_team("shared-team", "bob", "bob", {"alice", "bob"});
  store::Chassis shared_rack;
  shared_rack.set_id("shared-rack");
  shared_rack.set_name("Rack");
  shared_rack.set_owner_team_id("shared-team");
  shared_rack.set_created_by_account_id("bob");
  seed(shared_rack);
  store::Device bobs_node;
  bobs_node.set_id("bobs-node");
  bobs_node.set_owner_account_id("bob");
  bobs_node.set_created_by_account_id("bob");
  seed(bobs_node);
  store::Tag shared_tag;
  shared_tag.set_id("shared-tag");
  shared_tag.set_name("shared");
  shared_tag.set_created_by_account_id("bob");
  seed(shared_tag);
  store::Device shared_node;
  shared_node.set_id("shared-node");
  shared_node.set_owner_team_id("shared-team");
  shared_node.set_created_by_account_id("bob");
  // This device is owned by the shared team and carries the shared tag, so both team-lambda cases
  // below would run on it.
  shared_node.add_tag_ids("shared-tag");
  seed(shared_node);
  // Alice's lambda of the shared team, running nowhere yet.
  store::Lambda idle;
  idle.set_id("alices-team-lambda");
  idle.set_name("l");
  idle.set_owner_team_id("shared-team");
  idle.set_created_by_account_id("alice");
  seed(idle);
  // Gives alice a plan, as one case below imports a new device.
  set_plan("alice", std::nullopt);

  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::ImportRequest&)> add;
  };
  // Each case adds one record the caller may not write; the loop puts it behind a harmless service
  // that is imported first, to show the refusal comes before any write. Even kAdmin is refused on
  // another creator's role.
  const std::vector<Case> cases = {
      {"another creator's role", "alice", [](user::ImportRequest& r) { *r.add_roles() = role("bobs-role", "mine"); }},
      {"another owner's facility", "alice",
       [](user::ImportRequest& r) {
         auto* f = r.add_facilities();
         f->set_id("bobs-site");
         f->set_name("Renamed");
       }},
      {"a new facility owned by another account", "alice",
       [](user::ImportRequest& r) {
         auto* f = r.add_facilities();
         f->set_id("new-site");
         f->set_name("Site");
         // A new record naming another account as owner is refused just like a change to another's
         // record.
         f->set_owner_account_id("bob");
       }},
      {"another owner's team", "alice",
       [](user::ImportRequest& r) {
         auto* t = r.add_teams();
         t->set_id("bobs-team");
         t->set_name("renamed");
       }},
      {"another account", "alice",
       [](user::ImportRequest& r) {
         auto* a = r.add_accounts();
         a->set_id("bob");
         a->set_username("bob");
       }},
      {"the administrator's account", "alice",
       [](user::ImportRequest& r) {
         auto* a = r.add_accounts();
         a->set_id(kAdmin);
         a->set_username("admin");
       }},
      {"the administrator on another creator's role", kAdmin,
       [](user::ImportRequest& r) { *r.add_roles() = role("bobs-role", "mine"); }},
      {"a device into a chassis the caller may read but not write", "alice",
       [](user::ImportRequest& r) {
         auto* d = r.add_devices();
         d->set_id("new-node");
         d->set_name("node");
         // The target chassis is owned by the shared team, which alice may read through membership
         // but bob owns.
         d->set_chassis_id("shared-rack");
       }},
      {"a HAT on a device the caller may not read", "alice",
       [](user::ImportRequest& r) {
         auto* h = r.add_hats();
         h->set_id("new-hat");
         h->set_hat_type_id("some-type");
         // bobs-node has bob as owner and no team, so alice may not even read it.
         h->set_device_id("bobs-node");
       }},
      {"a lambda running at a device the caller may not read", "alice",
       [](user::ImportRequest& r) {
         auto* l = r.add_lambdas();
         l->set_id("new-lambda");
         l->set_name("l");
         // Running at a single device names that device directly.
         l->mutable_run_at()->mutable_device()->set_device_id("bobs-node");
       }},
      {"a team's lambda running at all the team's devices, one the caller may not write", "alice",
       [](user::ImportRequest& r) {
         auto* l = r.add_lambdas();
         l->set_id("new-lambda");
         l->set_name("l");
         l->set_owner_team_id("shared-team");
         // Running at all the team's devices reaches shared-node, which bob created under the
         // shared team.
         l->mutable_run_at()->mutable_all_devices();
       }},
      {"a team's lambda running at the team's tagged devices, one the caller may not write", "alice",
       [](user::ImportRequest& r) {
         auto* l = r.add_lambdas();
         l->set_id("new-lambda");
         l->set_name("l");
         l->set_owner_team_id("shared-team");
         // The tag selects shared-node, which carries shared-tag.
         l->mutable_run_at()->mutable_tagged_devices()->add_tag_ids("shared-tag");
       }},
      {"the caller's team lambda changed to run at all the team's devices", "alice",
       [](user::ImportRequest& r) {
         auto* l = r.add_lambdas();
         // Changing an existing lambda's run_at to all devices is refused the same way as creating
         // one.
         l->set_id("alices-team-lambda");
         l->set_name("l");
         l->set_owner_team_id("shared-team");
         l->mutable_run_at()->mutable_all_devices();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::ImportRequest request;
    *request.add_services()->mutable_id() = "harmless";  // imported first of all kinds
    request.mutable_services(0)->set_name("svc");
    c.add(request);
    // The count before this case's import; the harmless service must not add to it.
    const std::size_t before = writes();
    auto reply = import(c.caller, request);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED);
    // The message is the same for every case, so the answer does not tell which record was
    // refused.
    EXPECT_EQ(reply.error().error_message(), "Permission denied");
    EXPECT_EQ(writes(), before);
  }
  // After every case the stored records are as seeded: the role kept its name, the service was
  // never created, the lambda has no run_at.
  EXPECT_EQ(stack.store().get<store::Role>("bobs-role")->name(), "ops");
  EXPECT_FALSE(stack.store().get<store::Service>("harmless").has_value());
  EXPECT_FALSE(stack.store().get<store::Lambda>("alices-team-lambda")->has_run_at());
  // No refused lambda case reached device reconfiguration.
  EXPECT_TRUE(stack.calls("/zorvan.reconfig.v1.Reconfig/ReconfigureDevice").empty());
}

// Ids that others' stored records still name are not handed to the caller:
// a team or device created under such an id would take those records over.
TEST_F(ImportTest, IdsThatOthersRecordsStillNameAreNotTakenOver) {
  // What alice left behind: her team and her device deleted, their ids still named.
  store::Facility site;
  // The facility's owner team "gone-team" is stored nowhere, but the facility still names it.
  site.set_id("alices-site");
  site.set_name("Site");
  site.set_owner_team_id("gone-team");
  site.set_created_by_account_id("alice");
  seed(site);
  store::Hat hat;
  hat.set_id("alices-hat");
  // The hat names a device id the store does not hold.
  hat.set_device_id("gone-device");
  hat.set_created_by_account_id("alice");
  seed(hat);
  store::ServiceInstance instance;
  instance.set_id("alices-instance");
  // The instance reserves a device id and names a plan and a service, none of which the store
  // holds.
  instance.add_device_ids("gone-reserved");
  instance.set_plan_id("gone-plan");
  instance.set_service_id("gone-service");
  instance.set_created_by_account_id("alice");
  instance.set_owner_account_id("alice");
  seed(instance);
  store::Lambda lambda;
  lambda.set_id("alices-lambda");
  lambda.set_name("l");
  // The lambda names a trigger type the store does not hold.
  lambda.set_trigger_type_id("gone-trigger");
  lambda.set_owner_account_id("alice");
  lambda.set_created_by_account_id("alice");
  seed(lambda);
  // Every account that imports devices below gets a plan first.
  for (const std::string& who : Strings{"alice", "bob", std::string(kAdmin)}) set_plan(who, std::nullopt);

  // Makes the requested team "gone-team", with the importer as owner and sole member.
  const auto team = [](user::ImportRequest& r, const std::string& who) {
    auto* t = r.add_teams();
    t->set_id("gone-team");
    t->set_name("mine now");
    t->set_owner_account_id(who);
    t->add_member_account_ids(who);
  };
  // The importer argument is unused; the record is the same whoever imports it.
  const auto device = [](const std::string& id) {
    return [id](user::ImportRequest& r, const std::string&) {
      auto* d = r.add_devices();
      d->set_id(id);
      d->set_name("node");
    };
  };
  // Plans need a service id; "some-service" is not stored, which is only reported, not refused.
  const auto plan = [](const std::string& id) {
    return [id](user::ImportRequest& r, const std::string&) {
      auto* p = r.add_plans();
      p->set_id(id);
      p->set_name("free");
      p->set_display_name("Free");
      p->set_service_id("some-service");
      p->set_metadata_json(R"({"maxDevices": 0})");
    };
  };
  const auto service = [](const std::string& id) {
    return [id](user::ImportRequest& r, const std::string&) {
      auto* s = r.add_services();
      s->set_id(id);
      s->set_name("svc");
      s->set_display_name("Service");
    };
  };
  const auto trigger_type = [](const std::string& id) {
    return [id](user::ImportRequest& r, const std::string&) {
      auto* t = r.add_lambda_trigger_types();
      t->set_id(id);
      t->set_name("on boot");
    };
  };
  struct Case {
    std::string name;
    std::function<void(user::ImportRequest&, const std::string&)> add;
  };
  // Each case creates a record under an id that one of alice's records above still names.
  const std::vector<Case> cases = {
      {"a team whose id owns another's facility", team},
      {"a lambda trigger type whose id another's lambda names", trigger_type("gone-trigger")},
      {"a device whose id another's HAT names", device("gone-device")},
      {"a device whose id another's service instance reserves", device("gone-reserved")},
      {"a plan whose id another's service instance is on", plan("gone-plan")},
      {"a service whose id another's service instance is of", service("gone-service")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both runs are refused and write nothing, so the dry run applies this check too.
    for (bool dry : {true, false}) {
      user::ImportRequest request;
      request.set_dry_run(dry);
      // bob is named as the team's owner and member, yet the id is still refused to him.
      c.add(request, "bob");
      const std::size_t before = writes();
      auto refused = import("bob", request);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
      EXPECT_EQ(writes(), before);
    }
    // Whoever those records belong to may, and so may the administrator.
    for (const std::string& who : Strings{"alice", std::string(kAdmin)}) {
      user::ImportRequest request;
      request.set_dry_run(true);
      c.add(request, who);
      auto allowed = import(who, request);
      EXPECT_TRUE(allowed.has_value()) << who << ": " << allowed.error().error_message();
    }
  }
  // A service whose id another's plan names.
  store::Plan alices_plan;
  alices_plan.set_id("alices-plan");
  alices_plan.set_name("p");
  alices_plan.set_service_id("gone-service-2");
  alices_plan.set_created_by_account_id("alice");
  seed(alices_plan);
  user::ImportRequest of_plan;
  // The factory returns a fill that is applied to the request at once; the importer argument is
  // unused.
  service("gone-service-2")(of_plan, "bob");
  auto refused = import("bob", of_plan);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  // A real run this time: alice may take an id only her own records name.
  EXPECT_TRUE(import("alice", of_plan).has_value());

  // The Systems Management service and plan rule every account's device
  // quota: the administrator alone creates them, whatever names them.
  namespace offerings = zorvan::common::consts::service_offerings;
  // Both ids come from the service-offering constants, so they are known ahead of time to every
  // caller.
  const std::vector<std::function<void(user::ImportRequest&, const std::string&)>> fixed = {
      service(std::string(offerings::VELDRANIC_SYSTEMS_MANAGEMENT_SERVICE_ID)),
      plan(std::string(offerings::VELDRANIC_SYSTEMS_MANAGEMENT_HOBBYIST_PLAN_ID))};
  for (const auto& add : fixed) {
    user::ImportRequest request;
    request.set_dry_run(true);
    // The factories ignore the importer, so an empty string is enough here.
    add(request, "");
    for (const std::string& who : Strings{"alice", "bob"}) {
      auto denied = import(who, request);
      ASSERT_FALSE(denied.has_value()) << who;
      EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
    }
    // Only kAdmin's dry run of these fixed ids is allowed.
    auto allowed = import(std::string(kAdmin), request);
    EXPECT_TRUE(allowed.has_value()) << allowed.error().error_message();
  }

  // An id nothing names is free, and so is one only the caller's own records name.
  lambda.set_id("bobs-lambda");
  lambda.set_trigger_type_id("bobs-gone-trigger");
  lambda.set_owner_account_id("bob");
  lambda.set_created_by_account_id("bob");
  seed(lambda);
  user::ImportRequest fresh;
  // One real import creating a device, a plan, a service and a trigger type; the trigger type's id
  // is named only by bob's own lambda.
  device("fresh-device")(fresh, "bob");
  plan("fresh-plan")(fresh, "bob");
  service("fresh-service")(fresh, "bob");
  trigger_type("bobs-gone-trigger")(fresh, "bob");
  EXPECT_TRUE(import("bob", fresh).has_value());
  // The trigger type was written under the id bob's lambda names.
  EXPECT_TRUE(stack.store().get<store::LambdaTriggerType>("bobs-gone-trigger").has_value());
}

// What the RPCs refuse as taken or unreadable refuses the whole import, with
// the RPC's own answer; a reference the store does not hold is still only
// reported.
TEST_F(ImportTest, TakenAddressesAndUnreadableReferencesRefuseTheRequest) {
  store::Device node;
  node.set_id("alices-node");
  node.set_name("node");
  // The stored address is in lower case; the cases below send it in upper case.
  node.add_mac_addrs("aa:bb:cc:dd:ee:01");
  node.set_owner_account_id("alice");
  node.set_created_by_account_id("alice");
  seed(node);
  store::Chassis rack;
  rack.set_id("alices-rack");
  rack.set_name("Rack");
  rack.set_owner_account_id("alice");
  rack.set_created_by_account_id("alice");
  seed(rack);
  store::Facility site;
  site.set_id("alices-site");
  site.set_name("Site");
  site.set_owner_account_id("alice");
  site.set_created_by_account_id("alice");
  seed(site);
  store::LambdaTriggerType trigger;
  trigger.set_id("alices-trigger");
  trigger.set_name("t");
  trigger.set_owner_account_id("alice");
  trigger.set_created_by_account_id("alice");
  seed(trigger);
  store::Hat hat;
  hat.set_id("alices-hat");
  // The hat names no device; bob's device below refers to it.
  hat.set_created_by_account_id("alice");
  seed(hat);
  store::Endpoint endpoint;
  endpoint.set_id("alices-endpoint");
  endpoint.set_name("ssh");
  endpoint.set_created_by_account_id("alice");
  seed(endpoint);
  set_plan("alice", std::nullopt);
  // Both accounts get a plan, so bob's device imports are not stopped by the quota check; alice's
  // instance is also named below as "instance-alice".
  set_plan("bob", std::nullopt);

  // Creating the device through the single-record RPC with the upper-case address gets refused;
  // its message is kept so the import's refusal can be compared with it word for word.
  user::CreateDeviceRequest create;
  create.mutable_device()->set_name("other");
  create.mutable_device()->add_mac_addrs("AA:BB:CC:DD:EE:01");
  auto by_rpc = as<user::CreateDeviceResponse>("bob", "CreateDevice", create);
  ASSERT_FALSE(by_rpc.has_value());
  const std::string taken = by_rpc.error().error_message();

  struct Case {
    std::string name;
    std::function<void(user::ImportRequest&)> add;
    std::string message;
  };
  // Each case pairs one record bob may not import with the exact message the matching
  // single-record RPC gives.
  const std::vector<Case> cases = {
      {"a MAC address another device holds",
       [](user::ImportRequest& r) {
         auto* d = r.add_devices();
         d->set_id("bobs-node");
         d->set_name("other");
         d->add_mac_addrs("AA:BB:CC:DD:EE:01");
       },
       taken},
      {"a MAC address an earlier device of the request takes",
       [](user::ImportRequest& r) {
         // Neither device is stored; the second of the two takes the address the first already
         // claimed within the request.
         for (const char* id : {"first", "second"}) {
           auto* d = r.add_devices();
           d->set_id(id);
           d->set_name("n");
           d->add_mac_addrs("aa:bb:cc:dd:ee:02");
         }
       },
       "A device with one of the mac addrs [\"aa:bb:cc:dd:ee:02\"] already exists"},
      {"a chassis holding another's device",
       [](user::ImportRequest& r) {
         auto* c = r.add_chasses();
         c->set_id("bobs-rack");
         c->set_name("Rack");
         c->add_device_ids("alices-node");
       },
       "A device, when referenced, must be valid"},
      {"a chassis in another's chassis",
       [](user::ImportRequest& r) {
         auto* c = r.add_chasses();
         c->set_id("bobs-rack");
         c->set_name("Rack");
         c->set_parent_chassis_id("alices-rack");
       },
       "A parent chassis, when referenced, must be valid"},
      {"a chassis holding another's chassis",
       [](user::ImportRequest& r) {
         auto* c = r.add_chasses();
         c->set_id("bobs-rack");
         c->set_name("Rack");
         c->add_child_chassis_ids("alices-rack");
       },
       "A child chassis, when referenced, must be valid"},
      {"a device in another's chassis",
       [](user::ImportRequest& r) {
         auto* d = r.add_devices();
         d->set_id("bobs-node");
         d->set_name("n");
         d->set_chassis_id("alices-rack");
       },
       "A chassis, when referenced, must be valid"},
      {"a facility in another's facility",
       [](user::ImportRequest& r) {
         auto* f = r.add_facilities();
         f->set_id("bobs-site");
         f->set_name("Site");
         f->set_parent_facility_id("alices-site");
       },
       "A parent facility, when referenced, must be valid"},
      {"a facility holding another's facility",
       [](user::ImportRequest& r) {
         auto* f = r.add_facilities();
         f->set_id("bobs-site");
         f->set_name("Site");
         f->add_child_facility_ids("alices-site");
       },
       "A child facility, when referenced, must be valid"},
      {"a chassis in another's facility",
       [](user::ImportRequest& r) {
         auto* c = r.add_chasses();
         c->set_id("bobs-rack");
         c->set_name("Rack");
         c->set_facility_id("alices-site");
       },
       "A facility, when referenced, must be valid"},
      {"a facility holding another's chassis",
       [](user::ImportRequest& r) {
         auto* f = r.add_facilities();
         f->set_id("bobs-site");
         f->set_name("Site");
         f->add_chassis_ids("alices-rack");
       },
       "A chassis, when referenced, must be valid"},
      {"a device with another's HAT",
       [](user::ImportRequest& r) {
         auto* d = r.add_devices();
         d->set_id("bobs-node");
         d->set_name("n");
         d->set_hat_id("alices-hat");
       },
       "A hat, when referenced, must be valid"},
      {"a device of another's service instance",
       [](user::ImportRequest& r) {
         auto* d = r.add_devices();
         d->set_id("bobs-node");
         d->set_name("n");
         // instance-alice is the instance set_plan seeded for alice's plan.
         d->add_service_instance_ids("instance-alice");
       },
       "A service instance, when referenced, must be valid"},
      {"a device with another's endpoint",
       [](user::ImportRequest& r) {
         auto* d = r.add_devices();
         d->set_id("bobs-node");
         d->set_name("n");
         d->add_endpoint_ids("alices-endpoint");
       },
       "An endpoint, when referenced, must be valid"},
      {"a lambda of another's trigger type",
       [](user::ImportRequest& r) {
         auto* l = r.add_lambdas();
         l->set_id("bobs-lambda");
         l->set_name("l");
         l->set_trigger_type_id("alices-trigger");
       },
       "A referenced lambda trigger type must be valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool dry : {true, false}) {
      user::ImportRequest request;
      request.set_dry_run(dry);
      *request.add_roles() = role("harmless", "ops");
      c.add(request);
      const std::size_t before = writes();
      auto refused = import("bob", request);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
      // The import answers with the RPC's own message, not a generic one.
      EXPECT_EQ(refused.error().error_message(), c.message);
      EXPECT_EQ(writes(), before);
    }
  }
  // The harmless role was never stored by any refused case, dry or real.
  EXPECT_FALSE(stack.store().get<store::Role>("harmless").has_value());

  // A chassis that names a device the store does not hold is reported and written.
  user::ImportRequest missing;
  auto* chassis = missing.add_chasses();
  chassis->set_id("bobs-rack");
  chassis->set_name("Rack");
  // No device with this id exists at all, unlike alices-node, which exists but bob may not read.
  chassis->add_device_ids("no-such-node");
  auto written = import("bob", missing);
  ASSERT_TRUE(written.has_value()) << written.error().error_message();
  // The reference is reported under the chassis's id while the import still succeeds.
  EXPECT_EQ(errors_in(*written, "chassis_errors")["bobs-rack"], Strings{"A device, when referenced, must be valid"});
  EXPECT_TRUE(stack.store().get<store::Chassis>("bobs-rack").has_value());
}

// A stored record the caller may not read is refused before it is compared,
// so that an import cannot confirm a guess at it.
TEST_F(ImportTest, AnotherOnesRecordIsRefusedBeforeItIsCompared) {
  // t4 has only alice as member; "shared" also has bob, which the facility part below relies on.
  seed_team("t4", "alice", "alice", {"alice"});
  seed_team("shared", "alice", "alice", {"alice", "bob"});
  const auto guess = [](const std::string& id, const std::string& name, const std::vector<std::string>& members) {
    user::ImportRequest request;
    request.set_dry_run(true);
    auto* t = request.add_teams();
    t->set_id(id);
    t->set_name(name);
    t->set_owner_account_id("alice");
    for (const auto& m : members) t->add_member_account_ids(m);
    return request;
  };
  // The right guess ("team t4") and a wrong one get the same answer, so the reply cannot confirm
  // the stored name.
  for (const auto& name : {"team t4", "a wrong guess"}) {
    SCOPED_TRACE(name);
    auto reply = import("bob", guess("t4", name, {"alice"}));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(reply.error().error_message(), "Permission denied");
  }
  // A facility bob may read (a member of its team) but not write: unchanged
  // is listed nowhere, a change is refused.
  store::Facility site;
  site.set_id("shared-site");
  site.set_name("Site");
  site.set_owner_team_id("shared");
  site.set_created_by_account_id("alice");
  // bob is a member of the shared team and so may read this facility, though not write it.
  seed(site);
  user::ImportRequest request;
  request.set_dry_run(true);
  auto* facility = request.add_facilities();
  facility->set_id("shared-site");
  facility->set_name("Site");
  facility->set_owner_team_id("shared");
  // The request matches the stored facility, so no write is needed and nothing is refused.
  auto same = import("bob", request);
  ASSERT_TRUE(same.has_value()) << same.error().error_message();
  EXPECT_TRUE(nothing_listed(*same));
  facility->set_name("Renamed");
  // A changed name would need a write, which bob may not make.
  auto changed = import("bob", request);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().error_code(), StatusCode::PERMISSION_DENIED);
}

TEST_F(ImportTest, CreatedDevicesCountAgainstTheCallersPlan) {
  // maxDevices 0 leaves no room for any new device.
  set_plan("alice", R"({"maxDevices":0})");
  user::ImportRequest request;
  *request.add_roles() = role("r1", "ops");
  user::Device* device = request.add_devices();
  device->set_id("d1");
  device->set_name("node");
  auto reply = import("alice", request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(writes(), 0u);
}

TEST_F(ImportTest, DevicesTheRequestCreatesCountAgainstTheQuotaTogether) {
  // With maxDevices 1, three new devices exceed the plan together though each alone would fit.
  set_plan("alice", R"({"maxDevices":1})");
  user::ImportRequest request;
  for (const char* id : {"d1", "d2", "d3"}) {
    user::Device* device = request.add_devices();
    device->set_id(id);
    device->set_name(id);
  }
  auto reply = import("alice", request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::FAILED_PRECONDITION);
  EXPECT_NE(reply.error().error_message().find("limit of 1 devices"), std::string::npos);
  EXPECT_EQ(writes(), 0u);

  // DeleteSubrange(1, 2) removes d2 and d3, leaving d1 alone, which fits the limit.
  request.mutable_devices()->DeleteSubrange(1, 2);
  auto one = import("alice", request);
  ASSERT_TRUE(one.has_value()) << one.error().error_message();
  EXPECT_EQ(ids_in(one->adds(), "device_ids"), Strings{"d1"});
}

TEST_F(ImportTest, ImportedMacAddressesAreStoredInLowerCaseAndStayUnique) {
  set_plan("alice", std::nullopt);
  user::ImportRequest request;
  user::Device* device = request.add_devices();
  device->set_id("d1");
  device->set_name("node");
  device->add_mac_addrs("AA:BB:CC:DD:EE:01");
  auto reply = import("alice", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // The upper-case address was stored in lower case.
  EXPECT_EQ(stack.store().get<store::Device>("d1")->mac_addrs(0), "aa:bb:cc:dd:ee:01");

  // The same file again is unchanged: the stored form is what is compared.
  const std::size_t before = writes();
  // The request still sends the upper-case address, yet compares equal to the stored lower-case
  // one.
  auto again = import("alice", request);
  ASSERT_TRUE(again.has_value()) << again.error().error_message();
  EXPECT_TRUE(nothing_listed(*again));
  EXPECT_EQ(writes(), before);

  user::CreateDeviceRequest create;
  create.mutable_device()->set_name("other");
  create.mutable_device()->add_mac_addrs("aa:bb:cc:dd:ee:01");
  // The single-record RPC refuses the same address now held by the imported device.
  auto taken = as<user::CreateDeviceResponse>("alice", "CreateDevice", create);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(taken.error().error_message().find("already exists"), std::string::npos);
}

TEST_F(ImportTest, ATeamTheRequestCreatesMayOwnItsLaterRecords) {
  user::ImportRequest request;
  user::Team* team = request.add_teams();
  team->set_id("ops-team");
  team->set_name("ops");
  team->add_member_account_ids("alice");
  user::Facility* site = request.add_facilities();
  site->set_id("site");
  site->set_name("Site");
  // The facility's owner team exists only in this request, not in the store.
  site->set_owner_team_id("ops-team");
  request.set_dry_run(true);
  auto dry = import("alice", request);
  ASSERT_TRUE(dry.has_value()) << dry.error().error_message();
  // The dry run already treats the requested team as the facility's owner, without writing either.
  EXPECT_EQ(ids_in(dry->adds(), "facility_ids"), Strings{"site"});
  EXPECT_EQ(writes(), 0u);

  request.set_dry_run(false);
  auto real = import("alice", request);
  ASSERT_TRUE(real.has_value()) << real.error().error_message();
  EXPECT_EQ(stack.store().get<store::Facility>("site")->owner_team_id(), "ops-team");

  // A team the request creates without the caller in it owns nothing, nor
  // does one it creates without an owner or members, as a stored ownerless
  // team could not be named by its creator.
  for (const std::string owner : {"bob", ""}) {
    SCOPED_TRACE(owner);
    user::ImportRequest strangers;
    user::Team* theirs = strangers.add_teams();
    theirs->set_id("their-team-" + owner);
    theirs->set_name("theirs");
    if (!owner.empty()) theirs->set_owner_account_id(owner);
    user::Facility* claimed = strangers.add_facilities();
    claimed->set_id("claimed");
    claimed->set_name("Claimed");
    // The facility claims the team created just above in the same request.
    claimed->set_owner_team_id(theirs->id());
    const std::size_t before = writes();
    auto refused = import("alice", strangers);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(writes(), before);
  }
}

TEST_F(ImportTest, AccountsCannotConfirmTheirOwnAddress) {
  user::ImportRequest request;
  user::Account* own = request.add_accounts();
  own->set_id("alice");
  own->set_username("alice");
  // A caller setting the confirmation flag on their own account.
  own->set_email_confirmed(true);
  auto reply = import("alice", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // The account is still listed as updated, while the check below shows the flag was not stored.
  EXPECT_EQ(ids_in(reply->updates(), "account_ids"), Strings{"alice"});
  EXPECT_FALSE(stack.store().get<store::Account>("alice")->email_confirmed());
  EXPECT_EQ(stack.store().get<store::Account>("alice")->username(), "alice");
  // The second import is unchanged although the request still sets the flag, so it is compared
  // with what would be stored after the rule.
  auto again = import("alice", request);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(nothing_listed(*again));

  // The administrator may.
  auto admin = import(kAdmin, request);
  ASSERT_TRUE(admin.has_value()) << admin.error().error_message();
  EXPECT_TRUE(stack.store().get<store::Account>("alice")->email_confirmed());
}

// A confirmation holds for the address that was confirmed.
TEST_F(ImportTest, ANewAddressIsStoredUnconfirmed) {
  // Starts from bob's stored account, sets a confirmed address and seeds it back.
  store::Account stored = *stack.store().get<store::Account>("bob");
  stored.set_email("bob@example.com");
  stored.set_email_confirmed(true);
  seed(stored);
  user::ImportRequest request;
  user::Account* own = request.add_accounts();
  own->set_id("bob");
  // The username stays as stored, so only the first name and later the address change.
  own->set_username(stored.username());
  own->set_email("bob@example.com");
  own->set_email_confirmed(true);
  own->set_first("Robert");
  auto kept = import("bob", request);
  ASSERT_TRUE(kept.has_value()) << kept.error().error_message();
  EXPECT_EQ(stack.store().get<store::Account>("bob")->first(), "Robert");
  // The address matches the stored one, so its confirmation is kept across the update.
  EXPECT_TRUE(stack.store().get<store::Account>("bob")->email_confirmed());

  // A different address: the request's confirmation flag does not carry over to it.
  own->set_email("bobbo@example.com");
  auto moved = import("bob", request);
  ASSERT_TRUE(moved.has_value()) << moved.error().error_message();
  EXPECT_EQ(stack.store().get<store::Account>("bob")->email(), "bobbo@example.com");
  EXPECT_FALSE(stack.store().get<store::Account>("bob")->email_confirmed());
}

// ---- order across kinds

TEST_F(ImportTest, ReferencesWithinTheRequestAreWrittenFirst) {
  // In the request the plan comes before its service and the chassis before its chassis type.
  user::ImportRequest request;
  user::Plan* plan = request.add_plans();
  plan->set_id("plan");
  plan->set_name("basic");
  plan->set_display_name("Basic");
  plan->set_service_id("svc");
  user::Service* service = request.add_services();
  service->set_id("svc");
  service->set_name("svc");
  service->set_display_name("Service");
  user::Chassis* chassis = request.add_chasses();
  chassis->set_id("rack");
  chassis->set_name("rack");
  chassis->set_chassis_type_id("rack-type");
  user::ChassisType* type = request.add_chassis_types();
  type->set_id("rack-type");
  type->set_manufacturer("Acme");
  type->set_model("R1");
  type->set_type("Rack");

  stack.clear_calls();
  auto reply = import("alice", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // A plan may name a service of the request; a chassis's references are
  // checked against the store as it was before the import.
  EXPECT_TRUE(errors_in(*reply, "plan_errors").empty());
  // The chassis type is created by this same import, yet the chassis's reference to it is
  // reported.
  EXPECT_EQ(errors_in(*reply, "chassis_errors")["rack"], Strings{"A chassis type, when referenced, must be valid"});

  Strings created;
  for (const auto& call : stack.calls())
    if (call.path.starts_with(kStore + "Create")) created.push_back(call.path.substr(kStore.size()));
  // Creates follow the kinds' order and not the request's: service before plan, chassis type
  // before chassis.
  EXPECT_EQ(created, (Strings{"CreateService", "CreatePlan", "CreateChassisType", "CreateChassis"}));
}

// ---- failures

TEST_F(ImportTest, ValidationFailureEndsTheImportBeforeAnyWrite) {
  user::ImportRequest request;
  *request.add_roles() = role("r1", "ops");
  user::Plan* plan = request.add_plans();
  plan->set_id("plan");
  plan->set_name("basic");
  plan->set_display_name("Basic");
  // "elsewhere" is not in the request, so validating the plan needs a FindService call.
  plan->set_service_id("elsewhere");
  // fail_next makes the next FindService call answer with this status.
  stack.fail_next(kStore + "FindService", grpc::Status(StatusCode::UNAVAILABLE, "store down"));
  auto reply = import("alice", request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(reply.error().error_message(), "store down");
  EXPECT_EQ(writes(), 0u);
  // Plans are looked up before roles, so the failed look-up ended the import before the role was
  // even looked up.
  EXPECT_EQ(store_calls("FindRole"), 0u);
}

TEST_F(ImportTest, WriteFailureKeepsEarlierWritesAndNamesTheRecord) {
  // r2 is stored, so in the request below it needs an Update while r1 and r3 need Creates.
  stored_role("r2", "alice", "old");
  user::ImportRequest request;
  user::Service* service = request.add_services();
  service->set_id("svc");
  service->set_name("svc");
  *request.add_roles() = role("r1", "ops");
  *request.add_roles() = role("r2", "new");
  *request.add_roles() = role("r3", "ops");
  // r1 is a create, so the first UpdateRole is r2's, and that is the call that fails.
  stack.fail_next(kStore + "UpdateRole", grpc::Status(StatusCode::ABORTED, "conflict"));
  StderrCapture capture;
  auto reply = import("alice", request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::ABORTED);
  EXPECT_EQ(reply.error().error_message(), "conflict");
  // Earlier writes are kept: the service and r1 stay stored after the failure.
  EXPECT_TRUE(stack.store().get<store::Service>("svc").has_value());
  EXPECT_TRUE(stack.store().get<store::Role>("r1").has_value());
  EXPECT_EQ(stack.store().get<store::Role>("r2")->name(), "old");
  // The import stopped at r2, so r3 was never created.
  EXPECT_FALSE(stack.store().get<store::Role>("r3").has_value());
  const Strings lines = import_records(capture);
  ASSERT_FALSE(lines.empty());
  // The error line uses the level padded to "ERROR " and names the record's kind and id before the
  // store's message.
  EXPECT_EQ(lines.back().rfind("[ERROR zorvan_user_server::v1::import::roles] Failure updating record kind=role id=r2 err=", 0),
            0u)
      << lines.back();
}

}  // namespace
