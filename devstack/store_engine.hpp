#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "devstack/stack.hpp"

namespace zorvan::devstack {

// The store stand-in's engine: records of every kind kept through protobuf
// reflection, and the store RPCs mapped onto them by name and message shape.
class StoreEngine final : public Store {
 public:
  StoreEngine();
  ~StoreEngine() override;

  // How one store RPC is served.
  struct Op;

  using Store::all;
  using Store::get;

  std::string put(const google::protobuf::Message& record) override;
  std::unique_ptr<google::protobuf::Message> get(const google::protobuf::Descriptor& kind,
                                                 const std::string& id) const override;
  std::vector<std::unique_ptr<google::protobuf::Message>> all(const google::protobuf::Descriptor& kind) const override;
  void clear() override;
  void add_access_token(std::string token) override;
  void set_filter_rule(const std::string& rpc, FilterRule rule) override;
  void set_relations_rule(const std::string& rpc, RelationsRule rule) override;
  void set_answer_rule(const std::string& rpc, AnswerRule rule) override;

  // Serves one unary call of zorvan.store.v1.Store; `reply` is an empty
  // message of the method's reply type.
  grpc::Status handle(const google::protobuf::MethodDescriptor& method, const google::protobuf::Message& request,
                      google::protobuf::Message& reply);

  // How a server stream answers: its messages, encoded, then `end`; without
  // `end` it stays open until its client leaves.
  struct StreamPlan {
    std::vector<std::string> messages;
    std::optional<grpc::Status> end;
  };
  // How a client stream answers: the encoded `reply` when `status` is OK,
  // once its client half-closes or once `answer_after` messages came.
  struct ClientStreamPlan {
    std::string reply;
    grpc::Status status;
    std::optional<std::size_t> answer_after;
  };
  // Scripts every later call of a server-streaming (client-streaming) RPC of
  // the store; throws std::invalid_argument for a method of another kind.
  void script_stream(const google::protobuf::MethodDescriptor& method, StreamPlan plan);
  void script_client_stream(const google::protobuf::MethodDescriptor& method, ClientStreamPlan plan);
  // The script of a streaming RPC; null when it has none.
  std::shared_ptr<const StreamPlan> stream_plan(const google::protobuf::MethodDescriptor& method) const;
  std::shared_ptr<const ClientStreamPlan> client_stream_plan(const google::protobuf::MethodDescriptor& method) const;

 private:
  struct Entry {
    std::uint64_t seq = 0;
    std::unique_ptr<google::protobuf::Message> record;
  };
  struct Table {
    std::unordered_map<std::string, Entry> by_id;
  };

  grpc::Status create(const Op& op, const google::protobuf::Message& request, google::protobuf::Message& reply);
  grpc::Status update(const Op& op, const google::protobuf::Message& request, google::protobuf::Message& reply);
  grpc::Status find(const Op& op, const std::string& rpc, const google::protobuf::Message& request,
                    google::protobuf::Message& reply);
  grpc::Status find_many(const Op& op, const std::string& rpc, const google::protobuf::Message& request,
                         google::protobuf::Message& reply);
  grpc::Status remove(const Op& op, const google::protobuf::Message& request, google::protobuf::Message& reply);

  // Callers hold mutex_.
  std::string fresh_id(const Table& table);
  void store(const google::protobuf::Descriptor& kind, const std::string& id,
             std::unique_ptr<google::protobuf::Message> record);
  std::vector<const google::protobuf::Message*> ordered(const google::protobuf::Descriptor& kind) const;

  std::unordered_map<const google::protobuf::MethodDescriptor*, std::unique_ptr<Op>> ops_;

  // Recursive so that filter rules may read the store while a listing runs.
  mutable std::recursive_mutex mutex_;
  std::unordered_map<const google::protobuf::Descriptor*, Table> tables_;
  std::uint64_t next_seq_ = 0;
  std::unordered_map<std::string, FilterRule> rules_;
  std::unordered_map<std::string, RelationsRule> relations_rules_;
  std::unordered_map<std::string, AnswerRule> answer_rules_;
  std::unordered_set<std::string> tokens_;
  std::mt19937_64 random_;

  mutable std::mutex scripts_mutex_;
  std::unordered_map<const google::protobuf::MethodDescriptor*, std::shared_ptr<const StreamPlan>> streams_;
  std::unordered_map<const google::protobuf::MethodDescriptor*, std::shared_ptr<const ClientStreamPlan>>
      client_streams_;
};

}  // namespace zorvan::devstack
