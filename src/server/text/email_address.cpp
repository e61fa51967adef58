/*
 * Parses e-mail address text by recursive descent over the addr-spec and name-addr grammar,
 * allowing comments and folding white space where the grammar does. Each Parser rule saves the
 * position and puts it back on failure, so a caller can try one alternative and then another from
 * the same point. parse_address needs one addr-spec that covers the whole text. parse_mailbox
 * first tries a name-addr, then resets and tries a bare addr-spec. Comments and folding white
 * space are consumed but never copied into the result, and a quoted local part is rewritten by
 * quoted_form.
 */
#include "server/text/email_address.hpp"

#include <cstring>

namespace zorvan::user_server::email_address {
namespace {

// Bounds comment nesting so deeply nested parentheses cannot recurse without limit: at this depth
// a further "(" is refused, and the enclosing comment then fails.
constexpr int kMaxCommentDepth = 64;

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// The c != 0 test is needed because strchr also matches the terminating NUL, so a zero byte would
// otherwise count as atext.
bool ascii_atext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}
// qtext is printable ASCII except the double quote (34) and the backslash (92).
bool ascii_qtext(unsigned char c) { return c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126); }
// ctext is printable ASCII except the parentheses (40, 41) and the backslash (92).
bool ascii_ctext(unsigned char c) { return (c >= 33 && c <= 39) || (c >= 42 && c <= 91) || (c >= 93 && c <= 126); }
// dtext is printable ASCII except "[", "\" and "]" (91 to 93).
bool ascii_dtext(unsigned char c) { return (c >= 33 && c <= 90) || (c >= 94 && c <= 126); }
bool ascii_vchar(unsigned char c) { return c >= 33 && c <= 126; }

// Recursive descent over the grammar. Every rule either consumes its match and
// answers true, or leaves the position where it was and answers false.
class Parser {
 public:
  // Only a view is kept, so the text must outlive the parser.
  explicit Parser(std::string_view text) : s_(text) {}

  bool at_end() const { return pos_ == s_.size(); }
  // Lets parse_mailbox retry the same text as a bare address after name_addr has failed.
  void reset() { pos_ = 0; }

  // addr-spec = local-part "@" domain
  bool addr_spec(Address& out) {
    // `out` is assigned only on success, so a failed attempt leaves the caller's Address
    // untouched.
    std::size_t save = pos_;
    Address a;
    if (local_part(a.local) && eat('@') && domain(a.domain)) {
      out = std::move(a);
      return true;
    }
    pos_ = save;
    return false;
  }

  // name-addr = [display-name] angle-addr
  // angle-addr = [CFWS] "<" addr-spec ">" [CFWS]
  bool name_addr(Mailbox& out) {
    std::size_t save = pos_;
    std::string name;
    // phrase consumes nothing when there is no display name, because atom and quoted_string each
    // restore on failure. For "a@b", "a" is read as a word, the missing "<" fails, and the whole
    // rule rewinds.
    bool named = phrase(name);
    cfws();
    Address a;
    if (!eat('<') || !addr_spec(a) || !eat('>')) {
      pos_ = save;
      return false;
    }
    cfws();
    // An empty quoted name, as in `"" <a@b>`, still counts as named and gives an empty string
    // rather than no name.
    out.name = named ? std::optional<std::string>(std::move(name)) : std::nullopt;
    out.address = std::move(a);
    return true;
  }

 private:
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  // One UTF-8 encoded character outside ASCII, appended to `out`.
  bool utf8_non_ascii(std::string* out) {
    // Accepts only well-formed UTF-8. The lead byte sets the length, and the narrowed second-byte
    // range rejects overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
    // For example, C3 A9 has length 2 with its second byte inside 80..BF, so it is accepted.
    if (pos_ >= s_.size()) return false;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s_[i]); };
    unsigned char lead = byte(pos_);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead == 0xE0) len = 3, lo = 0xA0;
    else if (lead == 0xED) len = 3, hi = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) len = 3;
    else if (lead == 0xF0) len = 4, lo = 0x90;
    else if (lead == 0xF4) len = 4, hi = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) len = 4;
    else return false;
    // A sequence cut off by the end of the text fails before any byte past the view is read.
    if (pos_ + len > s_.size()) return false;
    if (byte(pos_ + 1) < lo || byte(pos_ + 1) > hi) return false;
    for (std::size_t i = 2; i < len; ++i)
      if (byte(pos_ + i) < 0x80 || byte(pos_ + i) > 0xBF) return false;
    // `out` is null when the caller only checks syntax, as the comment rules do.
    if (out) out->append(s_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // One character of a class (ASCII test, or any UTF-8 character beyond ASCII).
  bool one(bool (*ascii)(unsigned char), std::string* out) {
    if (pos_ >= s_.size()) return false;
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    // Any byte of 0x80 or above takes the UTF-8 path whatever the class, so every text class
    // admits non-ASCII characters.
    if (c >= 0x80) return utf8_non_ascii(out);
    if (!ascii(c)) return false;
    if (out) out->push_back(static_cast<char>(c));
    ++pos_;
    return true;
  }

  // FWS = ([*WSP CRLF] 1*WSP); the unfolded white space goes to `out`.
  bool fws(std::string* out) {
    // A CRLF counts only when at least one WSP follows it, and the CRLF itself never reaches
    // `out`. So " \r\n\tx" appends " \t" and stops at "x", while " \r\nx" takes only the leading
    // blank and leaves the CRLF in place.
    std::size_t start = pos_, p = pos_;
    while (p < s_.size() && is_wsp(s_[p])) ++p;
    std::size_t wsp_end = p;
    if (p + 1 < s_.size() && s_[p] == '\r' && s_[p + 1] == '\n') {
      std::size_t q0 = p + 2, q = q0;
      while (q < s_.size() && is_wsp(s_[q])) ++q;
      if (q > q0) {
        if (out) {
          out->append(s_.substr(start, wsp_end - start));
          out->append(s_.substr(q0, q - q0));
        }
        pos_ = q;
        return true;
      }
    }
    if (wsp_end == start) return false;
    if (out) out->append(s_.substr(start, wsp_end - start));
    pos_ = wsp_end;
    return true;
  }

  // quoted-pair = "\" (VCHAR / WSP)
  bool quoted_pair(std::string* out) {
    // A backslash as the last character is no quoted pair; every failing path here restores the
    // position to the backslash.
    if (!peek('\\') || pos_ + 1 >= s_.size()) return false;
    std::size_t save = pos_;
    ++pos_;
    unsigned char c = static_cast<unsigned char>(s_[pos_]);
    if (c >= 0x80) {
      if (utf8_non_ascii(out)) return true;
      pos_ = save;
      return false;
    }
    if (!ascii_vchar(c) && !is_wsp(static_cast<char>(c))) {
      pos_ = save;
      return false;
    }
    if (out) out->push_back(static_cast<char>(c));
    ++pos_;
    return true;
  }

  // comment = "(" *([FWS] ccontent) [FWS] ")"
  // ccontent = ctext / quoted-pair / comment
  bool comment() {
    // Everything inside a comment is matched with a null output, so none of it reaches the parsed
    // result.
    if (!peek('(') || depth_ >= kMaxCommentDepth) return false;
    std::size_t save = pos_;
    ++pos_;
    ++depth_;
    for (;;) {
      fws(nullptr);
      if (eat(')')) {
        --depth_;
        return true;
      }
      if (one(ascii_ctext, nullptr) || quoted_pair(nullptr) || comment()) continue;
      // depth_ is lowered on both exits, so it returns to its entry value whether the comment
      // matched or not.
      --depth_;
      pos_ = save;
      return false;
    }
  }

  // CFWS = (1*([FWS] comment) [FWS]) / FWS
  bool cfws() {
    // Each pass takes optional FWS and then a comment. FWS not followed by a comment is given
    // back, so the trailing FWS is taken once after the loop.
    std::size_t save = pos_;
    bool commented = false;
    for (;;) {
      std::size_t before = pos_;
      fws(nullptr);
      if (comment()) {
        commented = true;
        continue;
      }
      pos_ = before;
      break;
    }
    if (commented) {
      fws(nullptr);
      return true;
    }
    // Without any comment, CFWS is plain FWS and needs at least one white-space character.
    pos_ = save;
    return fws(nullptr);
  }

  // dot-atom-text = 1*atext *("." 1*atext)
  bool dot_atom_text(std::string& out) {
    std::string text;
    if (!one(ascii_atext, &text)) return false;
    while (one(ascii_atext, &text)) {
    }
    // A dot with no atext after it is left unconsumed. So "a." yields "a", and the caller then
    // fails on the stray dot, for instance where addr_spec expects "@".
    while (peek('.')) {
      std::size_t dot = pos_;
      ++pos_;
      std::string part;
      if (!one(ascii_atext, &part)) {
        pos_ = dot;
        break;
      }
      while (one(ascii_atext, &part)) {
      }
      text += '.';
      text += part;
    }
    out = std::move(text);
    return true;
  }

  // dot-atom = [CFWS] dot-atom-text [CFWS]
  bool dot_atom(std::string& out) {
    std::size_t save = pos_;
    cfws();
    if (!dot_atom_text(out)) {
      pos_ = save;
      return false;
    }
    cfws();
    return true;
  }

  // atom = [CFWS] 1*atext [CFWS]
  bool atom(std::string& out) {
    std::size_t save = pos_;
    cfws();
    std::string text;
    if (!one(ascii_atext, &text)) {
      pos_ = save;
      return false;
    }
    while (one(ascii_atext, &text)) {
    }
    cfws();
    out = std::move(text);
    return true;
  }

  // quoted-string = [CFWS] DQUOTE *([FWS] qcontent) [FWS] DQUOTE [CFWS]
  // The content, unfolded and unescaped, goes to `out`.
  bool quoted_string(std::string& out) {
    // On failure the position returns to before the leading CFWS, not just before the quote.
    std::size_t save = pos_;
    cfws();
    if (!eat('"')) {
      pos_ = save;
      return false;
    }
    std::string text;
    for (;;) {
      // Unfolded white space and unescaped pairs both go into `text`, so "\"a\\\"b\"" yields a"b.
      fws(&text);
      if (eat('"')) break;
      if (one(ascii_qtext, &text) || quoted_pair(&text)) continue;
      pos_ = save;
      return false;
    }
    cfws();
    out = std::move(text);
    return true;
  }

  // domain-literal = [CFWS] "[" *([FWS] dtext) [FWS] "]" [CFWS]
  bool domain_literal(std::string& out) {
    std::size_t save = pos_;
    cfws();
    if (!eat('[')) {
      pos_ = save;
      return false;
    }
    std::string text = "[";
    for (;;) {
      fws(nullptr);
      if (eat(']')) break;
      if (one(ascii_dtext, &text)) continue;
      pos_ = save;
      return false;
    }
    cfws();
    out = text + "]";
    return true;
  }

  // local-part = dot-atom / quoted-string
  bool local_part(std::string& out) {
    // dot-atom is tried first; only a quoted local part goes through quoted_form.
    if (dot_atom(out)) return true;
    std::string content;
    if (!quoted_string(content)) return false;
    out = quoted_form(content);
    return true;
  }

  // domain = dot-atom / domain-literal
  bool domain(std::string& out) { return dot_atom(out) || domain_literal(out); }

  // phrase = 1*word; word = atom / quoted-string. Words are joined by one blank.
  bool phrase(std::string& out) {
    std::string text, word;
    bool any = false;
    // Each word's surrounding CFWS is absorbed by atom or quoted_string, so `John   "Q."  Doe`
    // becomes "John Q. Doe".
    while (atom(word) || quoted_string(word)) {
      if (any) text += ' ';
      text += word;
      any = true;
    }
    if (any) out = std::move(text);
    return any;
  }

  // A quoted local part as an envelope writes it: bare when it is a dot-atom.
  static std::string quoted_form(const std::string& content) {
    // Content that is wholly dot-atom-text loses its quotes, so "\"john.doe\"" becomes john.doe.
    // Any other content is requoted, escaping only quotes and backslashes: "a b" becomes "\"a
    // b\"", and empty content becomes "\"\"".
    Parser inner(content);
    std::string bare;
    if (inner.dot_atom_text(bare) && inner.at_end()) return bare;
    std::string out = "\"";
    for (char c : content) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  Parser p(text);
  Address a;
  // The at_end test rejects any text left over after a valid address.
  if (p.addr_spec(a) && p.at_end()) return a;
  return std::nullopt;
}

std::optional<Mailbox> parse_mailbox(std::string_view text) {
  Parser p(text);
  Mailbox m;
  if (p.name_addr(m) && p.at_end()) return m;
  p.reset();
  Address a;
  if (p.addr_spec(a) && p.at_end()) return Mailbox{std::nullopt, std::move(a)};
  return std::nullopt;
}

}  // namespace zorvan::user_server::email_address
