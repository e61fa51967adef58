#pragma once

// E-mail addresses and mailboxes in the strict grammar of Internet messages:
// no obsolete forms, comments and folding white space only where the grammar
// allows them, UTF-8 text allowed where ASCII text is (internationalised mail).

#include <optional>
#include <string>
#include <string_view>

namespace zorvan::user_server::email_address {

// One parsed address, without comments or folding white space.
struct Address {
  std::string local;   // dot-atom text, or a quoted string in its quoted form
  std::string domain;  // dot-atom text, or a domain literal with its brackets
  // "local@domain", as an SMTP envelope and a header write it.
  std::string text() const { return local + "@" + domain; }
};

// A mailbox: an address with an optional display name.
struct Mailbox {
  std::optional<std::string> name;  // unquoted, unfolded
  Address address;
};

// The whole text as one addr-spec (local part, at sign, domain);
// nothing when it is anything else.
std::optional<Address> parse_address(std::string_view text);

// The whole text as one mailbox: `Name <local@domain>`, `<local@domain>` or
// `local@domain`; nothing when it is anything else.
std::optional<Mailbox> parse_mailbox(std::string_view text);

}  // namespace zorvan::user_server::email_address
