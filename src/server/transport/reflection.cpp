/*
 * Builds one protobuf descriptor pool from the embedded schema set plus the reflection protocol's
 * own file, and keeps each file's serialized bytes by name. `answer` reads the pool and that map
 * without changing them, dispatching on the request kind. File requests go through
 * `add_file_with_imports`, which walks a file's imports recursively. Lookup failures come back as
 * NOT_FOUND or INVALID_ARGUMENT error responses inside a normal reply.
 */
#include "server/transport/reflection.hpp"

#include <algorithm>
#include <stdexcept>

#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/support/status.h>

#include "proto/schema_set.hpp"

namespace zorvan::user_server {

namespace pb = google::protobuf;
namespace rv1 = grpc::reflection::v1;

Reflection::Reflection() {
  pb::FileDescriptorSet set;
  if (!set.ParseFromArray(proto::schema_set().data(), static_cast<int>(proto::schema_set().size())))
    throw std::runtime_error("the embedded schema set cannot be decoded");
  // The reflection file is appended last. `BuildFile` fails on a file whose imports are not yet in
  // the pool, so the set must list imports before the files that use them.
  pb::FileDescriptorProto own;
  rv1::ServerReflectionRequest::descriptor()->file()->CopyTo(&own);
  *set.add_file() = own;
  for (const auto& file : set.file()) {
    if (pool_.BuildFile(file) == nullptr) throw std::runtime_error("the schema set is inconsistent at " + file.name());
    encoded_files_.emplace(file.name(), file.SerializeAsString());
  }
}

void Reflection::add_file_with_imports(std::string_view name, std::vector<std::string_view>& seen,
                                       rv1::FileDescriptorResponse& out) const {
  // `seen` keeps each file to one copy per response and stops import cycles. Its views stay valid
  // because they point at names owned by the pool.
  if (std::find(seen.begin(), seen.end(), name) != seen.end()) return;
  seen.push_back(name);
  auto it = encoded_files_.find(name);
  if (it == encoded_files_.end()) return;
  // Each file goes out before its imports, depth first. For example, if a imports b and b imports
  // c, the response holds a, b, c.
  out.add_file_descriptor_proto(it->second);
  const pb::FileDescriptor* file = pool_.FindFileByName(std::string(name));
  for (int i = 0; file != nullptr && i < file->dependency_count(); ++i)
    add_file_with_imports(file->dependency(i)->name(), seen, out);
}

rv1::ServerReflectionResponse Reflection::answer(const rv1::ServerReflectionRequest& request) const {
  rv1::ServerReflectionResponse response;
  // Every response echoes the host and the whole original request.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;

  // Both helpers fill the one `response` captured by reference and return it. Each case therefore
  // ends with a single return.
  auto not_found = [&](std::string message) {
    auto* error = response.mutable_error_response();
    error->set_error_code(static_cast<int>(grpc::StatusCode::NOT_FOUND));
    error->set_error_message(std::move(message));
    return response;
  };
  auto files_from = [&](const pb::FileDescriptor* file) {
    std::vector<std::string_view> seen;
    add_file_with_imports(file->name(), seen, *response.mutable_file_descriptor_response());
    return response;
  };

  switch (request.message_request_case()) {
    case rv1::ServerReflectionRequest::kListServices: {
      auto* list = response.mutable_list_services_response();
      list->add_service()->set_name("zorvan.user.v1.User");
      list->add_service()->set_name(std::string(kServiceName));
      return response;
    }
    case rv1::ServerReflectionRequest::kFileByFilename: {
      const pb::FileDescriptor* file = pool_.FindFileByName(request.file_by_filename());
      if (file == nullptr) return not_found("file not found");
      return files_from(file);
    }
    case rv1::ServerReflectionRequest::kFileContainingSymbol: {
      const pb::FileDescriptor* file = pool_.FindFileContainingSymbol(request.file_containing_symbol());
      if (file == nullptr) return not_found("symbol not found");
      return files_from(file);
    }
    // Extensions are never served: this lookup always fails.
    case rv1::ServerReflectionRequest::kFileContainingExtension:
      return not_found("extension not found");
    case rv1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
      const pb::Descriptor* type = pool_.FindMessageTypeByName(request.all_extension_numbers_of_type());
      if (type == nullptr) return not_found("type not found");
      // Only the base type's full name is set, so the list of extension numbers is always empty.
      response.mutable_all_extension_numbers_response()->set_base_type_name(type->full_name());
      return response;
    }
    default: {
      auto* error = response.mutable_error_response();
      error->set_error_code(static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
      error->set_error_message("invalid reflection request");
      return response;
    }
  }
}

}  // namespace zorvan::user_server
