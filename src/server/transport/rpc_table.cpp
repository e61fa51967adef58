/*
 * Builds the User service's RPC table once. A fixed list holds the rows of the modules that are
 * not record families: hooks, tunnels, Stripe sessions, endpoints, file streams and the like. Each
 * family in kFamilies then appends its own rows, and all the rows are sorted into the order in
 * which the schema's service descriptor declares the methods. rpc_table() keeps the result in a
 * function-local static, so every caller shares one vector that lives until the program ends.
 */
#include "server/transport/rpc_table.hpp"

#include <algorithm>
#include <string>

#include <google/protobuf/descriptor.h>

#include "server/v1/families/accounts.hpp"
#include "server/v1/hooks/after_accept_invite.hpp"
#include "server/v1/hooks/after_confirm_email.hpp"
#include "server/v1/hooks/after_stripe_checkout.hpp"
#include "server/v1/families/api_keys.hpp"
#include "server/v1/families/applications.hpp"
#include "server/v1/bulk_import/bulk_import.hpp"
#include "server/v1/families/chasses.hpp"
#include "server/v1/families/chassis_types.hpp"
#include "server/v1/families/data_sources.hpp"
#include "server/v1/tunnel/device_tunnel_collect_metrics.hpp"
#include "server/v1/tunnel/device_tunnel_i2c.hpp"
#include "server/v1/tunnel/device_tunnel_perform_network_request.hpp"
#include "server/v1/families/device_types.hpp"
#include "server/v1/families/devices.hpp"
#include "server/v1/families/endpoints.hpp"
#include "server/v1/families/facilities.hpp"
#include "server/v1/families/file_groups.hpp"
#include "server/v1/families/files.hpp"
#include "server/v1/families/hat_types.hpp"
#include "server/v1/families/hats.hpp"
#include "server/v1/families/invites.hpp"
#include "server/v1/families/lambda_trigger_types.hpp"
#include "server/v1/families/lambdas.hpp"
#include "server/v1/families/linked_accounts.hpp"
#include "server/v1/families/metrics_streams.hpp"
#include "server/v1/families/metrics_subscriptions.hpp"
#include "server/v1/families/noop.hpp"
#include "server/v1/families/plans.hpp"
#include "server/v1/tunnel/redfish.hpp"
#include "server/v1/families/roles.hpp"
#include "server/v1/tunnel/run_lambda.hpp"
#include "server/v1/families/service_instances.hpp"
#include "server/v1/families/services.hpp"
#include "server/v1/families/ssh_keys.hpp"
#include "server/v1/families/stripe_checkout_sessions.hpp"
#include "server/v1/families/tags.hpp"
#include "server/v1/families/teams.hpp"
#include "server/v1/families/templates.hpp"
#include "zorvan/user/v1/user_service.pb.h"

namespace zorvan::user_server {

namespace u = ::zorvan::user::v1;
namespace pb = ::google::protobuf;

namespace {

// The record families and the metrics streams, each adding its own rows.
constexpr void (*kFamilies[])(std::vector<Rpc>&) = {
    &v1::accounts::add_rpcs,
    &v1::api_keys::add_rpcs,
    &v1::applications::add_rpcs,
    &v1::chasses::add_rpcs,
    &v1::chassis_types::add_rpcs,
    &v1::data_sources::add_rpcs,
    &v1::device_types::add_rpcs,
    &v1::devices::add_rpcs,
    &v1::facilities::add_rpcs,
    &v1::file_groups::add_rpcs,
    &v1::hat_types::add_rpcs,
    &v1::hats::add_rpcs,
    &v1::invites::add_rpcs,
    &v1::lambda_trigger_types::add_rpcs,
    &v1::lambdas::add_rpcs,
    &v1::linked_accounts::add_rpcs,
    &v1::metrics_streams::add_rpcs,
    &v1::metrics_subscriptions::add_rpcs,
    &v1::plans::add_rpcs,
    &v1::roles::add_rpcs,
    &v1::service_instances::add_rpcs,
    &v1::services::add_rpcs,
    &v1::ssh_keys::add_rpcs,
    &v1::tags::add_rpcs,
    &v1::teams::add_rpcs,
    &v1::templates::add_rpcs,
};

// The rows of the modules that are not record families, and the families'
// rows, in the order the schema declares the RPCs.
std::vector<Rpc> all_rows() {
  // These rows use the builders of rpc_table.hpp: unary and the two stream kinds bind a handler
  // and the request and reply prototypes, public_ marks a row callable without credentials, and
  // before_decode gives Import a size check on the raw bytes before they are decoded. Their
  // written order does not matter, since the sort below decides it.
  std::vector<Rpc> rows = {
      unary("AfterAcceptInvite", &v1::after_accept_invite::handle),
      public_(unary("AfterConfirmEmail", &v1::after_confirm_email::handle)),
      unary("AfterStripeCheckout", &v1::after_stripe_checkout::handle),
      unary("CreateStripeCheckoutSession", &v1::stripe_checkout_sessions::create),
      unary("DeviceTunnelCollectMetrics", &v1::device_tunnel_collect_metrics::collect_metrics),
      unary("DeviceTunnelPerformNetworkRequest", &v1::device_tunnel_perform_network_request::perform_network_request),
      unary("FindEndpoint", &v1::endpoints::find_one),
      public_(unary("FindFileInfo", &v1::files::find_file_info)),
      unary("FindStripeCheckoutSession", &v1::stripe_checkout_sessions::find_one),
      unary("FindEndpoints", &v1::endpoints::find_many),
      unary("I2cFindBusses", &v1::device_tunnel_i2c::find_busses),
      unary("I2cFindComponents", &v1::device_tunnel_i2c::find_components),
      before_decode(unary("Import", &v1::bulk_import::handle), &v1::bulk_import::check_size),
      public_(unary("Noop", &v1::noop)),
      unary("RedfishFindChasses", &v1::redfish::find_chasses),
      unary("RedfishFindSystems", &v1::redfish::find_systems),
      unary("RedfishResetSystem", &v1::redfish::reset_system),
      unary("RedfishSetChassisAssetTag", &v1::redfish::set_chassis_asset_tag),
      unary("RedfishSetSystemAssetTag", &v1::redfish::set_system_asset_tag),
      unary("RedfishSetSystemIndicatorLED", &v1::redfish::set_system_indicator_led),
      unary("RunLambda", &v1::run_lambda::run_lambda),
      public_(server_stream<u::StreamDownloadedFileResponse>("StreamDownloadedFile", &v1::files::download)),
      client_stream<u::StreamUploadedFileRequest>("StreamUploadedFile", &v1::files::upload),
      unary("ValidateStripeCheckoutSession", &v1::stripe_checkout_sessions::validate_rpc),
  };
  // Each family function gets the same vector and appends to it, so after this loop the fixed rows
  // come first, then the families in kFamilies order.
  for (auto add : kFamilies) add(rows);
  // The descriptor comes from the generated pool that user_service.pb.h registers, so its method
  // indices follow the schema's declaration order.
  const pb::ServiceDescriptor* service = pb::DescriptorPool::generated_pool()->FindServiceByName("zorvan.user.v1.User");
  auto position = [service](const Rpc& rpc) {
    const pb::MethodDescriptor* method = service->FindMethodByName(std::string(rpc.name));
    // A name the service does not declare sorts as method_count, one past every real index, so
    // such rows go last.
    return method != nullptr ? method->index() : service->method_count();
  };
  // stable_sort keeps rows of equal position in the order they were appended. A row at schema
  // index 3 goes before one at index 10, and two rows that are both outside the schema keep the
  // order the loop above gave them.
  std::stable_sort(rows.begin(), rows.end(), [&](const Rpc& a, const Rpc& b) { return position(a) < position(b); });
  return rows;
}

}  // namespace

// Every row names its request and reply messages; public_ rows are the ones
// the authentication stage lets through without credentials.
const std::vector<Rpc>& rpc_table() {
  // A function-local static is built only on the first call; C++ runs that initialisation once
  // even when several threads call at the same time, and later calls return the same vector.
  static const std::vector<Rpc> table = all_rows();
  return table;
}

}  // namespace zorvan::user_server
