// The lambda and lambda trigger type RPCs against the backend stand-ins (the
// lambda stand-in compiles Lua scripts), with the device reconfiguration
// they trigger, and the record conversions and merges.

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "server/v1/families/lambda_trigger_types.hpp"
#include "server/v1/families/lambdas.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/lambda.hpp"
#include "server/v1/store_serde/lambda_trigger_type.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/store/v1/device.pb.h"
#include "zorvan/store/v1/lambda.pb.h"
#include "zorvan/store/v1/lambda_trigger_type.pb.h"
#include "zorvan/store/v1/tag.pb.h"
#include "zorvan/user/v1/import.pb.h"
#include "zorvan/user/v1/lambda_ops.pb.h"
#include "zorvan/user/v1/lambda_trigger_type_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::lambda;
namespace tserde = zorvan::user_server::v1::store_serde::lambda_trigger_type;
namespace references = zorvan::user_server::v1::references;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::Fill;
using zorvan::testing::filled;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;
using Ids = std::vector<std::string>;
using IdSet = std::set<std::string>;

// Full gRPC paths of device reconfiguration and the lambda service's two validation calls.
// stack.calls keys on these, while store RPCs are written as kStore plus the method name.
const std::string kReconfigure = "/zorvan.reconfig.v1.Reconfig/ReconfigureDevice";
const std::string kValidateLambda = "/zorvan.lambda.v1.Lambda/ValidateLambda";
const std::string kValidateTrigger = "/zorvan.lambda.v1.Lambda/ValidateLambdaTrigger";
const std::string kTeam = "team-1";  // owned by carol, dave is a member
// The only accepted script content type. The trigger-type check compares against it exactly, so
// case and trailing blanks matter.
const std::string kLua = "text/x-lua";

// Expected validation details, compared as exact strings against each error's detail field.
const std::string kName = "A name is required";
const std::string kTrigger = "A referenced lambda trigger type must be valid";
const std::string kDevice = "A referenced run-at device must be valid";
const std::string kTag = "A referenced run-at tag must be valid";
const std::string kContentType = "A script's content type, if provided, must be text/x-lua";

// ---------------------------------------------------------------------------
// conversions and merges

user::LambdaRunAt run_at(const std::string& kind, const Ids& ids = {}) {
  // Builds a user run-at of the given kind; an unknown kind yields an empty one. "device" with no
  // ids sets an empty device id rather than leaving the member unset. "devices" or "tagged" with
  // no ids set nothing, so the result is empty.
  user::LambdaRunAt r;
  if (kind == "all") r.mutable_all_devices();
  if (kind == "device") r.mutable_device()->set_device_id(ids.empty() ? "" : ids[0]);
  if (kind == "devices")
    for (const auto& id : ids) r.mutable_devices()->add_device_ids(id);
  if (kind == "tagged")
    for (const auto& id : ids) r.mutable_tagged_devices()->add_tag_ids(id);
  return r;
}

// Every field goes over and comes back, but the two that differ: an empty
// trigger type id comes back absent, and deleted_by_account_id never
// reaches the user.
TEST(LambdaSerde, EveryFieldBothWaysButTriggerTypePresenceAndDeleter) {
  // Every filled variant, with values and with defaults, goes to the store form and back. The
  // expected result is the input without the deleter, and without the trigger type id when that id
  // was empty.
  for (Fill how : {Fill::Values, Fill::Defaults}) {
    for (int v = 0; v < zorvan::testing::variants_of(user::Lambda::descriptor()); ++v) {
      SCOPED_TRACE(std::to_string(v));
      const auto u = filled<user::Lambda>(how, v);
      const store::Lambda s = serde::to_store(u);
      EXPECT_EQ(s.trigger_type_id(), u.trigger_type_id());
      EXPECT_EQ(s.deleted_by_account_id(), u.deleted_by_account_id());
      user::Lambda expected = u;
      expected.clear_deleted_by_account_id();
      if (u.trigger_type_id().empty()) expected.clear_trigger_type_id();
      EXPECT_TRUE(MessageDifferencer::Equals(serde::to_user(s), expected)) << serde::to_user(s).DebugString();
    }
  }
  // The reverse direction: a store record with a deleter and a default-valued deleted_at yields a
  // user record with the trigger type id present, deleted_at present, and no deleter.
  store::Lambda s;
  s.set_trigger_type_id("t");
  s.set_deleted_by_account_id("x");
  *s.mutable_deleted_at() = google::protobuf::Timestamp();
  const user::Lambda u = serde::to_user(s);
  EXPECT_TRUE(u.has_trigger_type_id());
  EXPECT_FALSE(u.has_deleted_by_account_id());
  EXPECT_TRUE(u.has_deleted_at());
  // On the user side an explicitly empty trigger type id is written out, as the expected bytes
  // show. to_store drops it entirely, so the store record serializes to zero bytes.
  user::Lambda empty_trigger;
  empty_trigger.set_trigger_type_id("");
  EXPECT_EQ(empty_trigger.SerializeAsString(), std::string("\x1a\x00", 2));
  EXPECT_EQ(serde::to_store(empty_trigger).ByteSizeLong(), 0u);
}

TEST(LambdaSerde, RunAtKeepsItsThreeLevelsOfAbsence) {
  struct Case {
    std::string name;
    std::optional<user::LambdaRunAt> run_at;
    std::string encoded;  // field 20 as written
  };
  // Each case must serialize identically in the user and store records and come back equal.
  // Absence, an empty run-at, and each member (even one with an empty device id) keep their form.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, ""},
      {"empty", user::LambdaRunAt(), std::string("\xa2\x01\x00", 3)},
      {"all devices", run_at("all"), std::string("\xa2\x01\x02\x32\x00", 5)},
      {"device with empty id", run_at("device"), std::string("\xa2\x01\x02\x3a\x00", 5)},
      {"devices in order", run_at("devices", {"a", "b"}), std::string("\xa2\x01\x08\x42\x06\x0a\x01" "a\x0a\x01" "b", 11)},
      {"tags", run_at("tagged", {"t"}), std::string("\xa2\x01\x05\x4a\x03\x0a\x01t", 8)},
  };
  for (const Case& c : cases) {
    user::Lambda u;
    if (c.run_at) *u.mutable_run_at() = *c.run_at;
    const store::Lambda s = serde::to_store(u);
    EXPECT_EQ(s.SerializeAsString(), c.encoded) << c.name;
    EXPECT_EQ(u.SerializeAsString(), c.encoded) << c.name;
    EXPECT_TRUE(MessageDifferencer::Equals(serde::to_user(s), u)) << c.name;
  }
  // Two devices members merge; a later member replaces another.
  store::LambdaRunAt merged;
  // run_at_to_user carries over what parsing made of these byte sequences: both device ids in the
  // first, all_devices in the second.
  ASSERT_TRUE(merged.ParseFromString(std::string("\x42\x03\x0a\x01" "a\x42\x03\x0a\x01" "b", 10)));
  EXPECT_EQ(serde::run_at_to_user(merged).devices().device_ids_size(), 2);
  ASSERT_TRUE(merged.ParseFromString(std::string("\x3a\x03\x0a\x01" "a\x32\x00", 7)));
  EXPECT_TRUE(serde::run_at_to_user(merged).has_all_devices());
}

TEST(LambdaSerde, FilterKeepsPresence) {
  // Only fields set on the user filter reach the store filter. The explicitly empty name and owner
  // team id keep their presence, and the bytes match the user filter's. The combined owner field
  // of the store filter is left unset.
  user::LambdaFilter filter;
  filter.set_owner_account_id("me");
  EXPECT_EQ(serde::filter_to_store(filter).SerializeAsString(), std::string("\x2a\x02me", 4));
  filter.set_name("");
  filter.set_trigger_type_id("t");
  filter.set_owner_team_id("");
  filter.set_service_id("s");
  const store::LambdaFilter s = serde::filter_to_store(filter);
  EXPECT_EQ(s.SerializeAsString(), filter.SerializeAsString());
  EXPECT_FALSE(s.has_owner_account_id_or_one_of_owner_team_ids());
}

// A store record from the first filled variant, with fixed id and service id so the merge tests
// can check that both survive.
store::Lambda stored_lambda() {
  store::Lambda s = serde::to_store(filled<user::Lambda>(Fill::Values, 0));
  s.set_id("stored");
  s.set_service_id("service");
  return s;
}

TEST(LambdaSerde, UpdateMergeAndImportCopyReplaceTheEditableFieldsOnly) {
  const store::Lambda stored = stored_lambda();
  // The second variant with five editable parts cleared. Merging from the user form and copying
  // from the store form must agree. Identity, service id and audit fields come from the stored
  // record. Every editable field comes from the update, and the cleared parts become absent rather
  // than keeping stored values.
  user::Lambda update = filled<user::Lambda>(Fill::Values, 1);
  update.clear_description();
  update.clear_file_info_ids();
  update.clear_run_at();
  update.clear_trigger_type_id();
  update.clear_owner();

  store::Lambda merged = stored;
  serde::assign_from_user_pb(merged, update);
  store::Lambda copied = stored;
  serde::assign(copied, serde::to_store(update));
  for (const store::Lambda* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->service_id(), "service");
    EXPECT_EQ(r->created_by_account_id(), stored.created_by_account_id());
    EXPECT_EQ(r->updated_by_account_id(), stored.updated_by_account_id());
    EXPECT_EQ(r->deleted_by_account_id(), stored.deleted_by_account_id());
    EXPECT_EQ(r->created_at().seconds(), stored.created_at().seconds());
    EXPECT_FALSE(r->has_description());
    EXPECT_EQ(r->file_info_ids_size(), 0);
    EXPECT_FALSE(r->has_run_at());
    EXPECT_EQ(r->trigger_type_id(), "");
    EXPECT_EQ(r->owner_case(), store::Lambda::OWNER_NOT_SET);
    EXPECT_EQ(r->name(), update.name());
    EXPECT_EQ(r->script(), update.script());
    EXPECT_EQ(r->script_content_type(), update.script_content_type());
    ASSERT_EQ(r->luarocks_modules_size(), update.luarocks_modules_size());
    EXPECT_EQ(r->luarocks_modules(1).module(), update.luarocks_modules(1).module());
    EXPECT_TRUE(MessageDifferencer::Equals(serde::module_to_user(r->luarocks_modules(1)), update.luarocks_modules(1)));
  }
}

TEST(LambdaSerde, ImportChangeTest) {
  // serde::same decides whether an imported lambda differs from the stored one. Each case changes
  // one aspect of the stored record's user form. Only ignored fields leave it the same; an order
  // change, a presence change, or the owner switching member (even with equal text) all count as
  // different.
  const store::Lambda stored = stored_lambda();
  const user::Lambda base = serde::to_user(stored);
  struct Case {
    const char* name;
    std::function<void(user::Lambda&)> change;
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](user::Lambda&) {}, true},
      {"id, audit fields, run-at and modules are not compared",
       [](user::Lambda& l) {
         l.set_id("z");
         l.set_created_by_account_id("z");
         l.clear_updated_at();
         *l.mutable_run_at() = run_at("all");
         l.clear_luarocks_modules();
       },
       true},
      {"file order counts", [](user::Lambda& l) { l.mutable_file_info_ids()->SwapElements(0, 1); }, false},
      {"absent description differs from empty", [](user::Lambda& l) { l.set_description(""); }, false},
      {"name", [](user::Lambda& l) { l.set_name("other"); }, false},
      {"owner member, same text",
       [](user::Lambda& l) {
         const std::string team = l.owner_team_id();  // setting the other member frees this one
         l.set_owner_account_id(team);
       },
       false},
      {"script", [](user::Lambda& l) { l.set_script("x"); }, false},
      {"content type", [](user::Lambda& l) { l.set_script_content_type("x"); }, false},
      {"service id, though never copied", [](user::Lambda& l) { l.clear_service_id(); }, false},
      {"trigger type", [](user::Lambda& l) { l.set_trigger_type_id("other"); }, false},
  };
  for (const Case& c : cases) {
    user::Lambda imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
  // No trigger type on either side, in each form's own way.
  store::Lambda without = stored;
  // The store form expresses "no trigger type" as an empty string and the user form as an absent
  // field; same treats the two as equal.
  without.set_trigger_type_id("");
  user::Lambda incoming = base;
  incoming.clear_trigger_type_id();
  EXPECT_TRUE(serde::same(incoming, without));
}

TEST(LambdaTriggerTypeSerde, ConversionsMergesAndChangeTest) {
  // The same checks for trigger types. An empty filter converts to zero bytes. Merge and copy keep
  // id and audit fields, take the cleared script and description as absent, and leave a record
  // that same judges equal to the update.
  zorvan::testing::expect_faithful_conversions(&tserde::to_store, &tserde::to_user);

  user::LambdaTriggerTypeFilter filter;
  filter.set_owner_team_id("t");
  filter.set_owner_account_id("a");
  EXPECT_EQ(tserde::filter_to_store(filter).SerializeAsString(), std::string("\x22\x01t\x2a\x01" "a", 6));
  EXPECT_EQ(tserde::filter_to_store(user::LambdaTriggerTypeFilter{}).ByteSizeLong(), 0u);

  store::LambdaTriggerType stored = tserde::to_store(filled<user::LambdaTriggerType>(Fill::Values, 0));
  stored.set_id("stored");
  user::LambdaTriggerType update = filled<user::LambdaTriggerType>(Fill::Values, 1);
  update.clear_script();
  update.clear_description();
  store::LambdaTriggerType merged = stored;
  tserde::assign_from_user_pb(merged, update);
  store::LambdaTriggerType copied = stored;
  tserde::assign(copied, tserde::to_store(update));
  for (const auto* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), stored.created_by_account_id());
    EXPECT_EQ(r->updated_by_account_id(), stored.updated_by_account_id());
    EXPECT_FALSE(r->has_script());
    EXPECT_FALSE(r->has_description());
    EXPECT_EQ(r->script_content_type(), update.script_content_type());
    EXPECT_TRUE(tserde::same(update, *r));
  }
  const user::LambdaTriggerType base = tserde::to_user(stored);
  struct Case {
    const char* name;
    std::function<void(user::LambdaTriggerType&)> change;
    bool same;
  };
  // Unlike for lambdas, clearing the owner counts as a change here; audit fields still do not.
  const std::vector<Case> cases = {
      {"audit fields are not compared", [](user::LambdaTriggerType& t) { t.set_created_by_account_id("z"); }, true},
      {"no script", [](user::LambdaTriggerType& t) { t.clear_script(); }, false},
      {"empty description", [](user::LambdaTriggerType& t) { t.set_description(""); }, false},
      {"absent content type", [](user::LambdaTriggerType& t) { t.clear_script_content_type(); }, false},
      {"owner unset", [](user::LambdaTriggerType& t) { t.clear_owner(); }, false},
  };
  for (const Case& c : cases) {
    user::LambdaTriggerType imported = base;
    c.change(imported);
    EXPECT_EQ(tserde::same(imported, stored), c.same) << c.name;
  }
}

TEST(LambdaServiceErrors, AreAppendedInOrderWithoutMeta) {
  // Each service error carries one meta entry, and the statuses include 500 and 999, so the test
  // shows statuses are copied verbatim while meta is dropped.
  zorvan::lambda::v1::ValidateLambdaResponse reply;
  for (const char* status : {"400", "500", "999"}) {
    auto* e = reply.add_errors();
    e->set_id(std::string("id-") + status);
    e->set_title("t");
    e->set_detail(std::string("d-") + status);
    e->set_status(status);
    e->set_code("c");
    (*e->mutable_meta())["line"].PackFrom(google::protobuf::Int64Value());
  }
  // errors starts with one default element, so the three copies must land after it, at indices 1
  // to 3, in the service's order.
  std::vector<user::ErrorObject> errors(1);
  zorvan::user_server::v1::lambdas::append_service_errors(reply.errors(), errors);
  ASSERT_EQ(errors.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const auto& e = errors[static_cast<std::size_t>(i) + 1];
    EXPECT_EQ(e.id(), reply.errors(i).id());
    EXPECT_EQ(e.title(), "t");
    EXPECT_EQ(e.detail(), reply.errors(i).detail());
    EXPECT_EQ(e.status(), reply.errors(i).status());
    EXPECT_EQ(e.code(), "c");
    EXPECT_TRUE(e.meta().empty());
  }
}

TEST(LambdaFamilies, AStoreReplyWithoutTheRecordIsInternal) {
  // Run for both families, each with its Find, Create and Update store response types.
  zorvan::testing::expect_reply_without_record_is_internal<zorvan::user_server::v1::lambdas::LambdaFamily,
                                                           store::FindLambdaResponse, store::CreateLambdaResponse,
                                                           store::UpdateLambdaResponse>();
  zorvan::testing::expect_reply_without_record_is_internal<
      zorvan::user_server::v1::lambda_trigger_types::LambdaTriggerTypeFamily, store::FindLambdaTriggerTypeResponse,
      store::CreateLambdaTriggerTypeResponse, store::UpdateLambdaTriggerTypeResponse>();
}

// ---------------------------------------------------------------------------
// RPCs

class LambdaTest : public zorvan::testing::FamilyFixture {
 protected:
  // Five accounts. SetUp seeds kTeam with carol as owner and dave as member; erin belongs to no
  // team and is the outsider in the owner cases.
  LambdaTest() : FamilyFixture("zorvan_user_server::v1::lambdas", {"alice", "bob", "carol", "dave", "erin"}) {}

  void SetUp() override {
    FamilyFixture::SetUp();
    seed_team(kTeam, "carol", "carol", {"dave"});
  }

  // A device owned by an account (`team` empty) or a team, with tags.
  std::string seed_device(const std::string& owner, const Ids& tags = {}, const std::string& team = "") {
    store::Device d;
    d.set_name("node");
    if (team.empty()) d.set_owner_account_id(owner);
    else d.set_owner_team_id(team);
    // With no account owner, the creator falls back to carol, kTeam's owner. The write rule on
    // team devices depends on the creator, as RunAtSetsNeedTheWriteRightOnEveryDevice shows.
    d.set_created_by_account_id(owner.empty() ? "carol" : owner);
    for (const auto& t : tags) d.add_tag_ids(t);
    return seed(d);
  }
  // Tags use their name as id and are all created by bob. alice's lambdas may still name them in
  // validation, so a tag is checked only for existence.
  std::string seed_tag(const std::string& id) {
    store::Tag t;
    t.set_id(id);
    t.set_name(id);
    t.set_created_by_account_id("bob");
    return seed(t);
  }
  std::string seed_trigger_type(const std::string& owner, const std::string& team = "") {
    store::LambdaTriggerType t;
    t.set_name("on boot");
    if (team.empty()) t.set_owner_account_id(owner);
    else t.set_owner_team_id(team);
    t.set_created_by_account_id(owner.empty() ? "carol" : owner);
    return seed(t);
  }
  // Stores a lambda without a script. The trigger id is set even when empty, which the store form
  // reads as none. The target is given in user form and converted with run_at_to_store.
  std::string seed_lambda(const std::string& owner, const user::LambdaRunAt& where, const std::string& trigger = "",
                          const std::string& team = "") {
    store::Lambda l;
    l.set_name("job");
    l.set_trigger_type_id(trigger);
    if (team.empty()) l.set_owner_account_id(owner);
    else l.set_owner_team_id(team);
    l.set_created_by_account_id(owner.empty() ? "carol" : owner);
    *l.mutable_run_at() = serde::run_at_to_store(where);
    return seed(l);
  }
  // Dereferences the lookup without a check, so callers pass only ids known to exist.
  store::Lambda stored(const std::string& id) { return *stack.store().get<store::Lambda>(id); }

  // Device ids of every ReconfigureDevice call recorded since the last clear_calls, in call order
  // with duplicates kept. Each recorded request is copied into the concrete request type to read
  // its id.
  Ids reconfigured() {
    Ids out;
    for (const auto& call : stack.calls(kReconfigure)) {
      zorvan::reconfig::v1::ReconfigureDeviceRequest request;
      request.CopyFrom(*call.request);
      out.push_back(request.device_id());
    }
    return out;
  }
  // The same ids as a set. It fails the test if any device appears twice, so set comparisons
  // cannot hide a repeated reconfiguration.
  IdSet reconfigured_set() {
    Ids all = reconfigured();
    IdSet set(all.begin(), all.end());
    EXPECT_EQ(set.size(), all.size()) << "a device reconfigured twice";
    return set;
  }

  // A minimal lambda that passes validation: name, a Lua script and the Lua content type. It has
  // no owner, trigger type or run-at unless a target is given.
  user::Lambda lambda(const std::optional<user::LambdaRunAt>& where = {}) {
    user::Lambda l;
    l.set_name("job");
    l.set_script("return 1");
    l.set_script_content_type(kLua);
    if (where) *l.mutable_run_at() = *where;
    return l;
  }

  zorvan::Result<user::ValidateLambdaResponse> validate(const std::string& account, const user::Lambda& l,
                                                        const Ids& ignore = {}) {
    user::ValidateLambdaRequest request;
    *request.mutable_lambda() = l;
    // These ids fill ignore_missing_lambda_trigger_type_ids: trigger type ids whose absence
    // validation does not report and does not look up.
    for (const auto& id : ignore) request.add_ignore_missing_lambda_trigger_type_ids(id);
    return as<user::ValidateLambdaResponse>(account, "ValidateLambda", request);
  }
  zorvan::Result<user::CreateLambdaResponse> create(const std::string& account, const user::Lambda& l) {
    user::CreateLambdaRequest request;
    *request.mutable_lambda() = l;
    return as<user::CreateLambdaResponse>(account, "CreateLambda", request);
  }
  zorvan::Result<user::UpdateLambdaResponse> update(const std::string& account, const user::Lambda& l) {
    user::UpdateLambdaRequest request;
    *request.mutable_lambda() = l;
    return as<user::UpdateLambdaResponse>(account, "UpdateLambda", request);
  }
  zorvan::Result<user::DeleteLambdaResponse> remove(const std::string& account, const std::string& id) {
    user::DeleteLambdaRequest request;
    request.set_id(id);
    return as<user::DeleteLambdaResponse>(account, "DeleteLambda", request);
  }
  zorvan::Result<user::FindLambdaResponse> find(const std::string& account, const std::string& id) {
    user::FindLambdaRequest request;
    request.set_id(id);
    return as<user::FindLambdaResponse>(account, "FindLambda", request);
  }
  Ids find_ids(const std::string& account, std::optional<user::LambdaFilter> filter = {}) {
    user::FindLambdasRequest request;
    if (filter) *request.mutable_filter() = *filter;
    // The mask names only name. Ids are returned in reply order; a failed call fails the
    // expectation and yields an empty list.
    request.mutable_field_mask()->add_paths("name");
    auto reply = as<user::FindLambdasResponse>(account, "FindLambdas", request);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().error_message());
    Ids ids;
    if (reply)
      for (const auto& l : reply->lambdas()) {
        EXPECT_EQ(l.script(), "return 1");  // the field mask is not applied
        ids.push_back(l.id());
      }
    return ids;
  }
  zorvan::Result<user::ValidateLambdaTriggerTypeResponse> validate_trigger(const user::LambdaTriggerType& t) {
    user::ValidateLambdaTriggerTypeRequest request;
    *request.mutable_lambda_trigger_type() = t;
    return as<user::ValidateLambdaTriggerTypeResponse>("alice", "ValidateLambdaTriggerType", request);
  }
};

// The details of a reply's errors; the server's own follow the validation convention.
template <class R>
Ids details(const R& reply) {
  Ids out;
  for (const auto& e : reply.errors()) {
    // An error without a code is the server's own validation error and must carry the fixed title
    // and status with no id or meta. Coded errors come from the lambda service and are passed over
    // here.
    if (e.code().empty()) {
      EXPECT_EQ(e.title(), "Validation Error");
      EXPECT_EQ(e.status(), "400");
      EXPECT_TRUE(e.id().empty() && e.meta().empty());
    }
    out.push_back(e.detail());
  }
  return out;
}

TEST_F(LambdaTest, ValidationRules) {
  // Trigger types: alice's, kTeam's and bob's. Devices: two of alice's, one of bob's, one of the
  // team's. Tags: red and blue.
  const std::string trigger = seed_trigger_type("alice");
  const std::string team_trigger = seed_trigger_type("", kTeam);
  const std::string their_trigger = seed_trigger_type("bob");
  const std::string mine = seed_device("alice");
  const std::string mine2 = seed_device("alice");
  const std::string theirs = seed_device("bob");
  const std::string team_device = seed_device("", {}, kTeam);
  seed_tag("red");
  seed_tag("blue");

  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::Lambda&)> shape;
    Ids expected;
    Ids ignore = {};
  };
  // A trigger type or device the caller cannot read is reported as missing. Each listed device and
  // tag is checked separately, so two bad entries give two details in list order. A blank name
  // passes, and only an absent name fails.
  const std::vector<Case> cases = {
      {"valid", "alice",
       [&](user::Lambda& l) {
         l.set_trigger_type_id(trigger);
         *l.mutable_run_at() = run_at("device", {mine});
       },
       {}},
      {"empty name, blank name passes", "alice", [](user::Lambda& l) { l.set_name(" "); }, {}},
      {"empty name", "alice", [](user::Lambda& l) { l.clear_name(); }, {kName}},
      {"missing trigger type", "alice", [](user::Lambda& l) { l.set_trigger_type_id("nope"); }, {kTrigger}},
      {"empty trigger type id is looked up", "alice", [](user::Lambda& l) { l.set_trigger_type_id(""); }, {kTrigger}},
      {"ignored trigger type", "alice", [](user::Lambda& l) { l.set_trigger_type_id("nope"); }, {}, {"nope"}},
      {"the ignore list is case-sensitive", "alice", [](user::Lambda& l) { l.set_trigger_type_id("NOPE"); },
       {kTrigger}, {"nope"}},
      {"unreadable trigger type counts as missing", "alice",
       [&](user::Lambda& l) { l.set_trigger_type_id(their_trigger); }, {kTrigger}},
      {"a team member may use the team's trigger type", "dave",
       [&](user::Lambda& l) { l.set_trigger_type_id(team_trigger); }, {}},
      {"missing run-at device", "alice", [](user::Lambda& l) { *l.mutable_run_at() = run_at("device", {"nope"}); },
       {kDevice}},
      {"unreadable run-at device counts as missing", "alice",
       [&](user::Lambda& l) { *l.mutable_run_at() = run_at("device", {theirs}); }, {kDevice}},
      {"a device list is checked device by device", "alice",
       [&](user::Lambda& l) { *l.mutable_run_at() = run_at("devices", {mine, "nope", theirs, mine2}); },
       {kDevice, kDevice}},
      {"the team owner may run at the team's device", "carol",
       [&](user::Lambda& l) { *l.mutable_run_at() = run_at("device", {team_device}); }, {}},
      {"tags must exist, each time listed", "alice",
       [](user::Lambda& l) { *l.mutable_run_at() = run_at("tagged", {"red", "nope", "blue", "nope"}); },
       {kTag, kTag}},
      {"all devices and an empty run-at look nothing up", "alice",
       [](user::Lambda& l) { *l.mutable_run_at() = run_at("all"); }, {}},
      {"a Lua syntax error names its line", "alice",
       [](user::Lambda& l) { l.set_script("local x = 1\nlocal y = = 2\n"); },
       {"Line 2: unexpected symbol near '='"}},
      {"a script of another content type is not compiled", "alice",
       [](user::Lambda& l) {
         l.set_script("not lua at all");
         l.set_script_content_type("text/plain");
       },
       {}},
      {"problems in order, the service's last", "alice",
       [](user::Lambda& l) {
         l.clear_name();
         l.set_script("end");
         *l.mutable_run_at() = run_at("device", {"nope"});
         l.set_trigger_type_id("nope");
       },
       {kName, kTrigger, kDevice, "Line 1: <eof> expected near 'end'"}},
  };
  for (const Case& c : cases) {
    user::Lambda l = lambda();
    c.shape(l);
    auto reply = validate(c.caller, l, c.ignore);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
  }
  // The lambda service saw every script, also those with other problems.
  EXPECT_EQ(stack.calls(kValidateLambda).size(), cases.size());
  // An ignored id is not looked up; the one differing in case is.
  auto looked_up = store_requests<store::FindLambdaTriggerTypeRequest>("FindLambdaTriggerType");
  // "nope" is looked up twice: in "missing trigger type" and in the last case. The ignored case
  // skips the lookup, and "NOPE" is a different id.
  EXPECT_EQ(std::count_if(looked_up.begin(), looked_up.end(), [](const auto& r) { return r.id() == "nope"; }), 2);
}

TEST_F(LambdaTest, TheLuaCheckAnswersTheErrorObjectOfTheService) {
  // A script that fails to compile gives one error. Validation returns the service's coded error,
  // while Create turns the first problem into INVALID_ARGUMENT with the detail as message and
  // writes nothing.
  user::Lambda l = lambda();
  l.set_script("x = {\n\n");
  auto reply = validate("alice", l);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  ASSERT_EQ(reply->errors_size(), 1);
  const auto& e = reply->errors(0);
  EXPECT_EQ(e.title(), "Validation Error");
  EXPECT_EQ(e.status(), "400");
  EXPECT_EQ(e.code(), "lua_syntax_error");
  EXPECT_EQ(e.detail(), "Line 3: unexpected symbol near <eof>");
  EXPECT_TRUE(e.meta().empty());  // the service sends the line in meta; it is not carried
  // Create answers the same as one status.
  auto created = create("alice", l);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(created.error().error_message(), "Line 3: unexpected symbol near <eof>");
  EXPECT_EQ(store_calls("CreateLambda"), 0u);
}

// Running a lambda on a device is changing it: a device the caller may read
// but not write is refused, in validation already.
TEST_F(LambdaTest, RunAtDevicesNeedTheWriteRight) {
  // carol created the team device and may write it. dave, a member, can read it but not write it,
  // whether it is named alone or in a list. bob's device is outside even the administrator's write
  // right.
  const std::string team_device = seed_device("", {}, kTeam);
  const std::string bobs = seed_device("bob");
  struct Case {
    std::string caller;
    user::LambdaRunAt where;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"carol", run_at("device", {team_device}), StatusCode::OK},
      {"dave", run_at("device", {team_device}), StatusCode::PERMISSION_DENIED},
      {"dave", run_at("devices", {team_device}), StatusCode::PERMISSION_DENIED},
      {kAdmin, run_at("device", {bobs}), StatusCode::PERMISSION_DENIED},
  };
  // Validate and Create must agree on the status in each case. Only carol's create reaches the
  // store, hence the single CreateLambda call counted after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.where.DebugString());
    StderrCapture capture;
    auto validated = validate(c.caller, lambda(c.where));
    auto created = create(c.caller, lambda(c.where));
    EXPECT_EQ(validated ? StatusCode::OK : validated.error().error_code(), c.code);
    EXPECT_EQ(created ? StatusCode::OK : created.error().error_code(), c.code);
    if (c.code == StatusCode::OK) continue;
    EXPECT_EQ(created.error().error_message(), "Permission denied");
    auto records = family_records(capture);
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records[0].find("Unauthorized attempt to modify a device account=" + c.caller), std::string::npos)
        << records[0];
  }
  EXPECT_EQ(store_calls("CreateLambda"), 1u);
}

// "All devices" and "tagged devices" are judged device by device, as the
// store lists them: a team member who may read the team's devices but not
// write them runs nothing on them, whether the lambda is created or changed.
TEST_F(LambdaTest, RunAtSetsNeedTheWriteRightOnEveryDevice) {
  seed_tag("red");
  seed_tag("blue");
  // Team devices: a red one and a plain one created by carol, a blue one created by dave, and two
  // untagged ones created by erin. dave also owns a red device himself.
  const std::string team_red = seed_device("", {"red"}, kTeam);  // created by carol
  seed_device("", {}, kTeam);
  store::Device daves;  // in the team, created by dave: his to write
  daves.set_name("node");
  daves.set_owner_team_id(kTeam);
  daves.set_created_by_account_id("dave");
  daves.add_tag_ids("blue");
  const std::string daves_team_device = seed(daves);
  const std::string daves_own = seed_device("dave", {"red"});
  for (int i = 0; i < 2; ++i) {  // in the team, created by erin
    daves.set_created_by_account_id("erin");
    daves.clear_tag_ids();
    seed(daves);
  }

  struct Case {
    std::string name;
    std::string caller;
    bool team_owned;
    user::LambdaRunAt where;
    StatusCode code;
  };
  // dave may write only the team devices he created. "all" includes carol's and erin's, and "red"
  // includes carol's, so both are refused. "blue" covers only his own device. For a lambda dave
  // owns himself, "all" means his own red device. The team owner may write every team device.
  const std::vector<Case> cases = {
      {"a member, all of the team's devices", "dave", true, run_at("all"), StatusCode::PERMISSION_DENIED},
      {"a member, the team's red devices", "dave", true, run_at("tagged", {"red"}), StatusCode::PERMISSION_DENIED},
      {"a member, the team's blue devices, his own", "dave", true, run_at("tagged", {"blue"}), StatusCode::OK},
      {"a member, all of his own devices", "dave", false, run_at("all"), StatusCode::OK},
      {"the team's owner, all of its devices", "carol", true, run_at("all"), StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::Lambda l = lambda(c.where);
    if (c.team_owned) l.set_owner_team_id(kTeam);
    // Calls are cleared per case so the write count and reconfiguration list reflect only this
    // case.
    stack.clear_calls();
    StderrCapture capture;
    auto created = create(c.caller, l);
    EXPECT_EQ(created ? StatusCode::OK : created.error().error_code(), c.code);
    if (c.code == StatusCode::OK) continue;
    EXPECT_EQ(created.error().error_message(), "Permission denied");
    EXPECT_EQ(store_calls("CreateLambda"), 0u);
    EXPECT_TRUE(reconfigured().empty());
    auto records = family_records(capture);
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.back().find("Unauthorized attempt to modify a device account=dave device="), std::string::npos)
        << records.back();
  }

  // Changed to run at the team's devices: refused, the lambda stays as it was.
  store::Lambda idle;
  idle.set_name("job");
  idle.set_script("return 1");
  idle.set_owner_team_id(kTeam);
  idle.set_created_by_account_id("dave");
  const std::string id = seed(idle);
  for (const user::LambdaRunAt& where : {run_at("all"), run_at("tagged", {"red"})}) {
    SCOPED_TRACE(where.DebugString());
    user::Lambda changed = serde::to_user(stored(id));
    *changed.mutable_run_at() = where;
    stack.clear_calls();
    auto denied = update("dave", changed);
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(store_calls("UpdateLambda"), 0u);
    EXPECT_TRUE(reconfigured().empty());
    EXPECT_FALSE(stored(id).has_run_at());
  }

  // The team's owner may; the devices judged are those reconfigured, found
  // by one query, with the team looked up once for all the devices its
  // owner did not create.
  user::Lambda changed = serde::to_user(stored(id));
  // A first update that does not touch run-at measures how many FindTeam calls happen anyway, so
  // the next check counts only the extra one added by the device check.
  changed.set_script("return 2");
  stack.clear_calls();
  ASSERT_TRUE(update("carol", changed).has_value());
  const std::size_t teams_without_devices = store_calls("FindTeam");
  *changed.mutable_run_at() = run_at("all");
  stack.clear_calls();
  auto moved = update("carol", changed);
  ASSERT_TRUE(moved.has_value()) << moved.error().error_message();
  // One FindDevices query lists the team's devices. All five team devices are reconfigured once,
  // including dave's blue one; dave's own device is not.
  EXPECT_EQ(store_calls("FindDevices"), 1u);
  EXPECT_EQ(store_calls("FindTeam"), teams_without_devices + 1);
  EXPECT_EQ(reconfigured_set().size(), 5u);
  EXPECT_EQ(reconfigured_set().count(daves_own), 0u);
  EXPECT_EQ(reconfigured_set().count(daves_team_device), 1u);
  EXPECT_EQ(reconfigured_set().count(team_red), 1u);
}

// A lookup failing with anything but NotFound, or the lambda service
// failing, ends validation with that status; nothing after it is asked.
TEST_F(LambdaTest, AFailingLookupOrServiceEndsValidation) {
  // Each case fails one call once with UNAVAILABLE. Validation must end with that status and
  // message rather than a list of details, so the missing name, which would otherwise be the first
  // detail, never appears.
  const std::string trigger = seed_trigger_type("alice");
  const std::string device = seed_device("alice");
  seed_tag("red");
  struct Case {
    std::string failing;  // full path
    std::function<void(user::Lambda&)> shape;
    std::string record;  // expected error record; empty: none
    bool service_called;
  };
  const std::vector<Case> cases = {
      {kStore + "FindLambdaTriggerType",
       [&](user::Lambda& l) {
         l.set_trigger_type_id(trigger);
         *l.mutable_run_at() = run_at("device", {device});
       },
       "Failure looking up lambda trigger type", false},
      {kStore + "FindDevice", [&](user::Lambda& l) { *l.mutable_run_at() = run_at("device", {device}); },
       "Failure looking up run-at device", false},
      {kStore + "FindTag", [](user::Lambda& l) { *l.mutable_run_at() = run_at("tagged", {"red", "nope", "x"}); },
       "Failure looking up run-at tag", false},
      {kValidateLambda, [](user::Lambda&) {}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    user::Lambda l = lambda();
    l.clear_name();  // dropped with the rest
    c.shape(l);
    stack.clear_calls();
    StderrCapture capture;
    // The count of 1 limits the failure to the next matching call.
    stack.fail_next(c.failing, grpc::Status(StatusCode::UNAVAILABLE, "down"), 1);
    auto reply = validate("alice", l);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), StatusCode::UNAVAILABLE);
    EXPECT_EQ(reply.error().error_message(), "down");
    EXPECT_EQ(stack.calls(kValidateLambda).size(), c.service_called ? 1u : 0u);
    // The tags under way end, each asked once.
    if (c.failing == kStore + "FindTag")
      EXPECT_EQ(asked_ids("FindTag"), (Ids{"nope", "red", "x"}));
    auto records = family_records(capture);
    // A lambda service failure writes no record. A store failure writes exactly one ERROR record
    // with its own text followed by err=.
    if (c.record.empty()) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("ERROR"), std::string::npos);
    EXPECT_NE(records[0].find(c.record + " err="), std::string::npos) << records[0];
  }
}

// A lambda runs at most at references::kMaxListed listed devices or tags:
// more are refused with the limit's text before anything is looked up (the
// script is not sent to the lambda service either), by Validate, Create,
// Update and the import (dry run or not) alike. At the limit every entry is
// looked up, once, and the problems come in list order.
TEST_F(LambdaTest, TooLongRunAtListsAreRefusedBeforeAnyLookup) {
  const std::string mine = seed_device("alice");
  const std::string theirs = seed_device("bob");
  seed_tag("red");
  const std::string job = seed_lambda("alice", run_at("all"));
  struct Case {
    std::string kind;    // of run_at()
    std::string lookup;  // the store RPC that looks one entry up
    std::string limit;
    std::string usable, unusable;  // the first two entries at the limit; the rest are missing
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"devices", "FindDevice", "A lambda may list at most 1000 run-at devices", mine, theirs, kDevice},
      {"tagged", "FindTag", "A lambda may list at most 1000 run-at tags", "red", "listed-x", kTag},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const auto expect_limit = [&](const auto& refused) {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(refused.error().error_message(), c.limit);
    };
    Ids crowded_ids;
    // The loop makes kMaxListed + 1 ids, listed-0 through listed-kMaxListed: one past the limit.
    // The missing trigger type is also not reported, so the limit is validation's only detail.
    for (int i = 0; i <= references::kMaxListed; ++i) crowded_ids.push_back("listed-" + std::to_string(i));
    user::Lambda crowded = lambda(run_at(c.kind, crowded_ids));
    crowded.set_trigger_type_id("no such trigger type");
    stack.clear_calls();
    auto checked = validate("alice", crowded);
    ASSERT_TRUE(checked.has_value()) << checked.error().error_message();
    EXPECT_EQ(details(*checked), Ids{c.limit});
    expect_limit(create("alice", crowded));
    // Update uses an existing lambda's id, so the refusal cannot be the store's NotFound; that
    // lambda still runs at all devices afterwards.
    crowded.set_id(job);
    expect_limit(update("alice", crowded));
    for (bool dry : {true, false}) {
      user::ImportRequest request;
      request.set_dry_run(dry);
      *request.add_lambdas() = crowded;
      request.mutable_lambdas(0)->set_id("crowded");
      expect_limit(as<user::ImportResponse>("alice", "Import", request));
    }
    EXPECT_EQ(store_calls(c.lookup) + store_calls("FindDevices") + store_calls("FindLambdaTriggerType"), 0u);
    EXPECT_EQ(stack.calls(kValidateLambda).size(), 0u);
    EXPECT_EQ(store_calls("CreateLambda") + store_calls("UpdateLambda"), 0u);
    EXPECT_TRUE(stored(job).run_at().has_all_devices());

    // Exactly kMaxListed entries. The first is usable, the second exists but is unusable (bob's
    // device, or a tag never seeded), and the remaining kMaxListed - 2 are missing, giving
    // kMaxListed - 1 identical problems. Every entry is looked up once, compared sorted.
    Ids entries(crowded_ids.begin(), crowded_ids.begin() + references::kMaxListed);
    entries[0] = c.usable;
    entries[1] = c.unusable;
    const Ids expected(references::kMaxListed - 1, c.problem);
    stack.clear_calls();
    auto looked_up = validate("alice", lambda(run_at(c.kind, entries)));
    ASSERT_TRUE(looked_up.has_value()) << looked_up.error().error_message();
    EXPECT_EQ(details(*looked_up), expected);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(asked_ids(c.lookup), entries);
  }
}

TEST_F(LambdaTest, MissingLambdaAndCredentials) {
  for (const char* rpc : {"CreateLambda", "UpdateLambda", "ValidateLambda"}) {
    // All three are sent as an empty ValidateLambdaRequest. An empty message serializes to no
    // bytes, so each RPC parses it as its own request with no lambda.
    auto reply = as<user::ValidateLambdaResponse>("alice", rpc, user::ValidateLambdaRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing lambda") << rpc;
  }
  EXPECT_EQ(stack.calls(kValidateLambda).size(), 0u);
  // With no credentials every lambda RPC answers UNAUTHENTICATED.
  for (const char* rpc : {"ValidateLambda", "CreateLambda", "UpdateLambda", "DeleteLambda", "FindLambda",
                          "FindLambdas"}) {
    auto anonymous = as<user::ValidateLambdaResponse>("", rpc, user::ValidateLambdaRequest{});
    ASSERT_FALSE(anonymous.has_value()) << rpc;
    EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED) << rpc;
  }
}

TEST_F(LambdaTest, CreateSetsOwnerAndCreatorAndKeepsTheRest) {
  // Create replaces the id and creator and sets the caller as owner, but keeps the rest as sent.
  // An empty description stays present, an empty file id is kept, and module maps pass through.
  // With no run-at, no devices are queried or reconfigured.
  const std::string trigger = seed_trigger_type("alice");
  user::Lambda l = lambda();
  l.set_created_by_account_id("bob");
  l.set_id("chosen");
  l.set_trigger_type_id(trigger);
  l.set_description("");
  l.set_service_id("svc");
  l.add_file_info_ids("");
  auto* module = l.add_luarocks_modules();
  module->set_module("lpeg");
  (*module->mutable_file_info_ids_by_module())["lpeg"] = "f";
  auto reply = create("alice", l);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::Lambda& out = reply->lambda();
  EXPECT_NE(out.id(), "chosen");
  EXPECT_EQ(out.owner_account_id(), "alice");
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_EQ(out.trigger_type_id(), trigger);
  EXPECT_TRUE(out.has_description());
  EXPECT_EQ(out.service_id(), "svc");
  EXPECT_EQ(out.file_info_ids_size(), 1);
  ASSERT_EQ(out.luarocks_modules_size(), 1);
  EXPECT_EQ(out.luarocks_modules(0).file_info_ids_by_module().at("lpeg"), "f");
  EXPECT_FALSE(out.has_run_at());
  EXPECT_TRUE(reconfigured().empty());
  EXPECT_EQ(store_calls("FindDevices"), 0u);
}

TEST_F(LambdaTest, CreateOwnerRules) {
  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::Lambda&)> owner;
    StatusCode code;
  };
  // Four of the six cases succeed, and only those reach the store. An empty owner account id
  // counts as no owner, so the caller becomes owner. A team member, not only its owner, may create
  // for the team.
  const std::vector<Case> cases = {
      {"own account", "alice", [](user::Lambda& l) { l.set_owner_account_id("alice"); }, StatusCode::OK},
      {"empty owner counts as unset", "alice", [](user::Lambda& l) { l.set_owner_account_id(""); }, StatusCode::OK},
      {"another account", "alice", [](user::Lambda& l) { l.set_owner_account_id("bob"); },
       StatusCode::PERMISSION_DENIED},
      {"a team the caller owns", "carol", [](user::Lambda& l) { l.set_owner_team_id(kTeam); }, StatusCode::OK},
      {"a team the caller belongs to", "dave", [](user::Lambda& l) { l.set_owner_team_id(kTeam); }, StatusCode::OK},
      {"a team of others", "erin", [](user::Lambda& l) { l.set_owner_team_id(kTeam); }, StatusCode::PERMISSION_DENIED},
  };
  for (const Case& c : cases) {
    user::Lambda l = lambda();
    c.owner(l);
    auto reply = create(c.caller, l);
    EXPECT_EQ(reply ? StatusCode::OK : reply.error().error_code(), c.code) << c.name;
  }
  EXPECT_EQ(store_calls("CreateLambda"), 4u);
}

// Every kind of run-at target, created and deleted: the devices it names are
// reconfigured, each once. "All" and "tagged" devices are the owner's.
TEST_F(LambdaTest, CreateAndDeleteReconfigureTheDevicesTheLambdaRunsAt) {
  seed_tag("red");
  seed_tag("blue");
  const std::string a = seed_device("alice", {"red"});
  const std::string b = seed_device("alice", {"red", "blue"});
  const std::string c = seed_device("alice");
  seed_device("bob", {"red"});
  const std::string team_red = seed_device("", {"red"}, kTeam);
  const std::string team_plain = seed_device("", {}, kTeam);
  struct Case {
    std::string name;
    std::string caller;
    std::string team;  // owning team, if any
    user::LambdaRunAt where;
    IdSet expected;
  };
  // bob's red device never appears, since "tagged" and "all" are resolved among the lambda's
  // owner's devices. Duplicates in a device list are reconfigured once.
  const std::vector<Case> cases = {
      {"one device", "alice", "", run_at("device", {a}), {a}},
      {"a device list, duplicates once", "alice", "", run_at("devices", {b, a, b}), {a, b}},
      {"tagged devices of the owner", "alice", "", run_at("tagged", {"red", "blue"}), {a, b}},
      {"all devices of the owner", "alice", "", run_at("all"), {a, b, c}},
      {"all devices of the owning team", "carol", kTeam, run_at("all"), {team_red, team_plain}},
      {"tagged devices of the owning team", "carol", kTeam, run_at("tagged", {"red"}), {team_red}},
      {"no target", "alice", "", user::LambdaRunAt(), {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    user::Lambda l = lambda(k.where);
    if (!k.team.empty()) l.set_owner_team_id(k.team);
    stack.clear_calls();
    auto created = create(k.caller, l);
    ASSERT_TRUE(created.has_value()) << created.error().error_message();
    EXPECT_EQ(reconfigured_set(), k.expected);
    // Reconfiguration follows the write.
    auto calls = stack.calls();
    // If nothing was reconfigured, first is the end iterator and the check passes. Otherwise the
    // first reconfiguration must sit after the CreateLambda write in the call log.
    auto write = std::find_if(calls.begin(), calls.end(), [](const auto& x) { return x.path == kStore + "CreateLambda"; });
    auto first = std::find_if(calls.begin(), calls.end(), [](const auto& x) { return x.path == kReconfigure; });
    EXPECT_TRUE(first == calls.end() || write < first);

    stack.clear_calls();
    // Deleting reconfigures the same set as creating did, each device once.
    ASSERT_TRUE(remove(k.caller, created->lambda().id()).has_value());
    EXPECT_FALSE(stack.store().get<store::Lambda>(created->lambda().id()).has_value());
    EXPECT_EQ(reconfigured_set(), k.expected);
  }
}

TEST_F(LambdaTest, UpdateReconfiguresTheOldAndTheNewDevices) {
  seed_tag("red");
  const std::string a = seed_device("alice", {"red"});
  const std::string b = seed_device("alice");
  const std::string c = seed_device("alice");
  struct Case {
    std::string name;
    user::LambdaRunAt before, after;
    IdSet expected;
  };
  // The devices targeted before and after are both reconfigured, and a device in both is
  // reconfigured once. For example, moving from b to tagged red reconfigures b and a, the only red
  // device.
  const std::vector<Case> cases = {
      {"device to device", run_at("device", {a}), run_at("device", {b}), {a, b}},
      {"staying on a device", run_at("device", {a}), run_at("device", {a}), {a}},
      {"device to tagged devices", run_at("device", {b}), run_at("tagged", {"red"}), {a, b}},
      {"list to all devices", run_at("devices", {c}), run_at("all"), {a, b, c}},
      {"all devices to nowhere", run_at("all"), user::LambdaRunAt(), {a, b, c}},
      {"nowhere to a list", user::LambdaRunAt(), run_at("devices", {c, b}), {b, c}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string id = seed_lambda("alice", k.before);
    user::Lambda changed = serde::to_user(stored(id));
    changed.set_script("return 2");
    *changed.mutable_run_at() = k.after;
    stack.clear_calls();
    auto reply = update("alice", changed);
    ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
    EXPECT_EQ(reply->lambda().script(), "return 2");
    EXPECT_EQ(reconfigured_set(), k.expected);
  }
  // Old first, then new.
  const std::string id = seed_lambda("alice", run_at("device", {a}));
  user::Lambda moved = serde::to_user(stored(id));
  *moved.mutable_run_at() = run_at("device", {b});
  stack.clear_calls();
  ASSERT_TRUE(update("alice", moved).has_value());
  EXPECT_EQ(reconfigured(), (Ids{a, b}));
  // A failed store write reconfigures nothing.
  stack.clear_calls();
  // The count of 1 limits the failure to this update's store write.
  stack.fail_next(kStore + "UpdateLambda", grpc::Status(StatusCode::UNAVAILABLE, "down"), 1);
  auto failed = update("alice", moved);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_TRUE(reconfigured().empty());
}

// A lambda given to another owner moves its "all devices" from the old
// owner's devices to the new owner's.
TEST_F(LambdaTest, AnOwnerChangeMovesAllDevices) {
  // carol's own device (from the old owner) and the team's device (from the new owner) are both
  // reconfigured: "all" is resolved against each owner.
  const std::string carols = seed_device("carol");
  const std::string teams = seed_device("", {}, kTeam);
  const std::string id = seed_lambda("carol", run_at("all"));
  user::Lambda moved = serde::to_user(stored(id));
  moved.set_owner_team_id(kTeam);
  ASSERT_TRUE(update("carol", moved).has_value());
  EXPECT_EQ(reconfigured_set(), (IdSet{carols, teams}));
  EXPECT_EQ(stored(id).owner_team_id(), kTeam);
}

TEST_F(LambdaTest, ReconfigurationFailuresLeaveTheAnswer) {
  const std::string a = seed_device("alice");
  const std::string b = seed_device("alice");
  // The failure on a is set before the update and cleared right after, so later steps reconfigure
  // normally. The update's answer is still success.
  stack.fail_reconfigure(a, grpc::Status(StatusCode::UNAVAILABLE, "reconfig down"));
  const std::string id = seed_lambda("alice", run_at("device", {a}));
  user::Lambda moved = serde::to_user(stored(id));
  *moved.mutable_run_at() = run_at("device", {b});
  auto reply = update("alice", moved);
  stack.clear_reconfigure_failure(a);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_EQ(reconfigured(), (Ids{a}));  // b is not sent after a failed

  // A device query that fails after the write is logged; the lambda is
  // deleted all the same.
  const std::string everywhere = seed_lambda("alice", run_at("all"));
  stack.clear_calls();
  stack.fail_next(kStore + "FindDevices", grpc::Status(StatusCode::UNAVAILABLE, "devices down"), 1);
  StderrCapture capture;
  auto removed = remove("alice", everywhere);
  ASSERT_TRUE(removed.has_value()) << removed.error().error_message();
  EXPECT_FALSE(stack.store().get<store::Lambda>(everywhere).has_value());
  EXPECT_TRUE(reconfigured().empty());
  auto records = family_records(capture);
  // Exactly one record, an ERROR carrying the failure's text.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("ERROR"), std::string::npos);
  EXPECT_NE(records[0].find("devices down"), std::string::npos);

  // Before a write the devices are those the write rule judges: a failing
  // query there is the answer, and nothing is written.
  stack.clear_calls();
  stack.fail_next(kStore + "FindDevices", grpc::Status(StatusCode::UNAVAILABLE, "devices down"), 1);
  auto created = create("alice", lambda(run_at("all")));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(store_calls("CreateLambda"), 0u);
  EXPECT_TRUE(reconfigured().empty());
}

TEST_F(LambdaTest, UpdateOrderAndRules) {
  // Update checks run in a fixed order. The store lookup comes first (NOT_FOUND, with no service
  // call), then validation (INVALID_ARGUMENT whose message is the first detail), then the write
  // rule (PERMISSION_DENIED plus one warning).
  const std::string id = seed_lambda("alice", user::LambdaRunAt());
  user::Lambda invalid = serde::to_user(stored(id));
  invalid.clear_name();
  // Unknown id: the store's NotFound before validation.
  user::Lambda unknown = invalid;
  unknown.set_id("nope");
  auto missing = update("alice", unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(stack.calls(kValidateLambda).size(), 0u);
  // Validation before the write rule.
  auto refused = update("bob", invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), kName);
  // A valid change by someone else is denied and changes nothing.
  user::Lambda valid = serde::to_user(stored(id));
  valid.set_name("renamed");
  StderrCapture capture;
  auto denied = update("bob", valid);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error().error_message(), "Permission denied");
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("Unauthorized attempt to modify a lambda account=bob lambda=" + id), std::string::npos)
      << records[0];
  EXPECT_EQ(stored(id).name(), "job");
  // The owner's change: the updater recorded, the creator and service kept.
  valid.set_updated_by_account_id("erin");
  valid.set_created_by_account_id("erin");
  valid.set_service_id("other");
  valid.clear_trigger_type_id();
  auto changed = update("alice", valid);
  ASSERT_TRUE(changed.has_value()) << changed.error().error_message();
  EXPECT_EQ(changed->lambda().name(), "renamed");
  EXPECT_EQ(changed->lambda().updated_by_account_id(), "alice");
  EXPECT_EQ(changed->lambda().created_by_account_id(), "alice");
  EXPECT_FALSE(changed->lambda().has_service_id());
  EXPECT_FALSE(changed->lambda().has_trigger_type_id());
}

TEST_F(LambdaTest, WriteAndReadRules) {
  // Team-owned, created by erin.
  store::Lambda team_lambda;
  team_lambda.set_name("team job");
  team_lambda.set_script("return 1");
  team_lambda.set_owner_team_id(kTeam);
  team_lambda.set_created_by_account_id("erin");
  const std::string team_id = seed(team_lambda);
  // No owner, created by bob.
  store::Lambda loose;
  loose.set_name("loose");
  loose.set_script("return 1");
  loose.set_created_by_account_id("bob");
  const std::string loose_id = seed(loose);

  struct Case {
    std::string caller;
    std::string id;
    bool read, write;
  };
  // erin created the team lambda without being a member, yet may write it. The administrator only
  // reads. Find and the list must agree on every read right.
  const std::vector<Case> cases = {
      {"erin", team_id, true, true},     // the creator of a team-owned lambda
      {"carol", team_id, true, true},    // the team's owner
      {"dave", team_id, true, false},    // a member
      {"alice", team_id, false, false},  // a stranger
      {kAdmin, team_id, true, false},    // the administrator reads only
      {"bob", loose_id, true, true},     // the creator of a lambda without owner
      {"erin", loose_id, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller + " on " + c.id);
    auto found = find(c.caller, c.id);
    EXPECT_EQ(found.has_value(), c.read);
    if (!c.read) EXPECT_EQ(found.error().error_code(), StatusCode::PERMISSION_DENIED);
    Ids listed = find_ids(c.caller);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), c.id), c.read ? 1 : 0);
  }
  // Deletes: refusals first, so that the record is still there.
  for (const Case& c : cases) {
    if (c.write) continue;
    auto refused = remove(c.caller, c.id);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  }
  EXPECT_EQ(store_calls("DeleteLambda"), 0u);
  EXPECT_TRUE(remove("carol", team_id).has_value());
  EXPECT_TRUE(remove("bob", loose_id).has_value());
  auto gone = remove("bob", loose_id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().error_code(), StatusCode::NOT_FOUND);
}

TEST_F(LambdaTest, FindLambdasFilterAndMe) {
  const std::string trigger = seed_trigger_type("alice");
  const std::string mine = seed_lambda("alice", user::LambdaRunAt(), trigger);
  const std::string other = seed_lambda("alice", user::LambdaRunAt());
  // Gives the two stored lambdas the script that find_ids expects on every returned lambda;
  // seed_lambda sets none.
  for (const std::string& id : {mine, other}) {
    store::Lambda l = stored(id);
    l.set_script("return 1");
    seed(l);
  }
  seed_lambda("bob", user::LambdaRunAt(), trigger);
  user::LambdaFilter me;
  me.set_owner_account_id("me");
  // The owner "me" becomes the caller's id before reaching the store, and the field mask is not
  // sent on. Only the exact lowercase text is replaced: "Me" reaches the store as given and
  // matches nothing. With no filter, the store request has none.
  EXPECT_EQ(find_ids("alice", me), (Ids{mine, other}));
  auto sent = store_requests<store::FindLambdasRequest>("FindLambdas");
  EXPECT_EQ(sent.back().filter().owner_account_id(), "alice");
  EXPECT_FALSE(sent.back().has_field_mask());
  user::LambdaFilter by_trigger;
  by_trigger.set_trigger_type_id(trigger);
  EXPECT_EQ(find_ids("alice", by_trigger), (Ids{mine}));  // bob's is not readable
  user::LambdaFilter capital;
  capital.set_owner_account_id("Me");
  EXPECT_TRUE(find_ids("alice", capital).empty());
  EXPECT_EQ(store_requests<store::FindLambdasRequest>("FindLambdas").back().filter().owner_account_id(), "Me");
  find_ids("alice");
  EXPECT_FALSE(store_requests<store::FindLambdasRequest>("FindLambdas").back().has_filter());
}

// ---------------------------------------------------------------------------
// trigger types

TEST_F(LambdaTest, TriggerTypeValidation) {
  struct Case {
    std::string name;
    std::function<void(user::LambdaTriggerType&)> shape;
    Ids expected;
    bool service_called;
  };
  // The name is required. A content type, when present, must equal kLua exactly. The service is
  // called only when a script is present (even an empty one) and the content type is absent or
  // valid. The script is sent with kLua even when no content type was given.
  const std::vector<Case> cases = {
      {"name only", [](user::LambdaTriggerType&) {}, {}, false},
      {"no name", [](user::LambdaTriggerType& t) { t.clear_name(); }, {kName}, false},
      {"Lua script", [](user::LambdaTriggerType& t) {
         t.set_script("return true");
         t.set_script_content_type(kLua);
       }, {}, true},
      {"a script without content type is still checked as Lua",
       [](user::LambdaTriggerType& t) { t.set_script("if then"); }, {"Line 1: unexpected symbol near 'then'"}, true},
      {"empty script goes to the service", [](user::LambdaTriggerType& t) { t.set_script(""); }, {}, true},
      {"content type without script", [](user::LambdaTriggerType& t) { t.set_script_content_type(kLua); }, {}, false},
      {"empty content type", [](user::LambdaTriggerType& t) {
         t.set_script_content_type("");
         t.set_script("if then");
       }, {kContentType}, false},
      {"content type case counts", [](user::LambdaTriggerType& t) { t.set_script_content_type("TEXT/X-LUA"); },
       {kContentType}, false},
      {"content type with a blank", [](user::LambdaTriggerType& t) { t.set_script_content_type("text/x-lua "); },
       {kContentType}, false},
      {"name and content type", [](user::LambdaTriggerType& t) {
         t.clear_name();
         t.set_script_content_type("text/lua");
       }, {kName, kContentType}, false},
  };
  for (const Case& c : cases) {
    user::LambdaTriggerType t;
    t.set_name("on boot");
    c.shape(t);
    stack.clear_calls();
    auto reply = validate_trigger(t);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
    auto calls = stack.calls(kValidateTrigger);
    ASSERT_EQ(calls.size(), c.service_called ? 1u : 0u) << c.name;
    if (c.service_called) {
      zorvan::lambda::v1::ValidateLambdaTriggerRequest sent;
      sent.CopyFrom(*calls[0].request);
      EXPECT_EQ(sent.script(), t.script()) << c.name;
      EXPECT_EQ(sent.script_content_type(), kLua) << c.name;
    }
  }
  // The service's own errors follow, untouched; its failure is the answer.
  zorvan::lambda::v1::ErrorObject odd;
  odd.set_id("x");
  odd.set_title("Odd");
  odd.set_detail("odd");
  odd.set_status("500");
  odd.set_code("c");
  // The service's answers are keyed by script text. "odd" gets one error and "down" a failing
  // status. The trigger type has no name, so the server's name error comes first and the service's
  // error second, with its id and status kept.
  stack.script_validate_lambda_trigger("odd", {odd});
  stack.script_validate_lambda_trigger("down", grpc::Status(StatusCode::UNAVAILABLE, "lambda down"));
  user::LambdaTriggerType t;
  t.set_script("odd");
  auto reply = validate_trigger(t);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->errors_size(), 2);
  EXPECT_EQ(reply->errors(1).id(), "x");
  EXPECT_EQ(reply->errors(1).status(), "500");
  t.set_script("down");
  auto failed = validate_trigger(t);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(failed.error().error_message(), "lambda down");
  // An empty request fails with its own missing-record message.
  auto missing = as<user::ValidateLambdaTriggerTypeResponse>("alice", "ValidateLambdaTriggerType",
                                                             user::ValidateLambdaTriggerTypeRequest{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_message(), "Missing lambda trigger type");
}

TEST_F(LambdaTest, TriggerTypeCreateDeleteAndReads) {
  // Create sets the caller as owner and creator, whatever creator was sent. A nameless create
  // fails with the name detail as its message.
  user::CreateLambdaTriggerTypeRequest create_request;
  create_request.mutable_lambda_trigger_type()->set_name("on boot");
  create_request.mutable_lambda_trigger_type()->set_created_by_account_id("bob");
  auto created = as<user::CreateLambdaTriggerTypeResponse>("erin", "CreateLambdaTriggerType", create_request);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  EXPECT_EQ(created->lambda_trigger_type().owner_account_id(), "erin");
  EXPECT_EQ(created->lambda_trigger_type().created_by_account_id(), "erin");
  create_request.mutable_lambda_trigger_type()->clear_name();
  auto unnamed = as<user::CreateLambdaTriggerTypeResponse>("erin", "CreateLambdaTriggerType", create_request);
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().error_message(), kName);

  const std::string team_type = seed_trigger_type("", kTeam);
  user::FindLambdaTriggerTypesRequest list;
  // dave, a member, sees the team's trigger type in a list, and "me" selects only erin's own.
  // Reading is refused to erin and deleting to dave; the owner carol may delete. No devices are
  // reconfigured by any of these.
  auto as_dave = as<user::FindLambdaTriggerTypesResponse>("dave", "FindLambdaTriggerTypes", list);
  ASSERT_TRUE(as_dave.has_value());
  ASSERT_EQ(as_dave->lambda_trigger_types_size(), 1);
  EXPECT_EQ(as_dave->lambda_trigger_types(0).id(), team_type);
  list.mutable_filter()->set_owner_account_id("me");
  auto mine = as<user::FindLambdaTriggerTypesResponse>("erin", "FindLambdaTriggerTypes", list);
  ASSERT_TRUE(mine.has_value());
  ASSERT_EQ(mine->lambda_trigger_types_size(), 1);
  EXPECT_EQ(mine->lambda_trigger_types(0).id(), created->lambda_trigger_type().id());

  StderrCapture capture;
  user::FindLambdaTriggerTypeRequest find_request;
  find_request.set_id(team_type);
  auto hidden = as<user::FindLambdaTriggerTypeResponse>("erin", "FindLambdaTriggerType", find_request);
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().error_code(), StatusCode::PERMISSION_DENIED);
  user::DeleteLambdaTriggerTypeRequest delete_request;
  delete_request.set_id(team_type);
  auto refused = as<user::DeleteLambdaTriggerTypeResponse>("dave", "DeleteLambdaTriggerType", delete_request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::PERMISSION_DENIED);
  std::string text;
  // The records are joined into one text so the two warnings are found regardless of their order
  // or of any other records.
  for (const auto& r : capture.records()) text += r + "\n";
  EXPECT_NE(text.find("zorvan_user_server::v1::lambda_trigger_types] Unauthorized attempt to access a lambda "
                      "trigger type account=erin lambdaTriggerType=" + team_type),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Unauthorized attempt to modify a lambda trigger type account=dave lambdaTriggerType=" +
                      team_type),
            std::string::npos)
      << text;
  EXPECT_TRUE(as<user::DeleteLambdaTriggerTypeResponse>("carol", "DeleteLambdaTriggerType", delete_request));
  EXPECT_TRUE(reconfigured().empty());
}

// After a trigger type change, the devices its lambdas run at are
// reconfigured, in the store's order of the lambdas: "all devices" are those
// of each lambda's owner, whoever updated the trigger type.
TEST_F(LambdaTest, TriggerTypeUpdateReconfiguresTheDevicesOfItsLambdas) {
  seed_tag("red");
  const std::string trigger = seed_trigger_type("bob");
  const std::string other_trigger = seed_trigger_type("bob");
  const std::string a1 = seed_device("alice", {"red"});
  const std::string a2 = seed_device("alice");
  const std::string c1 = seed_device("carol");
  const std::string b1 = seed_device("bob");
  // Four lambdas use trigger and one uses other_trigger. Reconfiguration follows the store's
  // lambda order, each lambda's devices in turn: c1; alice's all (a1, a2); c1 again; alice's red
  // (a1). That gives c1, a1, a2, c1, a1.
  seed_lambda("carol", run_at("device", {c1}), trigger);
  seed_lambda("alice", run_at("all"), trigger);
  seed_lambda("carol", run_at("device", {c1}), trigger);
  seed_lambda("alice", run_at("tagged", {"red"}), trigger);
  seed_lambda("alice", run_at("device", {a2}), other_trigger);

  user::UpdateLambdaTriggerTypeRequest request;
  auto& t = *request.mutable_lambda_trigger_type();
  t.set_id(trigger);
  t.set_name("renamed");
  t.set_owner_account_id("bob");
  auto reply = as<user::UpdateLambdaTriggerTypeResponse>("bob", "UpdateLambdaTriggerType", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  EXPECT_EQ(reply->lambda_trigger_type().name(), "renamed");
  EXPECT_EQ(reply->lambda_trigger_type().updated_by_account_id(), "bob");
  EXPECT_EQ(reconfigured(), (Ids{c1, a1, a2, c1, a1}));  // duplicates kept
  auto queries = store_requests<store::FindLambdasRequest>("FindLambdas");
  ASSERT_EQ(queries.size(), 1u);
  // Compared as serialized bytes, so the single query's filter may hold the trigger type id and
  // nothing else.
  EXPECT_EQ(queries[0].filter().SerializeAsString(), std::string("\x12", 1) + char(trigger.size()) + trigger);
  (void)b1;

  // A failing device query reconfigures nothing; the update stands.
  stack.clear_calls();
  // The count of 1 limits the failure to the first device query after the update.
  stack.fail_next(kStore + "FindDevices", grpc::Status(StatusCode::UNAVAILABLE, "down"), 1);
  t.set_name("again");
  auto again = as<user::UpdateLambdaTriggerTypeResponse>("bob", "UpdateLambdaTriggerType", request);
  ASSERT_TRUE(again.has_value()) << again.error().error_message();
  EXPECT_TRUE(reconfigured().empty());

  // Only the owner may change it; nothing is reconfigured then.
  stack.clear_calls();
  // alice is refused before the lambdas are queried, so no FindLambdas follows the clear.
  auto denied = as<user::UpdateLambdaTriggerTypeResponse>("alice", "UpdateLambdaTriggerType", request);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(store_calls("FindLambdas"), 0u);
}

}  // namespace
