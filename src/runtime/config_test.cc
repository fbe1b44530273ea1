/*
 * Tests RuntimeConfigBuilder against a sandboxed data directory. Each test gets a World: a
 * sandbox, a fault-injecting Env, a profile store, ports with fixed randomness and a builder. The
 * test then writes profile and setting files and calls BuildRuntimeConfig or RenderRuntimeConfig.
 * Results are checked by reading the runtime file back, comparing it with expected documents under
 * src/runtime/testdata, and scanning the application log. The golden cases also rebuild each
 * document from its own output. That shows a second pass leaves the document as it is.
 */
#include "runtime/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/applog.h"
#include "base/yaml/yaml.h"
#include "foundation/settings.h"
#include "testing/faulty_env.h"
#include "testing/profile_gen.h"
#include "testing/sandbox.h"
#ifdef OST_HAVE_LOADCHECK
#include "check.h"
#endif

// Set OST_UPDATE_GOLDEN=1 to rewrite the expected files after a deliberate change.

namespace ost::runtime {
namespace {

using ost::testing::FaultyEnv;

// The secret the World's ports produce. Tests expect it in the runtime file's secret key and
// nowhere else.
constexpr const char* kSecret = "00112233445566778899aabbccddeeff";

// Reads a file below src/runtime of the source tree in binary mode, so expected documents compare
// byte for byte with what the builder wrote.
std::string ReadSource(const std::string& rel) {
  std::ifstream f(std::string(OST_SOURCE_DIR) + "/src/runtime/" + rel, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// What the core's own load rules say about a document (empty: it loads).
std::string LoadFindings(const std::string& doc) {
#ifdef OST_HAVE_LOADCHECK
  // A document the parser rejects counts as a finding: its error text is returned, so the caller's
  // empty-string check fails.
  auto tree = yaml::Parse(doc);
  if (!tree) return tree.error().Text();
  std::string out;
  // Each finding becomes one line, so several problems show up together in the failure message.
  for (const auto& f : loadcheck::CheckDocument(*tree)) {
    // The network setting's keep-alive switch and interval are written under
    // the keys the settings define, which the core ignores, and again under
    // the core's own keys (keep-alive-interval, disable-keep-alive).
    if (f.message.find("unknown top-level key \"tcp-keep-alive") != std::string::npos) continue;
    out += f.String() + "\n";
  }
  return out;
#else
  (void)doc;
  // Without the load checker built in, every document counts as loading, and the golden test's
  // load check passes vacuously.
  return {};
#endif
}

// Substring match over every entry the application log holds, used to check warnings without
// depending on their full wording.
bool LogHas(std::string_view text) {
  for (const auto& e : logger::AppLogs().Entries()) {
    if (e.Payload.find(text) != std::string::npos) return true;
  }
  return false;
}

// One data directory with a profile store, ports that find every port free
// and a fixed secret, and the builder over them.
struct World {
  // Members are initialised in declaration order: the store needs env and layout, and the builder
  // needs env, store, ports and apiAddresses. The declaration order must stay as it is.
  testing::Sandbox sb;
  FaultyEnv env;
  foundation::Layout layout{sb.Path("app"), sb.Path("data")};
  profiles::ProfileStore store{env, layout};
  // Fixed random bytes make the secret deterministic. Every port reported free makes the builder
  // keep the default ports (7890 and 9090 in the tests below). A no-op sleep keeps any retry from
  // waiting.
  RuntimePorts ports{[] {
    RuntimePorts::Options o;
    o.randomBytes = [](size_t) -> Result<std::string> {
      return std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    };
    o.portFree = [](std::string_view, int) { return true; };
    o.sleep = [](std::chrono::milliseconds) {};
    return o;
  }()};
  // Every address the builder hands to UpdateAPIBaseURL, in call order.
  std::vector<std::string> apiAddresses;
  // The callback captures this, which is valid because apiAddresses is constructed before the
  // builder.
  RuntimeConfigBuilder builder{
      env, store, ports, {[this](const std::string& a) { apiAddresses.push_back(a); }}};

  // Paths are relative to the sandbox root; the layout's data directory is "data".
  std::string Data(const std::string& rel) const { return "data/" + rel; }

  // A profile with working and origin copies of `doc` and an index entry.
  void AddProfile(const std::string& id, const std::string& doc,
                  const std::string& type = "local") {
    // Working and origin copies get the same bytes, so a repaired working copy must equal the
    // original profile text.
    sb.WriteFile(Data("Subscriptions/" + id + ".yaml"), doc);
    sb.WriteFile(Data("Subscriptions/origin/" + id + ".yaml"), doc);
    // Without an index entry the store does not know the profile. An ASSERT failure here returns
    // only from AddProfile, not from the calling test.
    ASSERT_TRUE(store.UpdateIndex([&](auto& items) {
      profiles::SubIndexItem it;
      it.ID = id;
      it.Name = id;
      it.Type = type;
      items.push_back(it);
    }));
  }
  void Setting(const std::string& name, const std::string& json) {
    // Settings are stored as Settings/user_<name>.json with raw JSON text, malformed text
    // included.
    sb.WriteFile(Data("Settings/user_" + name + ".json"), json);
  }
  std::string Runtime() const { return sb.ReadFile(Data("runtime/config.yaml")); }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(sb.Path(rel)); }
};

// ---- golden documents ----

struct GoldenCase {
  // The name doubles as the expected file and as the file name written to OST_RUNTIME_DOCS.
  const char* name;  // also the expected file: testdata/<name>.yaml
  std::map<std::string, std::string> settings = {};
  std::string type = "local";
  // Overlay and app-routing files are written beside profile 17 only when given.
  std::string overlay = {};  // <id>_overlay.json when not empty
  std::string apps = {};     // <id>_apps.json when not empty
  std::string mode = {};
  bool tun = false;
  // False for documents the core's own load rules are expected to reject.
  bool loads = true;  // whether upstream mihomo loads the result
};

// Every case builds profile 17 from the same source profile, compares the result with its expected
// file, runs the load check, then rebuilds from the runtime file.
TEST(RuntimeConfigGoldenTest, Documents) {
  const GoldenCase cases[] = {
      {.name = "defaults"},
      {.name = "custom_settings",
       .settings =
           {{"tun", R"({"stack":"mixed","device":"","autoRoute":false,"dnsHijack":["198.18.0.2:53"],
                        "strictRoute":true,"mtu":9000,"gso":true})"},
            {"dns", R"({"listen":"127.0.0.1:53","enhancedMode":"redir-host","ipv6":true,
                        "nameserver":["https://dns.example/dns-query"],"fakeIpFilter":[],
                        "nameserverPolicy":{"+.corp.example":"10.0.0.1","geosite:cn":"223.5.5.5"},
                        "fallbackFilter":{"geoip":false,"geoipCode":"RU","ipcidr":[],"domain":[]}})"},
            {"network", R"({"mixedPort":0,"port":8080,"ipv6":true,"unifiedDelay":false,
                            "tcpKeepAlive":false,"tcpKeepAliveInterval":15,"testUrl":"https://cp.example/204",
                            "externalController":"http://[::1]:9091/ui","allowLan":true,
                            "hosts":"router.lan: 192.168.1.1\nnas.lan: 192.168.1.2\n"})"}},
       .mode = "direct",
       .tun = true},
      {.name = "dns_off", .settings = {{"dns", R"({"enable":false})"}}},
      {.name = "rule_layers",
       .settings =
           {{"route_services",
             R"({"enabled":true,"services":{"ads":"reject","youtube":"proxy","ru":"direct"}})"}},
       .type = "remote",
       .overlay =
           R"({"add":["DOMAIN,added.example,Tokyo"],"delete":["domain-suffix, tracker.example ,REJECT "]})",
       .apps = R"({"mode":"blacklist","apps":[" Steam.exe ","steam.exe","a,b.exe"]})"},
      {.name = "whitelist",
       .apps = R"({"mode":"whitelist","apps":["Telegram.exe"]})",
       .mode = "global"},
      {.name = "injections",
       .settings = {{"proxy_chains", R"([{"name":"Via Tokyo","nodes":["Tokyo","🇳🇱 Amsterdam"]},
                                         {"name":" Via Tokyo ","nodes":["Tokyo","🇳🇱 Amsterdam"]},
                                         {"name":"Missing","nodes":["Tokyo","Nowhere"]}])"},
                    {"warp_enabled", "true"},
                    {"warp_creds", R"({"private_key":"cHJpdmF0ZWtleXByaXZhdGVrZXlwcml2YXRla2V5MDA=",
                                       "public_key":"bmJkaXBiZnVrdGVzdHB1YmxpY2tleXB1YmxpY2tleTA=",
                                       "address4":"172.16.0.2","address6":"2606:4700:110:8a36::1",
                                       "reserved":[1,2,3]})"}}},
      // The smart group is a type upstream mihomo does not know.
      {.name = "smart",
       .settings = {{"smart_core", "true"}, {"smart_route", "true"}},
       .loads = false},
  };
  const std::string profile = ReadSource("testdata/profile.yaml");
  const bool update = std::getenv("OST_UPDATE_GOLDEN") != nullptr;
  for (const GoldenCase& tc : cases) {
    // A fresh World per case, so settings, overlays and log-visible state of one case do not feed
    // the next.
    World w;
    for (const auto& [name, json] : tc.settings) w.Setting(name, json);
    w.AddProfile("17", profile, tc.type);
    if (!tc.overlay.empty()) w.sb.WriteFile(w.Data("Subscriptions/17_overlay.json"), tc.overlay);
    if (!tc.apps.empty()) w.sb.WriteFile(w.Data("Subscriptions/17_apps.json"), tc.apps);

    // Empty log level asks for the default "info"; an empty mode keeps the profile's unless the
    // case sets one.
    Status st = w.builder.BuildRuntimeConfig("17", tc.mode, "", tc.tun);
    ASSERT_TRUE(st) << tc.name << ": " << st.error().Text();
    const std::string got = w.Runtime();
    const std::string file = std::string("testdata/") + tc.name + ".yaml";
    // With OST_UPDATE_GOLDEN set, the built document overwrites the expected file instead of being
    // compared, so that run cannot fail on a difference.
    if (update) {
      std::ofstream(std::string(OST_SOURCE_DIR) + "/src/runtime/" + file, std::ios::binary) << got;
    } else {
      EXPECT_EQ(got, ReadSource(file)) << tc.name;
    }
    if (tc.loads) {
      EXPECT_EQ(LoadFindings(got), "") << tc.name;
    }
    // scripts/schema-check collects the documents to validate them against
    // the published schema.
    if (const char* dir = std::getenv("OST_RUNTIME_DOCS"); dir != nullptr && *dir != '\0') {
      std::ofstream(std::string(dir) + "/" + tc.name + ".yaml", std::ios::binary) << got;
    }

    // Built again from its own output, the document stays the same: nothing
    // injected twice, no rule layer applied twice.
    ASSERT_TRUE(w.builder.BuildRuntimeConfig("", "", "", tc.tun)) << tc.name;
    EXPECT_EQ(w.Runtime(), got) << tc.name << " (rebuilt from the runtime file)";
  }
}

// ---- single behaviours ----

class RuntimeConfigTest : public ::testing::Test {
 protected:
  World w;
  const std::string profile = ReadSource("testdata/profile.yaml");
};

// Checks the values a profile without user settings gets, then that explicit mode, log level and
// TUN arguments override them.
TEST_F(RuntimeConfigTest, DefaultsAndCallerChoices) {
  w.AddProfile("17", profile);
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("17", "", "", true));
  auto doc = yaml::Parse(w.Runtime());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("mixed-port")->Text(), "7890");
  EXPECT_EQ(doc->Find("external-controller")->Text(), "127.0.0.1:9090");
  EXPECT_EQ(doc->Find("allow-lan")->Text(), "false");
  EXPECT_EQ(doc->Find("tun")->Find("enable")->Text(), "true");
  EXPECT_EQ(doc->Find("tun")->Find("device")->Text(), "HARROWIT");
  EXPECT_EQ(doc->Find("dns")->Find("enhanced-mode")->Text(), "fake-ip");
  EXPECT_EQ(doc->Find("log-level")->Text(), "info");
  EXPECT_EQ(doc->Find("mode")->Text(), "global");  // the profile's, as none was asked for
  EXPECT_EQ(doc->Find("secret")->Text(), kSecret);
  // Exactly one callback so far, carrying the controller written into the document.
  EXPECT_EQ(w.apiAddresses, std::vector<std::string>{"127.0.0.1:9090"});
  EXPECT_EQ(w.builder.GetProxyPort(), 7890);

  // Log level "warning" replaces the default, and tunEnabled false turns TUN off in the same
  // document.
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("17", "rule", "warning", false));
  doc = yaml::Parse(w.Runtime());
  EXPECT_EQ(doc->Find("mode")->Text(), "rule");
  EXPECT_EQ(doc->Find("log-level")->Text(), "warning");
  EXPECT_EQ(doc->Find("tun")->Find("enable")->Text(), "false");
}

// Rebuilding from the runtime file itself: an empty file is ours and means
// an empty document; anything else that is no mapping is an error.
TEST_F(RuntimeConfigTest, RebuildFromTheRuntimeFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no runtime file
    std::string wantError;            // empty: the build succeeds
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"a list", "- a\n", "не удалось разобрать базовую конфигурацию: yaml: unmarshal errors:"},
      {"missing", std::nullopt, "не удалось прочитать базовую конфигурацию: "},
  };
  for (const Case& tc : cases) {
    // Removing the file first lets the "missing" case see no file left by an earlier case.
    std::filesystem::remove(w.sb.Path(w.Data("runtime/config.yaml")));
    if (tc.file) w.sb.WriteFile(w.Data("runtime/config.yaml"), *tc.file);
    // "config.yaml" as id selects the runtime file as the source, like an empty id.
    Status st = w.builder.BuildRuntimeConfig("config.yaml", "", "", false);
    if (tc.wantError.empty()) {
      ASSERT_TRUE(st) << tc.name << ": " << st.error().Text();
      auto doc = yaml::Parse(w.Runtime());
      ASSERT_TRUE(doc) << tc.name;
      // An empty source still gets the builder's defaults but contributes no rules, so the rules
      // list has zero entries.
      EXPECT_EQ(doc->Find("mixed-port")->Text(), "7890") << tc.name;
      EXPECT_EQ(doc->Find("rules")->Size(), 0u) << tc.name;
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_TRUE(st.error().Text().starts_with(tc.wantError))
          << tc.name << ": " << st.error().Text();
    }
  }
}

// Each setting has a wrong JSON shape: a list for an object, a string for an object, mistyped
// fields, an object for a list, a number for a bool, and truncated JSON. The build must still
// succeed with default values.
TEST_F(RuntimeConfigTest, SettingsOfTheWrongShapeGiveDefaults) {
  w.AddProfile("17", profile);
  w.Setting("tun", "[1, 2]");
  w.Setting("dns", "\"on\"");
  w.Setting("network", R"({"mixedPort":"abc","port":-5,"allowLan":"yes"})");
  w.Setting("proxy_chains", R"({"name":"x"})");
  w.Setting("smart_core", "1");
  w.Setting("route_services", "{");
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("17", "", "", false));
  auto doc = yaml::Parse(w.Runtime());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Find("mixed-port")->Text(), "7890");
  EXPECT_EQ(doc->Find("allow-lan")->Text(), "false");
  EXPECT_EQ(doc->Find("tun")->Find("stack")->Text(), "gvisor");
  EXPECT_EQ(doc->Find("dns")->Find("enhanced-mode")->Text(), "fake-ip");
  EXPECT_EQ(doc->Find("proxy-groups")->Items()[0].Find("name")->Text(), "PROXY");
}

// A profile that opens extra controllers, listeners and tunnels: the controller keys are removed,
// and open listeners and tunnels are only logged.
TEST_F(RuntimeConfigTest, ProfileCannotOpenTheAPI) {
  w.AddProfile("17", profile +
                         "external-controller-unix: /tmp/mihomo.sock\n"
                         "external-controller-pipe: \\\\.\\pipe\\mihomo\n"
                         "external-controller-tls: 0.0.0.0:9443\n"
                         "listeners:\n"
                         "  - {name: lan-socks, type: socks, port: 7893}\n"
                         "  - {name: local, type: http, port: 7894, listen: 127.0.0.1}\n"
                         "tunnels:\n"
                         "  - tcp/udp,0.0.0.0:6553,1.1.1.1:53,PROXY\n");
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("17", "", "", false));
  auto doc = yaml::Parse(w.Runtime());
  ASSERT_TRUE(doc);
  for (std::string_view key : kForeignControllerKeys) {
    EXPECT_FALSE(doc->Has(key)) << key;
    EXPECT_TRUE(LogHas("ключ " + std::string(key) + " профиля удалён")) << key;
  }
  EXPECT_TRUE(LogHas("слушатель \"lan-socks\" профиля принимает подключения на 0.0.0.0"));
  EXPECT_FALSE(LogHas("слушатель \"local\""));
  EXPECT_TRUE(LogHas("туннель профиля принимает подключения на 0.0.0.0:6553"));
}

// The ways a working copy can be damaged: each is kept aside and replaced by
// the origin, and the build goes on.
TEST_F(RuntimeConfigTest, DamagedWorkingCopyIsKeptAndRepaired) {
  // Nesting one million levels deep, more than the decoder accepts.
  std::string deep(1'000'000, '[');
  // Anchor a holds ten scalars, and each next anchor lists ten aliases of the previous one. Fully
  // expanded, k stands for 10^11 scalars, which the decoder must refuse rather than build.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    // The first item has no leading comma, e.g. "[*a, *a, …]" for b.
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  struct Case {
    const char* name;
    std::string working;
  };
  const Case cases[] = {
      {"empty", ""},
      {"a list", "- a\n- b\n"},
      {"a scalar", "just text\n"},
      {"not YAML", "proxies: [\n"},
      {"too deep", deep},
      {"alias bomb", bomb},
  };
  int n = 0;
  for (const Case& tc : cases) {
    // Ids 100 to 105 give each case its own profile, so one repair cannot hide another.
    const std::string id = std::to_string(100 + n++);
    w.AddProfile(id, profile);
    // AddProfile wrote a good working copy; it is now replaced by the damaged one while the origin
    // stays intact.
    w.sb.WriteFile(w.Data("Subscriptions/" + id + ".yaml"), tc.working);
    Status st = w.builder.BuildRuntimeConfig(id, "", "", false);
    ASSERT_TRUE(st) << tc.name << ": " << st.error().Text();
    // The working copy holds the origin's bytes again, and the damaged bytes survive unchanged in
    // the .corrupt.bak file.
    EXPECT_EQ(w.sb.ReadFile(w.Data("Subscriptions/" + id + ".yaml")), profile) << tc.name;
    EXPECT_EQ(w.sb.ReadFile(w.Data("Subscriptions/" + id + ".yaml.corrupt.bak")), tc.working)
        << tc.name;
  }

  // A missing working copy is restored, with nothing to keep aside.
  w.AddProfile("200", profile);
  // Only the working copy is removed; the origin remains for the restore.
  std::filesystem::remove(w.sb.Path(w.Data("Subscriptions/200.yaml")));
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("200", "", "", false));
  EXPECT_EQ(w.sb.ReadFile(w.Data("Subscriptions/200.yaml")), profile);
  EXPECT_FALSE(w.Exists(w.Data("Subscriptions/200.yaml.corrupt.bak")));
}

// A read failure that is not "missing" or "not a mapping" is returned as is: no repair, no backup,
// no runtime file.
TEST_F(RuntimeConfigTest, UnreadableWorkingCopyFailsAndStays) {
  w.AddProfile("17", profile);
  const std::string working = w.sb.Path(w.Data("Subscriptions/17.yaml"));
  // The fault hits only reads of profile 17's working path, so reads of other files are
  // unaffected.
  w.env.Fail(
      FaultyEnv::Op::kRead, [&](const std::string& p, const std::string&) { return p == working; },
      "sharing violation");
  Status st = w.builder.BuildRuntimeConfig("17", "", "", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "не удалось прочитать или восстановить конфигурацию: sharing violation");
  // Lifts the injected fault before the file is checked.
  w.env.Heal();
  EXPECT_EQ(w.sb.ReadFile(w.Data("Subscriptions/17.yaml")), profile);
  EXPECT_FALSE(w.Exists(w.Data("runtime/config.yaml")));
}

// After one successful build, each failing case must leave the runtime file byte-identical to the
// previous one.
TEST_F(RuntimeConfigTest, FailedBuildsLeaveThePreviousFile) {
  w.AddProfile("17", profile);
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("17", "", "", false));
  const std::string previous = w.Runtime();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"working and origin damaged", [&] { w.AddProfile("18", "- a\n"); },
       "не удалось прочитать или восстановить конфигурацию: рабочая конфигурация повреждена, и "
       "восстановить её из origin не удалось: working="},
      {"broken reference",
       [&] { w.AddProfile("18", "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,Nowhere\n"); },
       "проверка целостности ссылок конфигурации не пройдена: правило [MATCH,Nowhere] ссылается "
       "на несуществующую группу/узел: Nowhere"},
      {"broken overlay",
       [&] {
         // The overlay is read only for profiles of type remote, so this case needs that type.
         w.AddProfile("18", profile, "remote");
         w.sb.WriteFile(w.Data("Subscriptions/18_overlay.json"), "{\"add\": [");
       },
       "overlay-конфигурация правил повреждена, резервная копия сохранена как "},
      {"ID with a path element", [&] { w.AddProfile("18", profile); },
       "не удалось прочитать или восстановить конфигурацию: недопустимый ID конфигурации"},
  };
  for (const Case& tc : cases) {
    // Each case starts with an empty Subscriptions directory and an empty index, so only its own
    // profile 18 exists.
    std::filesystem::remove_all(w.sb.Path(w.Data("Subscriptions")));
    ASSERT_TRUE(w.store.UpdateIndex([](auto& items) { items.clear(); }));
    tc.arrange();
    const std::string id = std::string(tc.name).starts_with("ID") ? "x\\18" : "18";
    Status st = w.builder.BuildRuntimeConfig(id, "", "", false);
    ASSERT_FALSE(st) << tc.name;
    EXPECT_TRUE(st.error().Text().starts_with(tc.wantPrefix))
        << tc.name << ": " << st.error().Text();
    EXPECT_EQ(w.Runtime(), previous) << tc.name;
  }
}

// For a remote profile a malformed overlay fails the build. The bad file is copied aside, and the
// file itself is left in place.
TEST_F(RuntimeConfigTest, BrokenOverlayIsKeptAsideAndLocalProfilesIgnoreIt) {
  w.AddProfile("17", profile, "remote");
  w.sb.WriteFile(w.Data("Subscriptions/17_overlay.json"), "{\"add\": [");
  Status st = w.builder.BuildRuntimeConfig("17", "", "", false);
  ASSERT_FALSE(st);
  const std::string path = w.sb.Path(w.Data("Subscriptions/17_overlay.json"));
  EXPECT_TRUE(st.error().Text().starts_with(
      "overlay-конфигурация правил повреждена, резервная копия сохранена как " + path +
      ".corrupt.bak: "))
      << st.error().Text();
  EXPECT_EQ(w.sb.ReadFile(w.Data("Subscriptions/17_overlay.json.corrupt.bak")), "{\"add\": [");
  // The overlay file itself still holds its broken text after the backup.
  EXPECT_EQ(w.sb.ReadFile(w.Data("Subscriptions/17_overlay.json")), "{\"add\": [");

  // The same broken overlay beside a local profile is not read, so that build succeeds.
  w.AddProfile("18", profile, "local");
  w.sb.WriteFile(w.Data("Subscriptions/18_overlay.json"), "{\"add\": [");
  EXPECT_TRUE(w.builder.BuildRuntimeConfig("18", "", "", false));
}

// A mistyped apps file is copied aside and app routing is off: the build succeeds and no
// PROCESS-NAME rule is written.
TEST_F(RuntimeConfigTest, BrokenAppRoutingFallsBackToOff) {
  w.AddProfile("17", profile);
  w.sb.WriteFile(w.Data("Subscriptions/17_apps.json"), "{\"mode\": 3}");
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("17", "", "", false));
  EXPECT_EQ(w.sb.ReadFile(w.Data("Subscriptions/17_apps.json.corrupt.bak")), "{\"mode\": 3}");
  EXPECT_EQ(w.Runtime().find("PROCESS-NAME"), std::string::npos);
}

// Random bytes fail, and the five-character fallback is not accepted either. The build fails with
// kErrAPISecretUnavailable and writes no runtime file.
TEST_F(RuntimeConfigTest, NoSecretNoDocument) {
  RuntimePorts::Options o;
  o.randomBytes = [](size_t) -> Result<std::string> { return Error("no entropy"); };
  o.fallbackSecret = [] { return std::string("short"); };
  RuntimePorts noSecret(o);
  // Built without Options, so no address callback is involved.
  RuntimeConfigBuilder builder(w.env, w.store, noSecret);
  w.AddProfile("17", profile);
  Status st = builder.BuildRuntimeConfig("17", "", "", false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrAPISecretUnavailable));
  EXPECT_EQ(st.error().Text(), "API secret unavailable");
  EXPECT_FALSE(w.Exists(w.Data("runtime/config.yaml")));
}

// The secret is written into the runtime file and nowhere else: not into the
// application log, not into any other file of the data directory.
TEST_F(RuntimeConfigTest, SecretOnlyInTheRuntimeFile) {
  w.AddProfile("17", profile, "remote");
  // A failed build runs first, so its error path is also covered by the leak checks below.
  w.sb.WriteFile(w.Data("Subscriptions/17_overlay.json"), "{\"add\": [");  // a failed build too
  (void)w.builder.BuildRuntimeConfig("17", "", "", false);
  w.sb.WriteFile(w.Data("Subscriptions/17_overlay.json"), "{}");
  // Debug log level and TUN on exercise more logging, followed by a rebuild from the runtime file.
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("17", "", "debug", true));
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("", "", "", false));
  ASSERT_NE(w.Runtime().find(kSecret), std::string::npos);

  for (const auto& e : logger::AppLogs().Entries()) {
    EXPECT_EQ(e.Payload.find(kSecret), std::string::npos) << e.Payload;
  }
  const std::string runtimePath = w.sb.Path(w.Data("runtime/config.yaml"));
  // Every regular file under data except the runtime file must be free of the secret.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(w.sb.Path("data"))) {
    if (!entry.is_regular_file() || entry.path().string() == runtimePath) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str().find(kSecret), std::string::npos) << entry.path();
  }
}

// Rendering with a damaged working copy still succeeds from the origin. The placeholder replaces
// the secret, and no file is written or repaired.
TEST_F(RuntimeConfigTest, RenderWritesNothingAndHidesTheSecret) {
  w.AddProfile("17", profile);
  w.sb.WriteFile(w.Data("Subscriptions/17.yaml"), "- damaged\n");
  auto text = w.builder.RenderRuntimeConfig("17", "", "", false, "<secret>");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_NE(text->find("secret: <secret>"), std::string::npos);
  EXPECT_EQ(text->find(kSecret), std::string::npos);
  EXPECT_FALSE(w.Exists(w.Data("runtime/config.yaml")));
  EXPECT_EQ(w.sb.ReadFile(w.Data("Subscriptions/17.yaml")), "- damaged\n");
  EXPECT_FALSE(w.Exists(w.Data("Subscriptions/17.yaml.corrupt.bak")));
}

// A generated profile of about 17 MB with at least 20000 proxies and 150000 rules must build and
// parse back whole.
TEST_F(RuntimeConfigTest, LargeProfileBuilds) {
  w.AddProfile("17", testing::GenerateProfile(testing::Profile17MB()));
  ASSERT_TRUE(w.builder.BuildRuntimeConfig("17", "", "", false));
  auto doc = yaml::Parse(w.Runtime());
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_GE(doc->Find("proxies")->Size(), 20000u);
  EXPECT_GE(doc->Find("rules")->Size(), 150000u);
}

// Each pair must compare strictly one way: a before b, and not b before a.
TEST(YamlKeyLessTest, GoOrder) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Each pair in order: a before b.
  const Case cases[] = {
      {"allow-lan", "dns"},   {"tcp-keep-alive", "tcp-keep-alive-interval"},
      {"port2", "port10"},    {"a-b", "ab"},
      {"a1", "ab"},           {"Z", "a"},
      {"ip", "ipv6"},         {"x9y", "x10"},
      {"mixed-port", "mode"}, {"Прокси", "Смарт"},
  };
  // Digit runs longer than any number: ordered somehow, never undefined.
  const std::string longA = "k" + std::string(40, '9'), longB = "k" + std::string(41, '9');
  // Forty and forty-one nines overflow any integer. Exactly one of the two orders must still hold.
  EXPECT_NE(YamlKeyLess(longA, longB), YamlKeyLess(longB, longA));
  for (const Case& tc : cases) {
    EXPECT_TRUE(YamlKeyLess(tc.a, tc.b)) << tc.a << " < " << tc.b;
    EXPECT_FALSE(YamlKeyLess(tc.b, tc.a)) << tc.b << " < " << tc.a;
  }
}

}  // namespace
}  // namespace ost::runtime
