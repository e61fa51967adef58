/*
 * Asks the reconfiguration service to reconfigure devices one at a time, and stops at the first
 * failure, which it logs and returns. Both functions take their ids by value, so the coroutine
 * frame owns them across each co_await.
 */
#include "server/v1/tunnel/device_reconfig.hpp"

#include <utility>

#include "backend/clients.hpp"
#include "core/log.hpp"

namespace zorvan::user_server::v1::device_reconfig {

Task<Result<void>> reconfigure_many(const Backends& backends, std::vector<std::string> device_ids) {
  backend::ReconfigClient reconfig(backends);
  for (const std::string& id : device_ids) {
    reconfig::v1::ReconfigureDeviceRequest request;
    request.set_device_id(id);
    // Awaited before the next id is sent, so at most one request is in flight.
    auto reply = co_await reconfig.reconfigure_device(request);
    if (!reply) {
      log::error(kTarget, "Failed reconfiguring device", {{"err", display(reply.error())}, {"device_id", id}});
      co_return fail(std::move(reply.error()));
    }
  }
  // An empty list sends nothing and succeeds.
  co_return Result<void>{};
}

Task<Result<void>> reconfigure(const Backends& backends, std::string device_id) {
  // The single id is wrapped so that one code path handles sending and failure logging.
  std::vector<std::string> one{std::move(device_id)};
  auto result = co_await reconfigure_many(backends, std::move(one));
  co_return result;
}

}  // namespace zorvan::user_server::v1::device_reconfig
