#pragma once

#include <expected>
#include <string>
#include <string_view>

// Password hashes in the bcrypt text form "$2b$12$<22 salt><31 hash>".
// Only the first 72 bytes of a password count; longer ones are cut.
namespace zorvan::bcrypt {

inline constexpr unsigned kCost = 12;
inline constexpr std::size_t kMaxPasswordBytes = 72;

// Hashes with cost 12 and a fresh random salt (version "2b", 60 characters).
// Throws std::runtime_error with the reason when hashing fails (a password
// holding a NUL byte in its first 72 bytes, no randomness).
std::string hash(std::string_view password);

// Whether `password` matches `hash`; the cost and salt come from the hash.
// An error text when `hash` is not a bcrypt hash (the empty text is not one).
std::expected<bool, std::string> check(std::string_view password, std::string_view hash);

// check() with a broken hash counted as no match.
bool verify(std::string_view password, std::string_view hash);

}  // namespace zorvan::bcrypt
