/*
 * Checks host-name syntax by splitting the text at each dot and testing every label for letters,
 * digits and hyphens, with a letter or digit at both ends.
 */
#include "server/text/hostname.hpp"

namespace zorvan::user_server::hostname {

bool valid(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    // An empty label rejects a leading, trailing or doubled dot, such as ".a", "a." or "a..b".
    if (label.empty() || !alnum(label.front()) || !alnum(label.back())) return false;
    for (char c : label)
      if (!alnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace zorvan::user_server::hostname
