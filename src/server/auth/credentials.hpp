#pragma once

// The two credential checks behind the authentication stage: a bearer token
// (a JSON Web Token the store confirms, or an API key) and Basic credentials
// (user name and password). Each turns the credential text into an account id
// or a status; their log records have the target zorvan_user_server::authorize.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/task.hpp"

namespace zorvan {
struct Backends;
}  // namespace zorvan

namespace zorvan::user_server::credentials {

// Whether `key` is the built-in key of access tokens (Settings::jwt_secret's
// default), which anyone who reads the source knows.
bool is_built_in_key(std::string_view key);

// ---- checks

// Bearer: FindAccessToken; a confirmed token must verify as a JSON Web Token
// signed with `key` (InvalidArgument with the failure text otherwise); an
// unconfirmed one is looked up as an API key's private key (Unauthenticated
// "Invalid bearer token" when none has it). `key` must outlive the task.
Task<Result<std::string>> check_bearer(const Backends& backends, std::string_view key, std::string_view token);

// Basic: base64 of "user:password"; the password is everything after the first
// ":". Only accounts with a confirmed e-mail address, and the built-in
// administrator, are tried, in the store's order; each password check runs on
// the blocking-work pool.
Task<Result<std::string>> check_basic(const Backends& backends, std::string_view credential);

// ---- building blocks

// Standard base64 ("+", "/", "=" padding required, no stray bits). Errors:
// "Invalid symbol 61, offset 3.", "Invalid input length: 5",
// "Invalid last symbol 66, offset 2.", "Invalid padding".
std::expected<std::string, std::string> decode_base64(std::string_view text);
// base64url without padding, with the same error texts.
std::expected<std::string, std::string> decode_base64url(std::string_view text);
std::string encode_base64url(std::string_view bytes);

// The 32 bytes of HMAC-SHA256 of `input` under `key`.
std::string hmac_sha256(std::string_view input, std::string_view key);

// Nothing for valid UTF-8, else "invalid utf-8 sequence of 1 bytes from index 3"
// or "incomplete utf-8 byte sequence from index 3".
std::optional<std::string> utf8_error(std::string_view bytes);

struct Claims {
  std::optional<std::string> iss;
  std::uint64_t exp = 0;
  std::string user;
};

// Verifies an HS256 token with `key` at the time `now` (seconds since 1970).
// Failure texts: "InvalidToken", "InvalidAlgorithm", "InvalidSignature",
// "Base64 error: ...", "JSON error: ...", "ExpiredSignature", "InvalidAudience".
std::expected<Claims, std::string> verify_jwt(std::string_view token, std::string_view key, std::int64_t now);

}  // namespace zorvan::user_server::credentials
