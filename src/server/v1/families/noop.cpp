/*
 * Defines the Noop handler, which completes at once with an empty reply.
 */
#include "server/v1/families/noop.hpp"

namespace zorvan::user_server::v1 {

Task<Result<user::v1::NoopResponse>> noop(Call&, const user::v1::NoopRequest&) { co_return user::v1::NoopResponse{}; }

}  // namespace zorvan::user_server::v1
