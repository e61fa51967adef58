// The file group RPCs against the backend stand-ins, and the file group
// record conversions.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "server/v1/families/file_groups.hpp"
#include "server/v1/kit/references.hpp"
#include "server/v1/store_serde/file_group.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/store/v1/file.pb.h"
#include "zorvan/user/v1/file_group_ops.pb.h"
#include "zorvan/user/v1/import.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::file_group;
namespace file_groups = zorvan::user_server::v1::file_groups;
namespace references = zorvan::user_server::v1::references;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

const std::string kName = "A name is required";
const std::string kFile = "An file, when referenced, must be valid";

// ---------------------------------------------------------------------------
// conversions

TEST(FileGroupSerde, EveryFieldByNameBothWays) {
  // Beyond the by-name round trip, the repeated ids keep the order they were given in ("b" before
  // "a"). An explicitly set empty description stays present in the store record, and an unset
  // created_at stays absent.
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  user::FileGroup g;
  g.add_file_info_ids("b");
  g.add_file_info_ids("a");
  g.set_description("");
  store::FileGroup s = serde::to_store(g);
  ASSERT_EQ(s.file_info_ids_size(), 2);
  EXPECT_EQ(s.file_info_ids(0), "b");
  EXPECT_TRUE(s.has_description());
  EXPECT_FALSE(s.has_created_at());
}

// A store record with the editable and audit fields all set, so each merge test can see which ones
// survive. created_at and the updater are set too, to show that a merge leaves them alone.
store::FileGroup stored_record() {
  store::FileGroup s;
  s.set_id("stored");
  s.set_name("boot");
  s.set_description("kernel and initrd");
  s.add_file_info_ids("f1");
  s.add_file_info_ids("f2");
  s.set_created_by_account_id("creator");
  s.mutable_created_at()->set_seconds(10);
  s.set_updated_by_account_id("before");
  return s;
}

// The update merge and the import copy replace name, description and file ids wholesale. An absent
// description or an empty file list in the update clears the stored value. id, creator, created_at
// and updater stay as stored, even when the update forges them.
TEST(FileGroupSerde, UpdateMergeAndImportCopyReplaceTheEditableFieldsOnly) {
  user::FileGroup update;
  update.set_id("other");
  update.set_name("rescue");
  update.set_created_by_account_id("forged");
  update.mutable_created_at()->set_seconds(99);

  store::FileGroup merged = stored_record();
  serde::assign_from_user_pb(merged, update);
  store::FileGroup copied = stored_record();
  serde::assign(copied, serde::to_store(update));
  // Both paths must leave the same result, so one set of expectations covers the merge and the
  // copy.
  for (const store::FileGroup* r : {&merged, &copied}) {
    EXPECT_EQ(r->id(), "stored");
    EXPECT_EQ(r->created_by_account_id(), "creator");
    EXPECT_EQ(r->created_at().seconds(), 10);
    EXPECT_EQ(r->updated_by_account_id(), "before");
    EXPECT_EQ(r->name(), "rescue");
    // The update carries no description, so the stored "kernel and initrd" is cleared rather than
    // kept.
    EXPECT_FALSE(r->has_description());
    EXPECT_EQ(r->file_info_ids_size(), 0);
  }
}

// serde::same compares only the editable fields. The file ids are compared as a sequence, so order
// and count both matter. The name is compared case-sensitively, and any change to the description
// (clearing it, or setting it empty) counts as a difference.
TEST(FileGroupSerde, ImportChangeTest) {
  const store::FileGroup stored = stored_record();
  // The base is derived from the stored record itself, so the "unchanged" case is only equal if
  // to_user keeps every compared field.
  const user::FileGroup base = serde::to_user(stored);
  const struct {
    const char* name;
    std::function<void(user::FileGroup&)> change;
    bool same;
  } cases[] = {
      {"unchanged", [](user::FileGroup&) {}, true},
      {"id and audit fields are not compared",
       [](user::FileGroup& g) {
         // id, updater and created_at differ here, yet the case still expects equality, because
         // these fields are left out of the comparison.
         g.set_id("z");
         g.set_updated_by_account_id("z");
         g.mutable_created_at()->set_seconds(5);
       },
       true},
      {"files in another order",
       [](user::FileGroup& g) {
         // The same two ids swapped: "f1","f2" becomes "f2","f1", which is reported as a change.
         g.set_file_info_ids(0, "f2");
         g.set_file_info_ids(1, "f1");
       },
       false},
      {"one file more", [](user::FileGroup& g) { g.add_file_info_ids("f3"); }, false},
      {"name in another case", [](user::FileGroup& g) { g.set_name("Boot"); }, false},
      {"description absent", [](user::FileGroup& g) { g.clear_description(); }, false},
      {"description empty", [](user::FileGroup& g) { g.set_description(""); }, false},
  };
  // Each case starts from a fresh copy of the base, so one case's change never leaks into the
  // next.
  for (const auto& c : cases) {
    user::FileGroup imported = base;
    c.change(imported);
    EXPECT_EQ(serde::same(imported, stored), c.same) << c.name;
  }
}

TEST(FileGroupSerde, AStoreReplyWithoutTheRecordIsInternal) {
  zorvan::testing::expect_reply_without_record_is_internal<zorvan::user_server::v1::file_groups::FileGroupFamily,
                                                           store::FindFileGroupResponse,
                                                           store::CreateFileGroupResponse,
                                                           store::UpdateFileGroupResponse>();
}

// ---------------------------------------------------------------------------
// RPCs

class FileGroupsTest : public zorvan::testing::FamilyFixture {
 protected:
  FileGroupsTest() : FamilyFixture("zorvan_user_server::v1::file_groups", {"alice", "bob"}) {}

  std::string seed_file() {
    store::FileInfo f;
    f.set_filename("vmlinuz");
    return seed(f);
  }
  // The creator set here is the account the read and write rules compare callers against. An empty
  // creator gives a group that only the administrator can read.
  std::string seed_group(const std::string& creator, const std::string& name = "boot") {
    store::FileGroup g;
    g.set_name(name);
    g.set_created_by_account_id(creator);
    return seed(g);
  }
  template <class Reply, class Request>
  zorvan::Result<Reply> with_group(const std::string& account, const std::string& rpc, const user::FileGroup& g) {
    Request request;
    *request.mutable_file_group() = g;
    return as<Reply>(account, rpc, request);
  }
  auto validate(const std::string& account, const user::FileGroup& g) {
    return with_group<user::ValidateFileGroupResponse, user::ValidateFileGroupRequest>(account, "ValidateFileGroup", g);
  }
  auto create(const std::string& account, const user::FileGroup& g) {
    return with_group<user::CreateFileGroupResponse, user::CreateFileGroupRequest>(account, "CreateFileGroup", g);
  }
  auto update(const std::string& account, const user::FileGroup& g) {
    return with_group<user::UpdateFileGroupResponse, user::UpdateFileGroupRequest>(account, "UpdateFileGroup", g);
  }
  auto remove(const std::string& account, const std::string& id) {
    user::DeleteFileGroupRequest request;
    request.set_id(id);
    return as<user::DeleteFileGroupResponse>(account, "DeleteFileGroup", request);
  }
  auto find(const std::string& account, const std::string& id) {
    user::FindFileGroupRequest request;
    request.set_id(id);
    return as<user::FindFileGroupResponse>(account, "FindFileGroup", request);
  }
  // Returns the listed ids in reply order. A failing reply is recorded as a test failure and
  // yields an empty list.
  std::vector<std::string> list(const std::string& account, bool with_filter = false) {
    user::FindFileGroupsRequest request;
    // mutable_filter() alone marks the filter present with no field set. This is the state sent[0]
    // is checked for below.
    if (with_filter) request.mutable_filter();
    auto reply = as<user::FindFileGroupsResponse>(account, "FindFileGroups", request);
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().error_message());
    std::vector<std::string> ids;
    if (reply)
      for (const auto& g : reply->file_groups()) ids.push_back(g.id());
    return ids;
  }
  static user::FileGroup group(const std::string& name, const std::vector<std::string>& files) {
    user::FileGroup g;
    g.set_name(name);
    for (const auto& f : files) g.add_file_info_ids(f);
    return g;
  }
};

// Every entry must carry the "Validation Error" title and status "400". The details are returned
// in reply order, so expectations compare that order too.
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

TEST_F(FileGroupsTest, ValidationLooksUpEveryFileInOrder) {
  const std::string file = seed_file();
  const struct {
    const char* name;
    user::FileGroup group;
    std::vector<std::string> expected;
  } cases[] = {
      {"valid, no files", group("boot", {}), {}},
      {"a name of blanks", group(" ", {file}), {}},
      {"the same unknown file twice", group("boot", {"x", file, "x"}), {kFile, kFile}},
      {"an empty id is looked up", group("boot", {""}), {kFile}},
      {"every rule, the name first", group("", {"x", "y"}), {kName, kFile, kFile}},
  };
  for (const auto& c : cases) {
    // Clearing the calls first means store_requests sees only this case's lookups.
    stack.clear_calls();
    // Validation problems come back as detail entries in a successful reply, not as an error
    // status.
    auto reply = validate("bob", c.group);
    ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
    EXPECT_EQ(details(*reply), c.expected) << c.name;
    // Every entry looked up once (a few at a time, so in any order).
    std::vector<std::string> asked;
    // Asked and listed ids are compared as sorted lists. A repeated id such as "x" must be looked
    // up once per occurrence, and an empty id is looked up like any other.
    for (const auto& r : store_requests<store::FindFileInfoRequest>("FindFileInfo")) asked.push_back(r.id());
    std::vector<std::string> listed(c.group.file_info_ids().begin(), c.group.file_info_ids().end());
    std::sort(asked.begin(), asked.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(asked, listed) << c.name;
  }
  // An empty message serializes to no bytes, so the one empty request stands in for each RPC's
  // request. Each RPC refuses a missing group with INVALID_ARGUMENT before doing anything else.
  for (const char* rpc : {"ValidateFileGroup", "CreateFileGroup", "UpdateFileGroup"}) {
    auto missing = as<user::ValidateFileGroupResponse>("alice", rpc, user::ValidateFileGroupRequest{});
    ASSERT_FALSE(missing.has_value()) << rpc;
    EXPECT_EQ(missing.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(missing.error().error_message(), "Missing file group") << rpc;
  }
}

// A lookup that fails otherwise than NotFound ends validation with its
// status, logged once: the errors gathered so far are dropped and no lookup
// starts after it (those already under way end). Every lookup fails here, so
// that none ends well and starts another before the first failure is seen.
TEST_F(FileGroupsTest, AFailingFileLookupEndsValidation) {
  StderrCapture capture;
  std::vector<std::string> ids;
  // The name is empty too, so a name error is gathered before the lookups fail. The failure's
  // status then replaces it.
  for (int i = 0; i < 40; ++i) ids.push_back("x" + std::to_string(i));
  const user::FileGroup g = group("", ids);
  // Arms enough failures for every one of the 40 lookups.
  stack.fail_next(kStore + "FindFileInfo", grpc::Status(StatusCode::UNAVAILABLE, "files down"), 40);
  auto failed = validate("alice", g);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().error_code(), StatusCode::UNAVAILABLE);
  // Only lookups already started when the first failure came back were made: at most one batch of
  // kLookupsAtOnce.
  EXPECT_LE(store_calls("FindFileInfo"), references::kLookupsAtOnce);
  stack.clear_calls();
  // The earlier failures may not all have been used, so the failures are armed again for the
  // create call.
  stack.fail_next(kStore + "FindFileInfo", grpc::Status(StatusCode::UNAVAILABLE, "files down"), 40);
  auto created = create("alice", g);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().error_code(), StatusCode::UNAVAILABLE);
  EXPECT_EQ(created.error().error_message(), "files down");
  EXPECT_LE(store_calls("FindFileInfo"), references::kLookupsAtOnce);
  // A failed lookup stops create before it writes anything to the store.
  EXPECT_EQ(store_calls("CreateFileGroup"), 0u);
  auto records = family_records(capture);
  // One record per failed RPC. The first, from validate, is at ERROR level and names the lookup
  // failure.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("ERROR"), std::string::npos);
  EXPECT_NE(records[0].find("Failure looking up file err="), std::string::npos);
}

// A group lists at most references::kMaxListed files: more are refused with
// the limit's text before any file is looked up, in the RPCs and the import
// alike; at the limit every file is looked up.
TEST_F(FileGroupsTest, TooManyFilesAreRefusedBeforeAnyLookup) {
  const std::string file = seed_file();
  const std::string limit(file_groups::kTooManyFiles);
  // One id over the limit. Every id is unknown, so any lookup would have added kFile details
  // alongside the limit text.
  user::FileGroup crowded = group("boot", std::vector<std::string>(references::kMaxListed + 1, "unknown"));
  auto checked = validate("alice", crowded);
  ASSERT_TRUE(checked.has_value());
  // Validate reports the limit as its only detail in a successful reply. Create, update and import
  // instead refuse with a status.
  EXPECT_EQ(details(*checked), std::vector<std::string>{limit});
  // An existing group owned by the caller, so the update below is refused for its size alone and
  // not for a missing record or the write rule.
  auto mine = create("alice", group("boot", {}));
  ASSERT_TRUE(mine.has_value());
  // Clearing the calls here keeps the seeding create out of the counts checked below.
  stack.clear_calls();
  user::FileGroup changed = crowded;
  changed.set_id(mine->file_group().id());
  auto expect_limit = [&](const auto& refused) {
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error().error_message(), limit);
  };
  expect_limit(create("alice", crowded));
  expect_limit(update("alice", changed));
  // A dry run and a real import are refused alike.
  for (bool dry : {true, false}) {
    user::ImportRequest request;
    request.set_dry_run(dry);
    *request.add_file_groups() = crowded;
    request.mutable_file_groups(0)->set_id("crowded");
    expect_limit(as<user::ImportResponse>("alice", "Import", request));
  }
  // Across the five refused calls, no file was looked up and nothing was created.
  EXPECT_EQ(store_calls("FindFileInfo"), 0u);
  EXPECT_EQ(store_calls("CreateFileGroup"), 0u);

  stack.clear_calls();
  // Exactly kMaxListed copies of one real file are accepted. Each copy is looked up, so the count
  // equals the limit.
  auto full = validate("alice", group("boot", std::vector<std::string>(references::kMaxListed, file)));
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->errors().empty());
  EXPECT_EQ(store_calls("FindFileInfo"), static_cast<std::size_t>(references::kMaxListed));
}

TEST_F(FileGroupsTest, CreateAndUpdateLogTheirOwnValidationTexts) {
  const std::string file = seed_file();
  user::FileGroup g = group("boot", {file});
  // The client-chosen id and creator are ignored: the store assigns the id and the caller becomes
  // the creator.
  g.set_id("chosen");
  g.set_created_by_account_id("bob");
  auto created = create("alice", g);
  ASSERT_TRUE(created.has_value()) << created.error().error_message();
  const user::FileGroup& out = created->file_group();
  EXPECT_NE(out.id(), "chosen");
  EXPECT_EQ(out.created_by_account_id(), "alice");
  ASSERT_EQ(out.file_info_ids_size(), 1);

  // Capture starts after the successful create, so only the two refusals' records are counted.
  StderrCapture capture;
  auto refused = create("alice", group("", {"x"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // Create joins the details with "; " in validation order, name first.
  EXPECT_EQ(refused.error().error_message(), kName + "; " + kFile);
  user::FileGroup invalid = group("", {"x"});
  invalid.set_id(out.id());
  auto not_updated = update("bob", invalid);  // validation comes before the write rule
  ASSERT_FALSE(not_updated.has_value());
  EXPECT_EQ(not_updated.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // Only the first create reached the store. The refused create and update wrote nothing.
  EXPECT_EQ(store_calls("CreateFileGroup"), 1u);
  EXPECT_EQ(store_calls("UpdateFileGroup"), 0u);
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 2u);
  // Create logs "file_group" with an underscore, while update logs "file group" with a space. Each
  // RPC keeps its own text.
  EXPECT_NE(records[0].find("Failure validating file_group validation_errs=" + kName + "; " + kFile),
            std::string::npos);
  EXPECT_NE(records[1].find("Failure validating file group validation_errs=" + kName + "; " + kFile),
            std::string::npos);
}

TEST_F(FileGroupsTest, UpdateReplacesTheEditableFieldsAndRecordsTheUpdater) {
  const std::string file = seed_file();
  store::FileGroup stored;
  stored.set_name("boot");
  stored.set_description("old");
  stored.set_created_by_account_id("alice");
  stored.mutable_created_at()->set_seconds(10);
  const std::string id = seed(stored);

  // The same file twice: duplicate ids are kept, so the stored record lists two entries.
  user::FileGroup change = group("rescue", {file, file});
  change.set_id(id);
  // A forged creator and updater are ignored. The stored creator stays, and the updater becomes
  // the caller.
  change.set_created_by_account_id("bob");
  change.set_updated_by_account_id("bob");
  auto reply = update("alice", change);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  auto kept = stack.store().get<store::FileGroup>(id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->name(), "rescue");
  // The change carries no description, so the old one is cleared.
  EXPECT_FALSE(kept->has_description());
  EXPECT_EQ(kept->file_info_ids_size(), 2);
  EXPECT_EQ(kept->created_by_account_id(), "alice");
  EXPECT_EQ(kept->created_at().seconds(), 10);
  EXPECT_EQ(kept->updated_by_account_id(), "alice");

  // With an unknown id, update answers NOT_FOUND before any file is looked up. The record's
  // existence is checked ahead of validation.
  change.set_id("nope");
  stack.clear_calls();
  auto missing = update("alice", change);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(store_calls("FindFileInfo"), 0u);
}

// For update and delete alike, only the creator may write. The administrator is refused as well.
TEST_F(FileGroupsTest, WriteRuleIsTheCreator) {
  for (bool deleting : {false, true}) {
    for (const std::string& caller : {std::string("alice"), std::string("bob"), kAdmin}) {
      // Each caller gets a fresh group, because alice's delete removes the one she acts on.
      const std::string id = seed_group("alice");
      StderrCapture capture;
      grpc::Status status;
      if (deleting) {
        auto reply = remove(caller, id);
        // A successful delete answers with an empty message.
        if (reply) EXPECT_EQ(reply->ByteSizeLong(), 0u);
        status = reply ? grpc::Status::OK : reply.error();
      } else {
        user::FileGroup g = group("boot", {});
        g.set_id(id);
        auto reply = update(caller, g);
        status = reply ? grpc::Status::OK : reply.error();
      }
      const std::string label = caller + (deleting ? " (delete)" : " (update)");
      if (caller == "alice") {
        EXPECT_TRUE(status.ok()) << label << ": " << status.error_message();
        // After alice's update the record is still there; after her delete it is gone.
        EXPECT_EQ(stack.store().get<store::FileGroup>(id).has_value(), !deleting) << label;
        continue;
      }
      // Refused callers get PERMISSION_DENIED and exactly one WARN record naming the account and
      // the group id.
      EXPECT_EQ(status.error_code(), StatusCode::PERMISSION_DENIED) << label;
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u) << label;
      EXPECT_NE(records[0].find("WARN"), std::string::npos) << label;
      EXPECT_NE(records[0].find("Unauthorized attempt to modify a file group account=" + caller + " fileGroup=" + id),
                std::string::npos)
          << records[0];
    }
  }
  // One update and one delete reached the store, both alice's; the refusals never did.
  EXPECT_EQ(store_calls("UpdateFileGroup"), 1u);
  EXPECT_EQ(store_calls("DeleteFileGroup"), 1u);
}

TEST_F(FileGroupsTest, ReadRuleIsTheCreatorOrTheAdministrator) {
  const std::string mine = seed_group("alice", "a");
  const std::string theirs = seed_group("bob", "b");
  const std::string nobodys = seed_group("", "c");

  // The creator reads her own group, the administrator reads anyone's, including one without a
  // creator, and another account is refused.
  for (const auto& [caller, id, allowed] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"alice", mine, true}, {kAdmin, theirs, true}, {kAdmin, nobodys, true}, {"alice", theirs, false}}) {
    StderrCapture capture;
    auto reply = find(caller, id);
    EXPECT_EQ(reply.has_value(), allowed) << caller << " " << id;
    if (!allowed) {
      EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED);
      auto records = family_records(capture);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_NE(records[0].find("Unauthorized attempt to access a file group account=" + caller + " fileGroup=" + id),
                std::string::npos)
          << records[0];
    }
  }

  StderrCapture capture;
  // With a filter present, alice's list holds only her own group.
  EXPECT_EQ(list("alice", true), std::vector<std::string>{mine});
  EXPECT_EQ(family_records(capture).size(), 2u);
  // The administrator lists every group, in the order they were seeded.
  EXPECT_EQ(list(kAdmin), (std::vector<std::string>{mine, theirs, nobodys}));
  EXPECT_TRUE(list("bob").size() == 1u);
  // One store request per list call. The filter is forwarded as sent: present but empty for the
  // first call, absent for the second.
  auto sent = store_requests<store::FindFileGroupsRequest>("FindFileGroups");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].has_filter());
  EXPECT_FALSE(sent[0].filter().has_name());
  EXPECT_FALSE(sent[1].has_filter());
}

}  // namespace
