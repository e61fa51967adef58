/*
 * Flattens and nests Stripe checkout sessions. to_store gathers five Stripe-side fields (id,
 * cancel, client reference, success and session URLs) into the store's stripe_info and copies the
 * rest at top level. to_user reads those five back out. A user record taken to the store and back
 * keeps every field these two functions set.
 */
#include "server/v1/store_serde/stripe_checkout_session.hpp"

#include "server/v1/store_serde/common.hpp"

namespace zorvan::user_server::v1::store_serde::stripe_checkout_session {

store::v1::StripeCheckoutSession to_store(const user::v1::StripeCheckoutSession& session) {
  store::v1::StripeCheckoutSession out;
  out.set_id(session.id());
  // mutable_stripe_info creates the nested message, so the stored session has stripe_info even
  // when every value set on it is empty.
  auto* info = out.mutable_stripe_info();
  // The user record's stripe_id becomes the nested id, which is separate from the session's own id
  // set above.
  info->set_id(session.stripe_id());
  info->set_cancel_url(session.cancel_url());
  info->set_client_reference_id(session.client_reference_id());
  info->set_success_url(session.success_url());
  info->set_url(session.url());
  out.set_after_success_url(session.after_success_url());
  ZV_COPY_OPTIONAL(session, out, existing_service_instance_id);
  out.set_plan_id(session.plan_id());
  ZV_COPY_OPTIONAL_MESSAGE(session, out, created_at);
  out.set_created_by_account_id(session.created_by_account_id());
  return out;
}

user::v1::StripeCheckoutSession to_user(const store::v1::StripeCheckoutSession& session) {
  user::v1::StripeCheckoutSession out;
  out.set_id(session.id());
  const auto& info = session.stripe_info();  // the empty default when absent
  out.set_url(info.url());
  ZV_COPY_OPTIONAL(session, out, existing_service_instance_id);
  out.set_plan_id(session.plan_id());
  out.set_success_url(info.success_url());
  ZV_COPY_OPTIONAL_MESSAGE(session, out, created_at);
  out.set_created_by_account_id(session.created_by_account_id());
  out.set_cancel_url(info.cancel_url());
  out.set_after_success_url(session.after_success_url());
  out.set_client_reference_id(info.client_reference_id());
  // Reverses the nesting: the nested id goes back into stripe_id.
  out.set_stripe_id(info.id());
  return out;
}

}  // namespace zorvan::user_server::v1::store_serde::stripe_checkout_session
