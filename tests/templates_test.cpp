// The template RPCs against the backend stand-ins, and the template record
// conversions.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/store_serde/template.hpp"
#include "server/v1/families/templates.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/service.pb.h"
#include "zorvan/user/v1/template_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::template_;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

// The two validation details, in the order the rules are checked; when both fail, the call's error
// message joins them with "; ", name first.
const std::string kName = "A name is required";
const std::string kService = "A service reference must be valid";

// ---------------------------------------------------------------------------
// conversions

TEST(TemplateSerde, EveryFieldByNameBothWays) {
  // The helpers check the record conversions both ways and the filter conversion; the lines below
  // pin by hand that the filter carries presence, not just values.
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  zorvan::testing::expect_carries_every_field(&serde::filter_to_store);
  user::TemplateFilter filter;
  // An empty name is still set, so the store filter must report has_name, while service_id, never
  // set here, must stay absent.
  filter.set_name("");
  filter.set_created_by_account_id("me");
  store::TemplateFilter converted = serde::filter_to_store(filter);
  EXPECT_TRUE(converted.has_name());
  EXPECT_EQ(converted.created_by_account_id(), "me");
  EXPECT_FALSE(converted.has_service_id());
}

// A store record with every field set, audit fields included, so a merge can show which fields
// survive and which are replaced.
store::Template stored_record() {
  store::Template s;
  s.set_id("stored");
  s.set_name("motd");
  s.set_contents("hello\n");
  s.set_service_id("svc");
  s.set_created_by_account_id("creator");
  s.mutable_created_at()->set_seconds(10);
  s.set_updated_by_account_id("before");
  return s;
}

// The update forges the id and every audit field and leaves contents and service unset; both the
// merge and the import copy must keep the stored id and audit values and take the editable fields
// whole, unset ones included.
TEST(TemplateSerde, UpdateMergeAndImportCopyReplaceTheEditableFieldsOnly) {
  user::Template update;
  update.set_id("other");
  update.set_name("banner");
  update.set_created_by_account_id("forged");
  update.set_updated_by_account_id("forged");
  update.mutable_created_at()->set_seconds(99);

  store::Template merged = stored_record();
  serde::assign_from_user_pb(merged, update);
  store::Template copied = stored_record();
  serde::assign(copied, serde::to_store(update));
  // The same expectations hold for both paths, so the merge and the import copy cannot drift
  // apart.
  for (const store::Template* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), "creator");
    EXPECT_EQ(r->created_at().seconds(), 10);
    EXPECT_EQ(r->updated_by_account_id(), "before");
    EXPECT_EQ(r->name(), "banner");
    // Contents unset in the update become empty, not the stored "hello\n": editable fields are
    // replaced, not merged field by field.
    EXPECT_EQ(r->contents(), "");
    EXPECT_FALSE(r->has_service_id());  // an absent service removes the stored one
  }
  // A service id set to an empty string is present, and the merge keeps that presence rather than
  // treating it as absent.
  update.set_service_id("");
  serde::assign_from_user_pb(merged, update);
  EXPECT_TRUE(merged.has_service_id());
}

// same() compares only the editable fields and compares them exactly: letter case, a trailing line
// end and the presence of a service id all count, while the id and audit fields never do.
TEST(TemplateSerde, ImportChangeTest) {
  const store::Template stored = stored_record();
  const user::Template base = serde::to_user(stored);
  const struct {
    const char* name;
    std::function<void(user::Template&)> change;
    bool same;
  } cases[] = {
      {"unchanged", [](user::Template&) {}, true},
      {"id and audit fields are not compared",
       [](user::Template& t) {
         t.set_id("z");
         t.set_created_by_account_id("z");
         t.set_updated_by_account_id("z");
         t.mutable_created_at()->set_seconds(5);
       },
       true},
      {"name in another case", [](user::Template& t) { t.set_name("MOTD"); }, false},
      {"contents without the final line end", [](user::Template& t) { t.set_contents("hello"); }, false},
      {"service absent", [](user::Template& t) { t.clear_service_id(); }, false},
      {"service empty", [](user::Template& t) { t.set_service_id(""); }, false},
  };
  for (const auto& c : cases) {
    user::Template imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
  // The reverse presence case: a stored record without a service against an import whose service
  // id is set but empty must also differ.
  store::Template no_service = stored;
  no_service.clear_service_id();
  user::Template empty_service = serde::to_user(no_service);
  empty_service.set_service_id("");
  EXPECT_FALSE(serde::same(empty_service, no_service));
}

// Each of the three store replies (find, create, update) arriving without its record must turn
// into an Internal status from the template family.
TEST(TemplateSerde, AStoreReplyWithoutTheRecordIsInternal) {
  zorvan::testing::expect_reply_without_record_is_internal<zorvan::user_server::v1::templates::TemplateFamily,
                                                           store::FindTemplateResponse, store::CreateTemplateResponse,
                                                           store::UpdateTemplateResponse>();
}

// ---------------------------------------------------------------------------
// RPCs

class TemplatesTest : public zorvan::testing::FamilyFixture {
 protected:
  // The fixture is given the family's name and the accounts alice and bob.
  TemplatesTest() : FamilyFixture("zorvan_user_server::v1::templates", {"alice", "bob"}) {}

  // Seeds a store record with the given creator and returns the id the seed assigns; the contents
  // carry no line end.
  std::string seed_template(const std::string& creator, const std::string& name = "motd") {
    store::Template t;
    t.set_name(name);
    t.set_contents("hello");
    t.set_created_by_account_id(creator);
    return seed(t);
  }
  std::string seed_service() {
    store::Service s;
    s.set_name("web");
    return seed(s);
  }
  // A template that passes every rule and, having no service id, causes no FindService lookup.
  static user::Template valid() {
    user::Template t;
    t.set_name("motd");
    t.set_contents("hello");
    return t;
  }
  // Puts the template into the request's template_ field and sends the request as the given
  // account; the three template-carrying RPCs share this helper.
  template <class Reply, class Request>
  zorvan::Result<Reply> with_template(const std::string& account, const std::string& rpc, const user::Template& t) {
    Request request;
    *request.mutable_template_() = t;
    return as<Reply>(account, rpc, request);
  }
  auto validate(const std::string& account, const user::Template& t) {
    return with_template<user::ValidateTemplateResponse, user::ValidateTemplateRequest>(account, "ValidateTemplate", t);
  }
  auto create(const std::string& account, const user::Template& t) {
    return with_template<user::CreateTemplateResponse, user::CreateTemplateRequest>(account, "CreateTemplate", t);
  }
  auto update(const std::string& account, const user::Template& t) {
    return with_template<user::UpdateTemplateResponse, user::UpdateTemplateRequest>(account, "UpdateTemplate", t);
  }
  auto remove(const std::string& account, const std::string& id) {
    user::DeleteTemplateRequest request;
    request.set_id(id);
    return as<user::DeleteTemplateResponse>(account, "DeleteTemplate", request);
  }
  auto find(const std::string& account, const std::string& id) {
    user::FindTemplateRequest request;
    request.set_id(id);
    return as<user::FindTemplateResponse>(account, "FindTemplate", request);
  }
  // Without a filter the request's filter stays unset, which the last check of
  // ListFilterGoesToTheStoreAsGiven relies on; a failed call records a test failure and yields an
  // empty list.
  std::vector<std::string> list(const std::string& account, std::optional<user::TemplateFilter> filter = {}) {
    user::FindTemplatesRequest request;
    if (filter) *request.mutable_filter() = *filter;
    auto reply = as<user::FindTemplatesResponse>(account, "FindTemplates", request);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().error_message());
    std::vector<std::string> ids;
    if (reply)
      for (const auto& t : reply->templates()) ids.push_back(t.id());
    return ids;
  }
};

// Every returned error must be a 400 validation error; only the details are returned, in reply
// order, for exact comparison.
template <class R>
std::vector<std::string> details(const R& reply) {
  std::vector<std::string> out;
  for (const auto& e : reply.errors()) {
    EXPECT_EQ(e.title(), "Validation Error");
    EXPECT_EQ(e.status(), "400");
    out.push_back(e.detail());
  }
  return out;
}

// lookups counts store FindService calls: any set service id, even an empty one, is looked up, and
// a name made only of blanks passes because only an empty name fails.
TEST_F(TemplatesTest, ValidationRules) {
  const std::string service = seed_service();
  const struct {
    const char* name;
    std::function<void(user::Template&)> shape;
    std::vector<std::string> expected;
    std::size_t lookups;
  } cases[] = {
      {"valid", [](user::Template&) {}, {}, 0},
      {"a name of blanks", [](user::Template& t) { t.set_name("  "); }, {}, 0},
      {"empty name", [](user::Template& t) { t.clear_name(); }, {kName}, 0},
      {"known service", [&](user::Template& t) { t.set_service_id(service); }, {}, 1},
      {"empty service id is looked up", [](user::Template& t) { t.set_service_id(""); }, {kService}, 1},
      {"both rules, name first",
       [](user::Template& t) {
         t.clear_name();
         t.set_service_id("nope");
       },
       {kName, kService}, 1},
  };
  for (const auto& c : cases) {
    user::Template t = valid();
    c.shape(t);
    // Calls are cleared per case so that the FindService count belongs to that case alone.
    stack.clear_calls();
    auto reply = validate("bob", t);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
    EXPECT_EQ(store_calls("FindService"), c.lookups) << c.name;
  }
  // A call with no account is refused as unauthenticated before any template rule applies.
  auto anonymous = as<user::ValidateTemplateResponse>("", "ValidateTemplate", user::ValidateTemplateRequest{});
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
  // An empty ValidateTemplateRequest serializes to no bytes, so the same body parses as each RPC's
  // request and stands for a request whose template is missing.
  for (const char* rpc : {"ValidateTemplate", "CreateTemplate", "UpdateTemplate"}) {
    auto missing = as<user::ValidateTemplateResponse>("alice", rpc, user::ValidateTemplateRequest{});
    ASSERT_FALSE(missing.has_value()) << rpc;
    EXPECT_EQ(missing.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(missing.error().error_message(), "Missing template") << rpc;
  }
}

// The store fails the next two FindService calls, one for validate and one for create; the failure
// ends each call with the store's status and message, so create never reaches CreateTemplate.
TEST_F(TemplatesTest, AFailingServiceLookupEndsValidationWithItsStatus) {
  user::Template t = valid();
  t.set_service_id("svc");
  StderrCapture capture;
  stack.fail_next(kStore + "FindService", grpc::Status(StatusCode::UNAVAILABLE, "services down"), 2);
  auto checked = validate("alice", t);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().error_code(), StatusCode::UNAVAILABLE);
  auto created = create("alice", t);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(created.error().error_message(), "services down");
  EXPECT_EQ(store_calls("CreateTemplate"), 0u);
  // Two family records are captured across the two calls, and the later one must be an ERROR
  // naming the service lookup failure.
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].find("ERROR"), std::string::npos);
  EXPECT_NE(records[1].find("Failure looking up service err="), std::string::npos);
}

// The client's id and creator are ignored: the server picks a new id and records the caller,
// alice, as creator, both in the reply and in the store.
TEST_F(TemplatesTest, CreateRecordsTheCallerAndLogsFailedValidation) {
  user::Template t = valid();
  t.set_id("chosen");
  t.set_created_by_account_id("bob");
  t.set_service_id(seed_service());
  auto reply = create("alice", t);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::Template& out = reply->template_();
  EXPECT_FALSE(out.id().empty());
  EXPECT_NE(out.id(), "chosen");
  EXPECT_EQ(out.created_by_account_id(), "alice");
  EXPECT_EQ(out.contents(), "hello");
  auto kept = stack.store().get<store::Template>(out.id());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->created_by_account_id(), "alice");

  // No name and an unknown service break both rules, so the message lists both details in rule
  // order.
  user::Template invalid;
  invalid.set_service_id("nope");
  StderrCapture capture;
  auto refused = create("alice", invalid);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(refused.error().error_message(), kName + "; " + kService);
  // An update of an existing template is validated the same way and refused before any store
  // UpdateTemplate call; each refusal writes one DEBUG record.
  invalid.set_id(out.id());
  auto not_updated = update("alice", invalid);
  ASSERT_FALSE(not_updated.has_value());
  EXPECT_EQ(not_updated.error().error_message(), kName + "; " + kService);
  EXPECT_EQ(store_calls("CreateTemplate"), 1u);
  EXPECT_EQ(store_calls("UpdateTemplate"), 0u);
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_NE(r.find("DEBUG"), std::string::npos);
    EXPECT_NE(r.find("Failure validating template validation_errs=" + kName + "; " + kService), std::string::npos);
  }
}

// The stored service is dropped because the change leaves it unset; the creator and creation time
// stay as stored despite the forged values, and updated_by becomes the caller.
TEST_F(TemplatesTest, UpdateReplacesTheEditableFieldsAndRecordsTheUpdater) {
  const std::string service = seed_service();
  store::Template stored;
  stored.set_name("motd");
  stored.set_service_id(service);
  stored.set_created_by_account_id("alice");
  stored.mutable_created_at()->set_seconds(10);
  const std::string id = seed(stored);

  user::Template change;
  change.set_id(id);
  change.set_name("banner");
  change.set_contents("welcome");
  change.set_created_by_account_id("bob");
  change.mutable_created_at()->set_seconds(99);
  auto reply = update("alice", change);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  auto kept = stack.store().get<store::Template>(id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name(), "banner");
  EXPECT_EQ(kept->contents(), "welcome");
  EXPECT_FALSE(kept->has_service_id());
  EXPECT_EQ(kept->created_by_account_id(), "alice");
  EXPECT_EQ(kept->created_at().seconds(), 10);
  EXPECT_EQ(kept->updated_by_account_id(), "alice");
  EXPECT_EQ(reply->template_().name(), "banner");

  // An unknown id answers the store's NotFound before any validation.
  change.set_id("nope");
  change.set_service_id("nope");
  stack.clear_calls();
  auto missing = update("alice", change);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  // No FindService call proves the store's NotFound came before validation.
  EXPECT_EQ(store_calls("FindService"), 0u);
}

// Only the creator may change or delete a template; the administrator has no
// rights beyond that.
TEST_F(TemplatesTest, WriteRuleIsTheCreator) {
  // Each pass seeds a fresh template owned by alice, so a delete in one pass cannot affect the
  // next; only alice's pass succeeds, which is why each store write RPC is called exactly once.
  for (bool deleting : {false, true}) {
    for (const std::string& caller : {std::string("alice"), std::string("bob"), kAdmin}) {
      const std::string id = seed_template("alice");
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = remove(caller, id);
        // A successful delete answers an empty message.
        if (reply) EXPECT_EQ(reply->ByteSizeLong(), 0u);
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        user::Template t = valid();
        t.set_id(id);
        auto reply = update(caller, t);
        status = reply ? grpc::Status::OK : reply.error();
      }
      const std::string label = caller + (deleting ? " (delete)" : " (update)");
      if (caller == "alice") {
        EXPECT_TRUE(status.ok()) << label << ": " << status.error_message();
        // After alice's update the record is still stored; after her delete it is gone.
        EXPECT_EQ(stack.store().get<store::Template>(id).has_value(), !deleting) << label;
        continue;
      }
      // bob and the administrator are refused alike, each with one WARN record naming the caller
      // and the template.
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(status.error_message(), "Permission denied") << label;
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a template account=" + caller + " template=" + id),
                std::string::npos)
          << records[0];
    }
  }
  EXPECT_EQ(store_calls("UpdateTemplate"), 1u);
  EXPECT_EQ(store_calls("DeleteTemplate"), 1u);
}

// The template with an empty creator is readable only by the administrator, since no caller's
// account matches it.
TEST_F(TemplatesTest, ReadRuleIsTheCreatorOrTheAdministrator) {
  const std::string mine = seed_template("alice", "a");
  const std::string theirs = seed_template("bob", "b");
  const std::string nobodys = seed_template("", "c");

  for (const auto& [caller, id, allowed] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"alice", mine, true}, {kAdmin, theirs, true}, {kAdmin, nobodys, true}, {"alice", theirs, false}}) {
    StderrCapture capture;
    auto reply = find(caller, id);
    EXPECT_EQ(reply.has_value(), allowed) << caller << " " << id;
    if (reply) EXPECT_EQ(reply->template_().id(), id);
    if (!allowed) {
      EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED);
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_NE(records[0].find("Unauthorized attempt to access a template account=" + caller + " template=" + id),
                std::string::npos)
          << records[0];
    }
  }
  auto missing = find("alice", "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);

  StderrCapture capture;
  EXPECT_EQ(list("alice"), std::vector<std::string>{mine});
  // alice's listing leaves out bob's template and the creatorless one, one warning each; the
  // administrator sees all three, compared in seeding order.
  EXPECT_EQ(family_records(capture).size(), 2u);  // one warning per template left out
  EXPECT_EQ(list(kAdmin), (std::vector<std::string>{mine, theirs, nobodys}));
}

// The filter reaches the store unchanged: the creator "me" is not replaced by the caller, so it
// matches none of alice's templates, and no name or field mask is added.
TEST_F(TemplatesTest, ListFilterGoesToTheStoreAsGiven) {
  const std::string a = seed_template("alice", "a");
  seed_template("alice", "b");
  user::TemplateFilter by_name;
  by_name.set_name("a");
  EXPECT_EQ(list("alice", by_name), std::vector<std::string>{a});

  user::TemplateFilter me;
  me.set_created_by_account_id("me");
  EXPECT_TRUE(list("alice", me).empty());
  auto sent = store_requests<store::FindTemplatesRequest>("FindTemplates");
  // Index 1 is the creator-filtered request, since the name-filtered one was sent first.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].filter().created_by_account_id(), "me");
  EXPECT_FALSE(sent[1].filter().has_name());
  EXPECT_FALSE(sent[1].has_field_mask());

  EXPECT_EQ(list("alice").size(), 2u);
  // A listing sent without a filter must reach the store without one.
  EXPECT_FALSE(store_requests<store::FindTemplatesRequest>("FindTemplates").back().has_filter());
}

}  // namespace
