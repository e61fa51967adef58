/*
 * Answers every Noop request with an empty response, reading neither the call nor the request.
 */
#include "server/v1/noop.hpp"

namespace zorvan::user_server::v1 {

Result<user::v1::NoopResponse> noop(Call&, const user::v1::NoopRequest&) { return user::v1::NoopResponse{}; }

}  // namespace zorvan::user_server::v1
