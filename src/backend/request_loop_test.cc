#include "backend/request_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/backend.h"

namespace ost::backend {
namespace {

using ::testing::_;
using ::testing::Return;

class MockService : public Service {
 public:
  MOCK_METHOD(Result<json::OrderedJson>, Profiles, (const Context&), (override));
  MOCK_METHOD(Status, AddURL, (const Context&, const std::string&, const std::string&, bool),
              (override));
  MOCK_METHOD(Status, AddDNS, (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Result<std::string>, AddLocal,
              (const Context&, const std::string&, const std::string&), (override));
  MOCK_METHOD(Status, Refresh, (const Context&, const std::string&), (override));
  MOCK_METHOD(Status, Delete, (const Context&, const std::string&), (override));
  MOCK_METHOD(Status, SelectProfile, (const Context&, const std::string&), (override));
  MOCK_METHOD(Result<EncodedJson>, Servers, (const Context&), (override));
  MOCK_METHOD(Status, SelectServer,
              (const Context&, const std::string&, const std::string&, const std::string&),
              (override));
  MOCK_METHOD(Result<json::OrderedJson>, Snapshot, (const Context&), (override));
  MOCK_METHOD(Status, Stop, (const Context&), (override));
};

ipc::Response Call(Service& svc, const std::string& method, const std::string& params = "",
                   bool* shutdown = nullptr) {
  bool sd = false;
  ipc::Request req{1, "r1", method, params};
  return Dispatch(svc, req, Context(), shutdown ? shutdown : &sd);
}

TEST(DispatchTest, ParamsReachTheService) {
  MockService svc;
  EXPECT_CALL(svc, AddURL(_, "Home", "https://e.test/s", true)).WillOnce(Return(Status{}));
  auto r =
      Call(svc, "profiles.addURL", R"({"name":"Home","url":"https://e.test/s","convert":true})");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_FALSE(r.result.has_value()) << "no result key";

  EXPECT_CALL(svc, AddLocal(_, "/p.yaml", "P")).WillOnce(Return(std::string("abc")));
  r = Call(svc, "profiles.addLocal", R"({"path":"/p.yaml","name":"P"})");
  EXPECT_EQ(r.result->get<std::string>(), "abc");

  EXPECT_CALL(svc, SelectServer(_, "pid", "PROXY", "n1")).WillOnce(Return(Status{}));
  r = Call(svc, "servers.select", R"({"profileId":"pid","group":"PROXY","name":"n1","extra":1})");
  EXPECT_FALSE(r.error.has_value());
}

TEST(DispatchTest, ErrorAnswers) {
  MockService svc;
  struct Case {
    const char* name;
    std::string method, params, code;
  };
  const Case cases[] = {
      {"unknown method", "nope", "", "operation_failed"},
      {"method names are exact", "Snapshot", "", "operation_failed"},
      {"connect", "connect", "", "system_proxy_ownership_not_ready"},
      {"ping", "servers.ping", "", "system_proxy_ownership_not_ready"},
      {"params not an object", "connect", "5", "operation_failed"},
      {"params field of wrong type", "profiles.select", R"({"id":5})", "operation_failed"},
  };
  for (const auto& tc : cases) {
    auto r = Call(svc, tc.method, tc.params);
    ASSERT_TRUE(r.error.has_value()) << tc.name;
    EXPECT_EQ(r.error->code, tc.code) << tc.name;
    EXPECT_FALSE(r.result.has_value()) << tc.name;
  }
  auto r = Call(svc, "connect");
  EXPECT_EQ(r.error->message,
            "Connect is disabled: safe preservation and restoration of Windows proxy settings is "
            "not implemented.");
  r = Call(svc, "nope");
  EXPECT_EQ(r.error->message, "Operation failed; check the profile, core assets and connection.");
}

TEST(DispatchTest, WrappedOwnershipErrorKeepsItsCode) {
  MockService svc;
  EXPECT_CALL(svc, Stop(_))
      .WillOnce(Return(Status(Error("stop: wrapped", Error(kErrNativeProxyOwnershipUnavailable)))));
  bool shutdown = false;
  auto r = Call(svc, "shutdown", "", &shutdown);
  EXPECT_TRUE(shutdown);
  EXPECT_EQ(r.error->code, "system_proxy_ownership_not_ready");
}

TEST(DispatchTest, NullParamsCountAsNone) {
  MockService svc;
  EXPECT_CALL(svc, SelectProfile(_, "")).WillOnce(Return(Status{}));
  ipc::Request req{1, "r", "profiles.select", ""};
  ASSERT_TRUE(ipc::DecodeRequest(
      R"({"version":1,"id":"r","method":"profiles.select","params":null})", req));
  bool sd = false;
  EXPECT_FALSE(Dispatch(svc, req, Context(), &sd).error.has_value());
}

TEST(EncodeResponseTest, AnswerOverTheFrameLimitBecomesAnError) {
  ipc::Response small;
  small.id = "a";
  small.result = json::OrderedJson::array();
  EXPECT_EQ(EncodeResponse(std::move(small)), R"({"version":1,"id":"a","result":[]})");

  ipc::Response big;
  big.id = "b";
  big.result = json::OrderedJson(std::string(ipc::kMaxFrame, 'x'));
  EXPECT_EQ(EncodeResponse(std::move(big)),
            R"({"version":1,"id":"b","error":{"code":"operation_failed",)"
            R"("message":"Operation failed; check the profile, core assets and connection."}})");
}

TEST(EncodeResponseTest, EncodedResultIsSentAsItIs) {
  const std::string envelope = R"({"version":1,"id":"c","result":})";
  const std::string refused =
      R"({"version":1,"id":"c","error":{"code":"operation_failed",)"
      R"("message":"Operation failed; check the profile, core assets and connection."}})";
  // The text that fills a frame exactly.
  const size_t fits = ipc::kMaxFrame - envelope.size() - 2;
  struct Case {
    const char* name;
    std::string text;
    bool sent;
  };
  const Case cases[] = {
      {"small", R"({"nodes":["ü"]})", true},
      {"fills the frame", '"' + std::string(fits, 'x') + '"', true},
      {"one byte over", '"' + std::string(fits + 1, 'x') + '"', false},
  };
  for (const auto& tc : cases) {
    ipc::Response r;
    r.id = "c";
    r.encodedResult = std::make_shared<const std::string>(tc.text);
    const std::string payload = EncodeResponse(r);
    if (tc.sent) {
      EXPECT_EQ(payload, R"({"version":1,"id":"c","result":)" + tc.text + "}") << tc.name;
      EXPECT_EQ(payload.size() <= ipc::kMaxFrame, true) << tc.name;
      EXPECT_EQ(json::Dump(ipc::ToJson(r)), payload) << tc.name << ": the record's JSON agrees";
    } else {
      EXPECT_EQ(payload, refused) << tc.name;
    }
  }
}

TEST(DispatchTest, ServersListingKeepsItsEncodedText) {
  MockService svc;
  auto text = std::make_shared<const std::string>(R"({"profileId":"p"})");
  EXPECT_CALL(svc, Servers(_)).WillOnce(Return(EncodedJson(text)));
  auto r = Call(svc, "servers.list");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.encodedResult, text);
  EXPECT_EQ(EncodeResponse(std::move(r)), R"({"version":1,"id":"r1","result":{"profileId":"p"}})");
}

}  // namespace
}  // namespace ost::backend
