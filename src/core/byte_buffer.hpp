#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/byte_buffer.h>

namespace zorvan {

// The bytes of a gRPC message as one string.
inline std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  (void)buffer.Dump(&slices);
  std::string out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// The bytes of a gRPC message, seen where they are when they are one slice
// (a small message, or one that came in one piece), else joined.
class FlatBytes {
 public:
  explicit FlatBytes(const grpc::ByteBuffer& buffer) {
    if (buffer.Length() == 0) return;
    if (buffer.TrySingleSlice(&slice_).ok()) {
      view_ = {reinterpret_cast<const char*>(slice_.begin()), slice_.size()};
      return;
    }
    joined_ = flatten(buffer);
    view_ = joined_;
  }
  FlatBytes(const FlatBytes&) = delete;
  FlatBytes& operator=(const FlatBytes&) = delete;

  std::string_view view() const { return view_; }

 private:
  grpc::Slice slice_;
  std::string joined_;
  std::string_view view_;
};

// A gRPC message of these bytes; an empty message is a valid buffer too.
inline grpc::ByteBuffer to_buffer(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace zorvan
