#pragma once

// Files: their metadata looked up by id, uploads handed to the store, and
// downloads relayed from it. The bytes and the metadata live in the store;
// the server keeps nothing of a file. FindFileInfo and downloads need no
// credentials (devices fetch files by id); uploads do, from any account.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/call.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "server/transport/rpc_table.hpp"
#include "zorvan/user/v1/file_ops.pb.h"

namespace zorvan::user_server::v1::files {

inline constexpr std::string_view kTarget = "zorvan_user_server::v1::files";

// A file's metadata by its id; a search by size and hash is refused
// (InvalidArgument "Unsupported search filter"). The store's answer is passed
// on: a reply without a file is answered without one.
Task<Result<user::v1::FindFileInfoResponse>> find_file_info(Call& call, const user::v1::FindFileInfoRequest& request);

// The upload: the first message carries the file's metadata (its name and
// size; the store assigns the id and the creation time) and its first bytes,
// later messages more bytes. Each message goes on to the store's upload
// stream as it arrives, in order; the store's record of the file is the
// answer. A client that breaks off, or a message that does not decode,
// abandons the store's stream, which then holds nothing complete.
Task<Result<user::v1::StreamUploadedFileResponse>> upload(Call& call, MessageSource& source);

// The download: the store's stream of the file's chunks, relayed one for one;
// a store error, before or amid the chunks, ends the client's stream with the
// store's status.
Task<Result<BackendStream>> download(Call& call, const user::v1::StreamDownloadedFileRequest& request);

// A size in bytes in binary units: "1023", "1K", "1.5K", "4.0G" (one
// decimal, ties to even, when not a whole multiple of the unit).
std::string human_size(std::uint64_t bytes);

}  // namespace zorvan::user_server::v1::files
