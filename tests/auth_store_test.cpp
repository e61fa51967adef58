// Authentication, access rules and the administrator bootstrap against the
// in-memory backend stand-ins.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/stderr_capture.hpp"
#include "backend/backends.hpp"
#include "common/consts.hpp"
#include "core/async.hpp"
#include "core/bcrypt.hpp"
#include "core/call.hpp"
#include "core/log.hpp"
#include "devstack/stack.hpp"
#include "server/auth/admin_bootstrap.hpp"
#include "server/auth/authorize.hpp"
#include "server/auth/credentials.hpp"
#include "server/environment.hpp"
#include "server/v1/kit/acl_check.hpp"
#include "zorvan/store/v1/store_service.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace acl = zorvan::user_server::v1::acl_check;
using grpc::StatusCode;
using zorvan::Backends;
using zorvan::devstack::Stack;

// The administrator's account id, taken from the shared constants; the bootstrap tests look the
// admin account up under it, and the authenticate and ACL cases expect it back as the caller id.
constexpr std::string_view kAdmin = zorvan::common::ADMIN_ACCOUNT_ID;
// The store service's method prefix. Stack records each call under its full method path, so kStore
// plus an RPC name selects the calls of that RPC, and cutting kStore.size() characters off a
// recorded path gives the RPC name back.
const std::string kStore = "/zorvan.store.v1.Store/";

std::shared_ptr<grpc::Channel> channel_to(const std::string& url) {
  return grpc::CreateCustomChannel(url.substr(url.find("://") + 3), grpc::InsecureChannelCredentials(),
                                   zorvan::backend::channel_arguments());
}

using zorvan::testing::StderrCapture;

// Copies each request the stack recorded for one store RPC into a fresh message of type M, in call
// order. M must be that RPC's request type for CopyFrom to accept it.
template <class M>
std::vector<M> requests(const Stack& stack, const std::string& rpc) {
  std::vector<M> out;
  for (const auto& c : stack.calls(kStore + rpc)) out.emplace_back().CopyFrom(*c.request);
  return out;
}

// Builds a Basic authorization value by base64-encoding the text with the standard alphabet, so a
// test can feed credentials holding colons or an empty user name. For "ab" the loop does nothing
// and the tail writes three characters and one '='; a single byte gives two characters and "==".
std::string basic(std::string_view text) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes is packed into 24 bits and split into four 6-bit indexes by
  // shifting 18, 12, 6 and 0.
  for (; i + 3 <= text.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16 | static_cast<unsigned char>(text[i + 1]) << 8 |
                 static_cast<unsigned char>(text[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  // One or two leftover bytes are zero-filled to a full group. Only the characters their bits
  // reach are written, and '=' pads the output to four characters.
  if (std::size_t left = text.size() - i) {
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return "Basic " + out;
}

std::string jwt(std::string_view user, std::int64_t exp_offset = 3600) {
  namespace cred = zorvan::user_server::credentials;
  std::string payload = R"({"user":")" + std::string(user) + R"(","exp":)" +
                        std::to_string(static_cast<std::int64_t>(std::time(nullptr)) + exp_offset) + "}";
  std::string input = cred::encode_base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + cred::encode_base64url(payload);
  // Signs with the default settings' secret, so the server under test must run with that same
  // default for these tokens to decode.
  const std::string& key = zorvan::Settings::defaults().jwt_secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // HMAC writes the digest size into length, which is 32 bytes for SHA-256; only that many bytes
  // of the buffer are encoded into the signature.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), digest, &length);
  return input + "." + cred::encode_base64url(std::string(reinterpret_cast<const char*>(digest), length));
}

// Each test gets a fresh in-memory stack and a Backends set of four channels pointing at its
// store, lambda, reconfig and agent endpoints. The initializer list reads the stack's URLs, which
// works only because stack is declared before backends and so is built first.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest()
      : backends{channel_to(stack.store_url()), channel_to(stack.lambda_url()), channel_to(stack.reconfig_url()),
                 channel_to(stack.agent_url())} {
    // Debug level lets captured stderr include debug records, which SamePasswordWritesNothing
    // expects to see.
    zorvan::log::init(zorvan::log::Level::Debug, false);
  }
  // Puts logging back to Info once the test is over.
  ~StoreTest() override { zorvan::log::init(zorvan::log::Level::Info, true); }

  Stack stack;
  Backends backends;
};

// ---------------------------------------------------------------------------
// authenticate

store::Account account(std::string id, std::string username, bool confirmed, std::string hash) {
  // Builds a stored account from just the four fields the authentication path reads: id, username,
  // confirmation flag and hash.
  store::Account a;
  a.set_id(std::move(id));
  a.set_username(std::move(username));
  a.set_email_confirmed(confirmed);
  a.set_hashed_password(std::move(hash));
  return a;
}

// Seeds accounts and API keys whose duplicates, missing confirmations and broken hashes cover the
// ways a credential can match or fail to match.
class AuthenticateTest : public StoreTest {
 protected:
  // Bcrypt hashing is slow, so the two hashes are computed once for the whole suite and shared by
  // every test's SetUp.
  static void SetUpTestSuite() {
    pw_hash = new std::string(zorvan::bcrypt::hash("pw:with:colons"));
    other_hash = new std::string(zorvan::bcrypt::hash("other"));
  }
  static void TearDownTestSuite() {
    delete pw_hash;
    delete other_hash;
  }
  static inline std::string* pw_hash;
  static inline std::string* other_hash;

  void SetUp() override {
    // Seeded in this order, which is the store's answer order.
    stack.store().put(account("alice-id", "alice", true, *pw_hash));
    // bob is stored twice with the same password; the unconfirmed copy comes first, so a match
    // means the unconfirmed record was skipped.
    stack.store().put(account("bob-unconfirmed", "bob", false, *other_hash));
    stack.store().put(account("bob-confirmed", "bob", true, *other_hash));
    // The administrator is stored unconfirmed on purpose, to show that this account logs in
    // without confirmation.
    stack.store().put(account(std::string(kAdmin), "admin", false, *pw_hash));
    // The three carol records come in order: empty hash, unparsable hash, then a good one. Login
    // must skip past the first two to reach carol-good.
    stack.store().put(account("carol-empty", "carol", true, ""));
    stack.store().put(account("carol-broken", "carol", true, "not a hash"));
    stack.store().put(account("carol-good", "carol", true, *other_hash));
    // The stored hash bytes are not valid UTF-8, which the authenticate cases expect to surface as
    // an INVALID_ARGUMENT decoding error.
    stack.store().put(account("dave-id", "dave", true, "\xff\xfe"));
    stack.store().put(account("empty-name", "", true, *other_hash));
    stack.store().put(account("fred-id", "fred", true, *other_hash));  // the first key names him
    // key1 and key2 share the same private key text under different owners; the "first key wins"
    // case expects key-owner-1.
    store::ApiKey key1, key2, key3;
    key1.set_private_key("key-123");
    key1.set_created_by_account_id("key-owner-1");
    key2.set_private_key("key-123");
    key2.set_created_by_account_id("key-owner-2");
    key3.set_private_key("key-other");
    key3.set_created_by_account_id("key-owner-3");
    stack.store().put(key1);
    stack.store().put(key2);
    stack.store().put(key3);
    // confirmed-key exists as an API key, and one case also registers it as a confirmed access
    // token, to show that a confirmed token which is not a JWT fails at decoding instead of
    // falling back to the key lookup.
    store::ApiKey key4;
    key4.set_private_key("confirmed-key");
    key4.set_created_by_account_id("key-owner-4");
    stack.store().put(key4);
  }

  // What one authentication attempt leaves behind: the result plus the call metadata after
  // authenticate may have rewritten it.
  struct Outcome {
    zorvan::Result<void> result;
    zorvan::Metadata metadata;
  };

  // Runs authenticate on a fresh call against a non-public path by default. It also plants two
  // currentUserID headers that differ only in letter case. The tests read them back as
  // "currentuserid", so the lookup ignores case: on success exactly one value, the real account
  // id, remains; on failure both planted values are still there.
  Outcome run(const std::string& authorization, std::string path = "/zorvan.user.v1.User/FindDevice") {
    zorvan::Call call{{}, backends};
    call.metadata.add("authorization", authorization);
    call.metadata.add("currentUserID", "spoofed-1");
    call.metadata.add("CurrentUserId", "spoofed-2");
    // block_on drives the asynchronous authenticate to completion, so the test can check the
    // result and metadata right away.
    auto result = zorvan::block_on(zorvan::user_server::authorize::authenticate(call, path));
    return Outcome{result, call.metadata};
  }
};

// Each case covers one credential shape. The expected RPC lists show the flow: a Bearer value is
// first looked up as an access token; a confirmed token is decoded as a JWT, otherwise the value
// is looked up as an API key. Basic credentials go to FindAccounts, and every success ends with
// TrackActiveAccount.
TEST_F(AuthenticateTest, CredentialCases) {
  struct Case {
    std::string name;
    std::function<void(Stack&)> prepare;
    std::string authorization;
    StatusCode code;
    std::string text;                // the account id on success, else the status message
    std::vector<std::string> store;  // store RPCs called, in order
    std::string log = {};            // the one record expected, if any
  };
  // Tokens are minted before any case runs. The prepare hooks register some of them with the
  // store, and those registrations stay in place for the later cases of this test.
  const std::string token = jwt("jwt-user");
  const std::string unconfirmed = jwt("never-confirmed");
  // Sixty-one seconds past expiry is outside the leeway the server allows, so decoding reports
  // ExpiredSignature.
  const std::string expired = jwt("u", -61);
  // Well inside the leeway, so that a slow run cannot cross it; the exact
  // bounds are checked against a fixed clock in auth_test.
  const std::string nearly = jwt("u", -40);
  // A token with an empty user claim is accepted, and the caller id becomes the empty string.
  const std::string nobody = jwt("");
  const std::vector<Case> cases = {
      {"confirmed JWT", [&](Stack& s) { s.store().add_access_token(token); }, "Bearer " + token, StatusCode::OK,
       "jwt-user", {"FindAccessToken", "TrackActiveAccount"}},
      {"confirmed JWT expired beyond leeway",
       [&](Stack& s) { s.store().add_access_token(expired); }, "Bearer " + expired,
       StatusCode::INVALID_ARGUMENT, "ExpiredSignature", {"FindAccessToken"},
       "[ERROR zorvan_user_server::authorize] Failed decoding JWT token err=ExpiredSignature"},
      {"confirmed JWT within leeway", [&](Stack& s) { s.store().add_access_token(nearly); },
       "Bearer " + nearly, StatusCode::OK, "u", {"FindAccessToken", "TrackActiveAccount"}},
      {"confirmed token that is an API key", [](Stack& s) { s.store().add_access_token("confirmed-key"); },
       "Bearer confirmed-key", StatusCode::INVALID_ARGUMENT, "InvalidToken", {"FindAccessToken"},
       "[ERROR zorvan_user_server::authorize] Failed decoding JWT token err=InvalidToken"},
      {"confirmed JWT, empty user claim", [&](Stack& s) { s.store().add_access_token(nobody); },
       "Bearer " + nobody, StatusCode::OK, "", {"FindAccessToken", "TrackActiveAccount"}},
      {"two spaces: the key begins with a space", nullptr, "Bearer  key-123", StatusCode::UNAUTHENTICATED,
       "Invalid bearer token", {"FindAccessToken", "FindApiKeys"}},
      {"unconfirmed JWT, no such key", nullptr, "Bearer " + unconfirmed, StatusCode::UNAUTHENTICATED,
       "Invalid bearer token", {"FindAccessToken", "FindApiKeys"}},
      {"API key, first key wins", nullptr, "Bearer key-123", StatusCode::OK, "key-owner-1",
       {"FindAccessToken", "FindApiKeys", "TrackActiveAccount"}},
      {"store down for access tokens, then key",
       [](Stack& s) { s.fail_next(kStore + "FindAccessToken", grpc::Status(StatusCode::UNAVAILABLE, "down")); },
       "Bearer key-other", StatusCode::OK, "key-owner-3", {"FindAccessToken", "FindApiKeys", "TrackActiveAccount"}},
      {"store unreachable: the status of FindApiKeys is the answer",
       [](Stack& s) {
         // Both store lookups fail here. The expected status is the second one ("keys down"), so
         // an access-token lookup failure is passed over and the API-key lookup's status is what
         // the caller sees.
         s.fail_next(kStore + "FindAccessToken", grpc::Status(StatusCode::UNAVAILABLE, "tokens down"));
         s.fail_next(kStore + "FindApiKeys", grpc::Status(StatusCode::UNAVAILABLE, "keys down"));
       },
       "Bearer " + token, StatusCode::UNAVAILABLE, "keys down", {"FindAccessToken", "FindApiKeys"}},
      {"FindApiKeys fails",
       [](Stack& s) { s.fail_next(kStore + "FindApiKeys", grpc::Status(StatusCode::ABORTED, "busy")); },
       "Bearer key-123", StatusCode::ABORTED, "busy", {"FindAccessToken", "FindApiKeys"}},
      {"empty bearer", nullptr, "Bearer ", StatusCode::UNAUTHENTICATED, "Invalid bearer token",
       {"FindAccessToken"}},
      {"empty bearer that the store confirms as a token", [](Stack& s) { s.store().add_access_token(""); },
       "Bearer ", StatusCode::INVALID_ARGUMENT, "InvalidToken", {"FindAccessToken"},
       "[ERROR zorvan_user_server::authorize] Failed decoding JWT token err=InvalidToken"},
      {"Basic, password with colons", nullptr, basic("alice:pw:with:colons"), StatusCode::OK, "alice-id",
       {"FindAccounts", "TrackActiveAccount"}},
      {"Basic, only up to the second colon is not enough", nullptr, basic("alice:pw"),
       StatusCode::UNAUTHENTICATED, "Authorization failed", {"FindAccounts"}},
      {"Basic, wrong password", nullptr, basic("alice:nope"), StatusCode::UNAUTHENTICATED, "Authorization failed",
       {"FindAccounts"}},
      {"Basic, unknown user", nullptr, basic("zed:pw"), StatusCode::UNAUTHENTICATED, "Authorization failed",
       {"FindAccounts"}},
      {"Basic, unconfirmed account skipped", nullptr, basic("bob:other"), StatusCode::OK, "bob-confirmed",
       {"FindAccounts", "TrackActiveAccount"}},
      {"Basic, administrator needs no confirmation", nullptr, basic("admin:pw:with:colons"), StatusCode::OK,
       std::string(kAdmin), {"FindAccounts", "TrackActiveAccount"}},
      {"Basic, empty and malformed hashes skipped", nullptr, basic("carol:other"), StatusCode::OK, "carol-good",
       {"FindAccounts", "TrackActiveAccount"}},
      {"Basic, stored hash not UTF-8", nullptr, basic("dave:x"), StatusCode::INVALID_ARGUMENT,
       "invalid utf-8 sequence of 1 bytes from index 0", {"FindAccounts"},
       "[ERROR zorvan_user_server::authorize] Failed decoding stored password hash "
       "err=invalid utf-8 sequence of 1 bytes from index 0"},
      {"Basic, empty user name", nullptr, basic(":other"), StatusCode::OK, "empty-name",
       {"FindAccounts", "TrackActiveAccount"}},
      {"Basic, no colon", nullptr, basic("alice"), StatusCode::UNAUTHENTICATED, "Authorization failed", {}},
      {"Basic, missing padding", nullptr, "Basic YWxpY2U6cHc", StatusCode::INVALID_ARGUMENT, "Invalid padding", {},
       "[ERROR zorvan_user_server::authorize] Failed decoding basic token err=Invalid padding"},
      {"Basic, not UTF-8", nullptr, "Basic /w==", StatusCode::INVALID_ARGUMENT,
       "invalid utf-8 sequence of 1 bytes from index 0", {}},
      {"Basic, FindAccounts fails",
       [](Stack& s) { s.fail_next(kStore + "FindAccounts", grpc::Status(StatusCode::UNAVAILABLE, "gone")); },
       basic("alice:pw:with:colons"), StatusCode::UNAVAILABLE, "gone", {"FindAccounts"}},
  };
  // Recorded calls are cleared for each case but the store is not, so tokens registered by earlier
  // prepare hooks are still present. The store is seeded so that earlier registrations do not
  // change later outcomes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack.clear_calls();
    if (c.prepare) c.prepare(stack);
    // The outcome is held in an optional so it can be filled inside the capture scope. That way
    // the records contain only what this run wrote.
    std::optional<Outcome> outcome;
    std::vector<std::string> records;
    {
      StderrCapture capture;
      outcome = run(c.authorization);
      records = capture.records();
    }
    // On success the planted headers must be gone, replaced by exactly one value equal to the
    // expected account id.
    if (c.code == StatusCode::OK) {
      ASSERT_TRUE(outcome->result.has_value()) << outcome->result.error().error_message();
      EXPECT_EQ(outcome->metadata.all("currentuserid"), std::vector<std::string_view>{c.text});
    } else {
      ASSERT_FALSE(outcome->result.has_value());
      EXPECT_EQ(outcome->result.error().error_code(), c.code);
      EXPECT_EQ(outcome->result.error().error_message(), c.text);
      // On failure neither planted header was removed, so both are still present.
      EXPECT_EQ(outcome->metadata.all("currentuserid").size(), 2u);
    }
    std::vector<std::string> called;
    // Reduces each recorded path to its RPC name so the whole call sequence can be compared with
    // the case's list.
    for (const auto& call : stack.calls()) called.push_back(call.path.substr(kStore.size()));
    EXPECT_EQ(called, c.store);
    // A case expects either no log record or exactly one; an empty log string means none.
    EXPECT_EQ(records, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
}

// A key imported without its text must not let an empty credential in, nor
// may a store that reads an empty filter text as no filter at all.
TEST_F(AuthenticateTest, AnEmptyBearerIsNoKey) {
  // A key stored with no private key text, owned by blank-owner, which an empty bearer must never
  // match.
  store::ApiKey blank;
  blank.set_created_by_account_id("blank-owner");
  stack.store().put(blank);
  // An empty bearer must be refused after only the access-token lookup. FindApiKeys is never
  // asked, so an empty filter can never reach the blank key.
  const auto refused = [&] {
    stack.clear_calls();
    auto outcome = run("Bearer ");
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().error_code(), StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(outcome.result.error().error_message(), "Invalid bearer token");
    ASSERT_EQ(stack.calls().size(), 1u);
    EXPECT_EQ(stack.calls()[0].path, kStore + "FindAccessToken");
  };
  refused();
  // A real key still authenticates in between, so the refusal comes from the empty credential and
  // not from a broken key lookup.
  auto keyed = run("Bearer key-other");
  ASSERT_TRUE(keyed.result.has_value());
  EXPECT_EQ(keyed.metadata.all("currentuserid"), std::vector<std::string_view>{"key-owner-3"});

  // From here on the store matches every key whatever the filter holds. The refusal still has to
  // hold, which it only can if the server never sends the empty credential to FindApiKeys.
  stack.store().set_filter_rule("FindApiKeys", [](const auto&, const auto&, const auto&) { return true; });
  refused();
}

TEST_F(AuthenticateTest, StoreRequestsCarryTheCredentials) {
  // key-123 is not a confirmed token, so this run goes through all three RPCs and ends by tracking
  // key1's owner.
  run("Bearer key-123");
  auto tokens = requests<store::FindAccessTokenRequest>(stack, "FindAccessToken");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].token(), "key-123");
  auto keys = requests<store::FindApiKeysRequest>(stack, "FindApiKeys");
  ASSERT_EQ(keys.size(), 1u);
  // The key lookup filters on the private key alone and sends no field mask, so whole key records
  // come back.
  EXPECT_TRUE(keys[0].filter().has_private_key());
  EXPECT_FALSE(keys[0].filter().has_created_by_account_id());
  EXPECT_FALSE(keys[0].has_field_mask());
  auto tracked = requests<store::TrackActiveAccountRequest>(stack, "TrackActiveAccount");
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].account_id(), "key-owner-1");

  stack.clear_calls();
  // The empty user name still goes into the username filter, so the account whose username is
  // empty is the one found.
  run(basic(":other"));
  auto accounts = requests<store::FindAccountsRequest>(stack, "FindAccounts");
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_TRUE(accounts[0].filter().has_username());  // set even when empty
  EXPECT_EQ(accounts[0].filter().username(), "");
  EXPECT_FALSE(accounts[0].filter().has_email());

  stack.clear_calls();
  run("Bearer  key-123");  // the credential is not trimmed
  tokens = requests<store::FindAccessTokenRequest>(stack, "FindAccessToken");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].token(), " key-123");
  keys = requests<store::FindApiKeysRequest>(stack, "FindApiKeys");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].filter().private_key(), " key-123");
}

TEST_F(AuthenticateTest, PublicPathsPassUntouched) {
  // FindPlans is public: even a garbage authorization passes, nothing in the metadata changes, and
  // the store is never contacted.
  auto outcome = run("garbage", "/zorvan.user.v1.User/FindPlans");
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(outcome.metadata.all("currentuserid"), (std::vector<std::string_view>{"spoofed-1", "spoofed-2"}));
  EXPECT_TRUE(stack.calls().empty());
}

// A failed TrackActiveAccount is logged with the account id, but the caller is still authenticated
// with the id already set.
TEST_F(AuthenticateTest, TrackingFailureOnlyLogs) {
  stack.fail_next(kStore + "TrackActiveAccount", grpc::Status(StatusCode::UNAVAILABLE, "no tracking"));
  StderrCapture capture;
  auto outcome = run("Bearer key-123");
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(outcome.metadata.all("currentuserid"), std::vector<std::string_view>{"key-owner-1"});
  EXPECT_EQ(capture.records(),
            std::vector<std::string>{"[ERROR zorvan_user_server::authorize] Failed tracking daily active account "
                                     "err=status: Unavailable, message: \"no tracking\", details: [], metadata: "
                                     "MetadataMap { headers: {} } account=key-owner-1"});
}

TEST_F(AuthenticateTest, AccountIdThatCannotBeAHeaderValue) {
  // The user strings hold literal JSON escapes that the server decodes into raw characters. The
  // two control characters cannot go into a header value, so authentication fails with INTERNAL,
  // while a tab followed by a non-ASCII letter is accepted.
  for (auto [user, passes] : {std::pair{std::string("a\\u007fb"), false}, std::pair{std::string("a\\u0001b"), false},
                              std::pair{std::string("a\\tb\\u00e9"), true}}) {
    SCOPED_TRACE(user);
    stack.clear_calls();
    std::string token = jwt(user);
    stack.store().add_access_token(token);
    auto outcome = run("Bearer " + token);
    if (passes) {
      ASSERT_TRUE(outcome.result.has_value());
      EXPECT_EQ(outcome.metadata.all("currentuserid"), std::vector<std::string_view>{"a\tb\xc3\xa9"});
      // Tracking happens only after the header was set, which is why the failing ids never reach
      // TrackActiveAccount.
      EXPECT_EQ(stack.calls(kStore + "TrackActiveAccount").size(), 1u);
    } else {
      ASSERT_FALSE(outcome.result.has_value());
      EXPECT_EQ(outcome.result.error().error_code(), StatusCode::INTERNAL);
      EXPECT_EQ(outcome.result.error().error_message(), "failed to parse header value");
      EXPECT_TRUE(stack.calls(kStore + "TrackActiveAccount").empty());
    }
  }
}

// ---------------------------------------------------------------------------
// can_write / can_read

class AclTest : public StoreTest {
 protected:
  // team-owned has an owner, a creator and the member listed twice. team-ownerless has only a
  // creator and the member, which shows that a creator gains no rights either way.
  void SetUp() override {
    store::Team owned;
    owned.set_id("team-owned");
    owned.set_owner_account_id("team-owner");
    owned.set_created_by_account_id("team-creator");
    owned.add_member_account_ids("member");
    owned.add_member_account_ids("member");
    stack.store().put(owned);
    store::Team ownerless;
    ownerless.set_id("team-ownerless");
    ownerless.set_created_by_account_id("team-creator");
    ownerless.add_member_account_ids("member");
    stack.store().put(ownerless);
  }
  // Counts FindTeam calls since the last clear, so each case can state how many team lookups a
  // rule needs.
  int team_lookups() const { return static_cast<int>(stack.calls(kStore + "FindTeam").size()); }
};

// The lookup counts show the order of the checks. A matching owner account decides both rules with
// no lookup, and an administrator reads with no lookup. Otherwise writing needs one team lookup,
// and reading a non-owner's item needs two, as with the member. When the team is missing the
// result is NOT_FOUND, except that the administrator can still read.
TEST_F(AclTest, Rules) {
  struct Case {
    std::string name;
    acl::Owner owner;
    std::string caller;
    std::optional<bool> write;  // nullopt: fails with NotFound
    int write_lookups;
    std::optional<bool> read;
    int read_lookups;
  };
  using O = acl::Owner;
  const std::string admin(kAdmin);
  const std::vector<Case> cases = {
      {"owner account", O{"me", "team-owned"}, "me", true, 0, true, 0},
      {"owner account, team gone", O{"me", "no-such-team"}, "me", true, 0, true, 0},
      {"team owner", O{"someone", "team-owned"}, "team-owner", true, 1, true, 1},
      {"team owner, no owner account", O{std::nullopt, "team-owned"}, "team-owner", true, 1, true, 1},
      {"member", O{"someone", "team-owned"}, "member", false, 1, true, 2},
      {"team creator", O{"someone", "team-owned"}, "team-creator", false, 1, false, 2},
      {"administrator", O{"someone", "team-owned"}, admin, false, 1, true, 0},
      {"administrator, nothing owned", O{}, admin, false, 0, true, 0},
      {"stranger", O{"someone", "team-owned"}, "stranger", false, 1, false, 2},
      {"stranger, no team", O{"someone", std::nullopt}, "stranger", false, 0, false, 0},
      {"nobody owns it", O{}, "stranger", false, 0, false, 0},
      {"letter case differs", O{"Me", std::nullopt}, "me", false, 0, false, 0},
      {"empty ids are ids", O{"", std::nullopt}, "", true, 0, true, 0},
      {"ownerless team, its creator", O{"someone", "team-ownerless"}, "team-creator", false, 1, false, 2},
      {"ownerless team, member", O{"someone", "team-ownerless"}, "member", false, 1, true, 2},
      {"team gone", O{"someone", "no-such-team"}, "stranger", std::nullopt, 1, std::nullopt, 1},
      {"team gone, administrator reads", O{"someone", "no-such-team"}, admin, std::nullopt, 1, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stack.clear_calls();
    auto write = zorvan::block_on(acl::can_write(backends, c.owner, c.caller));
    EXPECT_EQ(team_lookups(), c.write_lookups);
    stack.clear_calls();
    auto read = zorvan::block_on(acl::can_read(backends, c.owner, c.caller));
    EXPECT_EQ(team_lookups(), c.read_lookups);
    // Both results are checked the same way: an expected value must come back as that bool, and an
    // empty expectation must be a NOT_FOUND error.
    for (auto [got, want] : {std::pair{&write, c.write}, std::pair{&read, c.read}}) {
      if (want) {
        ASSERT_TRUE(got->has_value()) << got->error().error_message();
        EXPECT_EQ(**got, *want);
      } else {
        ASSERT_FALSE(got->has_value());
        EXPECT_EQ(got->error().error_code(), StatusCode::NOT_FOUND);
      }
    }
  }

  // A separate call confirms that the one team lookup asks for the owner's team by its id.
  stack.clear_calls();
  (void)zorvan::block_on(acl::can_write(backends, O{"someone", "team-owned"}, "stranger"));
  auto lookup = requests<store::FindTeamRequest>(stack, "FindTeam");
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0].id(), "team-owned");
}

// The check_ wrappers turn a false answer into PERMISSION_DENIED and log a WARN under the
// subject's target. A NOT_FOUND from the rule is passed through without a record, which is why
// only two records are expected.
TEST_F(AclTest, ChecksLogDenialsAndPassStatuses) {
  // The device subject has a label and an id, which show up in its warning as "device=dev-1"; the
  // account subject has neither, so its warning ends at the account.
  const acl::Subject device{"zorvan_user_server::v1::devices", "a device", "device", "dev-1"};
  const acl::Subject account{"zorvan_user_server::v1::accounts", "an account"};
  StderrCapture capture;

  auto denied = zorvan::block_on(acl::check_can_write(backends, acl::Owner{"someone", "team-owned"}, "member", device));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(denied.error().error_message(), "Permission denied");

  EXPECT_TRUE(
      zorvan::block_on(acl::check_can_read(backends, acl::Owner{"someone", "team-owned"}, "member", device)).has_value());

  // The caller is neither the owner account nor in any team, and no team is named, so reading is
  // refused.
  auto hidden = zorvan::block_on(acl::check_can_read(backends, acl::Owner{"acc-2", std::nullopt}, "acc-1", account));
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().error_code(), StatusCode::PERMISSION_DENIED);

  auto gone = zorvan::block_on(acl::check_can_write(backends, acl::Owner{"someone", "no-such-team"}, "x", device));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().error_code(), StatusCode::NOT_FOUND);

  EXPECT_EQ(capture.records(),
            (std::vector<std::string>{
                "[WARN  zorvan_user_server::v1::devices] Unauthorized attempt to modify a device account=member device=dev-1",
                "[WARN  zorvan_user_server::v1::accounts] Unauthorized attempt to access an account account=acc-1"}));
}

// With no owner account on the team, owner_of falls back to the creator and never names the team
// itself. Once an owner account is set, even to the empty string, owner_of returns it, while
// created_by always gives the creator.
TEST(AclOwnerTest, OwnerMapping) {
  store::Team team;
  team.set_created_by_account_id("creator");
  auto owner = acl::owner_of(team);
  EXPECT_EQ(owner.account_id, "creator");
  EXPECT_EQ(owner.team_id, std::nullopt);
  team.set_owner_account_id("");  // set, even empty
  EXPECT_EQ(acl::owner_of(team).account_id, "");
  EXPECT_EQ(acl::created_by(team).account_id, "creator");
}

// ---------------------------------------------------------------------------
// bootstrap

class BootstrapTest : public StoreTest {
 protected:
  // The settings start-up would read: ADMIN_PASSWORD unset unless a test sets it.
  zorvan::Settings settings;

  // The outcome of one bootstrap run together with the stderr records it wrote.
  struct Run {
    zorvan::Result<void> result;
    std::vector<std::string> records;
  };
  // bootstrap_admin returns its result directly, so no block_on is needed. The password comes from
  // the fixture's settings, which a test can change before calling.
  Run bootstrap() {
    StderrCapture capture;
    auto result = zorvan::user_server::admin_bootstrap::bootstrap_admin(backends, settings.admin_password);
    return {result, capture.records()};
  }
  // Reads the stored administrator account straight from the in-memory store, or nullopt when
  // there is none.
  std::optional<store::Account> admin() { return stack.store().get<store::Account>(std::string(kAdmin)); }
};

// A store that answers every call OK with an empty message: a reply that
// carries no record.
class EmptyReplies {
 public:
  // Port 0 asks for any free port, and BuildAndStart writes the chosen port into port_. All four
  // backends share one channel to this server.
  EmptyReplies() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(&service_);
    server_ = builder.BuildAndStart();
    auto channel = channel_to("http://127.0.0.1:" + std::to_string(port_));
    backends = Backends{channel, channel, channel, channel};
  }
  ~EmptyReplies() { server_->Shutdown(); }

  Backends backends;

 private:
  // Reads one request, then answers with a single empty slice and status OK. Empty bytes parse as
  // a default message, so every lookup gets a successful reply with no record in it.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor() { StartRead(&request_); }
    void OnReadDone(bool) override {
      grpc::Slice empty;
      reply_ = grpc::ByteBuffer(&empty, 1);
      StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
    }
    // Each reactor is created with new in CreateReactor and deletes itself once gRPC reports the
    // call done.
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };
  class Service : public grpc::CallbackGenericService {
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override { return new Reactor; }
  };

  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

// A successful reply with no account in it makes the bootstrap fail without logging anything. The
// same empty reply makes both ACL rules fail with a non-OK status instead of treating the team as
// found.
TEST(EmptyReplyTest, ARecordMissingFromTheReplyIsAnError) {
  EmptyReplies store;
  {
    StderrCapture capture;
    auto bootstrap = zorvan::user_server::admin_bootstrap::bootstrap_admin(store.backends, zorvan::Settings::defaults().admin_password);
    EXPECT_FALSE(bootstrap.has_value());
    EXPECT_TRUE(capture.records().empty());
  }

  // Both rules share one signature, so one loop can call each through a function pointer.
  for (auto rule : {&acl::can_write, &acl::can_read}) {
    auto result = zorvan::block_on(rule(store.backends, acl::Owner{"someone", "team-1"}, "caller"));
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().error_code(), StatusCode::OK);
  }
}

// With an empty store the lookup finds nothing, so bootstrap creates the administrator. The hash
// is copied into the expected message because its salt is random. Comparing serialized bytes then
// proves that only id, username, first name and hash are set. The hash must verify against the
// default password and use cost 12.
TEST_F(BootstrapTest, CreatesTheAccountOnNotFound) {
  auto run = bootstrap();
  ASSERT_TRUE(run.result.has_value()) << run.result.error().error_message();
  EXPECT_EQ(run.records, std::vector<std::string>{"[INFO  zorvan_user_server] Created admin account"});

  auto created = requests<store::CreateAccountRequest>(stack, "CreateAccount");
  ASSERT_EQ(created.size(), 1u);
  store::Account expected;
  expected.set_id(std::string(kAdmin));
  expected.set_username("admin");
  expected.set_first("Admin");
  expected.set_hashed_password(created[0].account().hashed_password());
  EXPECT_EQ(created[0].account().SerializeAsString(), expected.SerializeAsString());
  EXPECT_TRUE(zorvan::bcrypt::verify("brindlek", created[0].account().hashed_password()));
  EXPECT_TRUE(created[0].account().hashed_password().starts_with("$2b$12$"));
}

// An explicitly empty password is kept as the password rather than replaced by the default.
TEST_F(BootstrapTest, EmptyPasswordIsAPassword) {
  settings.admin_password = "";
  ASSERT_TRUE(bootstrap().result.has_value());
  EXPECT_TRUE(zorvan::bcrypt::verify("", admin()->hashed_password()));
  EXPECT_FALSE(zorvan::bcrypt::verify("brindlek", admin()->hashed_password()));
}

// read_settings takes an environment lookup. A value that is not valid UTF-8 is dropped, so the
// default password is used.
TEST_F(BootstrapTest, PasswordThatIsNotUtf8GivesTheDefault) {
  settings = zorvan::user_server::read_settings([](const char* name) -> const char* {
    return std::string_view(name) == "ADMIN_PASSWORD" ? "caf\xe9" : nullptr;
  });
  ASSERT_TRUE(bootstrap().result.has_value());
  EXPECT_TRUE(zorvan::bcrypt::verify("brindlek", admin()->hashed_password()));
}

// On the second run the stored hash already verifies, so only FindAccount is called and the hash
// stays the same.
TEST_F(BootstrapTest, SamePasswordWritesNothing) {
  ASSERT_TRUE(bootstrap().result.has_value());
  const std::string first = admin()->hashed_password();
  stack.clear_calls();
  auto run = bootstrap();
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.records, std::vector<std::string>{"[DEBUG zorvan_user_server] Admin password has not changed"});
  EXPECT_EQ(stack.calls().size(), 1u);  // FindAccount only
  EXPECT_EQ(admin()->hashed_password(), first);
}

// The update has to carry over every stored field, including email, teams, roles and creation
// time, and change only the hash; the expected message is the stored one with the new hash put in.
TEST_F(BootstrapTest, ChangedPasswordRewritesOnlyTheHash) {
  store::Account stored;
  stored.set_id(std::string(kAdmin));
  stored.set_username("admin");
  stored.set_email("root@example.com");
  stored.set_email_confirmed(true);
  stored.set_first("Admin");
  stored.set_last("Istrator");
  stored.add_team_ids("t1");
  stored.add_role_ids("r1");
  stored.mutable_created_at()->set_seconds(12345);
  stored.set_hashed_password(zorvan::bcrypt::hash("old password"));
  stack.store().put(stored);

  settings.admin_password = "new password";
  auto run = bootstrap();
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.records, std::vector<std::string>{"[INFO  zorvan_user_server] Admin password has been updated"});
  auto updates = requests<store::UpdateAccountRequest>(stack, "UpdateAccount");
  ASSERT_EQ(updates.size(), 1u);
  store::Account expected = stored;
  expected.set_hashed_password(updates[0].account().hashed_password());
  EXPECT_EQ(updates[0].account().SerializeAsString(), expected.SerializeAsString());
  EXPECT_TRUE(zorvan::bcrypt::verify("new password", admin()->hashed_password()));
  EXPECT_FALSE(zorvan::bcrypt::verify("old password", admin()->hashed_password()));
}

// Bcrypt uses only the first 72 bytes of a password, so the second password verifies against the
// first hash and no update is sent.
TEST_F(BootstrapTest, SameFirst72BytesCountsAsUnchanged) {
  const std::string base(72, 'x');
  settings.admin_password = base + "one";
  ASSERT_TRUE(bootstrap().result.has_value());
  settings.admin_password = base + "two";
  stack.clear_calls();
  ASSERT_TRUE(bootstrap().result.has_value());
  EXPECT_TRUE(stack.calls(kStore + "UpdateAccount").empty());
}

// A failed lookup is logged as a warning and start-up goes on: nothing is created, and the store
// keeps no admin account.
TEST_F(BootstrapTest, LookupFailureIsPassedOverWithAWarning) {
  stack.fail_next(kStore + "FindAccount", grpc::Status(StatusCode::UNAVAILABLE, "store down"));
  auto run = bootstrap();
  ASSERT_TRUE(run.result.has_value());
  EXPECT_EQ(run.records, std::vector<std::string>{
                             "[WARN  zorvan_user_server] Could not check the admin account err=status: Unavailable, "
                             "message: \"store down\", details: [], metadata: MetadataMap { headers: {} }"});
  EXPECT_EQ(stack.calls().size(), 1u);
  EXPECT_FALSE(admin().has_value());
}

// In each case the store is emptied, an account is seeded if the case asks for one, and one
// failure is armed. Bootstrap must then fail with the given status and message and leave any
// seeded hash as it was.
TEST_F(BootstrapTest, FailuresEndTheStartUp) {
  struct Case {
    std::string name;
    std::string stored_hash;  // empty with `seed` false: no account
    bool seed;
    std::function<void(Stack&)> prepare;
    StatusCode code;
    std::string message;
    std::vector<std::string> records;
  };
  const std::vector<Case> cases = {
      {"empty stored hash", "", true, nullptr, StatusCode::INTERNAL, "Invalid hash: ",
       {"[ERROR zorvan_user_server] Failed validating password e=Invalid hash: "}},
      {"stored text not a hash", "plain", true, nullptr, StatusCode::INTERNAL, "Invalid hash: plain",
       {"[ERROR zorvan_user_server] Failed validating password e=Invalid hash: plain"}},
      {"stored hash not UTF-8", "\xc3", true, nullptr, StatusCode::INTERNAL,
       "incomplete utf-8 byte sequence from index 0", {}},
      {"CreateAccount fails", "", false,
       [](Stack& s) { s.fail_next(kStore + "CreateAccount", grpc::Status(StatusCode::ALREADY_EXISTS, "taken")); },
       StatusCode::ALREADY_EXISTS, "taken", {}},
      {"UpdateAccount fails", "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", true,
       [](Stack& s) { s.fail_next(kStore + "UpdateAccount", grpc::Status(StatusCode::DATA_LOSS, "lost")); },
       StatusCode::DATA_LOSS, "lost", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is cleared because each case seeds its own administrator, or none at all.
    stack.store().clear();
    stack.clear_calls();
    if (c.seed) stack.store().put(account(std::string(kAdmin), "admin", false, c.stored_hash));
    if (c.prepare) c.prepare(stack);
    auto run = bootstrap();
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().error_code(), c.code);
    EXPECT_EQ(run.result.error().error_message(), c.message);
    EXPECT_EQ(run.records, c.records);
    if (c.seed) EXPECT_EQ(admin()->hashed_password(), c.stored_hash);  // never rewritten
  }
}

}  // namespace
