#pragma once

// The reachability probe of a data source: one Prometheus instant query
// ("up") to the host its URL names, and a check that the reply body reads as
// a Prometheus query response. It blocks: run it through offload().

#include <string_view>

#include "core/result.hpp"
#include "server/text/url_check.hpp"

namespace zorvan::user_server::prometheus_probe {

// The whole exchange, from connecting to the last byte of the body.
inline constexpr long kTimeLimitMillis = 10'000;
// The largest reply body read.
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// GET <scheme>://<authority>/api/v1/query?query=up, where the scheme is https
// (TLS, peer and host verified) for an https URL and http otherwise, and the
// authority is the URL's. Whatever the HTTP status, the body decides.
// Failures are Internal and name their stage: the request address ("Failed
// building the probe request: ..."), the HTTP exchange ("Failed querying the
// data source: ...", a passed time or size limit included) or the reply
// ("Failed reading the data source's reply: ...").
Result<void> probe(const url_check::Url& url);

// Whether `body` reads as a Prometheus HTTP API query response: an object
// with a string `status` and a `data` object whose `resultType` is vector,
// matrix, scalar or string and whose `result` is a list; vector and matrix
// results are objects with a `metric` object of strings and a `value`
// (vector) or `values` (matrix) list. Empty when it does; the reason otherwise.
std::string check_query_response(std::string_view body);

}  // namespace zorvan::user_server::prometheus_probe
