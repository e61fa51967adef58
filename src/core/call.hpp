#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/settings.hpp"

namespace zorvan {

// The four backend channels (backend/backends.hpp).
struct Backends;

// Request metadata of one call: keys compare without regard to case and are
// kept in lower case; values keep their order.
class Metadata {
 public:
  void add(std::string_view key, std::string value);
  void reserve(std::size_t entries) { entries_.reserve(entries); }
  // Removes every value under `key`, then adds `value`.
  void replace(std::string_view key, std::string value);
  std::optional<std::string_view> first(std::string_view key) const;
  std::vector<std::string_view> all(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// The metadata key under which the authentication stage hands the caller's
// account id to the handlers.
inline constexpr std::string_view kCurrentUserId = "currentUserID";

// One RPC as a handler sees it.
struct Call {
  Metadata metadata;
  const Backends& backends;
  // The server's settings, as read at start-up.
  const Settings& settings = Settings::defaults();
};

}  // namespace zorvan
