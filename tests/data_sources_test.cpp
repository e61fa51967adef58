// The data source RPCs against the backend stand-ins and a local HTTP host,
// the URL checks, the reachability probe and the record conversions.

#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "server/clients/prometheus_probe.hpp"
#include "server/text/url_check.hpp"
#include "server/v1/families/data_sources.hpp"
#include "server/v1/store_serde/data_source.hpp"
#include "support/family_fixture.hpp"
#include "support/http_server.hpp"

namespace {

namespace store = zorvan::store::v1;
namespace user = zorvan::user::v1;
namespace serde = zorvan::user_server::v1::store_serde::data_source;
namespace url_check = zorvan::user_server::url_check;
using google::protobuf::util::MessageDifferencer;
using grpc::StatusCode;
using zorvan::testing::HttpServer;
using zorvan::testing::kAdmin;
using zorvan::testing::StderrCapture;

// A well-formed instant-query reply with one sample. It is the fixture host's default answer and a
// passing ReplyShape case, and the oversized body is built by putting 2 MiB of spaces in front of
// it.
const std::string kUp = R"({"status":"success","data":{"resultType":"vector","result":[
  {"metric":{"__name__":"up","job":"prometheus"},"value":[1700000000.1,"1"]}]}})";

// --- URL checks ---------------------------------------------------------------------------

TEST(UrlCheck, FailureReasons) {
  // Each case pairs an input with the exact reason constant that parse must report for it.
  struct Case {
    const char* url;
    std::string_view why;
  } cases[] = {
      {"9090", url_check::kRelativeWithoutBase},
      {"127.0.0.1:9090", url_check::kRelativeWithoutBase},
      {"host_name:9090", url_check::kRelativeWithoutBase},
      {"/api/v1", url_check::kRelativeWithoutBase},
      {"", url_check::kRelativeWithoutBase},
      {"http://example.com:99999", url_check::kInvalidPort},
      {"http://example.com:65536", url_check::kInvalidPort},
      {"http://example.com:80a", url_check::kInvalidPort},
      {"foo://example.com:-1", url_check::kInvalidPort},
      {"http://", url_check::kEmptyHost},
      {"https://?q=1", url_check::kEmptyHost},
      {"http://:9090", url_check::kEmptyHost},
      {"http://user@/x", url_check::kEmptyHost},
      {"foo://:1", url_check::kEmptyHost},
      {"http://1.2.3.256", url_check::kInvalidIpv4},
      {"http://1.2.3.4.5", url_check::kInvalidIpv4},
      {"http://prometheus.1", url_check::kInvalidIpv4},
      {"http://0x100000000", url_check::kInvalidIpv4},
      {"http://09.1.1.1", url_check::kInvalidIpv4},
      {"http://[::1", url_check::kInvalidIpv6},
      {"http://[1:2:3]", url_check::kInvalidIpv6},
      {"http://[::1::2]", url_check::kInvalidIpv6},
      {"http://[1:2:3:4:5:6:7:8:9]", url_check::kInvalidIpv6},
      {"http://[::1.2.3.256]", url_check::kInvalidIpv6},
      {"http://[g::1]", url_check::kInvalidIpv6},
      {"http://exa mple.com", url_check::kInvalidDomainCharacter},
      {"http://a<b.com", url_check::kInvalidDomainCharacter},
      {"http://a%25b.com", url_check::kInvalidDomainCharacter},
      {"http://a%20b.com", url_check::kInvalidDomainCharacter},
      {"http://a^b", url_check::kInvalidDomainCharacter},
      {"foo://a b/", url_check::kInvalidDomainCharacter},
      {"http://a\xE2\x80\x8D" "b.com", url_check::kInvalidIdna},
      {"http://xn--a-ecp.ru", url_check::kInvalidIdna},
  };
  // Every URL here must fail. The message streamed after ASSERT_FALSE is built only when the
  // assertion fails, that is, when parse succeeded, so authority(*parsed) is only reached when
  // parsed holds a value.
  for (const auto& c : cases) {
    auto parsed = url_check::parse(c.url);
    ASSERT_FALSE(parsed.has_value()) << c.url << " parsed as " << url_check::authority(*parsed);
    EXPECT_EQ(parsed.error(), c.why) << c.url;
  }
}

TEST(UrlCheck, AuthorityOfUrlsThatParse) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* authority;
  } cases[] = {
      {"http://localhost:9090", "http", "localhost:9090"},
      {"HTTPS://Prometheus.Example.COM:443/prefix?q=1#top", "https", "prometheus.example.com"},
      {"https://example.com:9090", "https", "example.com:9090"},
      {"http://example.com:80", "http", "example.com"},
      {"http://example.com:", "http", "example.com"},
      {"http://0x7f.1:9090", "http", "127.0.0.1:9090"},
      {"http://2130706433", "http", "127.0.0.1"},
      {"http://[0:0:0:0:0:0:0:1]:9090", "http", "[::1]:9090"},
      {"http://[1:0:0:2::3:0]", "http", "[1::2:0:0:3:0]"},
      {"http://[::ffff:1.2.3.4]", "http", "[::ffff:102:304]"},
      {"http://user:p@ss@host/", "http", "user:p%40ss@host"},
      {"http://b\xC3\xBC" "cher.de", "http", "xn--bcher-kva.de"},
      {"http://%41.com", "http", "a.com"},
      {"http://B\xC3\x9C" "CHER.de", "http", "xn--bcher-kva.de"},
      {"http://fa\xC3\x9F.de", "http", "xn--fa-hia.de"},
      {"http://ex\xE3\x80\x82" "com", "http", "ex.com"},
      {"http://my_host-.local", "http", "my_host-.local"},
      {"http:example.com/x", "http", "example.com"},
      {"http:\\\\example.com\\x", "http", "example.com"},
      {"https:///prometheus/x", "https", "prometheus"},
      {"  http://a\tb.com\n ", "http", "ab.com"},
      {"foo://Host:1/x", "foo", "Host:1"},
      {"localhost:9090", "localhost", ""},
      {"prom-1.internal:9090", "prom-1.internal", ""},
      {"mailto:someone@example.com", "mailto", ""},
      {"file:///etc/passwd", "file", ""},
      {"file://localhost/etc", "file", ""},
  };
  // Every URL here must parse, and the error streamed after ASSERT_TRUE is only evaluated when
  // parse failed.
  for (const auto& c : cases) {
    auto parsed = url_check::parse(c.url);
    ASSERT_TRUE(parsed.has_value()) << c.url << ": " << parsed.error();
    // The scheme is read as a member and the authority through the free function. The authority is
    // empty for cases such as "mailto", "file" and the host-looking-scheme inputs.
    EXPECT_EQ(parsed->scheme, c.scheme) << c.url;
    EXPECT_EQ(url_check::authority(*parsed), c.authority) << c.url;
  }
}

// --- the reply shape ----------------------------------------------------------------------

TEST(PrometheusProbe, ReplyShape) {
  // passes means check_query_response returned an empty reason string.
  struct Case {
    const char* body;
    bool passes;
  } cases[] = {
      {R"({"status":"success","data":{"resultType":"vector","result":[]}})", true},
      {kUp.c_str(), true},
      {R"({"status":"error","data":{"resultType":"matrix","result":[{"metric":{},"values":[[1,"1"]]}]},"x":1})", true},
      {R"({"status":"success","data":{"resultType":"scalar","result":[1,"2"]}})", true},
      {R"({"status":"success","data":{"resultType":"string","result":[1,"x"]}})", true},
      {R"({"status":"error","errorType":"bad_data","error":"parse error"})", false},
      {R"({"data":{"resultType":"vector","result":[]}})", false},
      {R"({"status":1,"data":{"resultType":"vector","result":[]}})", false},
      {R"({"status":"success","data":{"resultType":"table","result":[]}})", false},
      {R"({"status":"success","data":{"resultType":"vector","result":{}}})", false},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":1},"value":[]}]}})", false},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{}}]}})", false},
      {R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"value":[]}]}})", false},
      {"<html>Prometheus</html>", false},
      {"", false},
      {"[]", false},
  };
  // The checker judges the shape of the reply, not its status value. A body with status "error"
  // and well-formed matrix data passes. A body with no data, a numeric status, an unknown
  // resultType or a vector sample with an empty value fails.
  for (const auto& c : cases) {
    const std::string why = zorvan::user_server::prometheus_probe::check_query_response(c.body);
    // Only the emptiness of the reason is compared, so its wording can change without breaking
    // this test.
    EXPECT_EQ(why.empty(), c.passes) << c.body << ": " << why;
  }
}

// --- the RPCs -----------------------------------------------------------------------------

class DataSourceTest : public zorvan::testing::FamilyFixture {
 protected:
  // The fixture gets two accounts, alice and bob, which the tests below use as callers, creators
  // and owners.
  DataSourceTest() : FamilyFixture("zorvan_user_server::v1::data_sources", {"alice", "bob"}) {}

  // Builds the user-form record of Prometheus type. Passing "" as the name leaves it empty, which
  // is how the cases provoke "A name is required".
  user::DataSource record(const std::string& url, const std::string& name = "Prom") {
    user::DataSource d;
    d.set_name(name);
    d.set_url(url);
    d.set_type(user::DataSource::Prometheus);
    return d;
  }

  // ValidateDataSource is always called as alice here. Permission cases for validation are not
  // exercised through this helper.
  zorvan::Result<user::ValidateDataSourceResponse> validate(const user::DataSource& d) {
    user::ValidateDataSourceRequest request;
    *request.mutable_data_source() = d;
    return as<user::ValidateDataSourceResponse>("alice", "ValidateDataSource", request);
  }
  // Each helper wraps one RPC. It fills the request and calls it through as<Response> with the
  // caller's account name; an empty caller is used to test refusal.
  zorvan::Result<user::CreateDataSourceResponse> create(const std::string& caller, const user::DataSource& d) {
    user::CreateDataSourceRequest request;
    *request.mutable_data_source() = d;
    return as<user::CreateDataSourceResponse>(caller, "CreateDataSource", request);
  }
  zorvan::Result<user::UpdateDataSourceResponse> update(const std::string& caller, const user::DataSource& d) {
    user::UpdateDataSourceRequest request;
    *request.mutable_data_source() = d;
    return as<user::UpdateDataSourceResponse>(caller, "UpdateDataSource", request);
  }
  zorvan::Result<user::FindDataSourceResponse> find(const std::string& caller, const std::string& id) {
    user::FindDataSourceRequest request;
    request.set_id(id);
    return as<user::FindDataSourceResponse>(caller, "FindDataSource", request);
  }
  // Named remove rather than delete because delete is a C++ keyword.
  zorvan::Result<user::DeleteDataSourceResponse> remove(const std::string& caller, const std::string& id) {
    user::DeleteDataSourceRequest request;
    request.set_id(id);
    return as<user::DeleteDataSourceResponse>(caller, "DeleteDataSource", request);
  }

  // A stored data source with that creator and owner account (empty: no owner).
  std::string seed_source(const std::string& creator, const std::string& owner = "", const std::string& name = "Prom") {
    // Builds the store form directly, so the record reaches the store without passing validation
    // or the probe.
    store::DataSource d;
    d.set_name(name);
    d.set_url("http://127.0.0.1:1");
    d.set_created_by_account_id(creator);
    // The owner is set only when one is given, so has_owner_account_id stays false otherwise. The
    // read, list and update cases depend on this.
    if (!owner.empty()) d.set_owner_account_id(owner);
    return seed(d);
  }

  // Collects only the detail text of each error, in reply order. Titles, statuses and the empty
  // fields are checked separately in the validation loop.
  static std::vector<std::string> details(const user::ValidateDataSourceResponse& reply) {
    std::vector<std::string> out;
    for (const auto& e : reply.errors()) out.push_back(e.detail());
    return out;
  }

  // Answers every request with 200 and kUp. Its requests() log is inspected at the end of
  // ValidationRulesAndProbeOutcomes.
  HttpServer prometheus{HttpServer::Answer{200, kUp}};
};

TEST_F(DataSourceTest, ValidationRulesAndProbeOutcomes) {
  HttpServer unavailable{HttpServer::Answer{503, R"({"status":"success","data":{"resultType":"vector","result":[]}})"}};
  HttpServer html{HttpServer::Answer{200, "<html>hello</html>"}};
  HttpServer prom_error{HttpServer::Answer{400, R"({"status":"error","errorType":"bad_data","error":"x"})"}};
  HttpServer failing{HttpServer::Answer{500, ""}};
  // The 2 MiB of spaces pushes the body past the 1048576-byte limit named in the expected message,
  // so this case fails on size alone even though valid JSON follows the spaces.
  HttpServer huge{HttpServer::Answer{200, std::string(2 * 1024 * 1024, ' ') + kUp}};
  // The lambda starts a server, keeps its base URL and destroys the server on return, leaving an
  // address that nothing serves.
  const std::string closed = [] {
    HttpServer gone;
    return gone.base();
  }();  // nothing listens there any more

  // Two prefixes split the failures. Bodies that arrive but are not a query reply (HTML, a
  // Prometheus error, an empty 500) give kReading. Transport problems (oversize, a closed port,
  // TLS against a plain host, the time limit) give kQuerying.
  const std::string kReading = "Failed reading the data source's reply: ";
  const std::string kQuerying = "Failed querying the data source: ";
  // If failure is empty, the call must succeed with exactly these errors. Otherwise the call must
  // fail Internal with a message starting with failure, since the rest of the message carries the
  // underlying error text.
  struct Case {
    std::string name;
    user::DataSource record;
    std::vector<std::string> errors;  // when the call succeeds
    std::string failure;              // an Internal message prefix otherwise
  } cases[] = {
      {"passes", record(prometheus.base()), {}, ""},
      {"no name, no URL", record("", ""), {"A name is required", "A URL is required"}, ""},
      {"no name, host up", record(prometheus.base() + "/prefix?x=1#y", ""), {"A name is required"}, ""},
      {"relative URL", record("9090"), {"A valid URL is required (relative URL without a base)"}, ""},
      {"port out of range", record("http://127.0.0.1:99999"), {"A valid URL is required (invalid port number)"}, ""},
      {"well-formed body with 503", record(unavailable.base()), {}, ""},
      {"any type, any properties", [&] {
         // The type is set from a raw number and a property is added. The case still passes, so
         // validation places no limit on either.
         auto d = record(prometheus.base());
         d.set_type(static_cast<user::DataSource::Type>(7));
         (*d.mutable_properties())["k"] = "v";
         return d;
       }(), {}, ""},
      {"HTML body", record(html.base()), {}, kReading},
      {"Prometheus error body", record(prom_error.base()), {}, kReading},
      {"500 without body", record(failing.base()), {}, kReading},
      {"body over the size limit", record(huge.base()), {}, kQuerying + "the reply is larger than 1048576 bytes"},
      {"nothing listens, no name either", record(closed, ""), {}, kQuerying},
      {"https against a plain host", record("https://127.0.0.1:" + std::to_string(prometheus.port())), {}, kQuerying},
      {"no authority", record("localhost:9090"), {}, "Failed building the probe request: "},
  };
  // Two outcomes are traced here. "no name, host up" succeeds with the name error listed. "nothing
  // listens, no name either" fails Internal: the probe runs even when a name is missing, and its
  // failure replaces the listed errors. A 503 with a well-formed body counts as a pass.
  for (const auto& c : cases) {
    auto reply = validate(c.record);
    if (c.failure.empty()) {
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().error_message();
      EXPECT_EQ(details(*reply), c.errors) << c.name;
      // Each listed error must have title "Validation Error", status "400" as a string, and no id,
      // code or meta.
      for (const auto& e : reply->errors()) {
        EXPECT_EQ(e.title(), "Validation Error") << c.name;
        EXPECT_EQ(e.status(), "400") << c.name;
        EXPECT_TRUE(e.id().empty() && e.code().empty() && e.meta().empty()) << c.name;
      }
      continue;
    }
    // On the failure path the status must be Internal, whichever probe stage failed.
    ASSERT_FALSE(reply.has_value()) << c.name;
    EXPECT_EQ(reply.error().error_code(), StatusCode::INTERNAL) << c.name;
    EXPECT_TRUE(reply.error().error_message().starts_with(c.failure)) << c.name << ": " << reply.error().error_message();
  }
  // Every probe asked the instant query "up" at the root of its host, over HTTP/1.1.
  const auto heads = prometheus.requests();
  // Guards the loop below: with no requests recorded, it would check nothing and pass.
  ASSERT_FALSE(heads.empty());
  for (const auto& head : heads) {
    if (!head.starts_with("GET ")) continue;  // the TLS attempt
    // The path has no prefix even for the case whose URL carries "/prefix?x=1#y", so the probe
    // drops the URL's path, query and fragment.
    EXPECT_TRUE(head.starts_with("GET /api/v1/query?query=up HTTP/1.1\r\n")) << head;
  }
}

TEST_F(DataSourceTest, ASilentHostRunsIntoTheTimeLimit) {
  // The expected prefix is the same as for a closed port, so a timeout cannot be told from a
  // connection failure by its message prefix.
  HttpServer silent{HttpServer::Answer{200, "", true}};
  auto reply = validate(record(silent.base()));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().error_code(), StatusCode::INTERNAL);
  EXPECT_TRUE(reply.error().error_message().starts_with("Failed querying the data source: "))
      << reply.error().error_message();
}

// Bulk import validates with requests that carry no caller.
TEST_F(DataSourceTest, ValidateReadsNoCaller) {
  // A Call with an empty caller and the fixture's backends. The Kit's validate_rpc is invoked
  // directly, skipping the RPC path and its authentication, and block_on waits for the result.
  zorvan::Call call{{}, backends};
  user::ValidateDataSourceRequest request;
  *request.mutable_data_source() = record(prometheus.base(), "");
  auto reply = zorvan::block_on(
      zorvan::user_server::v1::crud::Kit<zorvan::user_server::v1::data_sources::DataSourceFamily>::validate_rpc<
          user::ValidateDataSourceResponse>(call, request));
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  // Only the name error is listed, because the URL points at the fixture's answering host.
  EXPECT_EQ(details(*reply), std::vector<std::string>{"A name is required"});

  // A request with no data_source at all fails INVALID_ARGUMENT instead of returning a list of
  // errors.
  const user::ValidateDataSourceRequest without_record;
  auto missing = zorvan::block_on(
      zorvan::user_server::v1::crud::Kit<zorvan::user_server::v1::data_sources::DataSourceFamily>::validate_rpc<
          user::ValidateDataSourceResponse>(call, without_record));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error_code(), StatusCode::INVALID_ARGUMENT);
}

TEST_F(DataSourceTest, CreateStoresTheCallersRecord) {
  user::DataSource d = record(prometheus.base());
  // The request claims bob as creator. The stored record must still name alice, the caller, as
  // both creator and owner.
  d.set_created_by_account_id("bob");
  // Setting an empty description still marks it present. The store request must keep that
  // presence, which the has_description check below verifies.
  d.set_description("");
  (*d.mutable_properties())["region"] = "eu";
  auto reply = create("alice", d);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const auto sent = store_requests<store::CreateDataSourceRequest>("CreateDataSource");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data_source().created_by_account_id(), "alice");
  EXPECT_EQ(sent[0].data_source().owner_account_id(), "alice");
  EXPECT_TRUE(sent[0].data_source().has_description());
  EXPECT_EQ(sent[0].data_source().properties().at("region"), "eu");
  // The reply carries the id the store assigned to its only record, so the reply comes from the
  // store's answer and not from the request.
  EXPECT_EQ(reply->data_source().id(), stack.store().all<store::DataSource>().at(0).id());
  EXPECT_EQ(reply->data_source().url(), prometheus.base());

  // A reply without its record is answered without one.
  stack.answer_empty(zorvan::testing::kStore + "CreateDataSource");
  // With the store answering CreateDataSource empty, create still succeeds, and the reply simply
  // has no data_source.
  auto empty = create("alice", record(prometheus.base()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_data_source());
}

TEST_F(DataSourceTest, CreateRefusesInvalidAndUnreachableRecords) {
  // Captures stderr so family_records can read the log lines written during the calls that follow.
  StderrCapture capture;
  auto invalid = create("alice", record("", ""));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().error_code(), StatusCode::INVALID_ARGUMENT);
  // Validation errors are joined with "; " in the order the validation reply lists them.
  EXPECT_EQ(invalid.error().error_message(), "A name is required; A URL is required");
  auto records = family_records(capture);
  ASSERT_EQ(records.size(), 1u);
  // The single validation failure is logged at DEBUG and carries the same joined text.
  EXPECT_NE(records[0].find("DEBUG"), std::string::npos);
  EXPECT_NE(records[0].find("Failure validating data source validation_errs=A name is required; A URL is required"),
            std::string::npos);

  // Port 1 on loopback refuses the probe, so creation fails Internal.
  auto unreachable = create("alice", record("http://127.0.0.1:1"));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().error_code(), StatusCode::INTERNAL);
  // Neither refusal reached the store: validation and the probe both run before the store create
  // call.
  EXPECT_EQ(store_calls("CreateDataSource"), 0u);
  // A call with an empty caller name is refused as unauthenticated even though its URL is
  // reachable.
  EXPECT_EQ(create("", record(prometheus.base())).error().error_code(), StatusCode::UNAUTHENTICATED);
}

// The steps run in this order: lookup, then validation, then the probe, then permission. An
// unknown id gives NOT_FOUND even with an invalid record. Bob's invalid record gives
// INVALID_ARGUMENT and his unreachable one INTERNAL, both before his lack of permission is
// reported. Only bob's valid record reaches PERMISSION_DENIED.
TEST_F(DataSourceTest, UpdateOrderOfChecksAndMerge) {
  const std::string id = seed_source("alice", "alice");
  user::DataSource invalid = record("");
  invalid.set_id(id);
  user::DataSource unreachable = record("http://127.0.0.1:1");
  unreachable.set_id(id);
  user::DataSource valid = record(prometheus.base(), "Renamed");
  valid.set_id(id);

  user::DataSource unknown = invalid;
  unknown.set_id("nope");
  EXPECT_EQ(update("alice", unknown).error().error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(update("bob", invalid).error().error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(update("bob", unreachable).error().error_code(), StatusCode::INTERNAL);
  {
    // A fresh capture, so the denied update logs exactly one record, naming the account and the
    // data source id.
    StderrCapture capture;
    auto denied = update("bob", valid);
    EXPECT_EQ(denied.error().error_code(), StatusCode::PERMISSION_DENIED);
    EXPECT_EQ(denied.error().error_message(), "Permission denied");
    auto records = family_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("Unauthorized attempt to modify a data source account=bob dataSource=" + id),
              std::string::npos);
  }
  // kAdmin may read others' records but not update them.
  EXPECT_EQ(update(kAdmin, valid).error().error_code(), StatusCode::PERMISSION_DENIED);
  // None of the refused updates reached the store.
  EXPECT_EQ(store_calls("UpdateDataSource"), 0u);

  // The creator and updater bob in the request are ignored. The stored record keeps creator alice
  // and takes the caller alice as updater.
  valid.set_created_by_account_id("bob");
  valid.set_updated_by_account_id("bob");
  auto updated = update("alice", valid);
  ASSERT_TRUE(updated.has_value()) << updated.error().error_message();
  const auto stored = stack.store().get<store::DataSource>(id);
  EXPECT_EQ(stored->name(), "Renamed");
  EXPECT_EQ(stored->created_by_account_id(), "alice");
  EXPECT_EQ(stored->updated_by_account_id(), "alice");
  EXPECT_FALSE(stored->has_owner_account_id());  // the request named no owner
  EXPECT_EQ(updated->data_source().name(), "Renamed");
}

// Reading follows the creator: alice reads her own record and kAdmin reads anything. Bob is
// refused. Alice is also refused on a record she owns but bob created, so ownership alone grants
// nothing.
TEST_F(DataSourceTest, ReadRuleFollowsTheCreator) {
  const std::string mine = seed_source("alice");
  const std::string owned_by_me = seed_source("bob", "alice");
  struct Case {
    std::string caller;
    std::string id;
    bool readable;
  } cases[] = {{"alice", mine, true}, {kAdmin, mine, true}, {"bob", mine, false}, {"alice", owned_by_me, false}};
  for (const auto& c : cases) {
    // A new capture per case, so each refusal must log exactly one record with the caller and the
    // id.
    StderrCapture capture;
    auto reply = find(c.caller, c.id);
    EXPECT_EQ(reply.has_value(), c.readable) << c.caller << " " << c.id;
    if (c.readable) continue;
    EXPECT_EQ(reply.error().error_code(), StatusCode::PERMISSION_DENIED);
    auto records = family_records(capture);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("Unauthorized attempt to access a data source account=" + c.caller +
                              " dataSource=" + c.id),
              std::string::npos)
        << records[0];
  }
  EXPECT_EQ(find("alice", "nope").error().error_code(), StatusCode::NOT_FOUND);
}

TEST_F(DataSourceTest, ListKeepsTheReadableRecordsInOrder) {
  // b is created by bob and owned by alice, so for alice it is the record the list must drop.
  const std::string a = seed_source("alice", "", "a");
  seed_source("bob", "alice", "b");
  const std::string c = seed_source("alice", "", "c");

  user::FindDataSourcesRequest request;
  // "me" is sent to the store replaced by the caller's account id, and no field mask is added.
  request.mutable_filter()->set_owner_account_id("me");
  StderrCapture capture;
  auto reply = as<user::FindDataSourcesResponse>("alice", "FindDataSources", request);
  ASSERT_TRUE(reply.has_value()) << reply.error().error_message();
  const auto sent = store_requests<store::FindDataSourcesRequest>("FindDataSources");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].filter().owner_account_id(), "alice");
  EXPECT_FALSE(sent[0].has_field_mask());

  // A request without a filter reaches the store without one. The reply then keeps only the
  // records alice created, a and c, in store order.
  auto everything = as<user::FindDataSourcesResponse>("alice", "FindDataSources", user::FindDataSourcesRequest{});
  ASSERT_TRUE(everything.has_value());
  ASSERT_EQ(everything->data_sources_size(), 2);
  EXPECT_EQ(everything->data_sources(0).id(), a);
  EXPECT_EQ(everything->data_sources(1).id(), c);
  EXPECT_FALSE(store_requests<store::FindDataSourcesRequest>("FindDataSources").at(1).has_filter());

  // kAdmin sees all three records.
  auto all = as<user::FindDataSourcesResponse>(kAdmin, "FindDataSources", user::FindDataSourcesRequest{});
  EXPECT_EQ(all->data_sources_size(), 3);
}

TEST_F(DataSourceTest, DeleteOnlyByTheCreator) {
  const std::string id = seed_source("alice");
  // Deletion is refused even to kAdmin. Only the creator may delete, and an unknown id gives
  // NOT_FOUND.
  EXPECT_EQ(remove(kAdmin, id).error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(remove("bob", id).error().error_code(), StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(remove("alice", "nope").error().error_code(), StatusCode::NOT_FOUND);
  // None of the refusals reached the store delete.
  EXPECT_EQ(store_calls("DeleteDataSource"), 0u);
  stack.clear_calls();
  ASSERT_TRUE(remove("alice", id).has_value());
  // After clear_calls, a successful delete makes exactly one lookup followed by one delete.
  EXPECT_EQ(store_calls("FindDataSource"), 1u);
  EXPECT_EQ(store_calls("DeleteDataSource"), 1u);
  EXPECT_FALSE(stack.store().get<store::DataSource>(id).has_value());
}

// --- conversions ----------------------------------------------------------------------------

// The two forms have the same fields under the same numbers, so a record
// converted is the same record read as the other form (maps compared as maps).
template <class To, class From>
To read_as(const From& from) {
  // Reads one form's serialized bytes as the other form. This reinterpretation is the reference
  // that each serde conversion is compared against.
  To out;
  out.ParseFromString(from.SerializeAsString());
  return out;
}

// Each fill mode and variant is checked both ways. to_store of a user record, and to_user of both
// the converted and a directly filled store record, must equal the byte reinterpretation.
TEST(DataSourceSerde, ConversionsCarryEveryField) {
  using zorvan::testing::Fill;
  for (Fill how : {Fill::Values, Fill::Defaults}) {
    for (int v = 0; v < 2; ++v) {
      SCOPED_TRACE(std::to_string(v));
      const auto u = zorvan::testing::filled<user::DataSource>(how, v);
      const store::DataSource s = serde::to_store(u);
      EXPECT_TRUE(MessageDifferencer::Equals(s, read_as<store::DataSource>(u))) << s.DebugString();
      EXPECT_TRUE(MessageDifferencer::Equals(serde::to_user(s), read_as<user::DataSource>(u)));
      const auto stored = zorvan::testing::filled<store::DataSource>(how, v);
      EXPECT_TRUE(MessageDifferencer::Equals(serde::to_user(stored), read_as<user::DataSource>(stored)));
    }
  }
  // A type set from a raw number comes through to_store unchanged as that number.
  user::DataSource odd;
  odd.set_type(static_cast<user::DataSource::Type>(7));
  EXPECT_EQ(static_cast<int>(serde::to_store(odd).type()), 7);
}

// assign_from_user_pb keeps the stored id and creator. It clears the owner oneof, so team t1 goes
// because the update names no owner. It copies the name, the presence of an empty description and
// the properties.
TEST(DataSourceSerde, MergeCopyAndChangeTest) {
  store::DataSource stored;
  stored.set_id("d1");
  stored.set_created_by_account_id("alice");
  stored.set_owner_team_id("t1");
  stored.set_name("old");
  user::DataSource update;
  update.set_id("other");
  update.set_created_by_account_id("bob");
  update.set_name("new");
  update.set_url("http://x");
  update.set_description("");
  (*update.mutable_properties())["k"] = "v";
  store::DataSource merged = stored;
  serde::assign_from_user_pb(merged, update);
  EXPECT_EQ(merged.id(), "d1");
  EXPECT_EQ(merged.created_by_account_id(), "alice");
  EXPECT_EQ(merged.owner_case(), store::DataSource::OWNER_NOT_SET);
  EXPECT_EQ(merged.name(), "new");
  EXPECT_TRUE(merged.has_description());
  EXPECT_EQ(merged.properties().at("k"), "v");

  // assign with the converted update keeps owner team t1, unlike assign_from_user_pb, which
  // cleared it.
  store::DataSource copied = stored;
  serde::assign(copied, serde::to_store(update));
  EXPECT_EQ(copied.owner_team_id(), "t1");
  EXPECT_EQ(copied.name(), "new");
  // same is true here even though copied still has an owner team that update lacks.
  EXPECT_TRUE(serde::same(update, copied));

  // Description presence counts: a cleared description is not the same as an empty one.
  user::DataSource without_description = update;
  without_description.clear_description();
  EXPECT_FALSE(serde::same(without_description, copied));
  // Adding the same key to both maps keeps same true, because maps are compared by content and not
  // by insertion order.
  user::DataSource other_order;
  other_order.CopyFrom(update);
  (*other_order.mutable_properties())["a"] = "b";
  (*copied.mutable_properties())["a"] = "b";
  EXPECT_TRUE(serde::same(other_order, copied));
}

}  // namespace
