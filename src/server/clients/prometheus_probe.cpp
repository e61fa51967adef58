/*
 * Checks that a data source's URL reaches a Prometheus server, over one blocking libcurl GET.
 * probe builds the query address from the URL's scheme and authority and lets curl's own parser
 * confirm it. It then fetches the reply under fixed time and size limits and hands the body to
 * check_query_response. Each failure becomes Internal, with a prefix naming the stage it came
 * from.
 */
#include "server/clients/prometheus_probe.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zorvan::user_server::prometheus_probe {

namespace {

// libcurl's global set-up runs once, at static initialisation; probe refuses to run if it failed.
const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

constexpr std::string_view kQueryPath = "/api/v1/query?query=up";

// These three helpers give every failure the same code and a prefix naming its stage.
grpc::Status address_failure(std::string_view why) {
  return {grpc::StatusCode::INTERNAL, "Failed building the probe request: " + std::string(why)};
}
grpc::Status exchange_failure(std::string_view why) {
  return {grpc::StatusCode::INTERNAL, "Failed querying the data source: " + std::string(why)};
}
grpc::Status reply_failure(std::string_view why) {
  return {grpc::StatusCode::INTERNAL, "Failed reading the data source's reply: " + std::string(why)};
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The body as it arrives, up to the size limit.
struct Body {
  std::string bytes;
  bool too_large = false;
};

// Refuses a whole chunk that would push the body past kMaxBodyBytes (1,048,576 bytes). Returning
// less than `length` makes curl stop with a write error, and too_large tells probe that the limit,
// not the network, ended it.
size_t take(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const size_t length = size * count;
  if (body.bytes.size() + length > kMaxBodyBytes) {
    body.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  body.bytes.append(data, length);
  return length;
}

using nlohmann::json;

// A non-object fails. An empty object passes.
bool strings_only(const json& object) {
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items())
    if (!value.is_string()) return false;
  return true;
}

}  // namespace

std::string check_query_response(std::string_view body) {
  // The parser gets no callback and exceptions are off, so invalid JSON yields a discarded value
  // instead of a throw.
  const json reply = json::parse(body, nullptr, false);
  if (reply.is_discarded()) return "the body is not JSON";
  if (!reply.is_object()) return "the body is not a JSON object";
  const auto status = reply.find("status");
  if (status == reply.end() || !status->is_string()) return "no status text";
  const auto data = reply.find("data");
  if (data == reply.end() || !data->is_object()) return "no data object";
  const auto type = data->find("resultType");
  if (type == data->end() || !type->is_string()) return "no result type";
  const auto result = data->find("result");
  if (result == data->end() || !result->is_array()) return "no result list";
  const std::string& kind = type->get_ref<const std::string&>();
  // Scalar and string results need only the list check above.
  if (kind == "scalar" || kind == "string") return {};
  if (kind != "vector" && kind != "matrix") return "unknown result type " + type->dump();
  const char* samples = kind == "vector" ? "value" : "values";
  // An empty result list passes. Example:
  // {"status":"success","data":{"resultType":"vector","result":[{"metric":{"job":"a"},"value":[1,"1"]}]}}
  // is accepted.
  for (const json& series : *result) {
    if (!series.is_object()) return "a " + kind + " series that is not an object";
    const auto metric = series.find("metric");
    if (metric == series.end() || !strings_only(*metric)) return "a " + kind + " series without its metric labels";
    const auto values = series.find(samples);
    if (values == series.end() || !values->is_array())
      return "a " + kind + " series without its " + std::string(samples);
  }
  return {};
}

Result<void> probe(const url_check::Url& url) {
  if (!curl_ready) return fail(exchange_failure("the HTTP client could not start"));
  const std::string authority = url_check::authority(url);
  if (authority.empty()) return fail(address_failure("the URL names no host"));
  // Only "https" keeps TLS; every other scheme goes over plain http.
  const std::string scheme = url.scheme == "https" ? "https" : "http";
  const std::string address = scheme + "://" + authority + std::string(kQueryPath);

  // The address must read back as one with that host: the authority is the
  // URL parser's, the client's parser has the last word.
  std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
  if (!parsed) return fail(exchange_failure("out of memory"));
  // Flags 0 accept only schemes curl supports. A rejection here is a failure of the request
  // address, not of the exchange.
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, address.c_str(), 0); rc != CURLUE_OK)
    return fail(address_failure(curl_url_strerror(rc)));

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail(exchange_failure("out of memory"));
  CURL* c = easy.get();
  Body body;
  char error[CURL_ERROR_SIZE] = {0};
  // Handing over the parsed CURLU makes curl request exactly the address it just checked.
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  // Redirects are not followed, so a 3xx reply's own body is what gets checked.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTimeLimitMillis);
  // Refuses at once when the server announces a larger size; take covers bodies sent without one.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // The connection is closed after the probe and never reused.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &take);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(c);
  // Both ways of passing the size limit get the same text.
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return fail(exchange_failure("the reply is larger than " + std::to_string(kMaxBodyBytes) + " bytes"));
  if (rc != CURLE_OK) return fail(exchange_failure(error[0] != '\0' ? error : curl_easy_strerror(rc)));

  // The HTTP status is never read; only the body decides.
  if (std::string why = check_query_response(body.bytes); !why.empty()) return fail(reply_failure(why));
  return {};
}

}  // namespace zorvan::user_server::prometheus_probe
