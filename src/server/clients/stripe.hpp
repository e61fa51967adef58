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
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/settings.hpp"

namespace zorvan::user_server::stripe {

inline constexpr std::string_view kTarget = "zorvan_user_server::stripe";

// What the after-checkout handling reads of a Stripe Checkout Session.
struct CheckoutSession {
  std::string id;
  std::string status;                       // "open", "complete", "expired"
  std::optional<std::string> subscription;  // the subscription it started, if any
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

  // Retrieve a Checkout Session: GET /v1/checkout/sessions/<id>. Failures as
  // for cancel_subscription.
  Result<CheckoutSession> find_checkout_session(std::string_view session_id) const;

 private:
  StripeClient(std::string key, std::string base, std::string ca_file)
      : key_(std::move(key)), base_(std::move(base)), ca_file_(std::move(ca_file)) {}

  struct Answer {
    long status = 0;
    std::string body;
  };
  Result<Answer> send(const char* method, const std::string& path) const;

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
