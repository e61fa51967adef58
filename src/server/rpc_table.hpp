#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "core/call.hpp"
#include "core/result.hpp"

namespace zorvan::user_server {

enum class Kind { Unary, ServerStreaming, ClientStreaming };

// Runs a unary RPC on its decoded request and answers the encoded reply.
using UnaryHandler = std::function<Result<std::string>(Call&, const google::protobuf::Message&)>;

// One RPC of the User service.
struct Rpc {
  std::string_view name;                      // "FindDevice"
  Kind kind;
  const google::protobuf::Message* request;   // prototype of the request message
  UnaryHandler unary;                         // empty: answered Unimplemented
  // False only for handlers that touch nothing and cannot block (Noop): those
  // run on the polling thread instead of being handed to the executor.
  bool blocking = true;
};

// The 174 RPCs, in the order the schema declares them.
const std::vector<Rpc>& rpc_table();

// A row whose handler is a plain function of the RPC's messages.
template <class Req, class Resp>
Rpc unary(std::string_view name, Result<Resp> (*handler)(Call&, const Req&)) {
  return Rpc{name, Kind::Unary, &Req::default_instance(), [handler](Call& call, const google::protobuf::Message& request) -> Result<std::string> {
               auto reply = handler(call, static_cast<const Req&>(request));
               if (!reply) return fail(std::move(reply.error()));
               return reply->SerializeAsString();
             }};
}

// Marks a row whose handler cannot block.
inline Rpc nonblocking(Rpc rpc) {
  rpc.blocking = false;
  return rpc;
}

// A row whose handler is not served yet.
template <class Req>
Rpc pending(std::string_view name, Kind kind = Kind::Unary) {
  return Rpc{name, kind, &Req::default_instance(), {}};
}

}  // namespace zorvan::user_server
