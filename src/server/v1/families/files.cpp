/*
 * Serves file metadata lookups, uploads and downloads by passing each of them through to the
 * store. An upload reads the client's messages one at a time and writes each one to a store client
 * stream, then answers with the store's record of the file. A download relays the store's server
 * stream, converting each chunk with to_chunk. human_size formats sizes for the upload log line.
 */
#include "server/v1/families/files.hpp"

#include "backend/backends.hpp"
#include "backend/client_stream.hpp"
#include "backend/store_rpc/file.hpp"
#include "core/log.hpp"
#include "server/v1/kit/crud.hpp"
#include "server/v1/store_serde/file_info.hpp"

namespace zorvan::user_server::v1::files {

namespace {

constexpr const char* kUploadPath = "/zorvan.store.v1.Store/StreamUploadedFile";
constexpr const char* kDownloadPath = "/zorvan.store.v1.Store/StreamDownloadedFile";

// The chunk's bytes are moved out of the store message, not copied, which is why the argument is
// taken as an rvalue.
user::v1::StreamDownloadedFileResponse to_chunk(store::v1::StreamDownloadedFileResponse&& message) {
  user::v1::StreamDownloadedFileResponse out;
  out.set_chunk(std::move(*message.mutable_chunk()));
  return out;
}

}  // namespace

Task<Result<user::v1::FindFileInfoResponse>> find_file_info(Call& call, const user::v1::FindFileInfoRequest& request) {
  // Only a lookup by id is served. Any other search filter is refused before the store is asked.
  if (!request.has_id()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "Unsupported search filter");
  store::v1::FindFileInfoRequest query;
  query.set_id(request.id());
  ZV_TRY(reply, backend::ask<store_rpc::find_file_info>(call.backends, query));
  user::v1::FindFileInfoResponse response;
  if (reply.has_file_info()) *response.mutable_file_info() = store_serde::file_info::to_user(reply.file_info());
  co_return response;
}

Task<Result<user::v1::StreamUploadedFileResponse>> upload(Call& call, MessageSource& source) {
  user::v1::StreamUploadedFileRequest message;
  auto first = co_await source.next(message);
  if (!first) co_return fail(std::move(first.error()));
  // A stream that ends before its first message is answered with UNAVAILABLE. A read error is
  // passed on as it came.
  if (!*first) co_return fail(grpc::StatusCode::UNAVAILABLE, "A file info was expected");
  if (!message.has_file_info()) co_return fail(grpc::StatusCode::INVALID_ARGUMENT, "A file info was expected");

  backend::ClientStream store(*call.backends.store, kUploadPath);
  store::v1::StreamUploadedFileRequest out;
  *out.mutable_file_info() = store_serde::file_info::to_upload(message.file_info());
  out.set_chunk(std::move(*message.mutable_chunk()));
  // If start fails, the loop is skipped, and close and result still run, so the store's own status
  // becomes the answer.
  bool open = co_await store.start();
  // Every message goes on as it came; the store's stream sees the client's
  // bytes in order. A write the store refuses means it has ended the call:
  // its status is the answer.
  while (open) {
    open = co_await store.write(out.SerializeAsString());
    if (!open) break;
    message.Clear();
    auto more = co_await source.next(message);
    if (!more) {
      co_await store.abandon();
      co_return fail(std::move(more.error()));
    }
    // A normal end of the client's stream leaves open true, which sends control to the presence
    // check below.
    if (!*more) break;
    out.Clear();
    out.set_chunk(std::move(*message.mutable_chunk()));
  }

  // The end of the client's stream looks the same whether it half-closed or
  // left: a client that left must not leave a complete file behind, so the
  // store's stream is cancelled instead of closed.
  if (open) {
    bool present = co_await source.client_present();
    if (!present) {
      co_await store.abandon();
      co_return fail(grpc::StatusCode::CANCELLED, "Cancelled");
    }
  }
  co_await store.close();
  store::v1::StreamUploadedFileResponse reply;
  // The store's status decides success only after close: a write the store refused earlier also
  // reaches here with open false.
  if (auto status = store.result(reply); !status.ok()) co_return fail(std::move(status));

  user::v1::StreamUploadedFileResponse response;
  if (reply.has_file_info()) {
    const auto& stored = reply.file_info();
    log::debug(kTarget, "Uploaded " + stored.filename() + " (" + human_size(stored.size()) + ")");
    *response.mutable_file_info() = store_serde::file_info::to_user(stored);
  }
  co_return response;
}

Task<Result<BackendStream>> download(Call& call, const user::v1::StreamDownloadedFileRequest& request) {
  store::v1::StreamDownloadedFileRequest query;
  query.set_id(request.id());
  // The request id is copied as given; any check of it is left to the store.
  BackendStream stream = relay(call.backends.store, kDownloadPath, query, &to_chunk);
  stream.ended = [](const BackendStream::End&) { log::debug(kTarget, "Terminating"); };
  co_return stream;
}

std::string human_size(std::uint64_t bytes) {
  static constexpr const char* kUnits = "KMGTPE";
  int unit = -1;
  while (unit < 5 && bytes >= (std::uint64_t{1} << (10 * (unit + 2)))) ++unit;
  if (unit < 0) return std::to_string(bytes);
  const std::uint64_t divisor = std::uint64_t{1} << (10 * (unit + 1));
  const std::string letter(1, kUnits[unit]);
  if (bytes % divisor == 0) return std::to_string(bytes / divisor) + letter;
  // Tenths, rounded to the nearest, a tie to the even digit.
  const unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10;
  auto tenths = static_cast<std::uint64_t>(scaled / divisor);
  const unsigned __int128 twice_rest = (scaled % divisor) * 2;
  if (twice_rest > divisor || (twice_rest == divisor && tenths % 2 == 1)) ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + letter;
}

}  // namespace zorvan::user_server::v1::files
