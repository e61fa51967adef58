// Credential building blocks without a store: token verification, base64 and
// UTF-8 texts, the header and scheme rules, bcrypt, the caller lookup, and the
// settings start-up reads.

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "backend/backends.hpp"
#include "core/async.hpp"
#include "core/bcrypt.hpp"
#include "core/call.hpp"
#include "server/auth/authorize.hpp"
#include "server/auth/credentials.hpp"
#include "server/environment.hpp"
#include "server/v1/kit/authorize.hpp"

namespace {

namespace cred = zorvan::user_server::credentials;
using grpc::StatusCode;

// Signing key shared by the token builder and `verify_jwt`; the "other key" case signs with a
// different one to force a signature failure.
constexpr std::string_view kKey = "secret";
// Fixed clock handed to `verify_jwt` as the current time, so every expiry case is an exact offset
// from it rather than from the wall clock.
constexpr std::int64_t kNow = 1'700'000'000;

// Tokens are built with the encoder under test; the round trip at the end of
// `UrlSafeRefusesPaddingAndRoundTrips` checks that encoder against the decoder.
std::string b64url(std::string_view bytes) { return cred::encode_base64url(bytes); }

// Returns the raw HMAC-SHA256 digest bytes, 32 for SHA-256, not a hex text; `length` is filled in
// by `HMAC` and bounds the returned string.
std::string hmac(std::string_view input, std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The key length is narrowed to `int` because that is the parameter type `HMAC` takes; the input
  // bytes are passed unchanged as unsigned chars.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), digest, &length);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// A compact token over the given header and payload texts.
std::string token(std::string_view header, std::string_view payload, std::string_view key = kKey) {
  // The signature covers exactly the two encoded segments joined by a dot, so the payload text
  // reaches the verifier byte for byte, including any malformed JSON a case puts in it.
  std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + b64url(hmac(input, key));
}

constexpr std::string_view kHs256 = R"({"alg":"HS256","typ":"JWT"})";

// `extra` is pasted after the `exp` value and before the closing brace, so it must start with a
// comma: `claims(5, R"(,"x":1)")` gives `{"user":"acc1","exp":5,"x":1}`. Placing `exp` and `user`
// first lets a repeated key in `extra` trigger the duplicate-field cases.
std::string claims(std::int64_t exp, std::string_view extra = "") {
  return R"({"user":"acc1","exp":)" + std::to_string(exp) + std::string(extra) + "}";
}

// ---------------------------------------------------------------------------

struct JwtCase {
  std::string name;
  std::string token;
  // The star convention: "JSON error: *" accepts any message that begins with "JSON error: ".
  std::string error;  // empty: accepted; ends with "*": prefix
};

// Each case is verified at `kNow` with `kKey`; accepted tokens must yield user "acc1", since every
// accepted case is built from `claims`.
TEST(JwtTest, VerifiesExactlyAsSpecified) {
  // Valid for one hour past `kNow`, far outside the leeway window.
  const std::string good = token(kHs256, claims(kNow + 3600));
  std::string tampered = good;
  // Choosing 'B' when the last character is 'A', and 'A' otherwise, guarantees the final signature
  // character really changes.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  // The leeway cases pin the boundary: exp at kNow-60 passes and kNow-61 fails, so 60 seconds of
  // lateness are accepted inclusively. A future nbf and a string iss are accepted, while any
  // string or list aud is refused but a numeric aud is not. Expiry is reported ahead of the
  // audience.
  const std::vector<JwtCase> cases = {
      {"valid", good, ""},
      {"within leeway", token(kHs256, claims(kNow - 59)), ""},
      {"exactly at leeway", token(kHs256, claims(kNow - 60)), ""},
      {"expired beyond leeway", token(kHs256, claims(kNow - 61)), "ExpiredSignature"},
      {"nbf in the future and an iss", token(kHs256, claims(kNow + 10, R"(,"nbf":99999999999,"iss":"x")")), ""},
      {"iss of another type", token(kHs256, claims(kNow + 10, R"(,"iss":7)")), "JSON error: invalid type: integer `7`, expected a string*"},
      {"iss null", token(kHs256, claims(kNow + 10, R"(,"iss":null)")), ""},
      {"unknown members ignored, even repeated", token(kHs256, claims(kNow + 10, R"(,"x":1,"x":[{}])")), ""},
      {"aud string", token(kHs256, claims(kNow + 10, R"(,"aud":"web")")), "InvalidAudience"},
      {"aud list", token(kHs256, claims(kNow + 10, R"(,"aud":["a","b"])")), "InvalidAudience"},
      {"aud empty list", token(kHs256, claims(kNow + 10, R"(,"aud":[])")), "InvalidAudience"},
      {"aud number is no audience", token(kHs256, claims(kNow + 10, R"(,"aud":5)")), ""},
      {"expired wins over aud", token(kHs256, claims(kNow - 100, R"(,"aud":"web")")), "ExpiredSignature"},
      {"bad signature", tampered, "InvalidSignature"},
      {"other key", token(kHs256, claims(kNow + 10), "other!"), "InvalidSignature"},
      {"HS512 header", token(R"({"alg":"HS512"})", claims(kNow + 10)), "InvalidAlgorithm"},
      {"RS256 header", token(R"({"alg":"RS256"})", claims(kNow + 10)), "InvalidAlgorithm"},
      {"EdDSA header", token(R"({"alg":"EdDSA"})", claims(kNow + 10)), "InvalidAlgorithm"},
      {"unknown alg", token(R"({"alg":"none"})", claims(kNow + 10)), "JSON error: unknown variant `none`*"},
      {"alg lower case", token(R"({"alg":"hs256"})", claims(kNow + 10)), "JSON error: unknown variant `hs256`*"},
      {"missing alg", token(R"({"typ":"JWT"})", claims(kNow + 10)), "JSON error: missing field `alg` at line 1 column 13"},
      {"duplicate alg", token(R"({"alg":"HS256","alg":"HS256"})", claims(kNow + 10)), "JSON error: duplicate field `alg`*"},
      {"header not an object", token(R"(["HS256"])", claims(kNow + 10)), "JSON error: invalid type: sequence, expected struct Header*"},
      {"duplicate exp", token(kHs256, claims(kNow + 10, R"(,"exp":1)")), "JSON error: duplicate field `exp`*"},
      {"duplicate user", token(kHs256, claims(kNow + 10, R"(,"user":"b")")), "JSON error: duplicate field `user`*"},
      {"duplicate aud", token(kHs256, claims(kNow + 10, R"(,"aud":1,"aud":2)")), "JSON error: duplicate field `aud`*"},
      {"duplicate nbf", token(kHs256, claims(kNow + 10, R"(,"nbf":1,"nbf":2)")), "JSON error: duplicate field `nbf`*"},
      {"duplicate sub", token(kHs256, claims(kNow + 10, R"(,"sub":"a","sub":"b")")), "JSON error: duplicate field `sub`*"},
      {"missing exp", token(kHs256, R"({"user":"a"})"), "JSON error: missing field `exp` at line 1 column 12"},
      {"missing user", token(kHs256, R"({"exp":99999999999})"), "JSON error: missing field `user`*"},
      {"exp as string", token(kHs256, R"({"user":"a","exp":"1"})"), "JSON error: invalid type: string \"1\", expected u64*"},
      {"exp as fraction", token(kHs256, R"({"user":"a","exp":99999999999.5})"), "JSON error: invalid type: floating point*"},
      {"exp negative", token(kHs256, R"({"user":"a","exp":-1})"), "JSON error: invalid value: integer `-1`, expected u64*"},
      {"user not a string", token(kHs256, R"({"user":5,"exp":99999999999})"), "JSON error: invalid type: integer `5`, expected a string*"},
      {"claims not an object", token(kHs256, "\"x\""), "JSON error: invalid type: string \"x\", expected struct Claims*"},
      {"trailing characters", token(kHs256, claims(kNow + 10) + "x"), "JSON error: *"},
      {"not JSON", token(kHs256, "{user"), "JSON error: *"},
      {"no dots", "abc", "InvalidToken"},
      {"one dot", "abc.def", "InvalidToken"},
      {"empty", "", "InvalidToken"},
      {"bad base64 header", "a*b." + b64url(claims(kNow)) + ".sig", "Base64 error: Invalid symbol 42, offset 1."},
      {"padded header", b64url(kHs256) + "=." + b64url(claims(kNow)) + ".sig", "Base64 error: *"},
      {"bad base64 payload",
       [] {
         // The payload segment here carries base64 padding, and the signature is computed over it,
         // so verification gets past the signature and fails only when the padded payload is
         // decoded.
         std::string input = b64url(kHs256) + ".e30=";
         return input + "." + b64url(hmac(input, kKey));
       }(),
       "Base64 error: Invalid padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verification always uses `kKey` and `kNow`; only the token varies between cases.
    auto result = cred::verify_jwt(c.token, kKey, kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(result->user, "acc1");
    } else {
      ASSERT_FALSE(result.has_value());
      // For a star-suffixed expectation only the text before the star is compared, as a prefix of
      // the actual error.
      if (c.error.ends_with('*'))
        EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1))) << result.error();
      else
        EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(JwtTest, ClaimsAreTakenAsWritten) {
  // The largest u64 value is accepted as `exp`, and an empty user is passed through rather than
  // refused.
  auto result = cred::verify_jwt(token(kHs256, R"({"user":"","exp":18446744073709551615,"iss":"me"})"), kKey, kNow);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->user, "");
  // 18446744073709551615 is 2^64−1, so `exp` is held as an unsigned 64-bit value without clamping.
  EXPECT_EQ(result->exp, 18446744073709551615ULL);
  EXPECT_EQ(result->iss, "me");
}

// A lookup that answers `nullptr` for every name simulates an empty environment; the fallback
// secret is six bytes long, matching the value expected in `ValuesAndFallbacks`.
TEST(JwtTest, SecretDefaultsToBuiltInKey) {
  // JWT_SECRET unset.
  EXPECT_EQ(zorvan::user_server::read_settings([](const char*) { return nullptr; }).jwt_secret.size(), 6u);
}

// ---------------------------------------------------------------------------

TEST(Base64Test, StandardDecodingTexts) {
  // An empty `error` means the input must decode to `decoded`; otherwise the exact error text is
  // compared.
  struct Case {
    std::string input;
    std::string decoded;
    std::string error;
  };
  // The standard alphabet requires padding up to a multiple of four characters. Errors name the
  // offending byte in decimal ('*' is 42, '=' is 61) and its offset. "YR==" and "YWJ=" fail
  // because their last symbol carries nonzero bits beyond the decoded bytes: 'R' leaves 0001 after
  // the single byte. '-' and '_' belong only to the URL-safe alphabet.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"YWRtaW46YnJpbmRsZWs=", "admin:brindlek", ""},
      {"YQ==", "a", ""},
      {"YWI=", "ab", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"YQ", "", "Invalid padding"},
      {"YWI", "", "Invalid padding"},
      {"YQ=", "", "Invalid padding"},
      {"YQ===", "", "Invalid symbol 61, offset 2."},
      {"YWJj*", "", "Invalid symbol 42, offset 4."},
      {"Y*Jj", "", "Invalid symbol 42, offset 1."},
      {"YWJjZ", "", "Invalid input length: 5"},
      {"Y", "", "Invalid input length: 1"},
      {"YR==", "", "Invalid last symbol 82, offset 1."},
      {"YWJ=", "", "Invalid last symbol 74, offset 2."},
      {"=YWJ", "", "Invalid symbol 61, offset 0."},
      {"Y=Jj", "", "Invalid symbol 61, offset 1."},
      {"YQ==YQ==", "", "Invalid symbol 61, offset 2."},
      {"YW-_", "", "Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto result = cred::decode_base64(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, c.decoded);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(Base64Test, UrlSafeRefusesPaddingAndRoundTrips) {
  // The URL-safe decoder takes unpadded input, so two characters decode to one byte here, the
  // input that the standard decoder above rejects.
  EXPECT_EQ(cred::decode_base64url("YQ").value(), "a");
  EXPECT_EQ(cred::decode_base64url("-_-_").value(), "\xfb\xff\xbf");
  // Padding is refused outright, and '+' (43) is rejected at offset 0 because it is not in the
  // URL-safe alphabet.
  EXPECT_EQ(cred::decode_base64url("YQ==").error(), "Invalid padding");
  EXPECT_EQ(cred::decode_base64url("+/+/").error(), "Invalid symbol 43, offset 0.");
  // Inputs of lengths 0 to 4 cover every remainder modulo 3, the cases where the unpadded encoding
  // ends with 0, 2 or 3 characters in its final group.
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\xfd\x00\x01"}) EXPECT_EQ(cred::decode_base64url(b64url(s)).value(), s);
}

// `utf8_error` returns nothing for valid text. Otherwise it reports either an invalid sequence,
// with its length and start index, or a sequence cut short by the end of the input.
TEST(Utf8Test, ErrorTexts) {
  EXPECT_EQ(cred::utf8_error("plain ascii"), std::nullopt);
  EXPECT_EQ(cred::utf8_error("h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(cred::utf8_error("ab\xff"), "invalid utf-8 sequence of 1 bytes from index 2");
  EXPECT_EQ(cred::utf8_error("a\xc3"), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(cred::utf8_error("\xe2\x82"), "incomplete utf-8 byte sequence from index 0");
  // A three-byte lead followed by one continuation byte and then 'x' is reported as an invalid
  // sequence of 2 bytes: the lead and the continuation it did accept.
  EXPECT_EQ(cred::utf8_error("\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 0");
  EXPECT_EQ(cred::utf8_error("\xf0\x9f\x98x"), "invalid utf-8 sequence of 3 bytes from index 0");
  // Surrogate code points and overlong encodings are refused at their lead byte, so the reported
  // length is 1.
  EXPECT_EQ(cred::utf8_error("\xed\xa0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // surrogate
  EXPECT_EQ(cred::utf8_error("\xc0\xaf"), "invalid utf-8 sequence of 1 bytes from index 0");      // overlong
}

// ---------------------------------------------------------------------------

// Header and scheme rules that answer before any store call.
TEST(AuthenticateTest, HeaderAndSchemeCases) {
  // `passes` means `authenticate` returns a value; `code` and `message` are only checked for
  // failing cases.
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> authorization;  // values in order; none: no entry
    bool passes;
    StatusCode code = StatusCode::OK;
    std::string message;
  };
  const std::string required = "An authorization header is required";
  const std::string unsupported = "Unsupported authorization mechanism; use Bearer";
  // Public methods are matched on the final path segment, exactly and case-sensitively, and such
  // paths pass whatever header is sent. Header bytes outside visible ASCII fail with
  // INVALID_ARGUMENT before the scheme is checked. The scheme must be "Bearer" followed by a
  // space, and only the first authorization entry is examined.
  const std::vector<Case> cases = {
      {"public path, no header", "/zorvan.user.v1.User/FindPlans", {}, true},
      {"public suffix on unknown path", "/zorvan.user.v1.User/Whatever/Noop", {}, true},
      {"public path, garbage header", "/zorvan.user.v1.User/Noop", {"\x80"}, true},
      {"one letter more", "/zorvan.user.v1.User/FindPlansX", {}, false, StatusCode::UNAUTHENTICATED, required},
      {"lower case", "/zorvan.user.v1.User/findplans", {}, false, StatusCode::UNAUTHENTICATED, required},
      {"no header", "/zorvan.user.v1.User/FindDevice", {}, false, StatusCode::UNAUTHENTICATED, required},
      {"byte 0x80", "/zorvan.user.v1.User/FindDevice", {"Bearer \x80"}, false, StatusCode::INVALID_ARGUMENT,
       "failed to convert header to a str"},
      {"byte 0x7f before the scheme", "/zorvan.user.v1.User/FindDevice", {"\x7f"}, false,
       StatusCode::INVALID_ARGUMENT, "failed to convert header to a str"},
      {"lower-case scheme", "/zorvan.user.v1.User/FindDevice", {"bearer abc"}, false, StatusCode::UNAUTHENTICATED,
       unsupported},
      {"no space", "/zorvan.user.v1.User/FindDevice", {"Bearer"}, false, StatusCode::UNAUTHENTICATED, unsupported},
      {"Basic without space", "/zorvan.user.v1.User/FindDevice", {"Basicabc"}, false, StatusCode::UNAUTHENTICATED,
       unsupported},
      {"other scheme", "/zorvan.user.v1.User/FindDevice", {"Digest x"}, false, StatusCode::UNAUTHENTICATED,
       unsupported},
      {"empty value", "/zorvan.user.v1.User/FindDevice", {""}, false, StatusCode::UNAUTHENTICATED, unsupported},
      {"only the first entry counts", "/zorvan.user.v1.User/FindDevice", {"Token x", "Bearer abc"}, false,
       StatusCode::UNAUTHENTICATED, unsupported},
  };
  zorvan::Backends none;  // these cases never reach the store
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh call over the empty backends, so metadata from one case cannot leak
    // into the next.
    zorvan::Call call{{}, none};
    for (const auto& v : c.authorization) call.metadata.add("authorization", v);
    // A client-sent current-user entry is present in every case; passing cases then check that it
    // is still the only value, read back under the lower-case key.
    call.metadata.add("currentUserID", "spoofed");
    // `block_on` drives the asynchronous `authenticate` to completion on the test thread.
    auto result = zorvan::block_on(zorvan::user_server::authorize::authenticate(call, c.path));
    if (c.passes) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(call.metadata.all("currentuserid"), std::vector<std::string_view>{"spoofed"});
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().error_code(), c.code);
      EXPECT_EQ(result.error().error_message(), c.message);
    }
  }
}

// `authorize` returns the first currentuserid value as given, even an empty one or one holding a
// tab. An absent entry is UNAUTHENTICATED, and a value with non-ASCII bytes, even valid UTF-8, is
// INVALID_ARGUMENT.
TEST(CallerLookupTest, ReadsCurrentUserId) {
  zorvan::Backends none;
  // Builds a fresh call and adds the values in order, so "acc1" is the first entry in the first
  // lookup.
  auto lookup = [&](std::vector<std::string> values) {
    zorvan::Call call{{}, none};
    for (auto& v : values) call.metadata.add("currentuserid", v);
    return zorvan::user_server::v1::authorize::authorize(call);
  };
  EXPECT_EQ(lookup({"acc1", "acc2"}).value(), "acc1");
  EXPECT_EQ(lookup({""}).value(), "");
  EXPECT_EQ(lookup({"a\tb"}).value(), "a\tb");
  auto missing = lookup({});
  EXPECT_EQ(missing.error().error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(missing.error().error_message(), "Authentication required");
  auto bad = lookup({"caf\xc3\xa9"});
  EXPECT_EQ(bad.error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(bad.error().error_message(), "failed to convert metadata to a str");
}

// ---------------------------------------------------------------------------

TEST(BcryptTest, HashAndVerify) {
  // A bcrypt hash text is 60 characters; the prefix fixes version 2b and cost 12.
  const std::string hash = zorvan::bcrypt::hash("brindlek");
  ASSERT_EQ(hash.size(), 60u);
  EXPECT_TRUE(hash.starts_with("$2b$12$"));
  EXPECT_NE(hash, zorvan::bcrypt::hash("brindlek"));  // fresh salt
  EXPECT_TRUE(zorvan::bcrypt::verify("brindlek", hash));
  EXPECT_FALSE(zorvan::bcrypt::verify("brindlex", hash));
  // An empty password must not match a hash of a non-empty one.
  EXPECT_FALSE(zorvan::bcrypt::verify("", hash));

  // Hashing the empty password is allowed and produces a hash that only the empty password
  // verifies.
  const std::string empty = zorvan::bcrypt::hash("");
  EXPECT_TRUE(zorvan::bcrypt::verify("", empty));
  EXPECT_FALSE(zorvan::bcrypt::verify("a", empty));
}

// Bytes after the 72nd are ignored: both tails match the same hash, while dropping one byte of the
// 72 changes the result.
TEST(BcryptTest, OnlyTheFirst72BytesCount) {
  const std::string base(72, 'p');
  const std::string hash = zorvan::bcrypt::hash(base + "tail one");
  EXPECT_TRUE(zorvan::bcrypt::verify(base, hash));
  EXPECT_TRUE(zorvan::bcrypt::verify(base + "other tail", hash));
  EXPECT_FALSE(zorvan::bcrypt::verify(base.substr(0, 71), hash));
}

// `check` reports a match as a boolean and a malformed hash as an error; the three version
// prefixes share one digest.
TEST(BcryptTest, HashesOfOtherImplementations) {
  // Published test vectors, cost 5, written as "2a", "2b" and "2y".
  const std::string digest = "$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  for (std::string version : {"$2a", "$2b", "$2y"}) {
    SCOPED_TRACE(version);
    // `.value()` would throw if `check` returned an error, so refusing any of the three prefixes
    // fails the test, not just a wrong boolean.
    EXPECT_TRUE(zorvan::bcrypt::check("U*U", version + digest).value());
    EXPECT_FALSE(zorvan::bcrypt::check("U*U*", version + digest).value());
  }
}

TEST(BcryptTest, BrokenHashesAreErrors) {
  // The inputs cover an empty text, no structure at all, a too-short tail, an unknown version, a
  // non-numeric cost, and a full-length tail with a character outside the hash alphabet. `check`
  // must give a non-empty error, and `verify` must return false instead of throwing.
  for (std::string broken : {std::string(), std::string("not a hash"), std::string("$2b$12$short"),
                             "$3b$12$" + std::string(53, 'a'), "$2b$xx$" + std::string(53, 'a'),
                             "$2b$12$" + std::string(52, 'a') + "!"}) {
    SCOPED_TRACE(broken);
    auto result = zorvan::bcrypt::check("pw", broken);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().empty());
    EXPECT_FALSE(zorvan::bcrypt::verify("pw", broken));
  }
  // The error text is "Invalid hash: " followed by the offending hash, which here is empty.
  EXPECT_EQ(zorvan::bcrypt::check("pw", "").error(), "Invalid hash: ");
}

// ---------------------------------------------------------------------------
// settings

// An environment that sets only `variables`.
zorvan::user_server::Lookup environment(std::map<std::string, std::string> variables) {
  // The map is moved into the lambda, and the returned `c_str()` pointers point into that copy, so
  // they are valid only while the lambda object lives.
  return [variables = std::move(variables)](const char* name) -> const char* {
    auto found = variables.find(name);
    return found == variables.end() ? nullptr : found->second.c_str();
  };
}

// With nothing set, the email confirmation secret falls back to the JWT secret, and the optional
// settings stay unset rather than empty.
TEST(SettingsTest, NothingSetGivesTheDefaults) {
  const zorvan::Settings read = zorvan::user_server::read_settings(environment({}));
  EXPECT_EQ(read.store_url, "http://localhost:3001");
  EXPECT_EQ(read.lambda_url, "http://localhost:3002");
  EXPECT_EQ(read.reconfig_url, "http://localhost:3003");
  EXPECT_EQ(read.agent_url, "http://localhost:3004");
  EXPECT_EQ(read.port, "3005");
  EXPECT_EQ(read.admin_password, "brindlek");
  EXPECT_TRUE(cred::is_built_in_key(read.jwt_secret));
  EXPECT_EQ(read.email_confirmation_secret, read.jwt_secret);
  EXPECT_EQ(read.console_url, "http://localhost:4200");
  EXPECT_EQ(read.email_domain, "zorvan.io");
  EXPECT_FALSE(read.smtp_url);
  EXPECT_FALSE(read.stripe_access_token);
  EXPECT_EQ(read.stripe_api_url, "https://api.stripe.com");
  EXPECT_FALSE(read.ssl_cert_file);
  EXPECT_FALSE(read.ssl_cert_dir);
}

// Each case sets a single variable and reads one field, so a fallback is observed in isolation
// from the other settings.
TEST(SettingsTest, ValuesAndFallbacks) {
  using Field = std::function<std::optional<std::string>(const zorvan::Settings&)>;
  // A plain string member is returned inside an optional that is never empty, so text and optional
  // fields compare through the same `Field` type.
  auto text = [](std::string zorvan::Settings::*member) -> Field {
    return [member](const zorvan::Settings& s) { return s.*member; };
  };
  auto optional = [](std::optional<std::string> zorvan::Settings::*member) -> Field {
    return [member](const zorvan::Settings& s) { return s.*member; };
  };
  struct Case {
    std::string variable;
    std::string value;
    Field field;
    std::optional<std::string> expected;  // none: unset
  };
  // A single byte above 0x7f with no continuation byte, which makes the value invalid UTF-8.
  const std::string not_utf8 = "caf\xe9";
  // Non-UTF-8 values fall back: text fields take their default, and optional fields stay unset.
  // Empty values are kept as given, except for JWT_SECRET and STRIPE_API_URL, which fall back.
  // EMAIL_CONFIRMATION_SECRET keeps even non-UTF-8 bytes, and a set JWT_SECRET also fills the
  // email confirmation secret when that one is unset.
  const std::vector<Case> cases = {
      {"STORE_URL", "https://store.example:9", text(&zorvan::Settings::store_url), "https://store.example:9"},
      {"AGENT_URL", not_utf8, text(&zorvan::Settings::agent_url), "http://localhost:3004"},
      {"PORT", "", text(&zorvan::Settings::port), ""},
      {"ADMIN_PASSWORD", "", text(&zorvan::Settings::admin_password), ""},
      {"ADMIN_PASSWORD", not_utf8, text(&zorvan::Settings::admin_password), "brindlek"},
      {"JWT_SECRET", "k", text(&zorvan::Settings::jwt_secret), "k"},
      {"JWT_SECRET", "k", text(&zorvan::Settings::email_confirmation_secret), "k"},
      {"JWT_SECRET", "", text(&zorvan::Settings::jwt_secret), "Zorvan"},
      {"JWT_SECRET", not_utf8, text(&zorvan::Settings::jwt_secret), "Zorvan"},
      {"EMAIL_CONFIRMATION_SECRET", not_utf8, text(&zorvan::Settings::email_confirmation_secret), not_utf8},
      {"CONSOLE_URL", not_utf8, text(&zorvan::Settings::console_url), "http://localhost:4200"},
      {"EMAIL_DOMAIN", "example.test", text(&zorvan::Settings::email_domain), "example.test"},
      {"SMTP_URL", "", optional(&zorvan::Settings::smtp_url), ""},
      {"SMTP_URL", not_utf8, optional(&zorvan::Settings::smtp_url), std::nullopt},
      {"STRIPE_ACCESS_TOKEN", "", optional(&zorvan::Settings::stripe_access_token), ""},
      {"STRIPE_API_URL", "", text(&zorvan::Settings::stripe_api_url), "https://api.stripe.com"},
      {"STRIPE_API_URL", "https://stub", text(&zorvan::Settings::stripe_api_url), "https://stub"},
      {"SSL_CERT_FILE", "", optional(&zorvan::Settings::ssl_cert_file), ""},
      {"SSL_CERT_DIR", "/certs", optional(&zorvan::Settings::ssl_cert_dir), "/certs"},
  };
  for (const auto& c : cases) {
    // Only the case's variable is visible, so every other setting takes its default.
    const zorvan::Settings read = zorvan::user_server::read_settings(environment({{c.variable, c.value}}));
    EXPECT_EQ(c.field(read), c.expected) << c.variable << "=" << c.value;
  }
}

}  // namespace
