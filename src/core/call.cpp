/*
 * Keys are lowered when add stores them; lookups lower only the key asked for, byte by byte. add
 * keeps earlier entries, replace erases every match before appending, first gives the earliest
 * value under a key and all gives every one in insertion order.
 */
#include "core/call.hpp"

#include <algorithm>

namespace zorvan {
namespace {

// Metadata keys are ASCII.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = lower(c);
  return out;
}

// Only `key` is lowered, since stored keys already are: "Authorization" matches a stored
// "authorization".
bool same_key(std::string_view stored, std::string_view key) {
  return stored.size() == key.size() &&
         std::equal(stored.begin(), stored.end(), key.begin(), [](char a, char b) { return a == lower(b); });
}

}  // namespace

void Metadata::add(std::string_view key, std::string value) { entries_.emplace_back(lower(key), std::move(value)); }

void Metadata::replace(std::string_view key, std::string value) {
  std::erase_if(entries_, [&](const auto& e) { return same_key(e.first, key); });
  add(key, std::move(value));
}

std::optional<std::string_view> Metadata::first(std::string_view key) const {
  for (const auto& [k, v] : entries_)
    if (same_key(k, key)) return v;
  return std::nullopt;
}

std::vector<std::string_view> Metadata::all(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_)
    if (same_key(k, key)) out.push_back(v);
  return out;
}

}  // namespace zorvan
