#pragma once

// The server's client of the Stripe API. Every operation that needs Stripe
// builds its own client from the settings (the secret key STRIPE_ACCESS_TOKEN)
// and drops it when it ends; no connection is shared or cached. Requests go
// to STRIPE_API_URL (scheme and host; the public Stripe API by default) over
// HTTPS, certificates checked against the system's roots or SSL_CERT_FILE
// (when not empty), sent once, without retries, within a total time limit.
// The key is never logged.
//
// The requests block: run them through `offload`, never on a completion-queue
// thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/settings.hpp"

namespace zorvan::user_server::stripe {

inline constexpr std::string_view kTarget = "zorvan_user_server::stripe";

// What the after-checkout handling reads of a Stripe Subscription: its id
// and its metadata, the key-value pairs that only holders of the secret key
// set (in the answer's order; a key given twice counts as its last value).
struct Subscription {
  std::string id;
  std::vector<std::pair<std::string, std::string>> metadata;

  // The value of a metadata key, when the subscription has it.
  std::optional<std::string_view> metadata_value(std::string_view key) const;
};

// What the after-checkout handling reads of a Stripe Checkout Session.
struct CheckoutSession {
  std::string id;
  std::string status;                        // "open", "complete", "expired"
  std::optional<Subscription> subscription;  // the subscription it started, if any
};

class StripeClient {
 public:
  // Unavailable "Metered billing has not been configured" when
  // STRIPE_ACCESS_TOKEN is unset, or holds something that cannot be sent as
  // a header value (anything but visible ASCII). An empty key builds a client
  // whose requests Stripe refuses. Sends nothing.
  static Result<StripeClient> create(const Settings& settings);

  // Cancel Subscription: DELETE /v1/subscriptions/<id> (the id percent-encoded),
  // no parameters. Success when Stripe confirms with a subscription object;
  // anything else (Stripe's refusal, transport or TLS failure, an unreadable
  // answer) is Internal with a description.
  Result<void> cancel_subscription(std::string_view subscription_id) const;

  // Retrieve a Checkout Session with its subscription expanded:
  // GET /v1/checkout/sessions/<id>?expand[]=subscription. A subscription
  // answered as a bare id is an unreadable answer. Failures as for
  // cancel_subscription.
  Result<CheckoutSession> find_checkout_session(std::string_view session_id) const;

  // Update a Subscription's metadata: POST /v1/subscriptions/<id> with the
  // form fields metadata[<key>]=<value>, each pair in order; an empty value
  // removes its key, keys not named stay as they are. With an idempotency
  // key (sent as Idempotency-Key), Stripe carries out only the first request
  // under that key: a later one with the same fields gets the first one's
  // answer again, one with other fields (or one made while the first is
  // under way) is refused. Gives the subscription as Stripe answers it;
  // failures as for cancel_subscription, and an idempotency key that is not
  // visible ASCII sends nothing and is Internal.
  Result<Subscription> update_subscription_metadata(std::string_view subscription_id,
                                                    std::span<const std::pair<std::string, std::string>> metadata,
                                                    std::string_view idempotency_key = {}) const;

 private:
  StripeClient(std::string key, std::string base, std::string ca_file)
      : key_(std::move(key)), base_(std::move(base)), ca_file_(std::move(ca_file)) {}

  struct Answer {
    long status = 0;
    std::string body;
  };
  // A request; `form` is the body of a POST (form-encoded, sent even when
  // empty), `idempotency_key` its Idempotency-Key header (none when empty).
  Result<Answer> send(const char* method, const std::string& path, std::string_view form = {},
                      std::string_view idempotency_key = {}) const;

  std::string key_;
  std::string base_;
  std::string ca_file_;  // the trusted roots; empty: the system's
};

// The path segment of an id: every byte but unreserved ASCII percent-encoded.
std::string encode_segment(std::string_view id);

// A status in its debug form, as the failure records show it:
// Status { code: Internal, message: "..." }
std::string debug(const grpc::Status& status);

}  // namespace zorvan::user_server::stripe
