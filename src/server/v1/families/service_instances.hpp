#pragma once

// The service instance RPCs. An instance is one account's use of a service
// under one of its plans: it reserves devices (which the caller must be able
// to write), and may be billed by a Stripe subscription that only the server
// sets. The account it is assigned to (`owner_account_id`, else its creator)
// may read it; only its creator may change or delete it. No team grants
// access. Creation runs the before-create lambda hooks of the built-in
// administrator; changes reconfigure the devices concerned.

#include <string>
#include <string_view>
#include <vector>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/clients/stripe.hpp"
#include "zorvan/store/v1/service_instance.pb.h"
#include "zorvan/user/v1/error.pb.h"
#include "zorvan/user/v1/service_instance_ops.pb.h"

namespace zorvan::user_server::v1::service_instances {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::service_instances";

// The lambda trigger types of instance creation, kept by the store.
inline constexpr std::string_view kBeforeCreateTrigger = "ci46ak932ckr6drbuajg";
inline constexpr std::string_view kAfterCreateTrigger = "ci46bh132ckr6drbujdg";

// The instance rules for the caller the call carries, in order: a plan and a
// service that the store holds, a well-formed `hostname` metadata value, the
// plan's instance limits (unless `existing`), and devices the caller may
// write (one it cannot read is invalid; one it may read but not write is
// PermissionDenied). A lookup failing with anything but NotFound, and plan
// metadata that is not JSON, end it with a status.
Task<Result<std::vector<user::v1::ErrorObject>>> validate(Call& call, const user::v1::ServiceInstance& instance,
                                                          bool existing);

// Whether a `hostname` metadata value is well formed: labels of ASCII letters,
// digits and inner hyphens, joined by single dots.
bool valid_hostname(std::string_view name);

// The read rule (the administrator, or the owner account, else the creator)
// and the write rule (the creator alone), each with its denial.
Task<Result<void>> check_can_read(Call& call, const user::v1::ServiceInstance& instance, std::string_view caller);
Task<Result<void>> check_can_write(Call& call, const user::v1::ServiceInstance& instance, std::string_view caller);

Task<Result<user::v1::CreateServiceInstanceResponse>> create(Call& call,
                                                             const user::v1::CreateServiceInstanceRequest& request);
Task<Result<user::v1::UpdateServiceInstanceResponse>> update(Call& call,
                                                             const user::v1::UpdateServiceInstanceRequest& request);
Task<Result<user::v1::DeleteServiceInstanceResponse>> remove(Call& call,
                                                             const user::v1::DeleteServiceInstanceRequest& request);
Task<Result<user::v1::FindServiceInstanceResponse>> find_one(Call& call,
                                                             const user::v1::FindServiceInstanceRequest& request);
Task<Result<user::v1::FindServiceInstancesResponse>> find_many(Call& call,
                                                               const user::v1::FindServiceInstancesRequest& request);
Task<Result<user::v1::ValidateServiceInstanceResponse>> validate_rpc(
    Call& call, const user::v1::ValidateServiceInstanceRequest& request);

// Creation for the caller with a subscription id the server obtained from
// Stripe (the after-checkout handling); a client's creation never carries one.
Task<Result<user::v1::CreateServiceInstanceResponse>> create_subscribed(Call& call, user::v1::ServiceInstance instance,
                                                                        std::string subscription_id);

// The stored instance with that id; the store's status unchanged, Internal
// "Store answered without a service instance" for a reply without one.
Task<Result<store::v1::ServiceInstance>> find_stored(Call& call, std::string id);

// Cancels a subscription at Stripe on the blocking pool and logs the outcome
// (an info line on success, an error line with `e` and `subscription` on
// failure); the outcome is the result. An empty id sends nothing and succeeds.
Task<Result<void>> cancel_subscription(const stripe::StripeClient& stripe, std::string subscription_id);

}  // namespace zorvan::user_server::v1::service_instances
