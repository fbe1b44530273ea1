#include "runtime/config.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/applog.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "profiles/validate.h"
#include "runtime/injections.h"
#include "runtime/runtime_settings.h"

namespace ost::runtime {
namespace {

constexpr uint32_t kFilePerm = 0644;

// ---- key order ----

bool IsDigitRune(char32_t r) { return r >= '0' && r <= '9'; }

// Letters of the scripts that appear in configuration keys and names: Latin
// (with its supplements), Greek, Cyrillic, Armenian, Hebrew, Arabic, the CJK
// ideographs, kana and Hangul. Symbols, punctuation and emoji are not letters.
bool IsLetterRune(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (r == 0xAA || r == 0xB5 || r == 0xBA) return true;
  if (r >= 0xC0 && r <= 0x24F) return r != 0xD7 && r != 0xF7;
  return (r >= 0x370 && r <= 0x3FF && r != 0x37E && r != 0x387) || (r >= 0x400 && r <= 0x481) ||
         (r >= 0x48A && r <= 0x52F) || (r >= 0x531 && r <= 0x587) || (r >= 0x5D0 && r <= 0x5EA) ||
         (r >= 0x620 && r <= 0x64A) || (r >= 0x3041 && r <= 0x30FF) ||
         (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xAC00 && r <= 0xD7A3);
}

// ---- sections written in the order of their records ----

yaml::Node StringList(const std::vector<std::string>& items) {
  yaml::Node list = yaml::Node::Sequence();
  for (const auto& s : items) list.Append(yaml::Node::String(s));
  return list;
}

yaml::Node TunSection(const TunConfig& tun) {
  yaml::Node m = yaml::Node::Mapping();
  m.Set("enable", yaml::Node::Bool(tun.Enable));
  m.Set("stack", yaml::Node::String(tun.Stack));
  if (!tun.Device.empty()) m.Set("device", yaml::Node::String(tun.Device));
  m.Set("auto-route", yaml::Node::Bool(tun.AutoRoute));
  m.Set("auto-detect-interface", yaml::Node::Bool(tun.AutoDetectInterface));
  m.Set("dns-hijack", StringList(tun.DNSHijack));
  m.Set("strict-route", yaml::Node::Bool(tun.StrictRoute));
  m.Set("mtu", yaml::Node::Int(tun.MTU));
  m.Set("gso", yaml::Node::Bool(tun.GSO));
  return m;
}

yaml::Node FallbackFilterSection(const FallbackFilterConfig& f) {
  yaml::Node m = yaml::Node::Mapping();
  m.Set("geoip", yaml::Node::Bool(f.GeoIP));
  m.Set("geoip-code", yaml::Node::String(f.GeoIPCode));
  m.Set("ipcidr", StringList(f.IPCIDR));
  if (!f.Domain.empty()) m.Set("domain", StringList(f.Domain));
  return m;
}

yaml::Node DNSSection(const DNSConfig& d) {
  yaml::Node m = yaml::Node::Mapping();
  m.Set("enable", yaml::Node::Bool(d.Enable));
  m.Set("listen", yaml::Node::String(d.Listen));
  m.Set("ipv6", yaml::Node::Bool(d.IPv6));
  m.Set("prefer-h3", yaml::Node::Bool(d.PreferH3));
  m.Set("enhanced-mode", yaml::Node::String(d.EnhancedMode));
  m.Set("respect-rules", yaml::Node::Bool(d.RespectRules));
  m.Set("fake-ip-range", yaml::Node::String(d.FakeIPRange));
  m.Set("fake-ip-filter", StringList(d.FakeIPFilter));
  m.Set("use-system-hosts", yaml::Node::Bool(d.UseSystemHosts));
  m.Set("use-hosts", yaml::Node::Bool(d.UseHosts));
  m.Set("default-nameserver", StringList(d.DefaultNameserver));
  m.Set("nameserver", StringList(d.Nameserver));
  m.Set("fallback", StringList(d.Fallback));
  m.Set("direct-nameserver", StringList(d.DirectNameserver));
  m.Set("proxy-server-nameserver", StringList(d.ProxyServerNameserver));
  yaml::Node policy = yaml::Node::Mapping();
  for (const auto& [k, v] : d.NameserverPolicy) policy.Set(k, yaml::Node::String(v));
  m.Set("nameserver-policy", std::move(policy));
  m.Set("fallback-filter", FallbackFilterSection(d.FallbackFilter));
  return m;
}

// ---- checks of what the profile brings ----

bool IsLoopbackHost(std::string_view host) {
  host = Trim(host, "[]");
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

// The host of "host:port" (or of a bare host).
std::string HostOf(std::string_view address) {
  std::string host, port;
  if (SplitHostPort(TrimSpace(address), &host, &port)) return host;
  return std::string(TrimSpace(address));
}

// Listeners and tunnels of the profile that the local network can reach,
// although the user keeps the LAN out: named in the application log.
void WarnOpenListeners(const yaml::Node& root) {
  if (const yaml::Node* listeners = root.Find("listeners")) {
    for (const yaml::Node& l : listeners->Items()) {
      if (!l.IsMapping()) continue;
      std::string listen = "0.0.0.0";  // the core's default
      if (const yaml::Node* n = l.Find("listen"); n != nullptr && n->AsText()) {
        listen = std::string(*n->AsText());
      }
      if (IsLoopbackHost(listen)) continue;
      std::string name;
      if (const yaml::Node* n = l.Find("name"); n != nullptr && n->AsText()) name = *n->AsText();
      logger::Warnf(
          "слушатель %q профиля принимает подключения на %s, хотя доступ из локальной "
          "сети выключен",
          name, listen);
    }
  }
  if (const yaml::Node* tunnels = root.Find("tunnels")) {
    for (const yaml::Node& t : tunnels->Items()) {
      std::string address;
      if (auto line = t.AsString()) {
        const auto parts = Split(*line, ",");
        if (parts.size() >= 2) address = std::string(TrimSpace(parts[1]));
      } else if (const yaml::Node* a = t.IsMapping() ? t.Find("address") : nullptr;
                 a != nullptr && a->AsText()) {
        address = std::string(*a->AsText());
      }
      if (address.empty() || IsLoopbackHost(HostOf(address))) continue;
      logger::Warnf(
          "туннель профиля принимает подключения на %s, хотя доступ из локальной сети "
          "выключен",
          address);
    }
  }
}

bool IsHealthChecked(const yaml::Node& group) {
  const yaml::Node* type = group.Find("type");
  if (type == nullptr) return false;
  const auto t = type->AsText().value_or("");
  return t == "url-test" || t == "fallback" || t == "load-balance";
}

// A wanted port from a setting: 0..65535, anything else counts as unset.
int64_t PortSetting(int64_t v) { return v >= 0 && v <= 65535 ? v : 0; }

}  // namespace

bool YamlKeyLess(std::string_view a, std::string_view b) {
  // Walks both keys a code point at a time; digits are ASCII, so runs of
  // digits are scanned by bytes (no byte of a longer UTF-8 sequence is one).
  bool digits = false;  // the equal code points before this one end in a digit
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    size_t na = 1, nb = 1;
    if (static_cast<unsigned char>(a[i]) < 0x80) {
      ra = static_cast<unsigned char>(a[i]);
    } else {
      const utf8::Decoded d = utf8::DecodeRune(a.substr(i));
      ra = d.rune;
      na = d.size;
    }
    if (static_cast<unsigned char>(b[j]) < 0x80) {
      rb = static_cast<unsigned char>(b[j]);
    } else {
      const utf8::Decoded d = utf8::DecodeRune(b.substr(j));
      rb = d.rune;
      nb = d.size;
    }
    if (ra == rb) {
      digits = IsDigitRune(ra);
      i += na;
      j += nb;
      continue;
    }
    const bool al = IsLetterRune(ra), bl = IsLetterRune(rb);
    if (al && bl) return ra < rb;
    // A letter against anything else: inside a number the number ends first,
    // elsewhere the non-letter comes first.
    if (al || bl) return digits ? al : bl;
    // Runs of digits compare by their value; zeros that follow other digits
    // of the same number count as part of it.
    // Unsigned: a run of digits longer than a number can hold wraps around
    // (as in Go) instead of overflowing.
    uint64_t an = 0, bn = 0;
    if (ra == '0' || rb == '0') {
      for (size_t k = i; k-- > 0 && IsDigitRune(static_cast<unsigned char>(a[k]));) {
        if (a[k] != '0') {
          an = bn = 1;
          break;
        }
      }
    }
    size_t ai = i, bi = j;
    for (; ai < a.size() && IsDigitRune(static_cast<unsigned char>(a[ai])); ++ai) {
      an = an * 10 + static_cast<uint64_t>(a[ai] - '0');
    }
    for (; bi < b.size() && IsDigitRune(static_cast<unsigned char>(b[bi])); ++bi) {
      bn = bn * 10 + static_cast<uint64_t>(b[bi] - '0');
    }
    if (an != bn) return an < bn;
    if (ai - i != bi - j) return ai - i < bi - j;
    return ra < rb;
  }
  // One is a prefix of the other (in code points): the shorter comes first.
  return i == a.size() && j < b.size();
}

void SortMappingKeys(yaml::Node& node) {
  if (node.IsSequence()) {
    for (yaml::Node& item : node.Items()) SortMappingKeys(item);
    return;
  }
  if (!node.IsMapping()) return;
  auto entries = node.Entries();
  const auto less = [](const yaml::MapEntry& x, const yaml::MapEntry& y) {
    return YamlKeyLess(x.key, y.key);
  };
  if (!std::is_sorted(entries.begin(), entries.end(), less)) {
    std::stable_sort(entries.begin(), entries.end(), less);
  }
  for (yaml::MapEntry& e : entries) SortMappingKeys(e.value);
}

Result<yaml::Node> ReadYamlRoot(platform::Env& env, const std::string& path) {
  auto text = env.ReadFile(path, profiles::kMaxProfileBytes);
  if (!text) return text.error();
  return profiles::DecodeMapping(*text);
}

RuntimeConfigBuilder::RuntimeConfigBuilder(platform::Env& env, profiles::ProfileStore& store,
                                           RuntimePorts& ports, Options opts)
    : env_(env), store_(store), ports_(ports), opts_(std::move(opts)), layers_(env, store) {}

Result<yaml::Node> RuntimeConfigBuilder::readWorkingRoot(std::string_view id, bool repair) {
  auto working = store_.WorkingConfigPath(id);
  if (!working) return working.error();

  // What the working file holds when it could be read but is no mapping.
  std::optional<std::string> damaged;
  Error workingErr("");
  if (auto text = env_.ReadFile(*working, profiles::kMaxProfileBytes); text) {
    auto root = profiles::DecodeMapping(*text);
    if (root && root->IsMapping()) return std::move(*root);
    workingErr = root ? Error("документ пуст") : root.error();
    damaged = std::move(*text);
  } else {
    // Only a file that is not there is repaired. One that is there but cannot
    // be read now (held by another program, no access, an I/O error) is still
    // the user's: its error is the answer.
    auto there = env_.PathExists(*working);
    if (!there) return text.error();
    if (*there) return text.error();
    workingErr = text.error();
  }

  auto origin = store_.OriginConfigPath(id);
  if (!origin) return workingErr;
  auto originText = env_.ReadFile(*origin, profiles::kMaxProfileBytes);
  Result<yaml::Node> originRoot =
      originText ? profiles::DecodeMapping(*originText) : Result<yaml::Node>(originText.error());
  if (originRoot && !originRoot->IsMapping()) originRoot = Error("документ пуст");
  if (!originRoot) {
    return Errorf(
        "рабочая конфигурация повреждена, и восстановить её из origin не удалось: "
        "working=%v origin=%v",
        workingErr, originRoot.error());
  }
  if (!repair) return std::move(*originRoot);
  if (damaged) {
    if (auto kept = foundation::KeepCorruptCopy(env_, *working, *damaged); !kept) {
      return Errorf("не удалось восстановить working из origin: %w", kept.error());
    }
  }
  if (auto w = files::WriteFileAtomic(env_, *working, *originText, kFilePerm); !w) {
    return Errorf("не удалось восстановить working из origin: %w", w.error());
  }
  logger::Warnf("рабочая копия профиля %s восстановлена из origin", id);
  return std::move(*originRoot);
}

int RuntimeConfigBuilder::GetProxyPort() {
  if (const int p = ports_.EffectiveProxyPort(); p > 0) return p;
  const NetworkConfig net = GetNetworkConfig(env_, store_.layout());
  if (const int64_t p = PortSetting(net.MixedPort); p > 0) return static_cast<int>(p);
  if (const int64_t p = PortSetting(net.Port); p > 0) return static_cast<int>(p);
  return kDefaultMixedPort;
}

Status RuntimeConfigBuilder::BuildRuntimeConfig(std::string_view id, std::string_view mode,
                                                std::string_view logLevel, bool tunEnabled) {
  auto built = build(id, mode, logLevel, tunEnabled, true, nullptr);
  if (!built) return built.error();
  const foundation::Layout& layout = store_.layout();
  if (auto st = env_.CreateDirs(layout.GetRuntimeDir(), 0755); !st) return st;
  if (auto st = files::WriteFileAtomic(env_, layout.GetRuntimeConfigPath(), built->text, kFilePerm);
      !st) {
    return st;
  }
  if (opts_.UpdateAPIBaseURL) opts_.UpdateAPIBaseURL(built->controller);
  return {};
}

Result<std::string> RuntimeConfigBuilder::RenderRuntimeConfig(std::string_view id,
                                                              std::string_view mode,
                                                              std::string_view logLevel,
                                                              bool tunEnabled,
                                                              std::string_view secretText) {
  const std::string secret(secretText);
  auto built = build(id, mode, logLevel, tunEnabled, false, &secret);
  if (!built) return built.error();
  return std::move(built->text);
}

Result<RuntimeConfigBuilder::Built> RuntimeConfigBuilder::build(std::string_view rawID,
                                                                std::string_view mode,
                                                                std::string_view logLevel,
                                                                bool tunEnabled, bool repair,
                                                                const std::string* secretOverride) {
  std::lock_guard lock(configMu_);
  const foundation::Layout& layout = store_.layout();
  const DNSConfig dns = GetDNSConfig(env_, layout);
  TunConfig tun = GetTunConfig(env_, layout);
  const NetworkConfig net = GetNetworkConfig(env_, layout);

  // ---- base document and its rules ----
  const std::string trimmedID(TrimSpace(rawID));
  const bool fromRuntime = trimmedID.empty() || trimmedID == profiles::kRuntimeConfigID;
  yaml::Node root;
  std::vector<std::string> rules;
  AppRouting routing;
  if (fromRuntime) {
    auto path = store_.ProfilePathByID(rawID);
    if (!path) return path.error();
    auto text = env_.ReadFile(path->Path, profiles::kMaxProfileBytes);
    if (!text) {
      return Errorf("не удалось прочитать базовую конфигурацию: %w (путь: %s)", text.error(),
                    path->Path);
    }
    auto decoded = profiles::DecodeMapping(*text);
    if (!decoded) return Errorf("не удалось разобрать базовую конфигурацию: %v", decoded.error());
    // An empty runtime file is ours (never a profile's): an empty mapping.
    root = decoded->IsMapping() ? std::move(*decoded) : yaml::Node::Mapping();
    auto built = layers_.BuildRuntimeRules(path->ID, root);
    if (!built) return Errorf("не удалось построить runtime-правила: %w", built.error());
    rules = std::move(*built);
  } else {
    Status read = store_.WithRuleStorageLock([&]() -> Status {
      auto working = readWorkingRoot(rawID, repair);
      if (!working) {
        return Errorf("не удалось прочитать или восстановить конфигурацию: %w", working.error());
      }
      root = std::move(*working);
      auto built = layers_.BuildRuntimeRules(rawID, root);
      if (!built) return built.error();
      rules = std::move(*built);
      routing = layers_.LoadAppRouting(rawID).value_or(AppRouting{});
      return {};
    });
    if (!read) return read.error();
  }

  // ---- mode and network options ----
  if (!mode.empty()) root.Set("mode", yaml::Node::String(std::string(mode)));
  if (!fromRuntime && AppRoutingActive(routing)) root.Set("mode", yaml::Node::String("rule"));
  root.Set("ipv6", yaml::Node::Bool(net.IPv6));
  root.Set("unified-delay", yaml::Node::Bool(net.UnifiedDelay));
  root.Set("tcp-concurrent", yaml::Node::Bool(net.TCPConcurrent));
  root.Set("tcp-keep-alive", yaml::Node::Bool(net.TCPKeepAlive));
  root.Set("tcp-keep-alive-interval", yaml::Node::Int(net.TCPKeepAliveInterval));
  // The two keys above are the settings' own names, which the core ignores:
  // it reads its keep-alive switch and interval from these.
  root.Set("disable-keep-alive", yaml::Node::Bool(!net.TCPKeepAlive));
  if (net.TCPKeepAliveInterval > 0) {
    root.Set("keep-alive-interval", yaml::Node::Int(net.TCPKeepAliveInterval));
  }
  if (!TrimSpace(net.Hosts).empty()) {
    if (auto hosts = yaml::Parse(net.Hosts); hosts && hosts->IsMapping()) {
      root.Set("hosts", std::move(*hosts));
    }
  }

  // ---- TUN and DNS ----
  tun.Enable = tunEnabled;
  root.Set("tun", TunSection(tun));
  if (dns.Enable) root.Set("dns", DNSSection(dns));

  // ---- health checks ----
  if (!net.TestURL.empty()) {
    if (yaml::Node* groups = root.Find("proxy-groups")) {
      for (yaml::Node& g : groups->Items()) {
        if (g.IsMapping() && IsHealthChecked(g)) g.Set("url", yaml::Node::String(net.TestURL));
      }
    }
  }

  // ---- injected proxies and groups ----
  const bool smart = IsSmartCoreActive(env_, layout);
  if (smart) injectSmartGroup(root);
  if (IsWarpEnabled(env_, layout)) injectWarp(root, loadWarpCreds(env_, layout));
  injectChains(root, GetChains(env_, layout));
  if (smart && IsSmartRouteActive(env_, layout)) rules = rewriteRulesToSmart(std::move(rules));

  // ---- ports, controller and secret ----
  if (auto st = ports_.APISecretStatus(); !st) return st.error();
  const int64_t plainPort = PortSetting(net.Port);
  int64_t wantMixed = PortSetting(net.MixedPort);
  if (wantMixed == 0) wantMixed = plainPort != 0 ? 0 : kDefaultMixedPort;
  std::string wantController(TrimSpace(net.ExternalController));
  if (wantController.empty()) wantController = std::string(kDefaultController);
  const ResolvedPorts ports =
      ports_.resolveRuntimePorts(static_cast<int>(wantMixed), wantController);
  if (ports.mixedPort != 0) {
    root.Set("mixed-port", yaml::Node::Int(ports.mixedPort));
  } else {
    root.Set("port", yaml::Node::Int(plainPort));
    root.Erase("mixed-port");
  }
  root.Set("allow-lan", yaml::Node::Bool(net.AllowLan));
  root.Set("external-controller", yaml::Node::String(ports.controller));
  root.Set("secret", yaml::Node::String(secretOverride ? *secretOverride : ports_.APISecret()));
  for (std::string_view key : kForeignControllerKeys) {
    if (root.Erase(key)) {
      logger::Warnf("ключ %s профиля удалён: он открыл бы API ядра без секрета", key);
    }
  }
  if (!net.AllowLan) WarnOpenListeners(root);

  // ---- rules and log level ----
  rules = injectServiceRoutes(layers_.GetRouteConfig(), std::move(rules));
  yaml::Node ruleList = yaml::Node::Sequence();
  for (auto& r : rules) ruleList.Append(yaml::Node::String(std::move(r)));
  root.Set("rules", std::move(ruleList));
  root.Set("log-level", yaml::Node::String(logLevel.empty() ? "info" : std::string(logLevel)));

  if (auto st = profiles::ValidateClashReferences(root); !st) {
    return Errorf("проверка целостности ссылок конфигурации не пройдена: %w", st.error());
  }

  // Every mapping is written with sorted keys, but the TUN section and the
  // fallback filter follow the order of their records.
  SortMappingKeys(root);
  root.Set("tun", TunSection(tun));
  if (dns.Enable) {
    if (yaml::Node* d = root.Find("dns"))
      d->Set("fallback-filter", FallbackFilterSection(dns.FallbackFilter));
  }
  return Built{yaml::Write(root), ports.controller};
}

}  // namespace ost::runtime
