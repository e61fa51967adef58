#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "reflection_v1.pb.h"

namespace zorvan::user_server {

// gRPC server reflection, version 1, over the embedded schema set and the
// reflection protocol's own file. Lists exactly the User service and itself.
class Reflection {
 public:
  Reflection();

  grpc::reflection::v1::ServerReflectionResponse answer(const grpc::reflection::v1::ServerReflectionRequest& request) const;

  static constexpr std::string_view kServiceName = "grpc.reflection.v1.ServerReflection";
  static constexpr std::string_view kPath = "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo";

 private:
  // Adds `name` and, before it, everything it imports (each file once).
  void add_file_with_imports(std::string_view name, std::vector<std::string_view>& seen,
                             grpc::reflection::v1::FileDescriptorResponse& out) const;

  google::protobuf::DescriptorPool pool_;
  std::map<std::string, std::string, std::less<>> encoded_files_;  // file name -> FileDescriptorProto bytes
};

}  // namespace zorvan::user_server
