/*
 * Calls the Stripe HTTP API with libcurl. StripeClient::create takes the secret key, API base and
 * CA file from the settings. send is the one place requests go out: it adds the bearer key, the
 * API version and any idempotency key, runs the request over HTTPS and turns transport failures
 * and non-2xx replies into Internal statuses. The public calls build paths with encode_segment,
 * call send, then read the reply with json::Reader into CheckoutSession or Subscription, requiring
 * that nothing follows the object.
 */
#include "server/clients/stripe.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>

#include "core/debug_text.hpp"
#include "core/json_reader.hpp"

namespace zorvan::user_server::stripe {

namespace {

// Sent as the Stripe-Version header on every request.
constexpr std::string_view kApiVersion = "2023-10-16";
// Limit of the whole request, including the connect step.
constexpr long kTotalSeconds = 30;
constexpr long kConnectSeconds = 10;
// 1 MiB, the largest reply body kept.
constexpr std::size_t kMaxBody = 1 << 20;

// libcurl is set up while the process still has one thread.
const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
  bool too_long = false;
};

// Refusing a chunk that would pass kMaxBody makes curl fail with a write error, and too_long
// records why.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxBody) {
    sink->too_long = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// Allows only 0x21 to 0x7E, so the value cannot carry spaces or line breaks into a header. An
// empty string passes.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::unexpected<grpc::Status> internal(std::string description) {
  // Every failure in this file is Internal and starts "Stripe request failed: ".
  return fail(grpc::StatusCode::INTERNAL, "Stripe request failed: " + std::move(description));
}

// Stripe's error message in a refusal ({"error": {"message": "..."}}), if it has one.
std::optional<std::string> error_message(std::string_view body) {
  // Nothing unless the body is an object holding an "error" object. message stays empty when that
  // object has no "message".
  std::optional<std::string> message;
  const json::Member inner[] = {{"message", "", [&](json::Reader& r) -> json::Read<bool> {
                                   auto v = r.optional_string();
                                   if (!v) return std::unexpected(std::move(v.error()));
                                   message = std::move(*v);
                                   return true;
                                 }}};
  const json::Member outer[] = {{"error", "", [&](json::Reader& r) -> json::Read<bool> {
                                   auto ok = r.object("error", inner);
                                   if (!ok) return std::unexpected(std::move(ok.error()));
                                   return true;
                                 }}};
  json::Reader reader(body);
  if (!reader.object("response", outer)) return std::nullopt;
  return message;
}

// A subscription object: its id and metadata (null read as none); a bare
// id, or anything else, is not one.
json::Read<Subscription> read_subscription(json::Reader& r) {
  // Only the "id" and "metadata" members are read into the Subscription.
  Subscription subscription;
  const json::Member members[] = {
      {"id", "", [&](json::Reader& v) -> json::Read<bool> {
         auto id = v.string();
         if (!id) return std::unexpected(std::move(id.error()));
         subscription.id = std::move(*id);
         return true;
       }},
      {"metadata", "", [&](json::Reader& v) -> json::Read<bool> {
         auto is_null = v.null();
         if (!is_null) return std::unexpected(std::move(is_null.error()));
         if (*is_null) return false;
         auto pairs = v.string_map();
         if (!pairs) return std::unexpected(std::move(pairs.error()));
         subscription.metadata = std::move(*pairs);
         return true;
       }},
  };
  if (auto ok = r.object("subscription", members); !ok) return std::unexpected(std::move(ok.error()));
  return subscription;
}

}  // namespace

// Scans every pair. A later pair with the same key replaces an earlier one, so the last one wins.
// Nothing when the key is absent.
std::optional<std::string_view> Subscription::metadata_value(std::string_view key) const {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : metadata)
    if (k == key) found = v;
  return found;
}

// Percent-encodes every byte except letters, digits and "-_.~". Example: "sub 1/x" becomes
// "sub%201%2Fx".
std::string encode_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Gives "Status { code: <name>, message: <quoted text> }".
std::string debug(const grpc::Status& status) {
  return "Status { code: " + std::string(code_name(status.error_code())) +
         ", message: " + debug_text::quoted(status.error_message()) + " }";
}

Result<StripeClient> StripeClient::create(const Settings& settings) {
  const std::optional<std::string>& key = settings.stripe_access_token;
  // A key that is unset, or holds spaces or control bytes, leaves billing off (Unavailable). The
  // check also keeps the key from breaking the Authorization header.
  if (!key || !visible_ascii(*key))
    return fail(grpc::StatusCode::UNAVAILABLE, "Metered billing has not been configured");
  std::string base = settings.stripe_api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // An empty CA path makes send leave curl on the system's roots.
  return StripeClient(*key, std::move(base), settings.ssl_cert_file.value_or(""));
}

Result<StripeClient::Answer> StripeClient::send(const char* method, const std::string& path, std::string_view form,
                                                std::string_view idempotency_key) const {
  // Checked before any network work. An empty key passes and then sends no Idempotency-Key header.
  if (!visible_ascii(idempotency_key)) return internal("the idempotency key cannot be sent");
  const bool post = std::string_view(method) == "POST";
  if (!curl_ready) return internal("the HTTP client could not be set up");
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return internal("the HTTP client could not be set up");
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {};
  Sink sink;
  const std::string url = base_ + path;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  // curl_slist_append returns the list's head. Ownership moves to that head; the list is released
  // first so reset does not free it. On failure the list stays as it was, without that header.
  auto add_header = [&](const std::string& h) {
    curl_slist* next = curl_slist_append(headers.get(), h.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  add_header("Authorization: Bearer " + key_);
  add_header("Stripe-Version: " + std::string(kApiVersion));
  add_header("Accept: application/json");
  if (post) add_header("Content-Type: application/x-www-form-urlencoded");
  if (!idempotency_key.empty()) add_header("Idempotency-Key: " + std::string(idempotency_key));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only https is allowed, so a base URL with any other scheme fails at perform.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  if (post) {
    // libcurl does not copy POSTFIELDS, so form must stay alive until perform returns; it does,
    // since both happen here. The explicit size means form needs no NUL at the end.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zorvan-user-server");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed; a 3xx falls into the non-2xx branch below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kTotalSeconds);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // too_long is checked first because collect's refusal shows up only as a generic write error.
    if (sink.too_long) return internal("the answer is too long");
    return internal(std::string(curl_easy_strerror(rc)) + (error[0] ? std::string(": ") + error : std::string()));
  }
  Answer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  // Example: a 402 with {"error":{"message":"Card declined"}} gives "Stripe request failed: Stripe
  // answered HTTP 402: Card declined".
  if (answer.status < 200 || answer.status > 299) {
    std::string description = "Stripe answered HTTP " + std::to_string(answer.status);
    if (auto message = error_message(answer.body)) description += ": " + *message;
    return internal(std::move(description));
  }
  return answer;
}

Result<void> StripeClient::cancel_subscription(std::string_view subscription_id) const {
  // A DELETE on the subscription path cancels the subscription.
  auto answer = send("DELETE", "/v1/subscriptions/" + encode_segment(subscription_id));
  if (!answer) return fail(std::move(answer.error()));
  // The subscription object is read to know Stripe confirmed, then dropped.
  json::Reader reader(answer->body);
  const json::Member none[] = {{"", "", nullptr}};
  // An empty member list keeps no field. The body must still be one object with nothing after it.
  if (auto ok = reader.object("subscription", std::span(none, 0)); !ok || !reader.end())
    return internal("the answer is not a subscription object");
  return {};
}

Result<CheckoutSession> StripeClient::find_checkout_session(std::string_view session_id) const {
  // "expand%5B%5D=subscription" is expand[]=subscription, which asks for the full subscription
  // object; a bare id would fail read_subscription.
  auto answer = send("GET", "/v1/checkout/sessions/" + encode_segment(session_id) + "?expand%5B%5D=subscription");
  if (!answer) return fail(std::move(answer.error()));
  CheckoutSession session;
  // Builds a reader that stores a string member in `out`, turning null into "".
  auto text = [](std::string& out) {
    return [&out](json::Reader& r) -> json::Read<bool> {
      auto v = r.optional_string();
      if (!v) return std::unexpected(std::move(v.error()));
      out = v->value_or("");
      return true;
    };
  };
  const json::Member members[] = {
      {"id", "", text(session.id)},
      {"status", "", text(session.status)},
      {"subscription", "", [&](json::Reader& r) -> json::Read<bool> {
         auto is_null = r.null();
         if (!is_null) return std::unexpected(std::move(is_null.error()));
         // A null subscription leaves session.subscription unset.
         if (*is_null) return true;
         auto read = read_subscription(r);
         if (!read) return std::unexpected(std::move(read.error()));
         session.subscription = std::move(*read);
         return true;
       }},
  };
  json::Reader reader(answer->body);
  if (auto ok = reader.object("checkout session", members); !ok || !reader.end())
    return internal("the answer is not a checkout session object");
  return session;
}

Result<Subscription> StripeClient::update_subscription_metadata(
    std::string_view subscription_id, std::span<const std::pair<std::string, std::string>> metadata,
    std::string_view idempotency_key) const {
  std::string form;
  for (const auto& [key, value] : metadata) {
    if (!form.empty()) form += '&';
    // Example: ("plan", "pro x") becomes "metadata%5Bplan%5D=pro%20x". Pairs are joined with "&".
    form += "metadata%5B" + encode_segment(key) + "%5D=" + encode_segment(value);
  }
  // With no metadata the POST still goes out, with an empty body.
  auto answer = send("POST", "/v1/subscriptions/" + encode_segment(subscription_id), form, idempotency_key);
  if (!answer) return fail(std::move(answer.error()));
  json::Reader reader(answer->body);
  auto read = read_subscription(reader);
  // reader.end() rejects anything left after the subscription object.
  if (!read || !reader.end()) return internal("the answer is not a subscription object");
  return std::move(*read);
}

}  // namespace zorvan::user_server::stripe
