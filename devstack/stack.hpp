#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "zorvan/agent/v2/agent.pb.h"
#include "zorvan/lambda/v1/lambda.pb.h"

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
  // The request; for a client stream, its first message (null until one came).
  std::shared_ptr<const google::protobuf::Message> request;
  // For a client stream, every message received so far, in order; empty for
  // other calls.
  std::vector<std::shared_ptr<const google::protobuf::Message>> messages;
  // Whether its client cancelled it (or gave up on it) before it ended; known
  // once the stand-in has seen the call end.
  bool cancelled = false;
  // For a server stream, how many of its messages the stand-in has handed to
  // the transport so far (it writes the next once the last one is out).
  std::size_t sent = 0;
};

// What a server-streaming store RPC answers: `messages` in order, then `end`.
// Without `end` the stream stays open after its messages until its client
// cancels it (or the stack stops). No messages and a failed `end` is a
// refusal: a status before the first message.
struct StreamScript {
  std::vector<std::shared_ptr<const google::protobuf::Message>> messages;
  std::optional<grpc::Status> end = grpc::Status::OK;
};

// What a client-streaming store RPC answers: `reply` (an empty reply when
// null) when `status` is OK, else `status` alone. It answers once its client
// has sent its last message, or, with `answer_after`, as soon as that many
// messages came (0: before reading any), reading no more.
struct ClientStreamScript {
  std::shared_ptr<const google::protobuf::Message> reply;
  grpc::Status status;
  std::optional<std::size_t> answer_after;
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

  // Fills the related records of a single-record find reply (FindChassis
  // `relations`) from the found `record`; the request tells whether they were
  // asked for. Set per RPC by its name; without a rule a reply carries none.
  // Rules run with the store locked: they may read the store, not write it.
  using RelationsRule = std::function<void(const google::protobuf::Message& request,
                                           const google::protobuf::Message& record,
                                           google::protobuf::Message& reply, const Store& store)>;
  virtual void set_relations_rule(const std::string& rpc, RelationsRule rule) = 0;

  // Serves a unary store RPC that none of the common shapes covers
  // (LocateDevice) by its name: the rule fills `reply` from `request` and
  // answers its status. Rules run with the store locked: they may read the
  // store, not write it.
  using AnswerRule = std::function<grpc::Status(const google::protobuf::Message& request,
                                                google::protobuf::Message& reply, const Store& store)>;
  virtual void set_answer_rule(const std::string& rpc, AnswerRule rule) = 0;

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
// value in it (or, for a list in the record, any common value). A record
// field that is a member of a oneof (`owner_account_id` of the `owner`
// oneof) holds a value only while it is the member set: a filter's
// `owner_team_id` matches only a record owned by that team. A list of
// ids named `ids` or `<kind>_ids` (`chassis_ids` for Chassis) matches the
// record's `id` when the record has no field of that name. Filter fields
// without such a counterpart, and those named in `skip`, are ignored.
bool default_filter_match(const google::protobuf::Message& filter, const google::protobuf::Message& record,
                          const std::vector<std::string_view>& skip = {});

// The records a platform's store holds from its start: the Systems Management
// service and its Hobbyist plan, the default plan that e-mail confirmation
// enrols every account in, under their fixed ids. The plan allows
// kHobbyistMaxDevices devices. The zorvan-devstack program starts with them;
// a new Stack starts empty, and tests that need them seed them.
inline constexpr unsigned kHobbyistMaxDevices = 10;
void seed_platform_offerings(Store& store);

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

  // Every call received so far, in order of arrival; with a path, only the
  // calls of that path ("/zorvan.store.v1.Store/FindAccount").
  std::vector<RecordedCall> calls(std::string_view path = {}) const;
  void clear_calls();
  // How many of the recorded calls of `path` their client cancelled.
  int cancelled_calls(std::string_view path) const;

  // The next `count` calls of `path` fail with `status` (a stream: before its
  // first message, or instead of its reply).
  void fail_next(const std::string& path, grpc::Status status, int count = 1);
  // The next `count` calls of `path` end OK without a reply message (a
  // server stream: without any message).
  void answer_without_message(const std::string& path, int count = 1);
  // The next `count` unary calls of `path` answer OK with an empty reply
  // message (a reply without its record), leaving the store as it was.
  void answer_empty(const std::string& path, int count = 1);

  // Calls of `path` (every path when empty) from now on wait unanswered until
  // thaw(), which answers them and every later call as usual. A client stream
  // is still read to its end (or to its `answer_after`) and waits to answer.
  void freeze(const std::string& path = {});
  void thaw();
  // Calls waiting frozen now; frozen calls whose client cancelled them.
  std::size_t frozen_calls() const;
  int abandoned_calls() const;

  // Whether calls are recorded, with their messages and cancellations (on by
  // default; the zorvan-devstack program turns it off so that a long run does
  // not grow without bound).
  void set_recording(bool on);

  // Scripts the answer of every later call of a server-streaming store RPC
  // ("/zorvan.store.v1.Store/StreamDeviceMetrics"), replacing any earlier
  // script of that path; unscripted streams answer Unimplemented, but for
  // the download of files (below). Throws
  // std::invalid_argument for a path that is no server-streaming store RPC,
  // or messages of another type than its replies.
  void script_stream(const std::string& path, StreamScript script);
  template <class M>
  void script_stream(const std::string& path, const std::vector<M>& messages,
                     std::optional<grpc::Status> end = grpc::Status::OK) {
    StreamScript script;
    for (const M& m : messages) script.messages.push_back(std::make_shared<const M>(m));
    script.end = std::move(end);
    script_stream(path, std::move(script));
  }
  // Every later call of the server stream `path` is refused with `status`
  // before its first message.
  void refuse_stream(const std::string& path, grpc::Status status);

  // Scripts the answer of every later call of a client-streaming store RPC
  // ("/zorvan.store.v1.Store/StreamUploadedFile"); unscripted ones read every
  // message and answer Unimplemented, but for the upload of files (below). Throws std::invalid_argument as
  // script_stream does.
  void script_client_stream(const std::string& path, ClientStreamScript script);
  void script_client_stream(const std::string& path, const google::protobuf::Message& reply);
  void script_client_stream(const std::string& path, grpc::Status status);

  // Files. Without a script, StreamUploadedFile keeps the uploaded bytes as
  // a file (a FileInfo record with an id and a creation time of the store's
  // own and the size received; a client that leaves before its end keeps
  // nothing), and StreamDownloadedFile sends a kept file's bytes in chunks,
  // NotFound before any chunk for an unknown id.
  // Chunks of this many bytes (64 KiB by default).
  void set_download_chunk_bytes(std::size_t bytes);
  // The next download ends with `status` after at most `chunks` chunks.
  void break_next_download(std::size_t chunks, grpc::Status status);

  // Scripts ValidateLambda (or ValidateLambdaTrigger) for one script text,
  // the request's `script` field: it answers these errors, or fails with
  // this status. Other texts are checked as the lambda service would: with
  // the content type "text/x-lua" the script is compiled by Lua 5.4 (never
  // run) and a script that does not compile answers one error object (title
  // "Validation Error", status "400", code "lua_syntax_error", detail "Line
  // <n>: <Lua's message>", meta "line" an Int64Value); a script too big to
  // compile fails ResourceExhausted; any other content type answers no errors.
  void script_validate_lambda(const std::string& script, std::vector<lambda::v1::ErrorObject> errors);
  void script_validate_lambda(const std::string& script, grpc::Status status);
  void script_validate_lambda_trigger(const std::string& script, std::vector<lambda::v1::ErrorObject> errors);
  void script_validate_lambda_trigger(const std::string& script, grpc::Status status);
  // Scripts RunLambda for one lambda id: it answers this reply, or fails
  // with this status. Other ids answer an empty reply.
  void script_run_lambda(const std::string& lambda_id, lambda::v1::RunLambdaResponse reply);
  void script_run_lambda(const std::string& lambda_id, grpc::Status status);

  // ReconfigureDevice of `device_id` fails with `status`, call after call,
  // until clear_reconfigure_failure(device_id). Other devices answer an
  // empty reply.
  void fail_reconfigure(const std::string& device_id, grpc::Status status);
  void clear_reconfigure_failure(const std::string& device_id);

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
