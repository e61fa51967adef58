// The host name rule: never crashes, and agrees with its definition checked
// label by label here.
// fuzz-sources: src/server/text/hostname.cpp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "server/text/hostname.hpp"

namespace {

// A label must be non-empty, start and end with an ASCII letter or digit, and hold only those and
// hyphens: "a-1" passes, "-a" and "a-" fail.
bool label_ok(std::string_view l) {
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (l.empty() || !alnum(l.front()) || !alnum(l.back())) return false;
  for (char c : l)
    if (!alnum(c) && c != '-') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool expected = !text.empty();
  std::size_t start = 0;
  // Checks each dot-separated label in turn and stops at the first bad one; a leading, trailing or
  // doubled dot yields an empty label, so "a..b" and "a." are both refused.
  while (expected) {
    const std::size_t dot = text.find('.', start);
    expected = label_ok(text.substr(start, dot == text.npos ? text.npos : dot - start));
    if (dot == text.npos) break;
    start = dot + 1;
  }
  if (zorvan::user_server::hostname::valid(text) != expected) {
    std::fprintf(stderr, "the rule disagrees with its definition\n");
    std::abort();
  }
  return 0;
}
