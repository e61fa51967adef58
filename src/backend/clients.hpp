#pragma once

// Typed clients of the four backend services. Each method is one unary call
// through backend::unary on the shared channel of its backend, awaited:
// `auto reply = co_await StoreClient(call.backends).find_team(request);`

#include "zorvan/store/v1/store_service.pb.h"
#include "zorvan/lambda/v1/lambda.pb.h"
#include "zorvan/reconfig/v1/reconfig.pb.h"
#include "zorvan/agent/v2/agent.pb.h"
#include "backend/backends.hpp"

namespace zorvan::backend {

class StoreClient {
 public:
  explicit StoreClient(const Backends& backends) : channel_(*backends.store) {}

  Unary<::zorvan::store::v1::NoopResponse> noop(const ::zorvan::store::v1::NoopRequest& request) {
    return unary<::zorvan::store::v1::NoopResponse>(channel_, "/zorvan.store.v1.Store/Noop", request);
  }
  Unary<::zorvan::store::v1::TrackActiveAccountResponse> track_active_account(const ::zorvan::store::v1::TrackActiveAccountRequest& request) {
    return unary<::zorvan::store::v1::TrackActiveAccountResponse>(channel_, "/zorvan.store.v1.Store/TrackActiveAccount", request);
  }
  Unary<::zorvan::store::v1::FindAccessTokenResponse> find_access_token(const ::zorvan::store::v1::FindAccessTokenRequest& request) {
    return unary<::zorvan::store::v1::FindAccessTokenResponse>(channel_, "/zorvan.store.v1.Store/FindAccessToken", request);
  }
  Unary<::zorvan::store::v1::FindAccountResponse> find_account(const ::zorvan::store::v1::FindAccountRequest& request) {
    return unary<::zorvan::store::v1::FindAccountResponse>(channel_, "/zorvan.store.v1.Store/FindAccount", request);
  }
  Unary<::zorvan::store::v1::FindAccountsResponse> find_accounts(const ::zorvan::store::v1::FindAccountsRequest& request) {
    return unary<::zorvan::store::v1::FindAccountsResponse>(channel_, "/zorvan.store.v1.Store/FindAccounts", request);
  }
  Unary<::zorvan::store::v1::CreateAccountResponse> create_account(const ::zorvan::store::v1::CreateAccountRequest& request) {
    return unary<::zorvan::store::v1::CreateAccountResponse>(channel_, "/zorvan.store.v1.Store/CreateAccount", request);
  }
  Unary<::zorvan::store::v1::UpdateAccountResponse> update_account(const ::zorvan::store::v1::UpdateAccountRequest& request) {
    return unary<::zorvan::store::v1::UpdateAccountResponse>(channel_, "/zorvan.store.v1.Store/UpdateAccount", request);
  }
  Unary<::zorvan::store::v1::CreateTeamResponse> create_team(const ::zorvan::store::v1::CreateTeamRequest& request) {
    return unary<::zorvan::store::v1::CreateTeamResponse>(channel_, "/zorvan.store.v1.Store/CreateTeam", request);
  }
  Unary<::zorvan::store::v1::UpdateTeamResponse> update_team(const ::zorvan::store::v1::UpdateTeamRequest& request) {
    return unary<::zorvan::store::v1::UpdateTeamResponse>(channel_, "/zorvan.store.v1.Store/UpdateTeam", request);
  }
  Unary<::zorvan::store::v1::FindTeamResponse> find_team(const ::zorvan::store::v1::FindTeamRequest& request) {
    return unary<::zorvan::store::v1::FindTeamResponse>(channel_, "/zorvan.store.v1.Store/FindTeam", request);
  }
  Unary<::zorvan::store::v1::FindTeamsResponse> find_teams(const ::zorvan::store::v1::FindTeamsRequest& request) {
    return unary<::zorvan::store::v1::FindTeamsResponse>(channel_, "/zorvan.store.v1.Store/FindTeams", request);
  }
  Unary<::zorvan::store::v1::DeleteTeamResponse> delete_team(const ::zorvan::store::v1::DeleteTeamRequest& request) {
    return unary<::zorvan::store::v1::DeleteTeamResponse>(channel_, "/zorvan.store.v1.Store/DeleteTeam", request);
  }
  Unary<::zorvan::store::v1::CreateRoleResponse> create_role(const ::zorvan::store::v1::CreateRoleRequest& request) {
    return unary<::zorvan::store::v1::CreateRoleResponse>(channel_, "/zorvan.store.v1.Store/CreateRole", request);
  }
  Unary<::zorvan::store::v1::UpdateRoleResponse> update_role(const ::zorvan::store::v1::UpdateRoleRequest& request) {
    return unary<::zorvan::store::v1::UpdateRoleResponse>(channel_, "/zorvan.store.v1.Store/UpdateRole", request);
  }
  Unary<::zorvan::store::v1::FindRoleResponse> find_role(const ::zorvan::store::v1::FindRoleRequest& request) {
    return unary<::zorvan::store::v1::FindRoleResponse>(channel_, "/zorvan.store.v1.Store/FindRole", request);
  }
  Unary<::zorvan::store::v1::FindRolesResponse> find_roles(const ::zorvan::store::v1::FindRolesRequest& request) {
    return unary<::zorvan::store::v1::FindRolesResponse>(channel_, "/zorvan.store.v1.Store/FindRoles", request);
  }
  Unary<::zorvan::store::v1::DeleteRoleResponse> delete_role(const ::zorvan::store::v1::DeleteRoleRequest& request) {
    return unary<::zorvan::store::v1::DeleteRoleResponse>(channel_, "/zorvan.store.v1.Store/DeleteRole", request);
  }
  Unary<::zorvan::store::v1::FindFacilityResponse> find_facility(const ::zorvan::store::v1::FindFacilityRequest& request) {
    return unary<::zorvan::store::v1::FindFacilityResponse>(channel_, "/zorvan.store.v1.Store/FindFacility", request);
  }
  Unary<::zorvan::store::v1::FindFacilitiesResponse> find_facilities(const ::zorvan::store::v1::FindFacilitiesRequest& request) {
    return unary<::zorvan::store::v1::FindFacilitiesResponse>(channel_, "/zorvan.store.v1.Store/FindFacilities", request);
  }
  Unary<::zorvan::store::v1::CreateFacilityResponse> create_facility(const ::zorvan::store::v1::CreateFacilityRequest& request) {
    return unary<::zorvan::store::v1::CreateFacilityResponse>(channel_, "/zorvan.store.v1.Store/CreateFacility", request);
  }
  Unary<::zorvan::store::v1::UpdateFacilityResponse> update_facility(const ::zorvan::store::v1::UpdateFacilityRequest& request) {
    return unary<::zorvan::store::v1::UpdateFacilityResponse>(channel_, "/zorvan.store.v1.Store/UpdateFacility", request);
  }
  Unary<::zorvan::store::v1::DeleteFacilityResponse> delete_facility(const ::zorvan::store::v1::DeleteFacilityRequest& request) {
    return unary<::zorvan::store::v1::DeleteFacilityResponse>(channel_, "/zorvan.store.v1.Store/DeleteFacility", request);
  }
  Unary<::zorvan::store::v1::FindChassisResponse> find_chassis(const ::zorvan::store::v1::FindChassisRequest& request) {
    return unary<::zorvan::store::v1::FindChassisResponse>(channel_, "/zorvan.store.v1.Store/FindChassis", request);
  }
  Unary<::zorvan::store::v1::FindChassesResponse> find_chasses(const ::zorvan::store::v1::FindChassesRequest& request) {
    return unary<::zorvan::store::v1::FindChassesResponse>(channel_, "/zorvan.store.v1.Store/FindChasses", request);
  }
  Unary<::zorvan::store::v1::CreateChassisResponse> create_chassis(const ::zorvan::store::v1::CreateChassisRequest& request) {
    return unary<::zorvan::store::v1::CreateChassisResponse>(channel_, "/zorvan.store.v1.Store/CreateChassis", request);
  }
  Unary<::zorvan::store::v1::UpdateChassisResponse> update_chassis(const ::zorvan::store::v1::UpdateChassisRequest& request) {
    return unary<::zorvan::store::v1::UpdateChassisResponse>(channel_, "/zorvan.store.v1.Store/UpdateChassis", request);
  }
  Unary<::zorvan::store::v1::DeleteChassisResponse> delete_chassis(const ::zorvan::store::v1::DeleteChassisRequest& request) {
    return unary<::zorvan::store::v1::DeleteChassisResponse>(channel_, "/zorvan.store.v1.Store/DeleteChassis", request);
  }
  Unary<::zorvan::store::v1::FindChassisTypeResponse> find_chassis_type(const ::zorvan::store::v1::FindChassisTypeRequest& request) {
    return unary<::zorvan::store::v1::FindChassisTypeResponse>(channel_, "/zorvan.store.v1.Store/FindChassisType", request);
  }
  Unary<::zorvan::store::v1::FindChassisTypesResponse> find_chassis_types(const ::zorvan::store::v1::FindChassisTypesRequest& request) {
    return unary<::zorvan::store::v1::FindChassisTypesResponse>(channel_, "/zorvan.store.v1.Store/FindChassisTypes", request);
  }
  Unary<::zorvan::store::v1::CreateChassisTypeResponse> create_chassis_type(const ::zorvan::store::v1::CreateChassisTypeRequest& request) {
    return unary<::zorvan::store::v1::CreateChassisTypeResponse>(channel_, "/zorvan.store.v1.Store/CreateChassisType", request);
  }
  Unary<::zorvan::store::v1::UpdateChassisTypeResponse> update_chassis_type(const ::zorvan::store::v1::UpdateChassisTypeRequest& request) {
    return unary<::zorvan::store::v1::UpdateChassisTypeResponse>(channel_, "/zorvan.store.v1.Store/UpdateChassisType", request);
  }
  Unary<::zorvan::store::v1::DeleteChassisTypeResponse> delete_chassis_type(const ::zorvan::store::v1::DeleteChassisTypeRequest& request) {
    return unary<::zorvan::store::v1::DeleteChassisTypeResponse>(channel_, "/zorvan.store.v1.Store/DeleteChassisType", request);
  }
  Unary<::zorvan::store::v1::FindDeviceResponse> find_device(const ::zorvan::store::v1::FindDeviceRequest& request) {
    return unary<::zorvan::store::v1::FindDeviceResponse>(channel_, "/zorvan.store.v1.Store/FindDevice", request);
  }
  Unary<::zorvan::store::v1::FindDevicesResponse> find_devices(const ::zorvan::store::v1::FindDevicesRequest& request) {
    return unary<::zorvan::store::v1::FindDevicesResponse>(channel_, "/zorvan.store.v1.Store/FindDevices", request);
  }
  Unary<::zorvan::store::v1::CreateDeviceResponse> create_device(const ::zorvan::store::v1::CreateDeviceRequest& request) {
    return unary<::zorvan::store::v1::CreateDeviceResponse>(channel_, "/zorvan.store.v1.Store/CreateDevice", request);
  }
  Unary<::zorvan::store::v1::UpdateDeviceResponse> update_device(const ::zorvan::store::v1::UpdateDeviceRequest& request) {
    return unary<::zorvan::store::v1::UpdateDeviceResponse>(channel_, "/zorvan.store.v1.Store/UpdateDevice", request);
  }
  Unary<::zorvan::store::v1::DeleteDeviceResponse> delete_device(const ::zorvan::store::v1::DeleteDeviceRequest& request) {
    return unary<::zorvan::store::v1::DeleteDeviceResponse>(channel_, "/zorvan.store.v1.Store/DeleteDevice", request);
  }
  Unary<::zorvan::store::v1::LocateDeviceResponse> locate_device(const ::zorvan::store::v1::LocateDeviceRequest& request) {
    return unary<::zorvan::store::v1::LocateDeviceResponse>(channel_, "/zorvan.store.v1.Store/LocateDevice", request);
  }
  Unary<::zorvan::store::v1::FindDeviceTypeResponse> find_device_type(const ::zorvan::store::v1::FindDeviceTypeRequest& request) {
    return unary<::zorvan::store::v1::FindDeviceTypeResponse>(channel_, "/zorvan.store.v1.Store/FindDeviceType", request);
  }
  Unary<::zorvan::store::v1::FindDeviceTypesResponse> find_device_types(const ::zorvan::store::v1::FindDeviceTypesRequest& request) {
    return unary<::zorvan::store::v1::FindDeviceTypesResponse>(channel_, "/zorvan.store.v1.Store/FindDeviceTypes", request);
  }
  Unary<::zorvan::store::v1::CreateDeviceTypeResponse> create_device_type(const ::zorvan::store::v1::CreateDeviceTypeRequest& request) {
    return unary<::zorvan::store::v1::CreateDeviceTypeResponse>(channel_, "/zorvan.store.v1.Store/CreateDeviceType", request);
  }
  Unary<::zorvan::store::v1::UpdateDeviceTypeResponse> update_device_type(const ::zorvan::store::v1::UpdateDeviceTypeRequest& request) {
    return unary<::zorvan::store::v1::UpdateDeviceTypeResponse>(channel_, "/zorvan.store.v1.Store/UpdateDeviceType", request);
  }
  Unary<::zorvan::store::v1::DeleteDeviceTypeResponse> delete_device_type(const ::zorvan::store::v1::DeleteDeviceTypeRequest& request) {
    return unary<::zorvan::store::v1::DeleteDeviceTypeResponse>(channel_, "/zorvan.store.v1.Store/DeleteDeviceType", request);
  }
  Unary<::zorvan::store::v1::CreateHatResponse> create_hat(const ::zorvan::store::v1::CreateHatRequest& request) {
    return unary<::zorvan::store::v1::CreateHatResponse>(channel_, "/zorvan.store.v1.Store/CreateHat", request);
  }
  Unary<::zorvan::store::v1::UpdateHatResponse> update_hat(const ::zorvan::store::v1::UpdateHatRequest& request) {
    return unary<::zorvan::store::v1::UpdateHatResponse>(channel_, "/zorvan.store.v1.Store/UpdateHat", request);
  }
  Unary<::zorvan::store::v1::FindHatResponse> find_hat(const ::zorvan::store::v1::FindHatRequest& request) {
    return unary<::zorvan::store::v1::FindHatResponse>(channel_, "/zorvan.store.v1.Store/FindHat", request);
  }
  Unary<::zorvan::store::v1::FindHatsResponse> find_hats(const ::zorvan::store::v1::FindHatsRequest& request) {
    return unary<::zorvan::store::v1::FindHatsResponse>(channel_, "/zorvan.store.v1.Store/FindHats", request);
  }
  Unary<::zorvan::store::v1::DeleteHatResponse> delete_hat(const ::zorvan::store::v1::DeleteHatRequest& request) {
    return unary<::zorvan::store::v1::DeleteHatResponse>(channel_, "/zorvan.store.v1.Store/DeleteHat", request);
  }
  Unary<::zorvan::store::v1::CreateHatTypeResponse> create_hat_type(const ::zorvan::store::v1::CreateHatTypeRequest& request) {
    return unary<::zorvan::store::v1::CreateHatTypeResponse>(channel_, "/zorvan.store.v1.Store/CreateHatType", request);
  }
  Unary<::zorvan::store::v1::UpdateHatTypeResponse> update_hat_type(const ::zorvan::store::v1::UpdateHatTypeRequest& request) {
    return unary<::zorvan::store::v1::UpdateHatTypeResponse>(channel_, "/zorvan.store.v1.Store/UpdateHatType", request);
  }
  Unary<::zorvan::store::v1::FindHatTypeResponse> find_hat_type(const ::zorvan::store::v1::FindHatTypeRequest& request) {
    return unary<::zorvan::store::v1::FindHatTypeResponse>(channel_, "/zorvan.store.v1.Store/FindHatType", request);
  }
  Unary<::zorvan::store::v1::FindHatTypesResponse> find_hat_types(const ::zorvan::store::v1::FindHatTypesRequest& request) {
    return unary<::zorvan::store::v1::FindHatTypesResponse>(channel_, "/zorvan.store.v1.Store/FindHatTypes", request);
  }
  Unary<::zorvan::store::v1::DeleteHatTypeResponse> delete_hat_type(const ::zorvan::store::v1::DeleteHatTypeRequest& request) {
    return unary<::zorvan::store::v1::DeleteHatTypeResponse>(channel_, "/zorvan.store.v1.Store/DeleteHatType", request);
  }
  Unary<::zorvan::store::v1::CreateTagResponse> create_tag(const ::zorvan::store::v1::CreateTagRequest& request) {
    return unary<::zorvan::store::v1::CreateTagResponse>(channel_, "/zorvan.store.v1.Store/CreateTag", request);
  }
  Unary<::zorvan::store::v1::UpdateTagResponse> update_tag(const ::zorvan::store::v1::UpdateTagRequest& request) {
    return unary<::zorvan::store::v1::UpdateTagResponse>(channel_, "/zorvan.store.v1.Store/UpdateTag", request);
  }
  Unary<::zorvan::store::v1::DeleteTagResponse> delete_tag(const ::zorvan::store::v1::DeleteTagRequest& request) {
    return unary<::zorvan::store::v1::DeleteTagResponse>(channel_, "/zorvan.store.v1.Store/DeleteTag", request);
  }
  Unary<::zorvan::store::v1::FindTagResponse> find_tag(const ::zorvan::store::v1::FindTagRequest& request) {
    return unary<::zorvan::store::v1::FindTagResponse>(channel_, "/zorvan.store.v1.Store/FindTag", request);
  }
  Unary<::zorvan::store::v1::FindTagsResponse> find_tags(const ::zorvan::store::v1::FindTagsRequest& request) {
    return unary<::zorvan::store::v1::FindTagsResponse>(channel_, "/zorvan.store.v1.Store/FindTags", request);
  }
  Unary<::zorvan::store::v1::FindMetricsSubscriptionResponse> find_metrics_subscription(const ::zorvan::store::v1::FindMetricsSubscriptionRequest& request) {
    return unary<::zorvan::store::v1::FindMetricsSubscriptionResponse>(channel_, "/zorvan.store.v1.Store/FindMetricsSubscription", request);
  }
  Unary<::zorvan::store::v1::FindMetricsSubscriptionsResponse> find_metrics_subscriptions(const ::zorvan::store::v1::FindMetricsSubscriptionsRequest& request) {
    return unary<::zorvan::store::v1::FindMetricsSubscriptionsResponse>(channel_, "/zorvan.store.v1.Store/FindMetricsSubscriptions", request);
  }
  Unary<::zorvan::store::v1::CreateMetricsSubscriptionResponse> create_metrics_subscription(const ::zorvan::store::v1::CreateMetricsSubscriptionRequest& request) {
    return unary<::zorvan::store::v1::CreateMetricsSubscriptionResponse>(channel_, "/zorvan.store.v1.Store/CreateMetricsSubscription", request);
  }
  Unary<::zorvan::store::v1::UpdateMetricsSubscriptionResponse> update_metrics_subscription(const ::zorvan::store::v1::UpdateMetricsSubscriptionRequest& request) {
    return unary<::zorvan::store::v1::UpdateMetricsSubscriptionResponse>(channel_, "/zorvan.store.v1.Store/UpdateMetricsSubscription", request);
  }
  Unary<::zorvan::store::v1::DeleteMetricsSubscriptionResponse> delete_metrics_subscription(const ::zorvan::store::v1::DeleteMetricsSubscriptionRequest& request) {
    return unary<::zorvan::store::v1::DeleteMetricsSubscriptionResponse>(channel_, "/zorvan.store.v1.Store/DeleteMetricsSubscription", request);
  }
  Unary<::zorvan::store::v1::FindDataSourceResponse> find_data_source(const ::zorvan::store::v1::FindDataSourceRequest& request) {
    return unary<::zorvan::store::v1::FindDataSourceResponse>(channel_, "/zorvan.store.v1.Store/FindDataSource", request);
  }
  Unary<::zorvan::store::v1::FindDataSourcesResponse> find_data_sources(const ::zorvan::store::v1::FindDataSourcesRequest& request) {
    return unary<::zorvan::store::v1::FindDataSourcesResponse>(channel_, "/zorvan.store.v1.Store/FindDataSources", request);
  }
  Unary<::zorvan::store::v1::CreateDataSourceResponse> create_data_source(const ::zorvan::store::v1::CreateDataSourceRequest& request) {
    return unary<::zorvan::store::v1::CreateDataSourceResponse>(channel_, "/zorvan.store.v1.Store/CreateDataSource", request);
  }
  Unary<::zorvan::store::v1::UpdateDataSourceResponse> update_data_source(const ::zorvan::store::v1::UpdateDataSourceRequest& request) {
    return unary<::zorvan::store::v1::UpdateDataSourceResponse>(channel_, "/zorvan.store.v1.Store/UpdateDataSource", request);
  }
  Unary<::zorvan::store::v1::DeleteDataSourceResponse> delete_data_source(const ::zorvan::store::v1::DeleteDataSourceRequest& request) {
    return unary<::zorvan::store::v1::DeleteDataSourceResponse>(channel_, "/zorvan.store.v1.Store/DeleteDataSource", request);
  }
  Unary<::zorvan::store::v1::FindServiceResponse> find_service(const ::zorvan::store::v1::FindServiceRequest& request) {
    return unary<::zorvan::store::v1::FindServiceResponse>(channel_, "/zorvan.store.v1.Store/FindService", request);
  }
  Unary<::zorvan::store::v1::FindServicesResponse> find_services(const ::zorvan::store::v1::FindServicesRequest& request) {
    return unary<::zorvan::store::v1::FindServicesResponse>(channel_, "/zorvan.store.v1.Store/FindServices", request);
  }
  Unary<::zorvan::store::v1::CreateServiceResponse> create_service(const ::zorvan::store::v1::CreateServiceRequest& request) {
    return unary<::zorvan::store::v1::CreateServiceResponse>(channel_, "/zorvan.store.v1.Store/CreateService", request);
  }
  Unary<::zorvan::store::v1::UpdateServiceResponse> update_service(const ::zorvan::store::v1::UpdateServiceRequest& request) {
    return unary<::zorvan::store::v1::UpdateServiceResponse>(channel_, "/zorvan.store.v1.Store/UpdateService", request);
  }
  Unary<::zorvan::store::v1::DeleteServiceResponse> delete_service(const ::zorvan::store::v1::DeleteServiceRequest& request) {
    return unary<::zorvan::store::v1::DeleteServiceResponse>(channel_, "/zorvan.store.v1.Store/DeleteService", request);
  }
  Unary<::zorvan::store::v1::FindPlanResponse> find_plan(const ::zorvan::store::v1::FindPlanRequest& request) {
    return unary<::zorvan::store::v1::FindPlanResponse>(channel_, "/zorvan.store.v1.Store/FindPlan", request);
  }
  Unary<::zorvan::store::v1::FindPlansResponse> find_plans(const ::zorvan::store::v1::FindPlansRequest& request) {
    return unary<::zorvan::store::v1::FindPlansResponse>(channel_, "/zorvan.store.v1.Store/FindPlans", request);
  }
  Unary<::zorvan::store::v1::CreatePlanResponse> create_plan(const ::zorvan::store::v1::CreatePlanRequest& request) {
    return unary<::zorvan::store::v1::CreatePlanResponse>(channel_, "/zorvan.store.v1.Store/CreatePlan", request);
  }
  Unary<::zorvan::store::v1::UpdatePlanResponse> update_plan(const ::zorvan::store::v1::UpdatePlanRequest& request) {
    return unary<::zorvan::store::v1::UpdatePlanResponse>(channel_, "/zorvan.store.v1.Store/UpdatePlan", request);
  }
  Unary<::zorvan::store::v1::DeletePlanResponse> delete_plan(const ::zorvan::store::v1::DeletePlanRequest& request) {
    return unary<::zorvan::store::v1::DeletePlanResponse>(channel_, "/zorvan.store.v1.Store/DeletePlan", request);
  }
  Unary<::zorvan::store::v1::FindServiceInstanceResponse> find_service_instance(const ::zorvan::store::v1::FindServiceInstanceRequest& request) {
    return unary<::zorvan::store::v1::FindServiceInstanceResponse>(channel_, "/zorvan.store.v1.Store/FindServiceInstance", request);
  }
  Unary<::zorvan::store::v1::FindServiceInstancesResponse> find_service_instances(const ::zorvan::store::v1::FindServiceInstancesRequest& request) {
    return unary<::zorvan::store::v1::FindServiceInstancesResponse>(channel_, "/zorvan.store.v1.Store/FindServiceInstances", request);
  }
  Unary<::zorvan::store::v1::CreateServiceInstanceResponse> create_service_instance(const ::zorvan::store::v1::CreateServiceInstanceRequest& request) {
    return unary<::zorvan::store::v1::CreateServiceInstanceResponse>(channel_, "/zorvan.store.v1.Store/CreateServiceInstance", request);
  }
  Unary<::zorvan::store::v1::UpdateServiceInstanceResponse> update_service_instance(const ::zorvan::store::v1::UpdateServiceInstanceRequest& request) {
    return unary<::zorvan::store::v1::UpdateServiceInstanceResponse>(channel_, "/zorvan.store.v1.Store/UpdateServiceInstance", request);
  }
  Unary<::zorvan::store::v1::DeleteServiceInstanceResponse> delete_service_instance(const ::zorvan::store::v1::DeleteServiceInstanceRequest& request) {
    return unary<::zorvan::store::v1::DeleteServiceInstanceResponse>(channel_, "/zorvan.store.v1.Store/DeleteServiceInstance", request);
  }
  Unary<::zorvan::store::v1::FindEndpointResponse> find_endpoint(const ::zorvan::store::v1::FindEndpointRequest& request) {
    return unary<::zorvan::store::v1::FindEndpointResponse>(channel_, "/zorvan.store.v1.Store/FindEndpoint", request);
  }
  Unary<::zorvan::store::v1::FindEndpointsResponse> find_endpoints(const ::zorvan::store::v1::FindEndpointsRequest& request) {
    return unary<::zorvan::store::v1::FindEndpointsResponse>(channel_, "/zorvan.store.v1.Store/FindEndpoints", request);
  }
  Unary<::zorvan::store::v1::CreateStripeCheckoutSessionResponse> create_stripe_checkout_session(const ::zorvan::store::v1::CreateStripeCheckoutSessionRequest& request) {
    return unary<::zorvan::store::v1::CreateStripeCheckoutSessionResponse>(channel_, "/zorvan.store.v1.Store/CreateStripeCheckoutSession", request);
  }
  Unary<::zorvan::store::v1::FindStripeCheckoutSessionResponse> find_stripe_checkout_session(const ::zorvan::store::v1::FindStripeCheckoutSessionRequest& request) {
    return unary<::zorvan::store::v1::FindStripeCheckoutSessionResponse>(channel_, "/zorvan.store.v1.Store/FindStripeCheckoutSession", request);
  }
  Unary<::zorvan::store::v1::FindLambdaResponse> find_lambda(const ::zorvan::store::v1::FindLambdaRequest& request) {
    return unary<::zorvan::store::v1::FindLambdaResponse>(channel_, "/zorvan.store.v1.Store/FindLambda", request);
  }
  Unary<::zorvan::store::v1::FindLambdasResponse> find_lambdas(const ::zorvan::store::v1::FindLambdasRequest& request) {
    return unary<::zorvan::store::v1::FindLambdasResponse>(channel_, "/zorvan.store.v1.Store/FindLambdas", request);
  }
  Unary<::zorvan::store::v1::CreateLambdaResponse> create_lambda(const ::zorvan::store::v1::CreateLambdaRequest& request) {
    return unary<::zorvan::store::v1::CreateLambdaResponse>(channel_, "/zorvan.store.v1.Store/CreateLambda", request);
  }
  Unary<::zorvan::store::v1::UpdateLambdaResponse> update_lambda(const ::zorvan::store::v1::UpdateLambdaRequest& request) {
    return unary<::zorvan::store::v1::UpdateLambdaResponse>(channel_, "/zorvan.store.v1.Store/UpdateLambda", request);
  }
  Unary<::zorvan::store::v1::DeleteLambdaResponse> delete_lambda(const ::zorvan::store::v1::DeleteLambdaRequest& request) {
    return unary<::zorvan::store::v1::DeleteLambdaResponse>(channel_, "/zorvan.store.v1.Store/DeleteLambda", request);
  }
  Unary<::zorvan::store::v1::FindLambdaTriggerTypeResponse> find_lambda_trigger_type(const ::zorvan::store::v1::FindLambdaTriggerTypeRequest& request) {
    return unary<::zorvan::store::v1::FindLambdaTriggerTypeResponse>(channel_, "/zorvan.store.v1.Store/FindLambdaTriggerType", request);
  }
  Unary<::zorvan::store::v1::FindLambdaTriggerTypesResponse> find_lambda_trigger_types(const ::zorvan::store::v1::FindLambdaTriggerTypesRequest& request) {
    return unary<::zorvan::store::v1::FindLambdaTriggerTypesResponse>(channel_, "/zorvan.store.v1.Store/FindLambdaTriggerTypes", request);
  }
  Unary<::zorvan::store::v1::CreateLambdaTriggerTypeResponse> create_lambda_trigger_type(const ::zorvan::store::v1::CreateLambdaTriggerTypeRequest& request) {
    return unary<::zorvan::store::v1::CreateLambdaTriggerTypeResponse>(channel_, "/zorvan.store.v1.Store/CreateLambdaTriggerType", request);
  }
  Unary<::zorvan::store::v1::UpdateLambdaTriggerTypeResponse> update_lambda_trigger_type(const ::zorvan::store::v1::UpdateLambdaTriggerTypeRequest& request) {
    return unary<::zorvan::store::v1::UpdateLambdaTriggerTypeResponse>(channel_, "/zorvan.store.v1.Store/UpdateLambdaTriggerType", request);
  }
  Unary<::zorvan::store::v1::DeleteLambdaTriggerTypeResponse> delete_lambda_trigger_type(const ::zorvan::store::v1::DeleteLambdaTriggerTypeRequest& request) {
    return unary<::zorvan::store::v1::DeleteLambdaTriggerTypeResponse>(channel_, "/zorvan.store.v1.Store/DeleteLambdaTriggerType", request);
  }
  Unary<::zorvan::store::v1::FindTemplateResponse> find_template(const ::zorvan::store::v1::FindTemplateRequest& request) {
    return unary<::zorvan::store::v1::FindTemplateResponse>(channel_, "/zorvan.store.v1.Store/FindTemplate", request);
  }
  Unary<::zorvan::store::v1::FindTemplatesResponse> find_templates(const ::zorvan::store::v1::FindTemplatesRequest& request) {
    return unary<::zorvan::store::v1::FindTemplatesResponse>(channel_, "/zorvan.store.v1.Store/FindTemplates", request);
  }
  Unary<::zorvan::store::v1::CreateTemplateResponse> create_template(const ::zorvan::store::v1::CreateTemplateRequest& request) {
    return unary<::zorvan::store::v1::CreateTemplateResponse>(channel_, "/zorvan.store.v1.Store/CreateTemplate", request);
  }
  Unary<::zorvan::store::v1::UpdateTemplateResponse> update_template(const ::zorvan::store::v1::UpdateTemplateRequest& request) {
    return unary<::zorvan::store::v1::UpdateTemplateResponse>(channel_, "/zorvan.store.v1.Store/UpdateTemplate", request);
  }
  Unary<::zorvan::store::v1::DeleteTemplateResponse> delete_template(const ::zorvan::store::v1::DeleteTemplateRequest& request) {
    return unary<::zorvan::store::v1::DeleteTemplateResponse>(channel_, "/zorvan.store.v1.Store/DeleteTemplate", request);
  }
  Unary<::zorvan::store::v1::FindFileGroupResponse> find_file_group(const ::zorvan::store::v1::FindFileGroupRequest& request) {
    return unary<::zorvan::store::v1::FindFileGroupResponse>(channel_, "/zorvan.store.v1.Store/FindFileGroup", request);
  }
  Unary<::zorvan::store::v1::FindFileGroupsResponse> find_file_groups(const ::zorvan::store::v1::FindFileGroupsRequest& request) {
    return unary<::zorvan::store::v1::FindFileGroupsResponse>(channel_, "/zorvan.store.v1.Store/FindFileGroups", request);
  }
  Unary<::zorvan::store::v1::CreateFileGroupResponse> create_file_group(const ::zorvan::store::v1::CreateFileGroupRequest& request) {
    return unary<::zorvan::store::v1::CreateFileGroupResponse>(channel_, "/zorvan.store.v1.Store/CreateFileGroup", request);
  }
  Unary<::zorvan::store::v1::UpdateFileGroupResponse> update_file_group(const ::zorvan::store::v1::UpdateFileGroupRequest& request) {
    return unary<::zorvan::store::v1::UpdateFileGroupResponse>(channel_, "/zorvan.store.v1.Store/UpdateFileGroup", request);
  }
  Unary<::zorvan::store::v1::DeleteFileGroupResponse> delete_file_group(const ::zorvan::store::v1::DeleteFileGroupRequest& request) {
    return unary<::zorvan::store::v1::DeleteFileGroupResponse>(channel_, "/zorvan.store.v1.Store/DeleteFileGroup", request);
  }
  Unary<::zorvan::store::v1::FindFileInfoResponse> find_file_info(const ::zorvan::store::v1::FindFileInfoRequest& request) {
    return unary<::zorvan::store::v1::FindFileInfoResponse>(channel_, "/zorvan.store.v1.Store/FindFileInfo", request);
  }
  Unary<::zorvan::store::v1::FindApplicationResponse> find_application(const ::zorvan::store::v1::FindApplicationRequest& request) {
    return unary<::zorvan::store::v1::FindApplicationResponse>(channel_, "/zorvan.store.v1.Store/FindApplication", request);
  }
  Unary<::zorvan::store::v1::FindApplicationsResponse> find_applications(const ::zorvan::store::v1::FindApplicationsRequest& request) {
    return unary<::zorvan::store::v1::FindApplicationsResponse>(channel_, "/zorvan.store.v1.Store/FindApplications", request);
  }
  Unary<::zorvan::store::v1::CreateApplicationResponse> create_application(const ::zorvan::store::v1::CreateApplicationRequest& request) {
    return unary<::zorvan::store::v1::CreateApplicationResponse>(channel_, "/zorvan.store.v1.Store/CreateApplication", request);
  }
  Unary<::zorvan::store::v1::UpdateApplicationResponse> update_application(const ::zorvan::store::v1::UpdateApplicationRequest& request) {
    return unary<::zorvan::store::v1::UpdateApplicationResponse>(channel_, "/zorvan.store.v1.Store/UpdateApplication", request);
  }
  Unary<::zorvan::store::v1::DeleteApplicationResponse> delete_application(const ::zorvan::store::v1::DeleteApplicationRequest& request) {
    return unary<::zorvan::store::v1::DeleteApplicationResponse>(channel_, "/zorvan.store.v1.Store/DeleteApplication", request);
  }
  Unary<::zorvan::store::v1::FindApiKeyResponse> find_api_key(const ::zorvan::store::v1::FindApiKeyRequest& request) {
    return unary<::zorvan::store::v1::FindApiKeyResponse>(channel_, "/zorvan.store.v1.Store/FindApiKey", request);
  }
  Unary<::zorvan::store::v1::FindApiKeysResponse> find_api_keys(const ::zorvan::store::v1::FindApiKeysRequest& request) {
    return unary<::zorvan::store::v1::FindApiKeysResponse>(channel_, "/zorvan.store.v1.Store/FindApiKeys", request);
  }
  Unary<::zorvan::store::v1::CreateApiKeyResponse> create_api_key(const ::zorvan::store::v1::CreateApiKeyRequest& request) {
    return unary<::zorvan::store::v1::CreateApiKeyResponse>(channel_, "/zorvan.store.v1.Store/CreateApiKey", request);
  }
  Unary<::zorvan::store::v1::UpdateApiKeyResponse> update_api_key(const ::zorvan::store::v1::UpdateApiKeyRequest& request) {
    return unary<::zorvan::store::v1::UpdateApiKeyResponse>(channel_, "/zorvan.store.v1.Store/UpdateApiKey", request);
  }
  Unary<::zorvan::store::v1::DeleteApiKeyResponse> delete_api_key(const ::zorvan::store::v1::DeleteApiKeyRequest& request) {
    return unary<::zorvan::store::v1::DeleteApiKeyResponse>(channel_, "/zorvan.store.v1.Store/DeleteApiKey", request);
  }
  Unary<::zorvan::store::v1::FindSshKeyResponse> find_ssh_key(const ::zorvan::store::v1::FindSshKeyRequest& request) {
    return unary<::zorvan::store::v1::FindSshKeyResponse>(channel_, "/zorvan.store.v1.Store/FindSshKey", request);
  }
  Unary<::zorvan::store::v1::FindSshKeysResponse> find_ssh_keys(const ::zorvan::store::v1::FindSshKeysRequest& request) {
    return unary<::zorvan::store::v1::FindSshKeysResponse>(channel_, "/zorvan.store.v1.Store/FindSshKeys", request);
  }
  Unary<::zorvan::store::v1::CreateSshKeyResponse> create_ssh_key(const ::zorvan::store::v1::CreateSshKeyRequest& request) {
    return unary<::zorvan::store::v1::CreateSshKeyResponse>(channel_, "/zorvan.store.v1.Store/CreateSshKey", request);
  }
  Unary<::zorvan::store::v1::UpdateSshKeyResponse> update_ssh_key(const ::zorvan::store::v1::UpdateSshKeyRequest& request) {
    return unary<::zorvan::store::v1::UpdateSshKeyResponse>(channel_, "/zorvan.store.v1.Store/UpdateSshKey", request);
  }
  Unary<::zorvan::store::v1::DeleteSshKeyResponse> delete_ssh_key(const ::zorvan::store::v1::DeleteSshKeyRequest& request) {
    return unary<::zorvan::store::v1::DeleteSshKeyResponse>(channel_, "/zorvan.store.v1.Store/DeleteSshKey", request);
  }
  Unary<::zorvan::store::v1::FindInviteResponse> find_invite(const ::zorvan::store::v1::FindInviteRequest& request) {
    return unary<::zorvan::store::v1::FindInviteResponse>(channel_, "/zorvan.store.v1.Store/FindInvite", request);
  }
  Unary<::zorvan::store::v1::FindInvitesResponse> find_invites(const ::zorvan::store::v1::FindInvitesRequest& request) {
    return unary<::zorvan::store::v1::FindInvitesResponse>(channel_, "/zorvan.store.v1.Store/FindInvites", request);
  }
  Unary<::zorvan::store::v1::CreateInviteResponse> create_invite(const ::zorvan::store::v1::CreateInviteRequest& request) {
    return unary<::zorvan::store::v1::CreateInviteResponse>(channel_, "/zorvan.store.v1.Store/CreateInvite", request);
  }
  Unary<::zorvan::store::v1::DeleteInviteResponse> delete_invite(const ::zorvan::store::v1::DeleteInviteRequest& request) {
    return unary<::zorvan::store::v1::DeleteInviteResponse>(channel_, "/zorvan.store.v1.Store/DeleteInvite", request);
  }
  Unary<::zorvan::store::v1::FindLinkedAccountResponse> find_linked_account(const ::zorvan::store::v1::FindLinkedAccountRequest& request) {
    return unary<::zorvan::store::v1::FindLinkedAccountResponse>(channel_, "/zorvan.store.v1.Store/FindLinkedAccount", request);
  }
  Unary<::zorvan::store::v1::FindLinkedAccountsResponse> find_linked_accounts(const ::zorvan::store::v1::FindLinkedAccountsRequest& request) {
    return unary<::zorvan::store::v1::FindLinkedAccountsResponse>(channel_, "/zorvan.store.v1.Store/FindLinkedAccounts", request);
  }
  Unary<::zorvan::store::v1::CreateLinkedAccountResponse> create_linked_account(const ::zorvan::store::v1::CreateLinkedAccountRequest& request) {
    return unary<::zorvan::store::v1::CreateLinkedAccountResponse>(channel_, "/zorvan.store.v1.Store/CreateLinkedAccount", request);
  }
  Unary<::zorvan::store::v1::UpdateLinkedAccountResponse> update_linked_account(const ::zorvan::store::v1::UpdateLinkedAccountRequest& request) {
    return unary<::zorvan::store::v1::UpdateLinkedAccountResponse>(channel_, "/zorvan.store.v1.Store/UpdateLinkedAccount", request);
  }
  Unary<::zorvan::store::v1::DeleteLinkedAccountResponse> delete_linked_account(const ::zorvan::store::v1::DeleteLinkedAccountRequest& request) {
    return unary<::zorvan::store::v1::DeleteLinkedAccountResponse>(channel_, "/zorvan.store.v1.Store/DeleteLinkedAccount", request);
  }

 private:
  grpc::Channel& channel_;
};

class LambdaClient {
 public:
  explicit LambdaClient(const Backends& backends) : channel_(*backends.lambda) {}

  Unary<::zorvan::lambda::v1::NoopResponse> noop(const ::zorvan::lambda::v1::NoopRequest& request) {
    return unary<::zorvan::lambda::v1::NoopResponse>(channel_, "/zorvan.lambda.v1.Lambda/Noop", request);
  }
  Unary<::zorvan::lambda::v1::RunLambdaResponse> run_lambda(const ::zorvan::lambda::v1::RunLambdaRequest& request) {
    return unary<::zorvan::lambda::v1::RunLambdaResponse>(channel_, "/zorvan.lambda.v1.Lambda/RunLambda", request);
  }
  Unary<::zorvan::lambda::v1::ValidateLambdaResponse> validate_lambda(const ::zorvan::lambda::v1::ValidateLambdaRequest& request) {
    return unary<::zorvan::lambda::v1::ValidateLambdaResponse>(channel_, "/zorvan.lambda.v1.Lambda/ValidateLambda", request);
  }
  Unary<::zorvan::lambda::v1::ValidateLambdaTriggerResponse> validate_lambda_trigger(const ::zorvan::lambda::v1::ValidateLambdaTriggerRequest& request) {
    return unary<::zorvan::lambda::v1::ValidateLambdaTriggerResponse>(channel_, "/zorvan.lambda.v1.Lambda/ValidateLambdaTrigger", request);
  }

 private:
  grpc::Channel& channel_;
};

class ReconfigClient {
 public:
  explicit ReconfigClient(const Backends& backends) : channel_(*backends.reconfig) {}

  Unary<::zorvan::reconfig::v1::NoopResponse> noop(const ::zorvan::reconfig::v1::NoopRequest& request) {
    return unary<::zorvan::reconfig::v1::NoopResponse>(channel_, "/zorvan.reconfig.v1.Reconfig/Noop", request);
  }
  Unary<::zorvan::reconfig::v1::ReconfigureDeviceResponse> reconfigure_device(const ::zorvan::reconfig::v1::ReconfigureDeviceRequest& request) {
    return unary<::zorvan::reconfig::v1::ReconfigureDeviceResponse>(channel_, "/zorvan.reconfig.v1.Reconfig/ReconfigureDevice", request);
  }

 private:
  grpc::Channel& channel_;
};

class AgentClient {
 public:
  explicit AgentClient(const Backends& backends) : channel_(*backends.agent) {}

  Unary<::zorvan::agent::v2::NoopResponse> noop(const ::zorvan::agent::v2::NoopRequest& request) {
    return unary<::zorvan::agent::v2::NoopResponse>(channel_, "/zorvan.agent.v2.Agent/Noop", request);
  }
  Unary<::zorvan::agent::v2::TunnelRpcResponse> tunnel_rpc(const ::zorvan::agent::v2::TunnelRpcRequest& request) {
    return unary<::zorvan::agent::v2::TunnelRpcResponse>(channel_, "/zorvan.agent.v2.Agent/TunnelRpc", request);
  }

 private:
  grpc::Channel& channel_;
};

}  // namespace zorvan::backend
