/*
 * Declares every RPC of the User service as one row in a single table that the server reads to
 * dispatch calls. Each row comes from one of two helpers. unary() takes a typed handler, infers
 * its request and reply messages from the handler's signature, and wraps it so it takes a generic
 * decoded message and returns the serialized reply or the handler's error. pending() records only
 * the request prototype and the kind, with an empty handler, so the call is answered
 * Unimplemented. Every streaming row is a pending row, so no streaming RPC has a handler in this
 * table.
 */
#include "server/rpc_table.hpp"

#include "server/v1/accounts.hpp"
#include "server/v1/after_accept_invite.hpp"
#include "server/v1/api_keys.hpp"
#include "server/v1/applications.hpp"
#include "server/v1/after_confirm_email.hpp"
#include "server/v1/bulk_import/bulk_import.hpp"
#include "server/v1/chasses.hpp"
#include "server/v1/chassis_types.hpp"
#include "server/v1/device_tunnel_collect_metrics.hpp"
#include "server/v1/device_tunnel_i2c.hpp"
#include "server/v1/device_tunnel_perform_network_request.hpp"
#include "server/v1/device_types.hpp"
#include "server/v1/facilities.hpp"
#include "server/v1/hat_types.hpp"
#include "server/v1/hats.hpp"
#include "server/v1/invites.hpp"
#include "server/v1/lambda_trigger_types.hpp"
#include "server/v1/lambdas.hpp"
#include "server/v1/linked_accounts.hpp"
#include "server/v1/noop.hpp"
#include "server/v1/plans.hpp"
#include "server/v1/redfish.hpp"
#include "server/v1/roles.hpp"
#include "server/v1/run_lambda.hpp"
#include "server/v1/services.hpp"
#include "server/v1/ssh_keys.hpp"
#include "server/v1/tags.hpp"
#include "server/v1/teams.hpp"
#include "zorvan/user/v1/user_service.pb.h"

namespace zorvan::user_server {

namespace u = ::zorvan::user::v1;

// Every row names its request and reply messages; public_ rows are the ones
// the authentication stage lets through without credentials.
const std::vector<Rpc>& rpc_table() {
  // A function-local static is built on the first call, and C++ makes that first build
  // thread-safe. It lives until the process exits, so the string_view names, which point at string
  // literals, and the request prototypes stay valid for as long as anyone holds the table. Take
  // unary("CreateTag", &v1::tags::create) as an example. Req and Resp are deduced from the
  // handler's signature, request points at Req::default_instance(), and at call time the generic
  // message is static_cast to Req. That cast is correct only if the caller parsed the body into a
  // copy of this same prototype. A row that names the wrong request type in pending<...> would
  // also break this match, because request comes from the first template argument. A row that
  // gives no Kind is Unary; only the streaming rows pass Kind::ServerStreaming or
  // Kind::ClientStreaming explicitly. No row here is passed through nonblocking(), so every row
  // keeps blocking = true and goes to the executor.
  static const std::vector<Rpc> table = {
      unary("AfterAcceptInvite", &v1::after_accept_invite::handle),
      public_(unary("AfterConfirmEmail", &v1::after_confirm_email::handle)),
      pending<u::AfterStripeCheckoutRequest, u::AfterStripeCheckoutResponse>("AfterStripeCheckout"),
      public_(unary("CreateAccount", &v1::accounts::create)),
      unary("CreateApiKey", &v1::api_keys::create),
      unary("CreateApplication", &v1::applications::create),
      unary("CreateChassis", &v1::chasses::create),
      unary("CreateChassisType", &v1::chassis_types::create),
      pending<u::CreateDataSourceRequest, u::CreateDataSourceResponse>("CreateDataSource"),
      pending<u::CreateDeviceRequest, u::CreateDeviceResponse>("CreateDevice"),
      unary("CreateDeviceType", &v1::device_types::create),
      unary("CreateFacility", &v1::facilities::create),
      pending<u::CreateFileGroupRequest, u::CreateFileGroupResponse>("CreateFileGroup"),
      unary("CreateHat", &v1::hats::create),
      unary("CreateHatType", &v1::hat_types::create),
      unary("CreateInvite", &v1::invites::create),
      unary("CreateLambda", &v1::lambdas::create),
      unary("CreateLambdaTriggerType", &v1::lambda_trigger_types::create),
      unary("CreateLinkedAccount", &v1::linked_accounts::create),
      pending<u::CreateMetricsSubscriptionRequest, u::CreateMetricsSubscriptionResponse>("CreateMetricsSubscription"),
      unary("CreatePlan", &v1::plans::create),
      unary("CreateRole", &v1::roles::create),
      unary("CreateService", &v1::services::create),
      pending<u::CreateServiceInstanceRequest, u::CreateServiceInstanceResponse>("CreateServiceInstance"),
      unary("CreateSshKey", &v1::ssh_keys::create),
      pending<u::CreateStripeCheckoutSessionRequest, u::CreateStripeCheckoutSessionResponse>("CreateStripeCheckoutSession"),
      unary("CreateTag", &v1::tags::create),
      unary("CreateTeam", &v1::teams::create),
      pending<u::CreateTemplateRequest, u::CreateTemplateResponse>("CreateTemplate"),
      unary("DeleteApiKey", &v1::api_keys::remove),
      unary("DeleteApplication", &v1::applications::remove),
      unary("DeleteChassis", &v1::chasses::remove),
      unary("DeleteChassisType", &v1::chassis_types::remove),
      pending<u::DeleteDataSourceRequest, u::DeleteDataSourceResponse>("DeleteDataSource"),
      pending<u::DeleteDeviceRequest, u::DeleteDeviceResponse>("DeleteDevice"),
      unary("DeleteDeviceType", &v1::device_types::remove),
      unary("DeleteFacility", &v1::facilities::remove),
      pending<u::DeleteFileGroupRequest, u::DeleteFileGroupResponse>("DeleteFileGroup"),
      unary("DeleteHat", &v1::hats::remove),
      unary("DeleteHatType", &v1::hat_types::remove),
      unary("DeleteInvite", &v1::invites::remove),
      unary("DeleteLambda", &v1::lambdas::remove),
      unary("DeleteLambdaTriggerType", &v1::lambda_trigger_types::remove),
      unary("DeleteLinkedAccount", &v1::linked_accounts::remove),
      pending<u::DeleteMetricsSubscriptionRequest, u::DeleteMetricsSubscriptionResponse>("DeleteMetricsSubscription"),
      unary("DeletePlan", &v1::plans::remove),
      unary("DeleteRole", &v1::roles::remove),
      unary("DeleteService", &v1::services::remove),
      pending<u::DeleteServiceInstanceRequest, u::DeleteServiceInstanceResponse>("DeleteServiceInstance"),
      unary("DeleteSshKey", &v1::ssh_keys::remove),
      unary("DeleteTag", &v1::tags::remove),
      unary("DeleteTeam", &v1::teams::remove),
      pending<u::DeleteTemplateRequest, u::DeleteTemplateResponse>("DeleteTemplate"),
      unary("DeviceTunnelCollectMetrics", &v1::device_tunnel_collect_metrics::collect_metrics),
      unary("DeviceTunnelPerformNetworkRequest",
            &v1::device_tunnel_perform_network_request::perform_network_request),
      unary("FindAccount", &v1::accounts::find_one),
      unary("FindApiKey", &v1::api_keys::find_one),
      unary("FindApplication", &v1::applications::find_one),
      unary("FindChassis", &v1::chasses::find_one),
      public_(unary("FindChassisType", &v1::chassis_types::find_one)),
      pending<u::FindDataSourceRequest, u::FindDataSourceResponse>("FindDataSource"),
      pending<u::FindDeviceRequest, u::FindDeviceResponse>("FindDevice"),
      public_(unary("FindDeviceType", &v1::device_types::find_one)),
      pending<u::FindEndpointRequest, u::FindEndpointResponse>("FindEndpoint"),
      unary("FindFacility", &v1::facilities::find_one),
      pending<u::FindFileGroupRequest, u::FindFileGroupResponse>("FindFileGroup"),
      public_(pending<u::FindFileInfoRequest, u::FindFileInfoResponse>("FindFileInfo")),
      unary("FindHat", &v1::hats::find_one),
      public_(unary("FindHatType", &v1::hat_types::find_one)),
      unary("FindInvite", &v1::invites::find_one),
      unary("FindLambda", &v1::lambdas::find_one),
      unary("FindLambdaTriggerType", &v1::lambda_trigger_types::find_one),
      unary("FindLinkedAccount", &v1::linked_accounts::find_one),
      pending<u::FindMetricsSubscriptionRequest, u::FindMetricsSubscriptionResponse>("FindMetricsSubscription"),
      public_(unary("FindPlan", &v1::plans::find_one)),
      public_(unary("FindRole", &v1::roles::find_one)),
      public_(unary("FindService", &v1::services::find_one)),
      pending<u::FindServiceInstanceRequest, u::FindServiceInstanceResponse>("FindServiceInstance"),
      unary("FindSshKey", &v1::ssh_keys::find_one),
      pending<u::FindStripeCheckoutSessionRequest, u::FindStripeCheckoutSessionResponse>("FindStripeCheckoutSession"),
      unary("FindTag", &v1::tags::find_one),
      unary("FindTeam", &v1::teams::find_one),
      pending<u::FindTemplateRequest, u::FindTemplateResponse>("FindTemplate"),
      unary("FindAccounts", &v1::accounts::find_many),
      unary("FindApiKeys", &v1::api_keys::find_many),
      unary("FindApplications", &v1::applications::find_many),
      unary("FindChasses", &v1::chasses::find_many),
      public_(unary("FindChassisTypes", &v1::chassis_types::find_many)),
      pending<u::FindDataSourcesRequest, u::FindDataSourcesResponse>("FindDataSources"),
      pending<u::FindDevicesRequest, u::FindDevicesResponse>("FindDevices"),
      public_(unary("FindDeviceTypes", &v1::device_types::find_many)),
      pending<u::FindEndpointsRequest, u::FindEndpointsResponse>("FindEndpoints"),
      unary("FindFacilities", &v1::facilities::find_many),
      pending<u::FindFileGroupsRequest, u::FindFileGroupsResponse>("FindFileGroups"),
      unary("FindHats", &v1::hats::find_many),
      public_(unary("FindHatTypes", &v1::hat_types::find_many)),
      unary("FindInvites", &v1::invites::find_many),
      unary("FindLambdas", &v1::lambdas::find_many),
      unary("FindLambdaTriggerTypes", &v1::lambda_trigger_types::find_many),
      unary("FindLinkedAccounts", &v1::linked_accounts::find_many),
      pending<u::FindMetricsSubscriptionsRequest, u::FindMetricsSubscriptionsResponse>("FindMetricsSubscriptions"),
      public_(unary("FindPlans", &v1::plans::find_many)),
      public_(unary("FindRoles", &v1::roles::find_many)),
      pending<u::FindServiceInstancesRequest, u::FindServiceInstancesResponse>("FindServiceInstances"),
      public_(unary("FindServices", &v1::services::find_many)),
      unary("FindSshKeys", &v1::ssh_keys::find_many),
      unary("FindTags", &v1::tags::find_many),
      unary("FindTeams", &v1::teams::find_many),
      pending<u::FindTemplatesRequest, u::FindTemplatesResponse>("FindTemplates"),
      unary("I2cFindBusses", &v1::device_tunnel_i2c::find_busses),
      unary("I2cFindComponents", &v1::device_tunnel_i2c::find_components),
      unary("Import", &v1::bulk_import::handle),
      public_(unary("Noop", &v1::noop)),
      unary("RedfishFindChasses", &v1::redfish::find_chasses),
      unary("RedfishFindSystems", &v1::redfish::find_systems),
      unary("RedfishResetSystem", &v1::redfish::reset_system),
      unary("RedfishSetChassisAssetTag", &v1::redfish::set_chassis_asset_tag),
      unary("RedfishSetSystemAssetTag", &v1::redfish::set_system_asset_tag),
      unary("RedfishSetSystemIndicatorLED", &v1::redfish::set_system_indicator_led),
      unary("RunLambda", &v1::run_lambda::run_lambda),
      pending<u::StreamAccountMetricsRequest, u::StreamAccountMetricsResponse>("StreamAccountMetrics", Kind::ServerStreaming),
      pending<u::StreamChassisMetricsRequest, u::StreamChassisMetricsResponse>("StreamChassisMetrics", Kind::ServerStreaming),
      pending<u::StreamDeviceMetricsRequest, u::StreamDeviceMetricsResponse>("StreamDeviceMetrics", Kind::ServerStreaming),
      pending<u::StreamFacilityMetricsRequest, u::StreamFacilityMetricsResponse>("StreamFacilityMetrics", Kind::ServerStreaming),
      pending<u::StreamTeamMetricsRequest, u::StreamTeamMetricsResponse>("StreamTeamMetrics", Kind::ServerStreaming),
      public_(pending<u::StreamDownloadedFileRequest, u::StreamDownloadedFileResponse>("StreamDownloadedFile", Kind::ServerStreaming)),
      pending<u::StreamUploadedFileRequest, u::StreamUploadedFileResponse>("StreamUploadedFile", Kind::ClientStreaming),
      unary("UpdateApplication", &v1::applications::update),
      unary("UpdateChassis", &v1::chasses::update),
      unary("UpdateChassisType", &v1::chassis_types::update),
      pending<u::UpdateDataSourceRequest, u::UpdateDataSourceResponse>("UpdateDataSource"),
      pending<u::UpdateDeviceRequest, u::UpdateDeviceResponse>("UpdateDevice"),
      unary("UpdateDeviceType", &v1::device_types::update),
      unary("UpdateFacility", &v1::facilities::update),
      pending<u::UpdateFileGroupRequest, u::UpdateFileGroupResponse>("UpdateFileGroup"),
      unary("UpdateHat", &v1::hats::update),
      unary("UpdateHatType", &v1::hat_types::update),
      unary("UpdateLambda", &v1::lambdas::update),
      unary("UpdateLambdaTriggerType", &v1::lambda_trigger_types::update),
      unary("UpdateLinkedAccount", &v1::linked_accounts::update),
      pending<u::UpdateMetricsSubscriptionRequest, u::UpdateMetricsSubscriptionResponse>("UpdateMetricsSubscription"),
      unary("UpdatePlan", &v1::plans::update),
      unary("UpdateRole", &v1::roles::update),
      unary("UpdateService", &v1::services::update),
      pending<u::UpdateServiceInstanceRequest, u::UpdateServiceInstanceResponse>("UpdateServiceInstance"),
      unary("UpdateTag", &v1::tags::update),
      unary("UpdateTeam", &v1::teams::update),
      pending<u::UpdateTemplateRequest, u::UpdateTemplateResponse>("UpdateTemplate"),
      public_(unary("ValidateAccount", &v1::accounts::validate_rpc)),
      unary("ValidateApiKey", &v1::api_keys::validate_rpc),
      unary("ValidateApplication", &v1::applications::validate_rpc),
      unary("ValidateChassis", &v1::chasses::validate_rpc),
      unary("ValidateChassisType", &v1::chassis_types::validate_rpc),
      pending<u::ValidateDataSourceRequest, u::ValidateDataSourceResponse>("ValidateDataSource"),
      pending<u::ValidateDeviceRequest, u::ValidateDeviceResponse>("ValidateDevice"),
      unary("ValidateDeviceType", &v1::device_types::validate_rpc),
      unary("ValidateFacility", &v1::facilities::validate_rpc),
      pending<u::ValidateFileGroupRequest, u::ValidateFileGroupResponse>("ValidateFileGroup"),
      unary("ValidateHat", &v1::hats::validate_rpc),
      unary("ValidateHatType", &v1::hat_types::validate_rpc),
      unary("ValidateInvite", &v1::invites::validate_rpc),
      unary("ValidateLambda", &v1::lambdas::validate_rpc),
      unary("ValidateLambdaTriggerType", &v1::lambda_trigger_types::validate_rpc),
      unary("ValidateLinkedAccount", &v1::linked_accounts::validate_rpc),
      pending<u::ValidateMetricsSubscriptionRequest, u::ValidateMetricsSubscriptionResponse>("ValidateMetricsSubscription"),
      unary("ValidatePlan", &v1::plans::validate_rpc),
      unary("ValidateRole", &v1::roles::validate_rpc),
      unary("ValidateService", &v1::services::validate_rpc),
      pending<u::ValidateServiceInstanceRequest, u::ValidateServiceInstanceResponse>("ValidateServiceInstance"),
      unary("ValidateSshKey", &v1::ssh_keys::validate_rpc),
      pending<u::ValidateStripeCheckoutSessionRequest, u::ValidateStripeCheckoutSessionResponse>("ValidateStripeCheckoutSession"),
      unary("ValidateTag", &v1::tags::validate_rpc),
      unary("ValidateTeam", &v1::teams::validate_rpc),
      pending<u::ValidateTemplateRequest, u::ValidateTemplateResponse>("ValidateTemplate"),
  };
  // Every call returns a reference to the same const vector. Nothing is rebuilt or copied, and
  // callers cannot change rows. Callers that cache pointers to rows keep them valid for the
  // process lifetime.
  return table;
}

}  // namespace zorvan::user_server
