// The API key RPCs against the backend stand-ins, the key generator, and the
// API key record conversions.

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/v1/families/api_keys.hpp"
#include "server/v1/store_serde/api_key.hpp"
#include "support/family_fixture.hpp"
#include "support/grpc_client.hpp"
#include "zorvan/user/v1/api_key_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::api_key;
namespace api_keys = zorvan::user_server::v1::api_keys;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::Fill;
using zorvan::testing::filled;
using zorvan::testing::kAdmin;
using zorvan::testing::kStore;
using zorvan::testing::StderrCapture;

// Shape every generated key must have: exactly twenty characters from the digits and the lowercase
// letters a through v; regex_match needs the whole string to match, so a longer, padded or
// uppercase key fails.
const std::regex kKeyForm("[0-9a-v]{20}");

// ---------------------------------------------------------------------------
// the generator

TEST(ApiKeyGenerator, TwentyBase32HexDigitsWithNoSharedPrefix) {
  // The two sets count distinct values: eight calls must give eight different keys, and their
  // four-character heads must take more than one value.
  std::set<std::string> keys;
  std::set<std::string> prefixes;
  for (int i = 0; i < 8; ++i) {
    // generate_key returns an optional; an empty result stops the test here instead of being
    // skipped.
    auto key = api_keys::generate_key();
    ASSERT_TRUE(key.has_value());
    EXPECT_TRUE(std::regex_match(*key, kKeyForm)) << *key;
    keys.insert(*key);
    // Only the first four characters are compared; if all eight keys began the same way, this set
    // would end with a single entry.
    prefixes.insert(key->substr(0, 4));
  }
  EXPECT_EQ(keys.size(), 8u);
  // Keys made one after another do not share a time-ordered head.
  EXPECT_GT(prefixes.size(), 1u);
}

// ---------------------------------------------------------------------------
// conversions

TEST(ApiKeySerde, ToStoreDropsTheOwner) {
  // Both fill variants are run, so a field copied only for some values shows up as a byte
  // difference.
  for (int variant : {0, 1}) {
    user::ApiKey key = filled<user::ApiKey>(Fill::Values, variant);
    ASSERT_NE(key.owner_case(), user::ApiKey::OWNER_NOT_SET);
    // Clearing the owner on the user copy and then comparing serializations shows that to_store
    // copies every other field byte for byte and leaves the owner oneof out entirely.
    store::ApiKey stored = serde::to_store(key);
    key.clear_owner();
    EXPECT_EQ(stored.SerializeAsString(), key.SerializeAsString());
  }
  // A key whose only field is a description set to empty checks that field presence survives
  // conversion: the result must be a fixed non-empty encoding, while a default key converts to
  // zero bytes.
  user::ApiKey sparse;
  sparse.set_description("");
  EXPECT_EQ(serde::to_store(sparse).SerializeAsString(), std::string("\x1a\x00", 2));
  EXPECT_EQ(serde::to_store(user::ApiKey{}).ByteSizeLong(), 0u);
}

TEST(ApiKeySerde, ToUserNamesTheCreatorAsOwner) {
  zorvan::testing::expect_carries_every_field(&serde::to_user);
  store::ApiKey stored = filled<store::ApiKey>(Fill::Values, 0);
  user::ApiKey key = serde::to_user(stored);
  // to_user fills owner_account_id from created_by_account_id; to_store then drops that owner
  // again, so the round trip gives back the stored record unchanged.
  EXPECT_EQ(key.owner_account_id(), stored.created_by_account_id());
  EXPECT_TRUE(MessageDifferencer::Equals(serde::to_store(key), stored));

  // Even with no creator, to_user sets the owner oneof, to an empty account id, so a default
  // record still reports an owner account as present.
  user::ApiKey orphan = serde::to_user(store::ApiKey{});
  EXPECT_TRUE(orphan.has_owner_account_id());
  EXPECT_EQ(orphan.SerializeAsString(), std::string("\x52\x00", 2));  // field 10, empty
}

TEST(ApiKeySerde, FilterCarriesTheCreatorAndNeverAKeyText) {
  user::ApiKeyFilter filter;
  // An unset filter converts to an empty store filter; a creator set to the empty string must
  // still arrive as present, and the private key field of the store filter stays unset.
  EXPECT_EQ(serde::filter_to_store(filter).ByteSizeLong(), 0u);
  filter.set_created_by_account_id("");
  store::ApiKeyFilter out = serde::filter_to_store(filter);
  EXPECT_TRUE(out.has_created_by_account_id());
  EXPECT_FALSE(out.has_private_key());
}

TEST(ApiKeySerde, ImportCopyTakesDescriptionAndKeyText) {
  store::ApiKey stored = filled<store::ApiKey>(Fill::Values, 0);
  store::ApiKey imported = filled<store::ApiKey>(Fill::Values, 1);
  imported.clear_description();
  store::ApiKey result = stored;
  // assign takes the description and the private key from the imported record, and an absent
  // description clears the stored one; restoring those two fields and comparing shows that nothing
  // else in result changed.
  serde::assign(result, imported);
  EXPECT_FALSE(result.has_description());
  EXPECT_EQ(result.private_key(), imported.private_key());
  result.set_description(stored.description());
  result.set_private_key(stored.private_key());
  EXPECT_TRUE(MessageDifferencer::Equals(result, stored)) << result.DebugString();
}

// ---------------------------------------------------------------------------
// RPCs

const std::string kTeam = "team-1";  // owned by carol, bob is a member

class ApiKeysTest : public zorvan::testing::FamilyFixture {
 protected:
  // The first argument is the logger name that appears in every expected log record below, and the
  // list holds the accounts the tests call as.
  ApiKeysTest() : FamilyFixture("zorvan_user_server::v1::api_keys", {"alice", "bob", "carol"}) {}

  void SetUp() override {
    FamilyFixture::SetUp();
    // The team is seeded in SetUp, so it exists before the first RPC of every test.
    seed_team(kTeam, "carol", "carol", {"bob"});
  }

  // Writes the key straight into the store, with no CreateApiKey call and no owner check, and
  // returns the id the tests later use to address it.
  std::string seed_key(const std::string& creator, const std::string& text) {
    store::ApiKey key;
    key.set_private_key(text);
    key.set_created_by_account_id(creator);
    return seed(key);
  }
  // The result holds either the CreateApiKey response or the gRPC error code and message sent back
  // to the caller.
  zorvan::Result<user::CreateApiKeyResponse> create(const std::string& account, const user::ApiKey& key) {
    user::CreateApiKeyRequest request;
    *request.mutable_api_key() = key;
    return as<user::CreateApiKeyResponse>(account, "CreateApiKey", request);
  }
  // Returns the private key texts in reply order and checks that each key names its creator as its
  // owner, as to_user does; with no filter the request's filter field stays unset, which differs
  // from sending an empty filter.
  std::vector<std::string> listed_texts(const std::string& account, std::optional<user::ApiKeyFilter> filter = {}) {
    user::FindApiKeysRequest request;
    if (filter) *request.mutable_filter() = *filter;
    auto reply = as<user::FindApiKeysResponse>(account, "FindApiKeys", request);
    EXPECT_TRUE(reply.has_value()) << reply.error().error_message();
    std::vector<std::string> texts;
    if (reply) {
      for (const auto& k : reply->api_keys()) {
        EXPECT_EQ(k.owner_account_id(), k.created_by_account_id());
        texts.push_back(k.private_key());
      }
    }
    return texts;
  }
};

TEST_F(ApiKeysTest, ACreatedKeyAuthenticatesItsCreator) {
  // An empty ApiKey is accepted: the server generates the key text, which must match kKeyForm, and
  // names the caller as owner.
  auto reply = create("alice", user::ApiKey{});
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const std::string text = reply->api_key().private_key();
  EXPECT_TRUE(std::regex_match(text, kKeyForm)) << text;
  EXPECT_EQ(reply->api_key().owner_account_id(), "alice");

  // The new key, as a bearer token, lists alice's keys: alice is the caller.
  user::FindApiKeysRequest request;
  // raw_call authenticates only with the new key as a bearer token, so the listed keys show which
  // account the key resolves to.
  auto listed = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/FindApiKeys", {request.SerializeAsString()},
                                          {{"authorization", "Bearer " + text}});
  ASSERT_EQ(listed.code, StatusCode::OK) << listed.message;
  user::FindApiKeysResponse keys;
  ASSERT_TRUE(keys.ParseFromString(listed.bodies.at(0)));
  std::set<std::string> texts;
  for (const auto& k : keys.api_keys()) {
    EXPECT_EQ(k.created_by_account_id(), "alice");
    texts.insert(k.private_key());
  }
  // Alice's listing holds her fixture key "key-alice" and the new one; a set is compared, so their
  // order is not checked.
  EXPECT_EQ(texts, (std::set<std::string>{"key-alice", text}));

  auto second = create("alice", user::ApiKey{});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->api_key().private_key(), text);
}

TEST_F(ApiKeysTest, CreateKeepsAChosenTextAndDropsServerFields) {
  user::ApiKey key;
  // The id, creator, creation time and updater are client values that the server must not pass on
  // to the store.
  key.set_id("chosen");
  key.set_private_key("  my key ");
  key.set_description("ci");
  key.set_created_by_account_id("bob");
  key.mutable_created_at()->set_seconds(3);
  key.set_updated_by_account_id("bob");
  auto reply = create("alice", key);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();

  auto sent = store_requests<store::CreateApiKeyRequest>("CreateApiKey");
  ASSERT_EQ(sent.size(), 1u);
  const store::ApiKey& s = sent[0].api_key();
  // The store request shows what the server dropped: the id is cleared, the creator is replaced by
  // the caller, the time and updater are unset, and the chosen text keeps its spaces untrimmed.
  EXPECT_EQ(s.id(), "");
  EXPECT_EQ(s.private_key(), "  my key ");
  EXPECT_EQ(s.description(), "ci");
  EXPECT_EQ(s.created_by_account_id(), "alice");
  EXPECT_FALSE(s.has_created_at() || s.has_updated_by_account_id());

  const user::ApiKey& out = reply->api_key();
  // The reply carries the id the store assigned, not the requested one.
  EXPECT_NE(out.id(), "chosen");
  EXPECT_EQ(out.private_key(), "  my key ");
  EXPECT_EQ(out.owner_account_id(), "alice");

  // When the store answers CreateApiKey with an empty response, the RPC still succeeds and returns
  // a response without a key instead of an error.
  stack.answer_empty(kStore + "CreateApiKey");
  auto empty = create("alice", key);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_api_key());
}

TEST_F(ApiKeysTest, OwnerRulesOnCreate) {
  struct Case {
    std::string name;
    std::string caller;
    std::function<void(user::ApiKey&)> owner;
    bool allowed;
  };
  // Allowed: no owner, an empty owner account, the caller itself, or a team the caller owns or
  // belongs to. Denied: another account, a team the caller is not in, or an unknown team.
  const std::vector<Case> cases = {
      {"no owner", "alice", [](user::ApiKey&) {}, true},
      {"the caller", "alice", [](user::ApiKey& k) { k.set_owner_account_id("alice"); }, true},
      {"an empty owner counts as none", "alice", [](user::ApiKey& k) { k.set_owner_account_id(""); }, true},
      {"a team the caller belongs to", "bob", [](user::ApiKey& k) { k.set_owner_team_id(kTeam); }, true},
      {"a team the caller owns", "carol", [](user::ApiKey& k) { k.set_owner_team_id(kTeam); }, true},
      {"another account", "alice", [](user::ApiKey& k) { k.set_owner_account_id("bob"); }, false},
      {"a team of others", "alice", [](user::ApiKey& k) { k.set_owner_team_id(kTeam); }, false},
      {"an unknown team", "alice", [](user::ApiKey& k) { k.set_owner_team_id("nope"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::ApiKey key;
    c.owner(key);
    // The count taken before each case shows that a denied create makes no CreateApiKey store
    // call.
    const std::size_t before = store_calls("CreateApiKey");
    StderrCapture capture;
    auto reply = create(c.caller, key);
    if (c.allowed) {
      ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
      EXPECT_EQ(reply->api_key().owner_account_id(), c.caller);  // a team is not kept
      EXPECT_EQ(reply->api_key().created_by_account_id(), c.caller);
      continue;
    }
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(reply.error().error_message(), "Permission denied");
    EXPECT_EQ(store_calls("CreateApiKey"), before);
    // Each denial logs exactly one WARN line that names the caller and carries no key id, since no
    // key was created.
    EXPECT_EQ(family_records(capture),
              std::vector<std::string>{"[WARN  zorvan_user_server::v1::api_keys] Unauthorized attempt to modify an "
                                       "api key account=" + c.caller});
  }
}

TEST_F(ApiKeysTest, RequestsWithoutAKeyAndValidation) {
  auto missing = create("alice", user::ApiKey{});  // an empty key is a key
  ASSERT_TRUE(missing.has_value());
  // A request with no api_key field at all is rejected as INVALID_ARGUMENT, unlike an empty key.
  auto none = as<user::CreateApiKeyResponse>("alice", "CreateApiKey", user::CreateApiKeyRequest{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().error_code(), StatusCode::INVALID_ARGUMENT);

  stack.clear_calls();
  // ValidateApiKey reports no errors both for a missing key and for one owned by another account,
  // and the sum after the loop shows that it makes no key, create or team lookups.
  for (bool with_key : {false, true}) {
    user::ValidateApiKeyRequest request;
    if (with_key) request.mutable_api_key()->set_owner_account_id("someone else");
    auto reply = as<user::ValidateApiKeyResponse>("alice", "ValidateApiKey", request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->errors_size(), 0);
  }
  EXPECT_EQ(store_calls("FindApiKey") + store_calls("CreateApiKey") + store_calls("FindTeam"), 0u);
}

TEST_F(ApiKeysTest, ReadAndDeleteRules) {
  const std::string id = seed_key("alice", "secret-a");
  struct Case {
    std::string name;
    std::string rpc;
    std::string caller;
    std::string id;
    StatusCode code;
    std::string log;
  };
  const std::string warn = "[WARN  zorvan_user_server::v1::api_keys] ";
  // The cases share one seeded key and run in order, so the successful delete must come last.
  // Reads are allowed to the creator and the administrator, deletes only to the creator, and an
  // unknown id gives NOT_FOUND with no log line.
  const std::vector<Case> cases = {
      {"creator reads, text in clear", "FindApiKey", "alice", id, StatusCode::OK, ""},
      {"administrator reads", "FindApiKey", kAdmin, id, StatusCode::OK, ""},
      {"another may not read", "FindApiKey", "bob", id, StatusCode::PERMISSION_DENIED,
       warn + "Unauthorized attempt to access an api key account=bob apiKey=" + id},
      {"unknown id", "FindApiKey", "bob", "nope", StatusCode::NOT_FOUND, ""},
      {"administrator may not delete", "DeleteApiKey", kAdmin, id, StatusCode::PERMISSION_DENIED,
       warn + "Unauthorized attempt to modify an api key account=" + kAdmin + " apiKey=" + id},
      {"another may not delete", "DeleteApiKey", "bob", id, StatusCode::PERMISSION_DENIED,
       warn + "Unauthorized attempt to modify an api key account=bob apiKey=" + id},
      {"delete unknown", "DeleteApiKey", "alice", "nope", StatusCode::NOT_FOUND, ""},
      {"creator deletes", "DeleteApiKey", "alice", id, StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    // The same request message, holding only the id, is sent to both RPCs.
    user::FindApiKeyRequest request;
    request.set_id(c.id);
    grpc::StatusCode code = StatusCode::OK;
    if (c.rpc == "FindApiKey") {
      auto reply = as<user::FindApiKeyResponse>(c.caller, c.rpc, request);
      if (!reply) {
        code = reply.error().error_code();
      } else {
        // A permitted read returns the private key text in clear, with the owner taken from the
        // creator.
        EXPECT_EQ(reply->api_key().private_key(), "secret-a");
        EXPECT_EQ(reply->api_key().owner_account_id(), "alice");
      }
    } else {
      auto reply = as<user::DeleteApiKeyResponse>(c.caller, c.rpc, request);
      if (!reply) code = reply.error().error_code();
    }
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(family_records(capture), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  // After the last case the record is gone from the store.
  EXPECT_FALSE(stack.store().get<store::ApiKey>(id).has_value());

  // A deleted key no longer authenticates.
  user::FindApiKeysRequest request;
  // The deleted key's text, sent as a bearer token, must now fail authentication.
  auto refused = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/FindApiKeys", {request.SerializeAsString()},
                                           {{"authorization", "Bearer secret-a"}});
  EXPECT_EQ(refused.code, StatusCode::UNAUTHENTICATED);
}

TEST_F(ApiKeysTest, StoreReplyWithoutTheKeyIsAnError) {
  const std::string id = seed_key("alice", "secret-a");
  for (const char* rpc : {"FindApiKey", "DeleteApiKey"}) {
    // Both RPCs fetch the key by id through the store's FindApiKey first; an empty answer there
    // gives INTERNAL, and DeleteApiKey never reaches the store delete.
    stack.answer_empty(kStore + "FindApiKey");
    user::FindApiKeyRequest request;
    request.set_id(id);
    auto reply = as<user::DeleteApiKeyResponse>("alice", rpc, request);
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INTERNAL) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Store answered without an api key") << rpc;
  }
  EXPECT_EQ(store_calls("DeleteApiKey"), 0u);
}

TEST_F(ApiKeysTest, ListingKeepsWhatTheCallerMayRead) {
  seed_key("alice", "a1");
  seed_key("bob", "b1");
  {
    StderrCapture capture;
    // Alice sees only her fixture key and a1, in the order the store returns them.
    EXPECT_EQ(listed_texts("alice"), (std::vector<std::string>{"key-alice", "a1"}));
    // One warning per other key: the signed-in keys of bob, carol, the
    // administrator, and b1.
    EXPECT_EQ(family_records(capture).size(), 4u);
  }
  // The administrator sees all six: the four fixture keys, a1 and b1.
  EXPECT_EQ(listed_texts(kAdmin).size(), 6u);

  stack.clear_calls();
  user::ApiKeyFilter filter;
  // "me" is forwarded to the store as a literal creator id, not replaced by the caller, so it
  // matches nothing.
  filter.set_created_by_account_id("me");
  EXPECT_EQ(listed_texts("alice", filter), std::vector<std::string>{});
  filter.set_created_by_account_id("bob");
  // Filtering on bob's keys as alice still returns nothing, because results the caller may not
  // read are dropped after the store lookup.
  EXPECT_EQ(listed_texts("alice", filter), std::vector<std::string>{});
  EXPECT_EQ(listed_texts("bob", filter), (std::vector<std::string>{"key-bob", "b1"}));
  auto sent = store_requests<store::FindApiKeysRequest>("FindApiKeys");
  // Each call's authentication looks its token up first; then the listing.
  std::vector<store::FindApiKeysRequest> listings;
  // Authentication lookups are the requests that filter on private_key; once they are removed, the
  // three left are the three listings in call order.
  for (const auto& r : sent)
    if (!r.filter().has_private_key()) listings.push_back(r);
  ASSERT_EQ(listings.size(), 3u);
  EXPECT_EQ(listings[0].filter().created_by_account_id(), "me");
  EXPECT_EQ(listings[2].filter().created_by_account_id(), "bob");
  // The listing request sends no field mask.
  EXPECT_FALSE(listings[2].has_field_mask());
}

}  // namespace
