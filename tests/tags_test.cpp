// The tag RPCs against the backend stand-ins, and the tag record conversions.

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/store_serde/tag.hpp"
#include "server/v1/families/tags.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/user/v1/tag_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::tag;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::StderrCapture;

// The same text is expected as the INVALID_ARGUMENT message, inside the DEBUG log record and as
// ValidateTag's error detail.
const std::string kName = "A name is required";

// ---------------------------------------------------------------------------
// conversions

TEST(TagSerde, EveryFieldByNameBothWays) {
  // Both conversion directions go to the shared field-by-field check, and the filter conversion
  // goes to the check that every field is carried across.
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  zorvan::testing::expect_carries_every_field(&serde::filter_to_store);
}

TEST(TagSerde, PresenceAndEmptyRecords) {
  user::Tag empty;
  // An untouched user tag converts to a store record of zero bytes, so conversion gives no field
  // presence it did not have.
  EXPECT_EQ(serde::to_store(empty).ByteSizeLong(), 0u);
  user::Tag t;
  // An empty but set description must keep its presence through both conversions. The never-set
  // colour must stay absent.
  t.set_description("");
  t.mutable_created_at();
  const store::Tag s = serde::to_store(t);
  EXPECT_TRUE(s.has_description());
  EXPECT_FALSE(s.has_html_color());
  EXPECT_TRUE(s.has_created_at());
  EXPECT_TRUE(serde::to_user(s).has_description());

  user::TagFilter filter;
  // Duplicate and empty ids pass through unchanged and in order, so the conversion neither removes
  // duplicates nor drops blanks.
  for (const char* id : {"a", "a", ""}) filter.add_ids(id);
  const store::TagFilter converted = serde::filter_to_store(filter);
  EXPECT_EQ(std::vector<std::string>(converted.ids().begin(), converted.ids().end()),
            (std::vector<std::string>{"a", "a", ""}));
}

// A full store record used as the starting point for the merge and comparison tests. Its id,
// creator, creation time and updater are the server-kept fields that edits must not touch.
store::Tag stored_tag() {
  store::Tag s;
  s.set_id("stored");
  s.set_name("red");
  s.set_description("warm");
  s.set_html_color("#f00");
  s.set_created_by_account_id("creator");
  s.mutable_created_at()->set_seconds(10);
  s.set_updated_by_account_id("before");
  return s;
}

// The update forges every server-kept field, so any field that leaks through shows up as a changed
// value.
TEST(TagSerde, UpdateMergeAndImportCopyReplaceTheEditableFieldsOnly) {
  user::Tag update;
  update.set_id("other");
  update.set_name("blue");
  update.set_description("");
  update.set_created_by_account_id("forged");
  update.set_updated_by_account_id("forged");
  update.mutable_created_at()->set_seconds(99);

  store::Tag merged = stored_tag();
  // Two routes are checked against one set of expectations: merging the user tag directly, and
  // converting it to a store record first and then assigning.
  serde::assign_from_user_pb(merged, update);
  store::Tag copied = stored_tag();
  serde::assign(copied, serde::to_store(update));
  for (const store::Tag* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), "creator");
    EXPECT_EQ(r->created_at().seconds(), 10);
    EXPECT_EQ(r->updated_by_account_id(), "before");
    EXPECT_EQ(r->name(), "blue");
    // Editable fields are replaced, not merged. The empty description replaces "warm", and the
    // colour the update leaves unset clears "#f00" instead of keeping it.
    EXPECT_TRUE(r->has_description());
    EXPECT_EQ(r->description(), "");
    EXPECT_FALSE(r->has_html_color());
  }
}

// same() tells whether an imported user tag differs from the stored record. Each case changes a
// copy of the converted record and states the expected answer.
TEST(TagSerde, ImportChangeTest) {
  const store::Tag stored = stored_tag();
  const user::Tag base = serde::to_user(stored);
  struct Case {
    const char* name;
    void (*change)(user::Tag&);
    bool same;
  };
  const Case cases[] = {
      {"unchanged", [](user::Tag&) {}, true},
      {"id, times and accounts are not compared",
       [](user::Tag& t) {
         // None of these fields changes the answer, because only the editable fields are compared.
         t.set_id("z");
         t.set_created_by_account_id("z");
         t.set_updated_by_account_id("z");
         t.mutable_updated_at()->set_seconds(5);
         t.set_deleted_by_account_id("z");
       },
       true},
      {"name letter case", [](user::Tag& t) { t.set_name("Red"); }, false},
      {"description", [](user::Tag& t) { t.set_description("cold"); }, false},
      {"absent description", [](user::Tag& t) { t.clear_description(); }, false},
      {"absent colour", [](user::Tag& t) { t.clear_html_color(); }, false},
  };
  for (const Case& c : cases) {
    user::Tag imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
  // A description that is set but empty counts as different from one that is absent.
  store::Tag no_description = stored;
  no_description.clear_description();
  user::Tag empty_description = serde::to_user(no_description);
  empty_description.set_description("");
  EXPECT_FALSE(serde::same(empty_description, no_description));
}

TEST(TagSerde, AStoreReplyWithoutTheRecordIsInternal) {
  zorvan::testing::expect_reply_without_record_is_internal<zorvan::user_server::v1::tags::TagFamily,
                                                           store::FindTagResponse>();
}

// ---------------------------------------------------------------------------
// RPCs

class TagsTest : public zorvan::testing::FamilyFixture {
 protected:
  TagsTest() : FamilyFixture("zorvan_user_server::v1::tags", {"alice", "bob"}) {}

  std::string seed_tag(const std::string& creator, const std::string& name = "red") {
    store::Tag t;
    t.set_name(name);
    t.set_html_color("#f00");
    t.set_created_by_account_id(creator);
    return seed(t);
  }
  // Dereferences without a check, so it is used only for ids known to exist.
  store::Tag stored(const std::string& id) { return *stack.store().get<store::Tag>(id); }

  zorvan::Result<user::CreateTagResponse> create(const std::string& account, const user::Tag& t) {
    user::CreateTagRequest request;
    *request.mutable_tag() = t;
    return as<user::CreateTagResponse>(account, "CreateTag", request);
  }
  zorvan::Result<user::UpdateTagResponse> update(const std::string& account, const user::Tag& t) {
    user::UpdateTagRequest request;
    *request.mutable_tag() = t;
    return as<user::UpdateTagResponse>(account, "UpdateTag", request);
  }
  zorvan::Result<user::DeleteTagResponse> remove(const std::string& account, const std::string& id) {
    user::DeleteTagRequest request;
    request.set_id(id);
    return as<user::DeleteTagResponse>(account, "DeleteTag", request);
  }
};

// The client chooses an id and forges the creator and updater. The server must replace the id,
// take the caller as creator and keep no update fields. A blank name " " is accepted, since only
// an empty name is refused.
TEST_F(TagsTest, CreateStoresTheCallerAsCreatorAndDropsServerFields) {
  user::Tag t;
  t.set_id("chosen");
  t.set_name(" ");
  t.set_description("");
  t.set_created_by_account_id("bob");
  t.set_updated_by_account_id("bob");
  t.mutable_updated_at()->set_seconds(7);
  auto reply = create("alice", t);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const user::Tag& created = reply->tag();
  EXPECT_NE(created.id(), "chosen");
  EXPECT_FALSE(created.id().empty());
  EXPECT_EQ(created.name(), " ");
  EXPECT_EQ(created.created_by_account_id(), "alice");
  EXPECT_FALSE(created.has_updated_by_account_id());
  EXPECT_TRUE(created.has_description());
  const store::Tag kept = stored(created.id());
  EXPECT_EQ(kept.created_by_account_id(), "alice");
  EXPECT_FALSE(kept.has_updated_at());
  // The client's id never becomes a store key.
  EXPECT_FALSE(stack.store().get<store::Tag>("chosen").has_value());
}

TEST_F(TagsTest, AnEmptyNameIsRefusedByCreateAndUpdateAndListedByValidate) {
  const std::string id = seed_tag("alice");
  user::Tag nameless;
  nameless.set_id(id);
  // Create and update are both sent the same nameless tag. Each round gets its own capture, so
  // exactly one DEBUG record is expected per call.
  for (bool updating : {false, true}) {
    StderrCapture capture;
    grpc::Status status;
    if (updating) {
      auto reply = update("alice", nameless);
      status = reply ? grpc::Status::OK : reply.error();
    } else {
      auto reply = create("alice", nameless);
      status = reply ? grpc::Status::OK : reply.error();
    }
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), kName);
    auto records = family_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
    EXPECT_NE(records[0].find("Failure validating tag validation_errs=" + kName), std::string::npos);
  }
  // Neither refused call reached the store.
  EXPECT_EQ(store_calls("CreateTag") + store_calls("UpdateTag"), 0u);

  // ValidateTag reports the same problem as an entry in a list with status "400", instead of
  // answering with an error status.
  user::ValidateTagRequest request;
  *request.mutable_tag() = nameless;
  auto listed = as<user::ValidateTagResponse>("alice", "ValidateTag", request);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->errors_size(), 1);
  EXPECT_EQ(listed->errors(0).title(), "Validation Error");
  EXPECT_EQ(listed->errors(0).detail(), kName);
  EXPECT_EQ(listed->errors(0).status(), "400");
  // Once the name is non-empty, the list comes back empty.
  request.mutable_tag()->set_name("x");
  auto clean = as<user::ValidateTagResponse>("alice", "ValidateTag", request);
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(clean->errors_size(), 0);
}

// The update leaves the description and colour unset, so the seeded "#f00" is cleared. The forged
// creator and creation time are ignored, and the caller is recorded as the updater.
TEST_F(TagsTest, UpdateCopiesTheEditableFieldsAndRecordsTheUpdater) {
  const std::string id = seed_tag("alice");
  const store::Tag before = stored(id);
  user::Tag request;
  request.set_id(id);
  request.set_name("blue");
  request.set_created_by_account_id("bob");
  request.mutable_created_at()->set_seconds(1);
  auto reply = update("alice", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const store::Tag after = stored(id);
  EXPECT_EQ(after.name(), "blue");
  EXPECT_FALSE(after.has_description());
  EXPECT_FALSE(after.has_html_color());
  EXPECT_EQ(after.created_by_account_id(), "alice");
  EXPECT_TRUE(MessageDifferencer::Equals(after.created_at(), before.created_at()));
  EXPECT_EQ(after.updated_by_account_id(), "alice");
  EXPECT_EQ(reply->tag().name(), "blue");
}

TEST_F(TagsTest, OnlyTheCreatorMayUpdateOrDelete) {
  struct Case {
    std::string caller;
    bool allowed;
  };
  // The admin account is refused as well: only the creator may change a tag.
  const Case cases[] = {{"alice", true}, {"bob", false}, {kAdmin, false}};
  for (bool deleting : {false, true}) {
    for (const Case& c : cases) {
      // A fresh tag is seeded for each case, so an allowed rename or delete does not affect the
      // cases that follow.
      const std::string id = seed_tag("alice");
      const std::string label = c.caller + (deleting ? " (delete)" : " (update)");
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = remove(c.caller, id);
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        user::Tag request = serde::to_user(stored(id));
        request.set_name("renamed");
        auto reply = update(c.caller, request);
        status = reply ? grpc::Status::OK : reply.error();
      }
      auto after = stack.store().get<store::Tag>(id);
      if (c.allowed) {
        EXPECT_TRUE(status.ok()) << label;
        if (deleting) EXPECT_FALSE(after.has_value()) << label;
        else EXPECT_EQ(after->name(), "renamed") << label;
        continue;
      }
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      EXPECT_EQ(status.error_message(), "Permission denied") << label;
      // A refused call must leave the record exactly as seeded, still named "red".
      ASSERT_TRUE(after.has_value()) << label;
      EXPECT_EQ(after->name(), "red") << label;
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      // The warning names both the caller and the tag id.
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a tag account=" + c.caller + " tag=" + id),
                std::string::npos)
          << label;
    }
  }
}

TEST_F(TagsTest, UnknownIdsAndFailingStoreAnswerTheStoreStatus) {
  user::Tag request;
  request.set_id("nope");
  // Even with an empty name, the update answers the store's NOT_FOUND rather than
  // INVALID_ARGUMENT, and neither miss logs a family record.
  request.set_name("");
  StderrCapture capture;
  auto updated = update("alice", request);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().error_code(), StatusCode::NOT_FOUND);
  auto removed = remove("alice", "nope");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_TRUE(family_records(capture).empty());

  // The next store FindTags fails, and its code and message reach the client unchanged.
  stack.fail_next(zorvan::testing::kStore + "FindTags", grpc::Status(StatusCode::UNAVAILABLE, "down"));
  auto listed = as<user::FindTagsResponse>("alice", "FindTags", user::FindTagsRequest{});
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(listed.error().error_message(), "down");

  const std::string id = seed_tag("alice");
  // The store's FindTag answers with no record. A delete then answers INTERNAL and never sends
  // DeleteTag to the store.
  stack.answer_empty(zorvan::testing::kStore + "FindTag");
  auto without = remove("alice", id);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(store_calls("DeleteTag"), 0u);
  // The empty answer is set up again for the user-facing FindTag. That call passes the absence
  // through as an OK reply without a tag.
  stack.answer_empty(zorvan::testing::kStore + "FindTag");
  user::FindTagRequest find;
  find.set_id(id);
  auto found = as<user::FindTagResponse>("alice", "FindTag", find);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_tag());
}

// Reading is not limited to the creator: bob reads alice's tag and both listed tags, in the order
// they were seeded.
TEST_F(TagsTest, EveryAccountReadsEveryTag) {
  const std::string a = seed_tag("alice", "a");
  const std::string b = seed_tag("bob", "b");
  user::FindTagRequest one;
  one.set_id(a);
  auto found = as<user::FindTagResponse>("bob", "FindTag", one);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->tag().name(), "a");

  auto all = as<user::FindTagsResponse>("bob", "FindTags", user::FindTagsRequest{});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->tags_size(), 2);
  EXPECT_EQ(all->tags(0).id(), a);
  EXPECT_EQ(all->tags(1).id(), b);

  user::FindTagsRequest filtered;
  // A filter with a duplicate and an empty id still yields the one matching tag.
  for (const std::string& id : {b, b, std::string()}) filtered.mutable_filter()->add_ids(id);
  auto some = as<user::FindTagsResponse>("alice", "FindTags", filtered);
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->tags_size(), 1);
  EXPECT_EQ(some->tags(0).id(), b);
  // The unfiltered listing reached the store with no filter set at all. The filtered one reached
  // it exactly as the client sent it.
  auto sent = store_requests<store::FindTagsRequest>("FindTags");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].has_filter());
  EXPECT_EQ(std::vector<std::string>(sent[1].filter().ids().begin(), sent[1].filter().ids().end()),
            (std::vector<std::string>{b, b, ""}));
}

TEST_F(TagsTest, MissingTagAndCredentials) {
  for (const char* rpc : {"CreateTag", "UpdateTag", "ValidateTag"}) {
    // The empty request carries no tag. Since only the error is inspected, the reply type does not
    // matter for the three RPCs.
    auto reply = as<user::ValidateTagResponse>("alice", rpc, user::ValidateTagRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing tag") << rpc;
  }
  for (const char* rpc : {"CreateTag", "UpdateTag", "DeleteTag", "FindTag", "FindTags", "ValidateTag"}) {
    // An empty account sends no authorization header, so every RPC must answer UNAUTHENTICATED.
    auto anonymous = as<user::ValidateTagResponse>("", rpc, user::ValidateTagRequest{});
    ASSERT_FALSE(anonymous.has_value()) << rpc;
    EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED) << rpc;
  }
  // None of these refused calls reached a store lookup or write.
  EXPECT_EQ(store_calls("FindTag") + store_calls("CreateTag") + store_calls("UpdateTag"), 0u);
}

}  // namespace
