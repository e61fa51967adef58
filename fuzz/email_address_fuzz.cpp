// The e-mail address parser: never crashes, and what it reads it reads again
// from its own output.
// fuzz-sources: src/server/text/email_address.cpp

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

#include "server/text/email_address.hpp"

namespace {

namespace ea = zorvan::user_server::email_address;

void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

// `local@domain` as written by an address parses back into the same parts.
void parses_back(const ea::Address& address) {
  auto again = ea::parse_address(address.text());
  require(again.has_value());
  require(again->local == address.local && again->domain == address.domain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto address = ea::parse_address(text);
  auto mailbox = ea::parse_mailbox(text);
  if (address) {
    parses_back(*address);
    require(mailbox.has_value());  // an addr-spec is a mailbox too
  }
  if (mailbox) {
    parses_back(mailbox->address);
    if (!mailbox->name) {
      // Without a display name the text is `<addr-spec>` or a bare addr-spec.
      auto angled = ea::parse_mailbox("<" + mailbox->address.text() + ">");
      require(angled.has_value() && !angled->name);
      require(angled->address.local == mailbox->address.local && angled->address.domain == mailbox->address.domain);
    }
  }
  return 0;
}
