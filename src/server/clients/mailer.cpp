/*
 * Composes e-mail and sends it over SMTP through libcurl. render turns a Message into wire text:
 * it builds headers with the quoting and encoded-word helpers, then sends the body as 7bit when
 * seven_bit allows, else as base64. create reads SMTP_URL into an Endpoint, tests it with a
 * connect-only Transfer and returns an SmtpMailer that keeps that Endpoint. Each send renders the
 * message, opens a fresh Transfer and streams the text out through read_upload. create refuses to
 * build a mailer unless the process-wide libcurl set-up succeeded.
 */
#include "server/clients/mailer.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>

#include <curl/curl.h>

#include "core/log.hpp"

namespace zorvan::user_server::mailer {
namespace {

// Used as the connect limit, the server-response limit and the low-speed window of every Transfer.
constexpr long kTimeoutSeconds = 60;
// Longest line allowed in a header or a 7bit body, not counting the CR LF.
constexpr std::size_t kMaxLine = 998;

// ---- message text

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each whole three-byte group becomes four symbols. A tail of one or two bytes is padded to four
  // with "==" or "=". Example: "ab" gives v = 0x616200, whose six-bit groups 24, 22 and 8 read
  // "YWI", so the result is "YWI=".
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Allows space through "~" (0x20 to 0x7E) and rejects tab, every other control byte and every byte
// above 0x7E.
bool printable_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Header text as encoded words ("=?utf-8?b?...?="), each under the length
// limit of one word and never splitting a character, folded onto new lines.
std::string encoded_words(std::string_view text) {
  // 45 bytes encode to 60 symbols, so a word is 10 + 60 + 2 = 72 characters long.
  constexpr std::size_t kChunk = 45;  // 60 base64 symbols per word
  std::string out;
  std::size_t i = 0;
  // A do-while, so empty text still yields one word with no data. Example: 100 ASCII bytes become
  // words over bytes 0–45, 45–90 and 90–100, joined by CR LF and a space.
  do {
    std::size_t end = std::min(text.size(), i + kChunk);
    while (end < text.size() && end > i && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    if (end == i) end = std::min(text.size(), i + kChunk);
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64(text.substr(i, end - i)) + "?=";
    i = end;
  } while (i < text.size());
  return out;
}

std::string display_name(const std::string& name) {
  // The quoted form is used only for short printable ASCII without "=?", which a reader could take
  // for an encoded word. Quotes and backslashes get a backslash, so Ann "A" becomes "Ann \"A\"".
  if (printable_ascii(name) && name.size() <= 60 && name.find("=?") == std::string::npos) {
    std::string out = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  return encoded_words(name);
}

std::string mailbox_header(const email_address::Mailbox& mailbox) {
  // A missing or empty name leaves the bare address.
  if (!mailbox.name || mailbox.name->empty()) return mailbox.address.text();
  return display_name(*mailbox.name) + " <" + mailbox.address.text() + ">";
}

std::string unstructured(std::string_view name, const std::string& text) {
  // The `+ 2` counts the ": ", so the whole header line stays within kMaxLine. Longer text,
  // non-ASCII text and text containing "=?" go out as encoded words.
  if (printable_ascii(text) && name.size() + 2 + text.size() <= kMaxLine && text.find("=?") == std::string::npos)
    return text;
  return encoded_words(text);
}

std::string date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  // gmtime_r gives UTC, hence "+0000". Day and month names come from fixed tables, so the result
  // does not depend on the locale.
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string message_id(const email_address::Address& from) {
  std::random_device random;
  char buf[40];
  // Four random_device values become 32 hex digits, which fit in the 40-byte buffer with the NUL.
  // The part after "@" is the sender's domain.
  std::snprintf(buf, sizeof buf, "%08x%08x%08x%08x", random(), random(), random(), random());
  return "<" + std::string(buf) + "@" + from.domain + ">";
}

// Whether the body can travel as it is: ASCII without NUL, lines ending in
// CR LF and no longer than the limit.
bool seven_bit(std::string_view body) {
  // Counts the characters since the last CR LF. An empty body passes.
  std::size_t line = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == 0 || c >= 0x80) return false;
    // A CR must be followed by an LF. The pair is skipped and the count restarts. A lone CR or a
    // bare LF fails.
    if (c == '\r') {
      if (i + 1 >= body.size() || body[i + 1] != '\n') return false;
      ++i;
      line = 0;
      continue;
    }
    if (c == '\n') return false;
    if (++line > kMaxLine) return false;
  }
  return true;
}

// ---- the SMTP client

// libcurl, and OpenSSL under it, is set up while the process still has one
// thread: the set-up is not thread-safe, and a pool thread that ran it would
// keep state the library never frees.
const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// What parse_url keeps of SMTP_URL. The credentials sit apart from url, so the URL passed to curl
// never carries them.
struct Endpoint {
  std::string url;  // scheme://host:port, without credentials
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string ca_file;  // the trusted roots; empty: the system's
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Nothing on any error or missing part. The string curl allocates is copied, then released with
// curl_free.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Reads the connection URL; an error text when it is not one we can use.
std::expected<Endpoint, std::string> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::unexpected("out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return std::unexpected(std::string("Invalid URL: ") + curl_url_strerror(rc));
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "smtp" && *scheme != "smtps"))
    return std::unexpected("Invalid URL: the scheme must be smtp or smtps");
  auto host = url_part(url.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::unexpected("Invalid URL: no host");
  std::string port = url_part(url.get(), CURLUPART_PORT).value_or(*scheme == "smtp" ? "587" : "465");
  Endpoint out;
  out.url = *scheme + "://" + *host + ":" + port;
  auto user = url_part(url.get(), CURLUPART_USER, CURLU_URLDECODE);
  if (user && !user->empty()) {
    out.user = std::move(user);
    out.password = url_part(url.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  }
  return out;
}

// One curl transfer on the endpoint: TLS required, certificates checked, no
// proxy, 60 seconds per network step.
class Transfer {
 public:
  // error_ is cleared first so perform can tell whether curl wrote a message. When curl_easy_init
  // fails, no option is set and perform reports the failure.
  explicit Transfer(const Endpoint& endpoint) : curl_(curl_easy_init()) {
    error_[0] = '\0';
    if (!curl_) return;
    CURL* c = curl_.get();
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(c, CURLOPT_URL, endpoint.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // CURLUSESSL_ALL: on smtp the STARTTLS upgrade must succeed or the transfer fails; smtps
    // speaks TLS from the first byte.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!endpoint.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, endpoint.ca_file.c_str());
    // An empty proxy turns off every proxy, including one named in the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // Keeps timeouts from using signals, which matters when transfers run on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kTimeoutSeconds);
    // A transfer slower than 1 byte per second for the whole window is aborted.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
    if (endpoint.user) {
      curl_easy_setopt(c, CURLOPT_USERNAME, endpoint.user->c_str());
      // parse_url always sets password together with user, so the dereference has a value.
      curl_easy_setopt(c, CURLOPT_PASSWORD, endpoint.password->c_str());
    }
  }

  CURL* handle() const { return curl_.get(); }

  // Runs the transfer; the error text when it fails.
  std::optional<std::string> perform() {
    // A handle that could not be created surfaces here as an error text.
    if (!curl_) return "could not start an SMTP client";
    CURLcode rc = curl_easy_perform(curl_.get());
    if (rc == CURLE_OK) return std::nullopt;
    // Prefers curl's detailed buffer over the generic code text and trims trailing line breaks so
    // the text fits in one log field.
    std::string text = error_[0] != '\0' ? std::string(error_) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

 private:
  std::unique_ptr<CURL, CurlDeleter> curl_;
  // Lives exactly as long as the handle that writes into it.
  char error_[CURL_ERROR_SIZE];
};

// offset counts the bytes already handed to curl.
struct Upload {
  std::string_view data;
  std::size_t offset = 0;
};

// Copies at most size * count bytes from offset. Returning 0 once everything is sent tells curl
// the upload is finished.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::memcpy(buffer, upload->data.data() + upload->offset, n);
  upload->offset += n;
  return n;
}

class SmtpMailer final : public Mailer {
 public:
  explicit SmtpMailer(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

  Result<void> send(const Message& message) const override {
    // Every send renders anew, with its own Date and Message-ID, and opens its own connection.
    std::string text = render(message);
    Upload upload{text};
    Transfer transfer(endpoint_);
    CURL* c = transfer.handle();
    // The envelope addresses go in angle brackets for MAIL FROM and RCPT TO. There is exactly one
    // recipient.
    std::string from = "<" + message.from.address.text() + ">";
    std::string to = "<" + message.to.address.text() + ">";
    std::unique_ptr<curl_slist, ListDeleter> rcpt(curl_slist_append(nullptr, to.c_str()));
    // Without a handle the options are skipped; perform then returns the start-up error.
    if (c) {
      curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
      curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_upload);
      curl_easy_setopt(c, CURLOPT_READDATA, &upload);
      // States the exact length of the upload.
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));
    }
    if (auto error = transfer.perform()) return fail(grpc::StatusCode::INTERNAL, *error);
    return {};
  }

 private:
  Endpoint endpoint_;
};

}  // namespace

std::string render(const Message& message) {
  std::string out;
  // Appends one "Name: value" line ending in CR LF.
  auto header = [&](std::string_view name, const std::string& value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  };
  header("Date", date_now());
  header("Message-ID", message_id(message.from.address));
  header("From", mailbox_header(message.from));
  header("To", mailbox_header(message.to));
  header("Subject", unstructured("Subject", message.subject));
  header("MIME-Version", "1.0");
  header("Content-Type", message.content_type);
  if (seven_bit(message.body)) {
    header("Content-Transfer-Encoding", "7bit");
    out += "\r\n";
    out += message.body;
  } else {
    header("Content-Transfer-Encoding", "base64");
    out += "\r\n";
    std::string encoded = base64(message.body);
    // Base64 goes out in lines of 76 symbols. Example: a 100-byte body gives 136 symbols, sent as
    // lines of 76 and 60.
    for (std::size_t i = 0; i < encoded.size(); i += 76) {
      out += encoded.substr(i, 76);
      out += "\r\n";
    }
  }
  return out;
}

Result<std::unique_ptr<Mailer>> create(const Settings& settings) {
  // No SMTP_URL means mail is switched off, not misconfigured, hence Unavailable.
  if (!settings.smtp_url) return fail(grpc::StatusCode::UNAVAILABLE, "Email services are not configured");

  // libcurl must not be used when its global set-up failed.
  if (!curl_ready) return fail(grpc::StatusCode::INTERNAL, "libcurl could not be initialised");
  auto endpoint = parse_url(*settings.smtp_url + "?tls=required");
  if (!endpoint) {
    log::error(kTarget, "Invalid SMTP_URL", {{"err", endpoint.error()}});
    return fail(grpc::StatusCode::INVALID_ARGUMENT, endpoint.error());
  }
  // An empty path here leaves curl on the system's trusted roots.
  if (settings.ssl_cert_file) endpoint->ca_file = *settings.ssl_cert_file;

  // Connect, negotiate TLS, greet and log in, then hang up.
  Transfer test(*endpoint);
  // CONNECT_ONLY stops after connecting, TLS, the greeting and any login, so no mail is sent.
  if (test.handle()) curl_easy_setopt(test.handle(), CURLOPT_CONNECT_ONLY, 1L);
  if (auto error = test.perform()) {
    log::error(kTarget, "Failed testing smtp connection", {{"err", *error}});
    return fail(grpc::StatusCode::INVALID_ARGUMENT, *error);
  }
  // The mailer keeps only the Endpoint and opens a new connection for each send.
  return std::unique_ptr<Mailer>(std::make_unique<SmtpMailer>(std::move(*endpoint)));
}

}  // namespace zorvan::user_server::mailer
