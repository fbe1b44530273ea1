/*
 * Tests the request loop against a real lite service over a sandboxed controller. They cover the
 * method table's names and lookup, how params reach handlers, which failures map to which fixed
 * answer, and CallMethod's handling of exceptions. They check that failure reasons reach the
 * caller, the log and diagnostics but never the pipe, and that shutdown obeys its decoding rule.
 * They also cover EncodeResponse's frame limit and its splicing of pre-encoded text, and one test
 * drives ServeConnection over a real endpoint with hand-built frames.
 */
#include "backend/request_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "appcore/controller.h"
#include "base/applog.h"
#include "testing/faulty_env.h"
#include "testing/sandbox.h"

namespace ost::backend {
namespace {

// Two ss nodes in one select group, so servers.select has a second node, B, to pick.
constexpr const char* kProfile =
    "proxies:\n"
    "  - {name: A, type: ss, server: a.example, port: 443}\n"
    "  - {name: B, type: ss, server: b.example, port: 443}\n"
    "proxy-groups:\n"
    "  - {name: PROXY, type: select, proxies: [A, B]}\n"
    "rules:\n"
    "  - MATCH,PROXY\n";

// Copied texts of the fixed answers, so a change to either wording fails these tests.
constexpr const char* kOwnershipMessage =
    "Connect is disabled: safe preservation and restoration of Windows proxy settings is not "
    "implemented.";
constexpr const char* kFailedMessage =
    "Operation failed; check the profile, core assets and connection.";

// The real lite service over a controller in a temporary data directory.
class DispatchTest : public ::testing::Test {
 protected:
  // Bootstraps a native-lite controller over FaultyEnv in the sandbox; every test then talks to
  // svc, which wraps that controller.
  void SetUp() override {
    controller = appcore::Controller::NewController(
        env, layout, store, appcore::Options{.Events = &sink, .Version = "native-dev"});
    ASSERT_TRUE(controller->Bootstrap(Context(), appcore::BootstrapOptions{.NativeLite = true}));
    svc = std::make_unique<lite::LiteService>(*controller);
  }

  // Dispatches with id r1 and an empty context; when the caller passes no flag, a local one
  // absorbs the shutdown signal.
  ipc::Response Call(const std::string& method, const std::string& params = "",
                     bool* shutdown = nullptr) {
    bool sd = false;
    ipc::Request req{1, "r1", method, params};
    return Dispatch(*svc, req, Context(), shutdown ? shutdown : &sd);
  }

  // Adds the sample profile over the pipe and answers its ID.
  std::string AddLocal(const std::string& name) {
    sb.WriteFile("in.yaml", kProfile);
    // The profile goes in through the pipe method, as a client would add it, not through the
    // store.
    auto r = Call("profiles.addLocal",
                  json::Dump(json::OrderedJson{{"path", sb.Path("in.yaml")}, {"name", name}}));
    EXPECT_FALSE(r.error.has_value()) << r.error->code;
    return r.result.value_or(json::OrderedJson("")).get<std::string>();
  }

  testing::Sandbox sb;
  testing::FaultyEnv env;
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
  profiles::ProfileStore store{env, layout};
  CountingSink sink;
  std::unique_ptr<appcore::Controller> controller;
  std::unique_ptr<lite::LiteService> svc;
};

// Every name appears once, only shutdown ends the loop, and lookup is sensitive to case and
// trailing spaces.
TEST(MethodTableTest, EveryMethodOnceByItsExactName) {
  const std::set<std::string_view> want = {"profiles.list",
                                           "profiles.addURL",
                                           "profiles.addDNS",
                                           "profiles.addLocal",
                                           "profiles.refresh",
                                           "profiles.delete",
                                           "profiles.select",
                                           "servers.list",
                                           "servers.select",
                                           "servers.ping",
                                           "snapshot",
                                           "connect",
                                           "stop",
                                           "shutdown"};
  std::set<std::string_view> got;
  for (const Method& m : Methods()) {
    EXPECT_TRUE(got.insert(m.name).second) << m.name << " twice";
    EXPECT_EQ(m.endsLoop, m.name == "shutdown") << m.name;
    EXPECT_EQ(FindMethod(m.name), &m) << m.name;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(FindMethod("Snapshot"), nullptr);
  EXPECT_EQ(FindMethod("snapshot "), nullptr);
}

TEST_F(DispatchTest, ParamsReachTheService) {
  const std::string id = AddLocal("Home");
  ASSERT_FALSE(id.empty());
  auto r = Call("profiles.list");
  ASSERT_TRUE(r.result.has_value());
  EXPECT_EQ((*r.result)[0]["name"], "Home");

  r = Call("profiles.select", R"({"id":")" + id + R"("})");
  EXPECT_FALSE(r.error.has_value());
  // profiles.select answers with no result key at all, not with a null result.
  EXPECT_FALSE(r.result.has_value()) << "no result key";
  EXPECT_EQ(svc->Snapshot().activeProfile, id);

  // The unknown extra key is ignored by the decoder, so the request still succeeds.
  r = Call("servers.select",
           R"({"profileId":")" + id + R"(","group":"PROXY","name":"B","extra":1})");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(svc->Servers()->groups[0].selected, "B");
}

TEST_F(DispatchTest, ErrorAnswers) {
  struct Case {
    const char* name;
    std::string method, params, code;
  };
  // Unknown and misspelled method names also get operation_failed, since only the ownership error
  // has its own code; connect and servers.ping fail with that code here.
  const Case cases[] = {
      {"unknown method", "nope", "", "operation_failed"},
      {"method names are exact", "Snapshot", "", "operation_failed"},
      {"connect", "connect", "", "system_proxy_ownership_not_ready"},
      {"ping", "servers.ping", "", "system_proxy_ownership_not_ready"},
      {"params not an object", "connect", "5", "operation_failed"},
      {"params not JSON", "snapshot", "{", "operation_failed"},
      {"params field of wrong type", "profiles.select", R"({"id":5})", "operation_failed"},
      {"unknown method with bad params", "nope", "[]", "operation_failed"},
      {"a failing operation", "profiles.select", R"({"id":"404"})", "operation_failed"},
  };
  for (const auto& tc : cases) {
    auto r = Call(tc.method, tc.params);
    ASSERT_TRUE(r.error.has_value()) << tc.name;
    EXPECT_EQ(r.error->code, tc.code) << tc.name;
    EXPECT_EQ(r.error->message, tc.code == "operation_failed" ? kFailedMessage : kOwnershipMessage)
        << tc.name;
    EXPECT_FALSE(r.result.has_value()) << tc.name;
    EXPECT_EQ(r.id, "r1") << tc.name;
  }
}

TEST(MakeResponseTest, WrappedOwnershipErrorKeepsItsCode) {
  ipc::Request req{1, "w", "stop", ""};
  auto r = MakeResponse(
      req, Error("stop: wrapped", Error(appcore::kErrNativeProxyOwnershipUnavailable)));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "system_proxy_ownership_not_ready");
  EXPECT_EQ(r.id, "w");
}

// A method that runs out of memory fails its request; the process (and the
// loop) go on.
TEST_F(DispatchTest, OutOfMemoryFailsTheRequestOnly) {
  // The row is built inline and only CallMethod runs it; MakeResponse then shows that the
  // out-of-memory text stays off the pipe.
  const Method throwing{.name = "x",
                        .decode = DecodeParams,
                        .handle = [](lite::LiteService&, const Params&, const Context&) -> Outcome {
                          throw std::bad_alloc();
                        }};
  Outcome out = CallMethod(throwing, *svc, Params{}, Context());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "out of memory");
  ipc::Response r = MakeResponse(ipc::Request{1, "r1", "x", ""}, std::move(out));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "operation_failed");
  EXPECT_EQ(r.error->message, kFailedMessage);

  const Method failing{.name = "y",
                       .decode = DecodeParams,
                       .handle = [](lite::LiteService&, const Params&, const Context&) -> Outcome {
                         // Any other std::exception keeps its what() text after the internal error
                         // prefix.
                         throw std::length_error("vector");
                       }};
  EXPECT_EQ(CallMethod(failing, *svc, Params{}, Context()).error().Text(),
            "internal error: vector");
}

// The reason of a failure never crosses the pipe, but the caller gets it.
TEST_F(DispatchTest, FailureReasonIsHandedBack) {
  bool shutdown = false;
  std::string reason;
  ipc::Response r = Dispatch(*svc, ipc::Request{1, "r1", "profiles.select", R"({"id":"nope"})"},
                             Context(), &shutdown, &reason);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_FALSE(reason.empty());
  EXPECT_EQ(r.error->message, kFailedMessage);
  reason.clear();
  (void)Dispatch(*svc, ipc::Request{1, "r1", "no.such", ""}, Context(), &shutdown, &reason);
  // An unknown method's reason is the error kind's name itself.
  EXPECT_EQ(reason, "unknown_method");
}

// Over a real connection: the reason of a failed request goes to the
// application log and, when asked for, to the diagnostics stream; the answer
// on the pipe stays the fixed one.
TEST_F(DispatchTest, FailedRequestsAreLoggedWithTheirReason) {
  platform::Env& real = platform::Default();
  // A random suffix keeps parallel runs from colliding on one endpoint name.
  const std::string user = "loop" + std::to_string(std::random_device{}());
  auto listener = real.Listen(user);
  ASSERT_TRUE(listener.has_value()) << listener.error().Text();
  std::ostringstream diagnostics;
  // The loop runs on its own thread over the accepted connection; diagnostics is written there and
  // read only after join.
  std::jthread server([&] {
    auto conn = (*listener)->Accept();
    if (!conn) return;
    LoopOptions opts;
    opts.diagnostics = &diagnostics;
    ServeConnection(**conn, *svc, sink, Context(), opts);
  });
  auto client = real.Dial(real.EndpointName(user), std::chrono::seconds(5));
  ASSERT_TRUE(client.has_value()) << client.error().Text();
  auto ask = [&](const std::string& payload) {
    const std::string frame = [&] {
      std::string f;
      const auto n = static_cast<uint32_t>(payload.size());
      // Four-byte little-endian length before the payload: a 300-byte payload gets the prefix
      // bytes 0x2C, 0x01, 0, 0.
      for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
      return f + payload;
    }();
    EXPECT_TRUE((*client)->Write(frame.data(), frame.size()).has_value());
    auto resp = ipc::ReadFramePayload(**client);
    // Every response is followed by one event frame, read and dropped so the next ask starts
    // clean.
    EXPECT_TRUE(ipc::ReadFramePayload(**client).has_value()) << "the event";
    return resp.value_or("");
  };
  const std::string failed =
      ask(R"({"version":1,"id":"q7","method":"profiles.select","params":{"id":"nope"}})");
  EXPECT_NE(failed.find(kFailedMessage), std::string::npos) << failed;
  // The response echoes q7 and not the params, so "nope" could only come from a leaked reason.
  EXPECT_EQ(failed.find("nope"), std::string::npos) << "the reason never crosses the pipe";
  // shutdown ends ServeConnection after its response and event, which lets join return.
  ask(R"({"version":1,"id":"q8","method":"shutdown"})");
  server.join();

  const std::string line = diagnostics.str();
  EXPECT_EQ(line.rfind(R"(request "profiles.select" (q7) failed: )", 0), 0u) << line;
  // Exactly one line: the successful shutdown writes nothing to diagnostics.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  bool logged = false;
  for (const auto& e : logger::AppLogs().Entries()) {
    // A prefix match, since the diagnostics text ends with a newline that the logged line lacks.
    logged |= e.Type == "error" && line.starts_with(e.Payload);
  }
  EXPECT_TRUE(logged) << "the application log has the reason";
}

TEST_F(DispatchTest, ShutdownEndsTheLoopOnlyOnceItsParamsDecode) {
  bool shutdown = false;
  // Numeric params fail decoding, so the flag stays false; empty params skip decoding and set it.
  auto r = Call("shutdown", "7", &shutdown);
  EXPECT_TRUE(r.error.has_value());
  EXPECT_FALSE(shutdown);
  r = Call("shutdown", "", &shutdown);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_TRUE(shutdown);
  // The shutdown handler leaves the core marked not running in the controller's desired state.
  EXPECT_FALSE(controller->ReadDesired().coreRunning);
}

TEST_F(DispatchTest, NullParamsCountAsNone) {
  ipc::Request req;
  // params:null is read as no params, so snapshot answers normally with no active profile yet.
  ASSERT_TRUE(
      ipc::DecodeRequest(R"({"version":1,"id":"r","method":"snapshot","params":null})", req));
  bool sd = false;
  auto r = Dispatch(*svc, req, Context(), &sd);
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ((*r.result)["activeProfile"], "");
}

TEST(EncodeResponseTest, AnswerOverTheFrameLimitBecomesAnError) {
  ipc::Response small;
  small.id = "a";
  small.result = json::OrderedJson::array();
  EXPECT_EQ(EncodeResponse(std::move(small)), R"({"version":1,"id":"a","result":[]})");

  ipc::Response big;
  big.id = "b";
  // A string of kMaxFrame bytes plus its quotes and the envelope cannot fit, so the answer turns
  // into the fixed error with the same id.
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
    // r is passed by copy here, so it still holds encodedResult for the agreement check below.
    const std::string payload = EncodeResponse(r);
    if (tc.sent) {
      EXPECT_EQ(payload, R"({"version":1,"id":"c","result":)" + tc.text + "}") << tc.name;
      EXPECT_EQ(payload.size() <= ipc::kMaxFrame, true) << tc.name;
      // ToJson on the record must produce the same bytes as the splice, so both paths agree on key
      // order and escaping.
      EXPECT_EQ(json::Dump(ipc::ToJson(r)), payload) << tc.name << ": the record's JSON agrees";
    } else {
      EXPECT_EQ(payload, refused) << tc.name;
    }
  }
}

TEST_F(DispatchTest, ServersListingKeepsItsEncodedText) {
  const std::string id = AddLocal("P");
  ASSERT_FALSE(Call("profiles.select", R"({"id":")" + id + R"("})").error.has_value());
  auto r = Call("servers.list");
  ASSERT_FALSE(r.error.has_value());
  // servers.list answers with pre-encoded text and no JSON value; the text must equal a fresh dump
  // of the service's servers.
  ASSERT_NE(r.encodedResult, nullptr);
  EXPECT_FALSE(r.result.has_value());
  const std::string text = *r.encodedResult;
  EXPECT_EQ(text, json::Dump(json::OrderedJson(*svc->Servers())));
  EXPECT_EQ(EncodeResponse(std::move(r)), R"({"version":1,"id":"r1","result":)" + text + "}");
}

}  // namespace
}  // namespace ost::backend
