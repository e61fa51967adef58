#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "zorvan/agent/v2/agent.pb.h"

namespace zorvan::devstack {

// Ports of the four stand-in services; 0 picks a free port.
struct Ports {
  int store = 0;
  int lambda = 0;
  int reconfig = 0;
  int agent = 0;
};

// One call received by a stand-in: its full path and decoded request.
struct RecordedCall {
  std::string path;  // "/zorvan.store.v1.Store/FindAccount"
  std::shared_ptr<const google::protobuf::Message> request;
};

// The in-memory store behind the store stand-in. Records are kept per kind
// (the store record message type, e.g. zorvan.store.v1.Account) by id.
class Store {
 public:
  virtual ~Store() = default;

  // Stores a copy of `record` (replacing one with the same id); assigns an id
  // when the record has none. Answers the id.
  virtual std::string put(const google::protobuf::Message& record) = 0;
  // A copy of the record of `record`'s kind with that id, if any.
  virtual std::unique_ptr<google::protobuf::Message> get(const google::protobuf::Descriptor& kind,
                                                         const std::string& id) const = 0;
  // Every record of that kind, in the order they were first stored.
  virtual std::vector<std::unique_ptr<google::protobuf::Message>> all(const google::protobuf::Descriptor& kind) const = 0;
  // Drops every record; access tokens and filter rules stay.
  virtual void clear() = 0;

  // Bearer tokens that FindAccessToken confirms.
  virtual void add_access_token(std::string token) = 0;

  // Decides whether `record` passes the `filter` of a listing request.
  using FilterRule = std::function<bool(const google::protobuf::Message& filter,
                                        const google::protobuf::Message& record, const Store& store)>;
  // Sets the rule of one listing RPC by its name ("FindChasses"), replacing
  // the default field-by-field match (default_filter_match) for that RPC; a
  // rule may call default_filter_match for the fields it leaves alone. Rules
  // run with the store locked: they may read the store, not write it.
  virtual void set_filter_rule(const std::string& rpc, FilterRule rule) = 0;

  template <class M>
  std::optional<M> get(const std::string& id) const {
    auto found = get(*M::descriptor(), id);
    if (!found) return std::nullopt;
    M out;
    out.CopyFrom(*found);
    return out;
  }
  template <class M>
  std::vector<M> all() const {
    std::vector<M> out;
    for (auto& m : all(*M::descriptor())) out.emplace_back().CopyFrom(*m);
    return out;
  }
};

// The default listing match: every set field of `filter` (present, or a
// non-empty list, or a non-default proto3 scalar) must match the record's
// field of the same name and type; a list in the filter matches a record
// value in it (or, for a list in the record, any common value). A list of
// ids named `ids` or `<kind>_ids` (`chassis_ids` for Chassis) matches the
// record's `id` when the record has no field of that name. Filter fields
// without such a counterpart, and those named in `skip`, are ignored.
bool default_filter_match(const google::protobuf::Message& filter, const google::protobuf::Message& record,
                          const std::vector<std::string_view>& skip = {});

// The four backend stand-ins (store, lambda, reconfig, agent), served on
// loopback, with a recorder of every call and fault injection.
class Stack {
 public:
  explicit Stack(Ports ports = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  Ports ports() const;
  // "http://127.0.0.1:<port>"
  std::string store_url() const;
  std::string lambda_url() const;
  std::string reconfig_url() const;
  std::string agent_url() const;

  Store& store();

  // Every call received so far, in order; with a path, only the calls of that
  // path ("/zorvan.store.v1.Store/FindAccount").
  std::vector<RecordedCall> calls(std::string_view path = {}) const;
  void clear_calls();

  // The next `count` calls of `path` fail with `status`.
  void fail_next(const std::string& path, grpc::Status status, int count = 1);
  // The next `count` calls of `path` end OK without a reply message.
  void answer_without_message(const std::string& path, int count = 1);

  // Calls of `path` (every path when empty) from now on wait unanswered until
  // thaw(), which answers them and every later call as usual.
  void freeze(const std::string& path = {});
  void thaw();
  // Calls waiting frozen now; frozen calls whose client cancelled them.
  std::size_t frozen_calls() const;
  int abandoned_calls() const;

  // Whether calls are recorded (on by default; the zorvan-devstack program
  // turns it off so that a long run does not grow without bound).
  void set_recording(bool on);

  // Scripts the agent's TunnelRpc answers; by default it answers Unimplemented.
  using TunnelScript = std::function<grpc::Status(const agent::v2::TunnelRpcRequest&, agent::v2::TunnelRpcResponse&)>;
  void script_agent(TunnelScript script);

  // Blocks until the services stop (used by the zorvan-devstack program).
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvan::devstack
