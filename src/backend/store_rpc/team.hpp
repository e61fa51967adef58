/*
 * Declares the store's team calls as StoreRpc constants, each tying a request type and a response
 * type to the path of the team method on the store.
 */
#pragma once

// The store RPCs whose requests zorvan/store/v1/team.proto declares.

#include "backend/ask.hpp"
#include "zorvan/store/v1/team.pb.h"

namespace zorvan::store_rpc {

namespace s = ::zorvan::store::v1;

// The path names the method the store runs, so it must match that method's name exactly.
inline constexpr backend::StoreRpc<s::CreateTeamRequest, s::CreateTeamResponse> create_team{"/zorvan.store.v1.Store/CreateTeam"};
inline constexpr backend::StoreRpc<s::UpdateTeamRequest, s::UpdateTeamResponse> update_team{"/zorvan.store.v1.Store/UpdateTeam"};
inline constexpr backend::StoreRpc<s::FindTeamRequest, s::FindTeamResponse> find_team{"/zorvan.store.v1.Store/FindTeam"};
inline constexpr backend::StoreRpc<s::FindTeamsRequest, s::FindTeamsResponse> find_teams{"/zorvan.store.v1.Store/FindTeams"};
inline constexpr backend::StoreRpc<s::DeleteTeamRequest, s::DeleteTeamResponse> delete_team{"/zorvan.store.v1.Store/DeleteTeam"};

}  // namespace zorvan::store_rpc
