// The OpenSSH public key reader, the SSH key RPCs against the backend
// stand-ins, and the SSH key record conversions.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "server/text/ssh_public_key.hpp"
#include "server/v1/families/ssh_keys.hpp"
#include "server/v1/store_serde/ssh_key.hpp"
#include "support/family_fixture.hpp"
#include "zorvan/user/v1/ssh_key_ops.pb.h"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::ssh_key;
namespace ssh = zorvan::user_server::ssh_public_key;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::kAdmin;
using zorvan::testing::StderrCapture;

// Keys made by ssh-keygen, with the fingerprints `ssh-keygen -lf` printed
// for them and that the key data's SHA-256, by openssl dgst and base64,
// gives too. The security-key lines were put together by hand (the ECDSA one
// around the nistp256 fixture's point).
struct Fixture {
  const char* kind;
  const char* line;
  const char* fingerprint;
};
const Fixture kFixtures[] = {
    {"ssh-ed25519",
     "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINnnnt5prQ2HfzU3/wiGZSNhXIU1gDdy7AYwQvBMe16G fixture@ed25519",
     "SHA256:yo3Hkd/pW6VgP6x1n3df4vOzc7FpxiIucx9rhv6NNr4"},
    {"ssh-rsa",
     "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC0C3yOqSiFcM+n/0t5gipJ4GvGcYoEqfRA3yuCRHH07uomY572nIEzgzmxNjZQdVIdE7tIIY75"
     "7vc2cU3WvpePa1ARYM2T+So4XsiLzrwOBfnUf9Uh6gUegjlHUigRZwCnVh5j3d7wo6mOKr0UdLnilJGC3fHor/mskMDpmiZKuw== "
     "fixture@rsab1024",
     "SHA256:6oAzzvUSHRgWeVls0EWqKnemEdZAuhSPkmAFnq5eP8Q"},
    {"ecdsa-sha2-nistp256",
     "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBKtSMgZYr/FZ1LtQgqOFSVU5Zl8VHZJ6pRlF95E4e"
     "0nIxgVqbyl0KE6Up5KNW29DoOTlCr9hN8DTn+cU2aJ0tEY= fixture@ecdsab256",
     "SHA256:L139uOtqAVMfJ0WE/YoeK3uRGrbujOlT/pZVXpfVvV4"},
    {"ecdsa-sha2-nistp384",
     "ecdsa-sha2-nistp384 AAAAE2VjZHNhLXNoYTItbmlzdHAzODQAAAAIbmlzdHAzODQAAABhBBgC2hGCNHMRigdBQo/6csam+xbgr/Oqj2vEo0g/A"
     "m7GAJPTUOcfy+zX50n47kurPO1H4lIVnVfI13UIn3srcP7MaeM1KR2KhttjGNsU6RT/3m98dE14RENpFWIKCSXQSQ== fixture@ecdsab384",
     "SHA256:wmZ+WB+M4R/vVflDVcEWMUBj0JTGV6eTXXbtbGNdJJM"},
    {"ecdsa-sha2-nistp521",
     "ecdsa-sha2-nistp521 AAAAE2VjZHNhLXNoYTItbmlzdHA1MjEAAAAIbmlzdHA1MjEAAACFBAHEacuh841WNjy4K9xBzlItQhxcSmcUutHc8W2lg"
     "j/cD1YMAgHTMNSQoz2Zrcqwd6HrPXAFF9+n19/DiHTjGfPfFwHAz3Sq4VZC0HdqkfNjbSYTl7ZzTwrmP+jk0KElrnz0RlnMtFGPL/jfx/2d4ngY5F"
     "2U909CeEk3vBAYMsoIduYpEA== fixture@ecdsab521",
     "SHA256:duUVKh57l22tTH2DIvsZI7den/WVQBFgeFqTk/22gMM"},
    {"ssh-dss",
     "ssh-dss AAAAB3NzaC1kc3MAAACBAOjVaDUjbYIFzoNmFoqEgvgZI+jzAEPIZ1ssfQO2HpcSjnilZR5QtA4Eb134oOPy6Hrjir9v0Ir0TRW4tEj"
     "yrw7pQtzuR1UR5+VL5E5lJ2Xg1XBxdW6CmiphBh6we88wXWwiSdH2050TnwzP4JAp3t7WqMx9KTbvpJd4YjZJ8A0TAAAAFQCCd0+icXjRzmrIKDqB"
     "aoLYuiLldQAAAIATW+dxCXfdapbxgvTqf2UE3tfdOl7a017HUMjeleqkvi0EmsBUjz0eAb47LmNLQ4Kr4834SAl/iYOanzE2gXYjGjHWTQuQBfIY"
     "ar7qMf4DlzlYYdfLXN215UxHg4O4TuWLTRCoWApvwSNDlR9BvU81nf4q2m5uO9QJzF0rG+UjRQAAAIAdTbnuF5N3tqVRJ3N90OIHxJrrWQ8TmpCX"
     "XRp58ARLhJ1t4fdfVzCbsndZRoyPzZw8P2bdGkXjsDmpJaCt97UTVdz96fV+68IFALTh+eLEIqmREwzmaROqaEpM0S7dWH6dFC0xYam0ttWhlxZj"
     "i5zqp68/mMWY0j+9f1xKnRuaYg== fixture@dsa",
     "SHA256:8L8ZLTKKQMff7laB1AvsYpwxaNEv3+Lx+/6S5c4iFZ0"},
    {"sk-ssh-ed25519@openssh.com",
     "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29tAAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"
     "AAAABHNzaDo= fixture@sk",
     "SHA256:nX0hpi5mKbTIJ10yBq5/sLQhiI1Y0RBAqN0drDdgJWs"},
    {"sk-ecdsa-sha2-nistp256@openssh.com",
     "sk-ecdsa-sha2-nistp256@openssh.com AAAAInNrLWVjZHNhLXNoYTItbmlzdHAyNTZAb3BlbnNzaC5jb20AAAAIbmlzdHAyNTYAAABBBKtSMgZY"
     "r/FZ1LtQgqOFSVU5Zl8VHZJ6pRlF95E4e0nIxgVqbyl0KE6Up5KNW29DoOTlCr9hN8DTn+cU2aJ0tEYAAAAEc3NoOg== fixture@sk",
     "SHA256:AWiQEBMgC0d9muT+OS+xsE0yxaT4ITW/zKeax+RCmnA"},
};

const std::string kEd25519 = kFixtures[0].line;

// One field of the SSH wire encoding.
std::string field(const std::string& bytes) {
  // The length goes first as four big-endian bytes, so field("ab") gives 00 00 00 02 'a' 'b'; the
  // refusal cases exercise the reader's length checks by cutting or shortening these fields.
  const auto n = static_cast<unsigned>(bytes.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>(n & 0xff)};
  return out + bytes;
}

// "<algorithm> <base64 of blob>".
std::string line_of(const std::string& algorithm, const std::string& blob) {
  // Encodes with padding, which Base64BothWays shows is what encode_base64 does by default.
  return algorithm + " " + ssh::encode_base64(blob);
}

// The decoded key data of a valid line.
std::string blob_of(const std::string& line) { return ssh::parse(line).value().blob; }

// The ECDSA point of the nistp256 fixture.
std::string p256_point() {
  // An uncompressed point is the byte 0x04 and two 32-byte coordinates, 65 bytes in all, and it is
  // the last field of the key data, so the final 65 bytes are the point without its length prefix.
  std::string blob = blob_of(kFixtures[2].line);
  return blob.substr(blob.size() - 65);
}

// What the reader says of a line: "" when it reads it.
std::string refusal(const std::string& line) {
  // Returns the reader's error text unchanged, so a case's expected refusal must match it exactly;
  // an empty expectation means the line must be read.
  auto parsed = ssh::parse(line);
  return parsed ? std::string() : parsed.error();
}

// ---------------------------------------------------------------------------
// the reader

TEST(SshPublicKey, FixturesReadWithTheirKindCommentAndFingerprint) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.kind);
    auto key = ssh::parse(f.line);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->algorithm, f.kind);
    // rfind at position 0 is a prefix test: the parsed comment must start with fixture@, which
    // both security-key entries also satisfy.
    EXPECT_EQ(key->comment.rfind("fixture@", 0), 0u);
    EXPECT_EQ(ssh::fingerprint(*key), f.fingerprint);
  }
}

// Keys generated now, fingerprinted by ssh-keygen itself.
TEST(SshPublicKey, FingerprintsAgreeWithSshKeygen) {
  // Without the tool the test is skipped rather than failed; std::system returns non-zero when
  // which finds nothing.
  if (std::system("which ssh-keygen >/dev/null 2>&1") != 0) GTEST_SKIP() << "ssh-keygen is not installed";
  // The process id keeps concurrent runs of the suite from sharing one key directory.
  const auto dir = std::filesystem::temp_directory_path() / ("zv-ssh-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int checked = 0;
  for (const char* type : {"ed25519", "rsa", "ecdsa -b 256", "ecdsa -b 384", "ecdsa -b 521"}) {
    SCOPED_TRACE(type);
    // checked counts the keys done so far, so it also gives each key its own file name, key0 to
    // key4.
    const std::string path = (dir / ("key" + std::to_string(checked))).string();
    // -N '' makes a key without a passphrase and -q keeps ssh-keygen quiet, so the command needs
    // no terminal input; the comment given here is checked after parsing.
    const std::string make = std::string("ssh-keygen -q -N '' -C 'made by the test' -t ") + type + " -f " + path;
    ASSERT_EQ(std::system((make + " >/dev/null 2>&1").c_str()), 0);
    std::ifstream in(path + ".pub");
    std::stringstream text;
    text << in.rdbuf();
    FILE* pipe = ::popen(("ssh-keygen -lf " + path + ".pub").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char out[512] = {};
    // fgets stops at the first line end, so only the first line of ssh-keygen's output is
    // compared.
    ASSERT_NE(std::fgets(out, sizeof out, pipe), nullptr);
    ::pclose(pipe);
    // The first word is the key size, which is discarded; the second is the SHA256: fingerprint
    // the reader must match.
    std::istringstream words(out);
    std::string bits, expected;
    words >> bits >> expected;  // "256 SHA256:... comment (ED25519)"

    auto key = ssh::parse(text.str());  // with its line end, as the file holds it
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->comment, "made by the test");
    EXPECT_EQ(ssh::fingerprint(*key), expected);
    ++checked;
  }
  std::filesystem::remove_all(dir);
}

TEST(SshPublicKey, Refusals) {
  // 12 skips "ssh-ed25519" and its blank; 68 characters are the base64 of the 51-byte key data (a
  // 15-byte name field and a 36-byte key field), so data stops just before the blank that precedes
  // the comment.
  const std::string data = kEd25519.substr(12, 68);  // the key data of the ed25519 fixture
  const std::string ed_blob = blob_of(kEd25519);
  // Thirty-two bytes, the size of an ed25519 key field, reused below as a key body and as both
  // ECDSA coordinates.
  const std::string key32(32, '\x07');
  struct Case {
    std::string name;
    std::string line;
    std::string refusal;
  };
  // A leading blank, a doubled blank and missing key data all give "length invalid". A tab or a
  // non-ASCII byte gives "character encoding invalid". '*' fails that same character check, while
  // '-' passes it and only fails Base64 decoding. The name before the data must match the name
  // inside it, as the ssh-rsa case shows.
  const std::vector<Case> cases = {
      {"comment and line end", kEd25519 + "\r\n", ""},
      {"no comment", "ssh-ed25519 " + data, ""},
      {"comment with blanks and tabs", "ssh-ed25519 " + data + " a\tb  c", ""},
      {"empty text", "", "length invalid"},
      {"blanks only", " \t\n", "length invalid"},
      {"name alone", "ssh-ed25519", "length invalid"},
      {"name and a blank", "ssh-ed25519 ", "length invalid"},
      {"begins with a blank", " " + kEd25519, "length invalid"},
      {"two blanks after the name", "ssh-ed25519  " + data, "length invalid"},
      {"tab between the fields", "ssh-ed25519\t" + data + " c", "character encoding invalid"},
      {"tab between the fields, no comment", "ssh-ed25519\t" + data, "character encoding invalid"},
      {"non-ASCII in the name", "ssh-\xc3\xa9" " " + data, "character encoding invalid"},
      {"star in the data", "ssh-ed25519 " + data.substr(0, 67) + "*", "character encoding invalid"},
      {"hyphen in the data", "ssh-ed25519 " + data.substr(0, 67) + "-", "Base64 encoding error: invalid Base64 encoding"},
      {"padding inside", "ssh-ed25519 AA==" + data, "Base64 encoding error: invalid Base64 encoding"},
      {"unused bits set", "ssh-ed25519 AAAAAB==", "Base64 encoding error: invalid Base64 encoding"},
      {"cut short", "ssh-ed25519 " + data.substr(0, 67), "Base64 encoding error: invalid Base64 length"},
      {"other algorithm named on the line", "ssh-rsa " + data, "unknown algorithm"},
      {"algorithm unknown to the reader", line_of("ssh-foo", field("ssh-foo") + field(key32)), "unknown algorithm"},
      {"empty key data", line_of("ssh-ed25519", ""), "length invalid"},
      {"field cut short", line_of("ssh-ed25519", field("ssh-ed25519") + field(key32).substr(0, 20)), "length invalid"},
      {"ed25519 key of 31 bytes", line_of("ssh-ed25519", field("ssh-ed25519") + field(key32.substr(1))),
       "length invalid"},
      {"trailing data", line_of("ssh-ed25519", ed_blob + "xyz"),
       "unexpected trailing data at end of message (3 bytes)"},
      {"ecdsa naming another curve",
       line_of("ecdsa-sha2-nistp256", field("ecdsa-sha2-nistp256") + field("nistp384") + field(p256_point())),
       "ecdsa curve invalid"},
      {"ecdsa point off its curve",
       line_of("ecdsa-sha2-nistp256", field("ecdsa-sha2-nistp256") + field("nistp256") + field("\x04" + key32 + key32)),
       "ecdsa point invalid"},
      {"security key without its application",
       line_of("sk-ssh-ed25519@openssh.com", field("sk-ssh-ed25519@openssh.com") + field(key32)), "length invalid"},
  };
  // EXPECT rather than ASSERT, so every failing case is reported in one run.
  for (const Case& c : cases) EXPECT_EQ(refusal(c.line), c.refusal) << c.name;
}

TEST(SshPublicKey, Base64BothWays) {
  // Lengths 0 to 6 cover every remainder mod 3, so the round trip passes through zero, one and two
  // padding characters; the last sample adds a NUL and a high byte.
  const std::vector<std::string> samples = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)};
  for (const std::string& bytes : samples) {
    EXPECT_EQ(ssh::decode_base64(ssh::encode_base64(bytes)).value(), bytes);
  }
  // encode_base64 pads by default; passing false drops the padding, as "Zm9vYg" shows.
  EXPECT_EQ(ssh::encode_base64("foob"), "Zm9vYg==");
  EXPECT_EQ(ssh::encode_base64("foob", false), "Zm9vYg");
  // Seven characters are not a multiple of four, which gives the length error; eight characters
  // with '=' before the end give the encoding error instead.
  EXPECT_EQ(ssh::decode_base64("Zm9vYg=").error(), "invalid Base64 length");
  EXPECT_EQ(ssh::decode_base64("Zm9v=mE=").error(), "invalid Base64 encoding");
}

// ---------------------------------------------------------------------------
// conversions

TEST(SshKeySerde, EveryFieldBothWaysAndTheFilter) {
  // Both conversion directions and the filter conversion go through the shared field checks, and
  // an empty filter must not gain a creator on its way to the store.
  zorvan::testing::expect_faithful_conversions(&serde::to_store, &serde::to_user);
  zorvan::testing::expect_carries_every_field(&serde::filter_to_store);
  EXPECT_FALSE(serde::filter_to_store(user::SshKeyFilter{}).has_created_by_account_id());

  user::SshKey key;
  key.set_fingerprint("");
  // The expected bytes are two, not an empty message, so a fingerprint set to the empty string
  // keeps its presence through to_store.
  EXPECT_EQ(serde::to_store(key).SerializeAsString(), std::string("\x12\x00", 2));
}

TEST(SshKeySerde, ImportCopyTakesFingerprintNameAndKeyOnly) {
  // The seeds 0 and 1 make the stored and imported records tell apart, so any field that assign
  // copies shows up in the comparison below.
  store::SshKey stored = zorvan::testing::filled<store::SshKey>(zorvan::testing::Fill::Values, 0);
  store::SshKey imported = zorvan::testing::filled<store::SshKey>(zorvan::testing::Fill::Values, 1);
  // Clearing the imported fingerprint checks that assign carries over its absence as well as its
  // values.
  imported.clear_fingerprint();
  store::SshKey result = stored;
  serde::assign(result, imported);
  EXPECT_FALSE(result.has_fingerprint());
  EXPECT_EQ(result.name(), imported.name());
  EXPECT_EQ(result.public_key(), imported.public_key());
  // Putting back the copied name and key, and dropping the fingerprint from both records, lets one
  // comparison prove that assign left every other field as it was.
  result.clear_fingerprint();
  result.set_name(stored.name());
  result.set_public_key(stored.public_key());
  stored.clear_fingerprint();
  EXPECT_TRUE(MessageDifferencer::Equals(result, stored)) << result.DebugString();
}

// ---------------------------------------------------------------------------
// RPCs

class SshKeysTest : public zorvan::testing::FamilyFixture {
 protected:
  // The family name is the logger target that the captured records carry; alice and bob are the
  // accounts the tests call as, alongside kAdmin.
  SshKeysTest() : FamilyFixture("zorvan_user_server::v1::ssh_keys", {"alice", "bob"}) {}

  // Writes an ed25519 key straight into the store with the given creator and returns its id,
  // without going through CreateSshKey.
  std::string seed_key(const std::string& creator, const std::string& name) {
    store::SshKey key;
    key.set_name(name);
    key.set_public_key(kEd25519);
    key.set_created_by_account_id(creator);
    return seed(key);
  }
  zorvan::Result<user::CreateSshKeyResponse> create(const std::string& account, const user::SshKey& key) {
    user::CreateSshKeyRequest request;
    *request.mutable_ssh_key() = key;
    return as<user::CreateSshKeyResponse>(account, "CreateSshKey", request);
  }
  // Runs ValidateSshKey as alice and returns the error details in order. Each error must carry the
  // fixed title and status 400, and an RPC failure yields an empty list after the failed
  // expectation.
  std::vector<std::string> details(const user::SshKey& key) {
    user::ValidateSshKeyRequest request;
    *request.mutable_ssh_key() = key;
    auto reply = as<user::ValidateSshKeyResponse>("alice", "ValidateSshKey", request);
    EXPECT_TRUE(reply.has_value()) << reply.error().error_message();
    std::vector<std::string> out;
    if (!reply) return out;
    for (const auto& e : reply->errors()) {
      EXPECT_EQ(e.title(), "Validation Error");
      EXPECT_EQ(e.status(), "400");
      out.push_back(e.detail());
    }
    return out;
  }
  // Sets the filter only when one is given, so the store request has no filter at all in that
  // case; names come back in reply order.
  std::vector<std::string> listed_names(const std::string& account, std::optional<user::SshKeyFilter> filter = {}) {
    user::FindSshKeysRequest request;
    if (filter) *request.mutable_filter() = *filter;
    auto reply = as<user::FindSshKeysResponse>(account, "FindSshKeys", request);
    EXPECT_TRUE(reply.has_value()) << reply.error().error_message();
    std::vector<std::string> names;
    if (reply)
      for (const auto& k : reply->ssh_keys()) names.push_back(k.name());
    return names;
  }
};

TEST_F(SshKeysTest, ValidationRulesAskNobody) {
  const std::string kName = "A name is required";
  const std::string kKey = "A public key is required";
  struct Case {
    std::string name;
    std::string key_name;
    std::string public_key;
    std::vector<std::string> expected;
  };
  // A name of blanks passes, so a name is only required to be non-empty. A key text is parsed only
  // when present, and its parse error is wrapped as "Failed parsing public key (...)". When both
  // fail, the name's error comes first.
  const std::vector<Case> cases = {
      {"valid", "laptop", kEd25519 + "\n", {}},
      {"blank name", "  ", kEd25519, {}},
      {"nothing", "", "", {kName, kKey}},
      {"no key", "laptop", "", {kKey}},
      {"begins with a blank", "", " " + kEd25519, {kName, "Failed parsing public key (length invalid)"}},
      {"name alone", "laptop", "ssh-ed25519", {"Failed parsing public key (length invalid)"}},
      {"tab", "laptop", "ssh-ed25519\tAAAA", {"Failed parsing public key (character encoding invalid)"}},
      {"other algorithm", "laptop", "ssh-rsa " + kEd25519.substr(12),
       {"Failed parsing public key (unknown algorithm)"}},
  };
  // Clearing the recorded calls first makes the check below cover only the validation requests.
  stack.clear_calls();
  for (const Case& c : cases) {
    user::SshKey key;
    key.set_name(c.key_name);
    key.set_public_key(c.public_key);
    EXPECT_EQ(details(key), c.expected) << c.name;
  }
  // No backend call path may mention SshKey, so validation decides from the request alone.
  for (const auto& call : stack.calls()) EXPECT_EQ(call.path.find("SshKey"), std::string::npos) << call.path;
}

TEST_F(SshKeysTest, RequestsWithoutAKey) {
  for (const char* rpc : {"CreateSshKey", "ValidateSshKey"}) {
    // The same empty request body goes to both RPCs; since each call must fail, only its status
    // and message are read.
    auto reply = as<user::ValidateSshKeyResponse>("alice", rpc, user::ValidateSshKeyRequest{});
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Missing ssh_key") << rpc;
  }
  // An empty caller gets UNAUTHENTICATED rather than "Missing ssh_key", so the caller is checked
  // before the key's presence, and the store never sees CreateSshKey.
  auto anonymous = as<user::CreateSshKeyResponse>("", "CreateSshKey", user::CreateSshKeyRequest{});
  EXPECT_EQ(anonymous.error().error_code(), StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(store_calls("CreateSshKey"), 0u);
}

TEST_F(SshKeysTest, CreateStoresTheTextAsSentWithItsOwnFingerprint) {
  // Every field the server owns is set to something wrong: the id, fingerprint, creator, creation
  // time and the update and delete accounts must all be replaced or dropped on the way to the
  // store.
  user::SshKey key;
  key.set_id("chosen");
  key.set_name("laptop");
  // The trailing newline must survive, because the store gets the text exactly as sent while the
  // fingerprint is computed from the parsed key.
  key.set_public_key(kFixtures[1].line + std::string("\n"));
  key.set_fingerprint("SHA256:not-this-key");
  key.set_created_by_account_id("bob");
  key.mutable_created_at()->set_seconds(5);
  key.set_updated_by_account_id("bob");
  key.set_deleted_by_account_id("bob");
  auto reply = create("alice", key);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();

  auto sent = store_requests<store::CreateSshKeyRequest>("CreateSshKey");
  ASSERT_EQ(sent.size(), 1u);
  const store::SshKey& s = sent[0].ssh_key();
  // The store request carries no id, yet the reply has a new one other than "chosen", and the
  // store holds a record under it.
  EXPECT_EQ(s.id(), "");
  EXPECT_EQ(s.public_key(), key.public_key());
  EXPECT_EQ(s.fingerprint(), kFixtures[1].fingerprint);
  EXPECT_EQ(s.created_by_account_id(), "alice");
  EXPECT_FALSE(s.has_created_at() || s.has_updated_by_account_id() || s.has_deleted_by_account_id());

  const user::SshKey& out = reply->ssh_key();
  EXPECT_FALSE(out.id().empty());
  EXPECT_NE(out.id(), "chosen");
  EXPECT_EQ(out.fingerprint(), kFixtures[1].fingerprint);
  EXPECT_EQ(out.public_key(), key.public_key());
  EXPECT_EQ(out.created_by_account_id(), "alice");
  ASSERT_TRUE(stack.store().get<store::SshKey>(out.id()).has_value());

  // When the store answers CreateSshKey with no key, the RPC still succeeds and returns no key.
  stack.answer_empty(zorvan::testing::kStore + "CreateSshKey");
  auto empty = create("alice", key);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_ssh_key());
}

TEST_F(SshKeysTest, InvalidCreateStoresNothing) {
  // Collects what the family logs to stderr until the end of this test.
  StderrCapture capture;
  auto reply = create("alice", user::SshKey{});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // All validation errors are joined with "; " into one message, and the same joined text is
  // logged at DEBUG.
  EXPECT_EQ(reply.error().error_message(), "A name is required; A public key is required");
  EXPECT_EQ(store_calls("CreateSshKey"), 0u);
  EXPECT_EQ(family_records(capture),
            std::vector<std::string>{"[DEBUG zorvan_user_server::v1::ssh_keys] Failure validating ssh_key "
                                     "validation_errs=A name is required; A public key is required"});
}

TEST_F(SshKeysTest, ReadAndDeleteRules) {
  // The cases run in order against this one key, so deletion by its creator must stay last for the
  // earlier reads and refused deletes to find it.
  const std::string id = seed_key("alice", "laptop");
  struct Case {
    std::string name;
    std::string rpc;
    std::string caller;
    std::string id;
    StatusCode code;
    std::string log;
  };
  const std::string warn = "[WARN  zorvan_user_server::v1::ssh_keys] ";
  // The creator and kAdmin may read, but only the creator may delete. A refused read logs the
  // caller, and a refused delete also logs the key id. An unknown id gives NOT_FOUND with no log,
  // even for bob.
  const std::vector<Case> cases = {
      {"creator reads", "FindSshKey", "alice", id, StatusCode::OK, ""},
      {"administrator reads", "FindSshKey", kAdmin, id, StatusCode::OK, ""},
      {"another may not read", "FindSshKey", "bob", id, StatusCode::PERMISSION_DENIED,
       warn + "Unauthorized attempt to access an ssh key account=bob"},
      {"unknown id", "FindSshKey", "bob", "nope", StatusCode::NOT_FOUND, ""},
      {"administrator may not delete", "DeleteSshKey", kAdmin, id, StatusCode::PERMISSION_DENIED,
       warn + "Unauthorized attempt to modify an ssh key account=" + kAdmin + " sshKey=" + id},
      {"another may not delete", "DeleteSshKey", "bob", id, StatusCode::PERMISSION_DENIED,
       warn + "Unauthorized attempt to modify an ssh key account=bob sshKey=" + id},
      {"delete unknown", "DeleteSshKey", "alice", "nope", StatusCode::NOT_FOUND, ""},
      {"creator deletes", "DeleteSshKey", "alice", id, StatusCode::OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StderrCapture capture;
    // A FindSshKeyRequest carrying only the id is sent to both RPCs.
    user::FindSshKeyRequest request;
    request.set_id(c.id);
    grpc::StatusCode code = StatusCode::OK;
    if (c.rpc == "FindSshKey") {
      auto reply = as<user::FindSshKeyResponse>(c.caller, c.rpc, request);
      if (!reply) code = reply.error().error_code();
      else EXPECT_EQ(reply->ssh_key().id(), c.id);
    } else {
      auto reply = as<user::DeleteSshKeyResponse>(c.caller, c.rpc, request);
      if (!reply) code = reply.error().error_code();
    }
    EXPECT_EQ(code, c.code);
    // Each case must log exactly its expected line, or nothing.
    EXPECT_EQ(family_records(capture), c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  // After the last case the key is gone from the store.
  EXPECT_FALSE(stack.store().get<store::SshKey>(id).has_value());
}

TEST_F(SshKeysTest, StoreReplyWithoutTheKeyIsAnError) {
  const std::string id = seed_key("alice", "laptop");
  for (const char* rpc : {"FindSshKey", "DeleteSshKey"}) {
    // Both RPCs first fetch the key through the store's FindSshKey, so emptying that answer before
    // each call makes both fail with INTERNAL.
    stack.answer_empty(zorvan::testing::kStore + "FindSshKey");
    user::FindSshKeyRequest request;
    request.set_id(id);
    auto reply = as<user::DeleteSshKeyResponse>("alice", rpc, request);
    ASSERT_FALSE(reply.has_value()) << rpc;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INTERNAL) << rpc;
    EXPECT_EQ(reply.error().error_message(), "Store answered without an ssh key") << rpc;
  }
  // The delete is refused before the store's DeleteSshKey is called, and the key stays.
  EXPECT_EQ(store_calls("DeleteSshKey"), 0u);
  EXPECT_TRUE(stack.store().get<store::SshKey>(id).has_value());
}

TEST_F(SshKeysTest, ListingKeepsWhatTheCallerMayRead) {
  seed_key("alice", "a1");
  seed_key("bob", "b1");
  seed_key("alice", "a2");
  {
    StderrCapture capture;
    // Alice's unfiltered listing drops bob's key, keeps seeding order, and logs one warning for
    // the hidden key.
    EXPECT_EQ(listed_names("alice"), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(family_records(capture),
              std::vector<std::string>{"[WARN  zorvan_user_server::v1::ssh_keys] Unauthorized attempt to access "
                                       "an ssh key account=alice"});
  }
  // kAdmin sees all three keys, in seeding order.
  EXPECT_EQ(listed_names(kAdmin), (std::vector<std::string>{"a1", "b1", "a2"}));

  user::SshKeyFilter filter;
  filter.set_created_by_account_id("bob");
  // A filter naming bob leaves alice with nothing, while bob and kAdmin both get b1.
  EXPECT_EQ(listed_names("alice", filter), std::vector<std::string>{});
  EXPECT_EQ(listed_names("bob", filter), std::vector<std::string>{"b1"});
  EXPECT_EQ(listed_names(kAdmin, filter), std::vector<std::string>{"b1"});  // the store applies the creator
  auto sent = store_requests<store::FindSshKeysRequest>("FindSshKeys");
  // Five listings were made above. Index 0 is alice's unfiltered one, and index 3 is bob's
  // filtered one, which must reach the store with the creator filter and no field mask.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_FALSE(sent[0].has_filter());
  EXPECT_EQ(sent[3].filter().created_by_account_id(), "bob");
  EXPECT_FALSE(sent[3].has_field_mask());
}

}  // namespace
