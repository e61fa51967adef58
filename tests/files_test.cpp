// File metadata lookups, uploads and downloads against the backend stand-ins.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/v1/families/files.hpp"
#include "support/calls.hpp"
#include "support/family_fixture.hpp"
#include "support/grpc_client.hpp"
#include "support/process_stats.hpp"
#include "zorvan/store/v1/file.pb.h"
#include "zorvan/user/v1/file_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
using grpc::StatusCode;
using zorvan::testing::holds_within;
using zorvan::testing::kStore;
using zorvan::testing::Reply;
using zorvan::testing::StderrCapture;
using zorvan::testing::StreamCall;

const std::string kUpload = "/zorvan.user.v1.User/StreamUploadedFile";
const std::string kDownload = "/zorvan.user.v1.User/StreamDownloadedFile";
const std::string kStoreUpload = kStore + "StreamUploadedFile";
const std::string kStoreDownload = kStore + "StreamDownloadedFile";

// Below 1024 the bytes are printed plain. An exact multiple of a unit prints without a decimal
// ("2K"); anything else gets one decimal, even when it rounds to ".0". For example, 1280/1024 =
// 1.25 gives "1.2K", 1792/1024 = 1.75 gives "1.8K", and 1048575 stays in K as "1024.0K" because it
// is below 1M.
TEST(HumanSize, BinaryUnitsWithOneDecimalOffTheirMultiples) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0"},          {1000, "1000"},       {1023, "1023"},        {1024, "1K"},
      {1025, "1.0K"},    {1280, "1.2K"},       {1536, "1.5K"},        {1792, "1.8K"},
      {2048, "2K"},      {5000, "4.9K"},       {1048575, "1024.0K"},  {1048576, "1M"},
      {4294967295u, "4.0G"}, {1ull << 40, "1T"}, {(1ull << 50) * 3 / 2, "1.5P"},
      {1ull << 60, "1E"}, {~0ull, "16.0E"},
  };
  for (const auto& c : cases) EXPECT_EQ(zorvan::user_server::v1::files::human_size(c.bytes), c.text) << c.bytes;
}

class FilesTest : public zorvan::testing::FamilyFixture {
 protected:
  FilesTest() : FamilyFixture("zorvan_user_server::v1::files", {"alice"}) {}

  // Size and created_at are set so FindFileInfo can be checked to return them unchanged.
  std::string seed_file(const std::string& name, std::uint32_t size) {
    store::FileInfo f;
    f.set_filename(name);
    f.set_size(size);
    f.mutable_created_at()->set_seconds(1234);
    return seed(f);
  }

  // The first upload message carries the file info together with the first chunk. Later messages
  // carry only a chunk. Both are serialized because raw_call sends bytes.
  static std::string upload_message(const std::string& name, std::uint32_t size, const std::string& chunk) {
    user::StreamUploadedFileRequest m;
    m.mutable_file_info()->set_filename(name);
    m.mutable_file_info()->set_size(size);
    m.set_chunk(chunk);
    return m.SerializeAsString();
  }
  static std::string chunk_message(const std::string& chunk) {
    user::StreamUploadedFileRequest m;
    m.set_chunk(chunk);
    return m.SerializeAsString();
  }

  // Uploads as alice with bearer credentials. The anonymous upload test below shows uploads need
  // them.
  Reply upload(const std::vector<std::string>& messages) {
    return zorvan::testing::raw_call(channel, kUpload, messages, zorvan::testing::bearer("alice"));
  }
  // Downloads without credentials: the chunks, and the status in `status`.
  std::vector<std::string> download(const std::string& id, Reply& status) {
    user::StreamDownloadedFileRequest request;
    request.set_id(id);
    status = zorvan::testing::raw_call(channel, kDownload, {request.SerializeAsString()});
    std::vector<std::string> chunks;
    for (const auto& body : status.bodies) {
      user::StreamDownloadedFileResponse m;
      EXPECT_TRUE(m.ParseFromString(body));
      chunks.push_back(m.chunk());
    }
    return chunks;
  }
  // The upload stream the store saw last: the bytes of each message.
  std::vector<std::string> store_chunks() {
    auto calls = stack.calls(kStoreUpload);
    std::vector<std::string> out;
    if (calls.empty()) return out;
    for (const auto& m : calls.back().messages) out.push_back(static_cast<const store::StreamUploadedFileRequest&>(*m).chunk());
    return out;
  }
};

// ---------------------------------------------------------------------------
// FindFileInfo

TEST_F(FilesTest, FindFileInfoByIdWithoutCredentials) {
  const std::string id = seed_file("firmware.bin", 1536);
  user::FindFileInfoRequest request;
  request.set_id(id);
  // An empty account sends no credentials: FindFileInfo answers without them.
  auto found = as<user::FindFileInfoResponse>("", "FindFileInfo", request);
  ASSERT_TRUE(found.has_value()) << found.error().error_message();
  EXPECT_EQ(found->file_info().id(), id);
  EXPECT_EQ(found->file_info().filename(), "firmware.bin");
  EXPECT_EQ(found->file_info().size(), 1536u);
  EXPECT_EQ(found->file_info().created_at().seconds(), 1234);

  // An unknown id is passed on from the store as NOT_FOUND.
  request.set_id("nope");
  auto missing = as<user::FindFileInfoResponse>("", "FindFileInfo", request);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::NOT_FOUND);

  // A store reply without the file is answered without one.
  stack.answer_empty(kStore + "FindFileInfo");
  request.set_id(id);
  auto empty = as<user::FindFileInfoResponse>("", "FindFileInfo", request);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_file_info());
}

TEST_F(FilesTest, FindFileInfoSearchesByIdOnly) {
  const std::string id = seed_file("a.txt", 1);
  user::FindFileInfoRequest by_id;
  by_id.set_id(id);
  user::FindFileInfoRequest by_hash;
  by_hash.mutable_size_and_hash()->set_size(1);
  // Concatenated serializations parse as a merge, and for fields of one oneof the last one read
  // wins. Only "size and hash, then id" ends with the id set, and only that case reaches the
  // store.
  const struct {
    const char* name;
    std::string body;
    bool looked_up;
  } cases[] = {
      {"no filter", "", false},
      {"size and hash", by_hash.SerializeAsString(), false},
      {"id, then size and hash", by_id.SerializeAsString() + by_hash.SerializeAsString(), false},
      {"size and hash, then id", by_hash.SerializeAsString() + by_id.SerializeAsString(), true},
  };
  for (const auto& c : cases) {
    stack.clear_calls();
    Reply r = zorvan::testing::raw_call(channel, "/zorvan.user.v1.User/FindFileInfo", {c.body});
    if (c.looked_up) {
      EXPECT_EQ(r.code, StatusCode::OK) << c.name;
    } else {
      EXPECT_EQ(r.code, StatusCode::INVALID_ARGUMENT) << c.name;
      EXPECT_EQ(r.message, "Unsupported search filter") << c.name;
    }
    // A refused filter never reaches the store.
    EXPECT_EQ(store_calls("FindFileInfo"), c.looked_up ? 1u : 0u) << c.name;
  }
}

// ---------------------------------------------------------------------------
// uploads

TEST_F(FilesTest, UploadOfOneMessageAnswersTheStoresRecordAndLogsItsSize) {
  user::StreamUploadedFileRequest first;
  first.mutable_file_info()->set_id("client-chosen");
  first.mutable_file_info()->set_filename("firmware.bin");
  first.mutable_file_info()->set_size(1536);
  first.mutable_file_info()->mutable_created_at()->set_seconds(7);
  first.set_chunk(std::string(1536, 'x'));
  StderrCapture capture;
  Reply r = upload({first.SerializeAsString()});
  ASSERT_EQ(r.code, StatusCode::OK) << r.message;
  user::StreamUploadedFileResponse answer;
  ASSERT_TRUE(answer.ParseFromString(r.bodies.at(0)));
  // The answer carries the id and time the store assigned, not the client's.
  EXPECT_FALSE(answer.file_info().id().empty());
  EXPECT_NE(answer.file_info().id(), "client-chosen");
  EXPECT_NE(answer.file_info().created_at().seconds(), 7);
  EXPECT_EQ(answer.file_info().filename(), "firmware.bin");
  EXPECT_EQ(answer.file_info().size(), 1536u);

  // The store saw the name and size, not the client's id or time.
  auto calls = stack.calls(kStoreUpload);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].messages.size(), 1u);
  const auto& sent = static_cast<const store::StreamUploadedFileRequest&>(*calls[0].messages[0]);
  EXPECT_EQ(sent.file_info().filename(), "firmware.bin");
  EXPECT_EQ(sent.file_info().size(), 1536u);
  // The client's id and created_at are stripped before the file info goes to the store.
  EXPECT_TRUE(sent.file_info().id().empty());
  EXPECT_FALSE(sent.file_info().has_created_at());
  EXPECT_EQ(sent.chunk(), std::string(1536, 'x'));

  // One DEBUG record with the size through human_size: 1536 bytes is "1.5K".
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(records[0].find("Uploaded firmware.bin (1.5K)"), std::string::npos) << records[0];

  Reply status;
  EXPECT_EQ(download(answer.file_info().id(), status), (std::vector<std::string>{std::string(1536, 'x')}));
}

TEST_F(FilesTest, UploadOfManyMessagesReachesTheStoreInOrder) {
  // The declared size is 0, yet the answer below says 13 bytes, the sum of the chunks 4+4+0+5. The
  // empty chunk is still forwarded as a message.
  std::vector<std::string> messages{upload_message("notes.txt", 0, "one ")};
  for (const char* part : {"two ", "", "three"}) messages.push_back(chunk_message(part));
  Reply r = upload(messages);
  ASSERT_EQ(r.code, StatusCode::OK) << r.message;
  EXPECT_EQ(store_chunks(), (std::vector<std::string>{"one ", "two ", "", "three"}));
  user::StreamUploadedFileResponse answer;
  ASSERT_TRUE(answer.ParseFromString(r.bodies.at(0)));
  EXPECT_EQ(answer.file_info().size(), 13u);

  // The store's chunk size, not the upload's message boundaries, decides the download chunks: 13
  // bytes at 5 each gives 5, 5 and 3.
  stack.set_download_chunk_bytes(5);
  Reply status;
  EXPECT_EQ(download(answer.file_info().id(), status), (std::vector<std::string>{"one t", "wo th", "ree"}));
  EXPECT_EQ(status.code, StatusCode::OK);
}

TEST_F(FilesTest, UploadRefusals) {
  const struct {
    const char* name;
    std::vector<std::string> messages;
    StatusCode code;
    std::string message;
  } cases[] = {
      {"no message", {}, StatusCode::UNAVAILABLE, "A file info was expected"},
      {"first message without a file info", {chunk_message("abc")}, StatusCode::INVALID_ARGUMENT,
       "A file info was expected"},
      {"undecodable first message", {std::string("\x12\x05" "ab", 4)}, StatusCode::INTERNAL,
       "failed to decode Protobuf message: StreamUploadedFileRequest.chunk: buffer underflow"},
  };
  for (const auto& c : cases) {
    stack.clear_calls();
    Reply r = upload(c.messages);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
    // No reply body is sent and the store's upload stream is never opened.
    EXPECT_TRUE(r.bodies.empty()) << c.name;
    EXPECT_EQ(store_calls("StreamUploadedFile"), 0u) << c.name;
  }
  // None of the refusals left a file record behind.
  EXPECT_TRUE(stack.store().all<store::FileInfo>().empty());

  // Without credentials an upload is UNAUTHENTICATED.
  Reply anonymous = zorvan::testing::raw_call(channel, kUpload, {upload_message("a.txt", 1, "a")});
  EXPECT_EQ(anonymous.code, StatusCode::UNAUTHENTICATED);
}

// A later message that does not decode fails the call with the decoder's
// text, and the store's stream is given up rather than closed.
TEST_F(FilesTest, AnUndecodableLaterMessageAbandonsTheStoresUpload) {
  StreamCall client(channel, kUpload, zorvan::testing::bearer("alice"));
  ASSERT_TRUE(client.write(upload_message("a.txt", 3, "abc")));
  // Waits until the first chunk reaches the store, so its stream is open when the bad message
  // arrives.
  ASSERT_TRUE(holds_within([&] { return store_chunks().size() == 1; }));
  client.write(std::string("\x12\x05" "ab", 4));
  client.writes_done();
  // The client receives no reply message, only the failing status.
  EXPECT_FALSE(client.read().has_value());
  grpc::Status status = client.finish();
  EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "failed to decode Protobuf message: StreamUploadedFileRequest.chunk: buffer underflow");
  // The store's stream ends cancelled exactly once, and no record is stored.
  EXPECT_TRUE(holds_within([&] { return stack.cancelled_calls(kStoreUpload) == 1; }));
  EXPECT_TRUE(stack.store().all<store::FileInfo>().empty());
}

TEST_F(FilesTest, UploadPassesTheStoresStatusOn) {
  // The store's failing status and text are passed to the client unchanged.
  stack.fail_next(kStoreUpload, grpc::Status(StatusCode::RESOURCE_EXHAUSTED, "disk full"));
  Reply r = upload({upload_message("a.txt", 3, "abc"), chunk_message("def")});
  EXPECT_EQ(r.code, StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(r.message, "disk full");

  // A store that answers without a file: answered without one, and no log.
  store::StreamUploadedFileResponse empty;
  stack.script_client_stream(kStoreUpload, empty);
  StderrCapture capture;
  Reply bare = upload({upload_message("a.txt", 3, "abc")});
  ASSERT_EQ(bare.code, StatusCode::OK) << bare.message;
  user::StreamUploadedFileResponse answer;
  ASSERT_TRUE(answer.ParseFromString(bare.bodies.at(0)));
  EXPECT_FALSE(answer.has_file_info());
  // No upload record is logged when the store answers without a file.
  EXPECT_TRUE(family_records(capture).empty());
}

TEST_F(FilesTest, AClientThatLeavesMidUploadLeavesNoFileBehind) {
  {
    StreamCall client(channel, kUpload, zorvan::testing::bearer("alice"));
    ASSERT_TRUE(client.write(upload_message("big.bin", 6, "abc")));
    // Each chunk is awaited at the store, so the cancel comes in the middle of an open stream.
    ASSERT_TRUE(holds_within([&] { return store_chunks().size() == 1; }));
    ASSERT_TRUE(client.write(chunk_message("def")));
    ASSERT_TRUE(holds_within([&] { return store_chunks().size() == 2; }));
    client.cancel();
  }
  // The client's cancel reaches the store as a cancel, and no file record remains.
  EXPECT_TRUE(holds_within([&] { return stack.cancelled_calls(kStoreUpload) == 1; }));
  EXPECT_TRUE(stack.store().all<store::FileInfo>().empty());
}

// ---------------------------------------------------------------------------
// downloads

TEST_F(FilesTest, DownloadRelaysEveryChunkThenEnds) {
  Reply up = upload({upload_message("data.bin", 10, "0123456789")});
  ASSERT_EQ(up.code, StatusCode::OK) << up.message;
  user::StreamUploadedFileResponse uploaded;
  ASSERT_TRUE(uploaded.ParseFromString(up.bodies.at(0)));
  const std::string id = uploaded.file_info().id();
  // With 3-byte chunks the 10 bytes come as "012", "345", "678", "9".
  stack.set_download_chunk_bytes(3);

  StderrCapture capture;
  Reply status;
  EXPECT_EQ(download(id, status), (std::vector<std::string>{"012", "345", "678", "9"}));
  EXPECT_EQ(status.code, StatusCode::OK);
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  // One DEBUG record, containing "Terminating", after the last chunk.
  EXPECT_NE(records[0].find("Terminating"), std::string::npos);
  // One store request, carrying the requested id.
  auto asked = store_requests<store::StreamDownloadedFileRequest>("StreamDownloadedFile");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].id(), id);
}

TEST_F(FilesTest, DownloadEndsWithTheStoresError) {
  Reply up = upload({upload_message("data.bin", 10, "0123456789")});
  user::StreamUploadedFileResponse uploaded;
  ASSERT_TRUE(uploaded.ParseFromString(up.bodies.at(0)));
  stack.set_download_chunk_bytes(3);

  // Amid the chunks: the ones sent, then the store's status.
  stack.break_next_download(2, grpc::Status(StatusCode::DATA_LOSS, "disk gone"));
  Reply broken;
  EXPECT_EQ(download(uploaded.file_info().id(), broken), (std::vector<std::string>{"012", "345"}));
  EXPECT_EQ(broken.code, StatusCode::DATA_LOSS);
  EXPECT_EQ(broken.message, "disk gone");

  // Before the first chunk.
  Reply refused;
  // An unknown id fails before any chunk, so the client gets NOT_FOUND and nothing else.
  EXPECT_TRUE(download("unknown", refused).empty());
  EXPECT_EQ(refused.code, StatusCode::NOT_FOUND);

  // An empty file: no chunk, then OK.
  Reply none = upload({upload_message("empty", 0, "")});
  user::StreamUploadedFileResponse empty;
  ASSERT_TRUE(empty.ParseFromString(none.bodies.at(0)));
  Reply ended;
  // An empty file downloads as zero chunks and an OK status.
  EXPECT_TRUE(download(empty.file_info().id(), ended).empty());
  EXPECT_EQ(ended.code, StatusCode::OK);
}

// A client that stops reading holds the relay at its bound: the store's
// stream is read no further than the relay's queue (and the transport's
// small windows); once the client reads again every chunk still comes, in order.
TEST_F(FilesTest, AStalledDownloadHoldsTheStoreAtTheRelaysBound) {
  // 1000 chunks of 16 KiB, 16,384,000 bytes in all.
  constexpr std::size_t kChunks = 1000;
  constexpr std::size_t kChunkBytes = 16 * 1024;
  std::string bytes;
  bytes.reserve(kChunks * kChunkBytes);
  // Letters cycling a–z make any reordered or lost chunk change the content.
  for (std::size_t i = 0; i < kChunks * kChunkBytes; ++i) bytes += static_cast<char>('a' + i % 26);
  std::vector<std::string> messages{upload_message("letters", 0, "")};
  // Uploaded in 1 MiB messages after a header message with no chunk: 16 messages, the last one
  // shorter.
  for (std::size_t at = 0; at < bytes.size(); at += 1024 * 1024) messages.push_back(chunk_message(bytes.substr(at, 1024 * 1024)));
  Reply up = upload(messages);
  ASSERT_EQ(up.code, StatusCode::OK) << up.message;
  user::StreamUploadedFileResponse uploaded;
  ASSERT_TRUE(uploaded.ParseFromString(up.bodies.at(0)));
  stack.set_download_chunk_bytes(kChunkBytes);

  user::StreamDownloadedFileRequest request;
  request.set_id(uploaded.file_info().id());
  // A client whose own windows stay small, like the server's.
  grpc::ChannelArguments args;
  // -1 lifts the client's limit on received message size.
  args.SetMaxReceiveMessageSize(-1);
  // With BDP probing off, the flow-control windows stay at their initial size, so the transport
  // holds only a little of the stream.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  auto small_windows = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server->port()),
                                                 grpc::InsecureChannelCredentials(), args);
  StreamCall client(small_windows, kDownload);
  ASSERT_TRUE(client.send_all({request.SerializeAsString()}));
  // One chunk is read, then the client stops reading until the store's progress has been checked.
  auto first = client.read();
  ASSERT_TRUE(first.has_value());
  auto sent = [&] {
    auto calls = stack.calls(kStoreDownload);
    return calls.empty() ? std::size_t{0} : calls.back().sent;
  };
  // The store gets as far as the bound lets it, then waits.
  ASSERT_TRUE(holds_within([&] { return sent() >= 128; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(sent(), 200u);

  std::string got;
  user::StreamDownloadedFileResponse m;
  ASSERT_TRUE(m.ParseFromString(*first));
  got += m.chunk();
  while (auto next = client.read()) {
    ASSERT_TRUE(m.ParseFromString(*next));
    got += m.chunk();
  }
  EXPECT_TRUE(client.finish().ok());
  EXPECT_EQ(got.size(), bytes.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing both 16 MB strings.
  EXPECT_TRUE(got == bytes);
  // After the drain, the store has sent every one of its 1000 chunks.
  EXPECT_EQ(sent(), kChunks);
}

}  // namespace
