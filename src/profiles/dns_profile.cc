#include "profiles/dns_profile.h"

#include <random>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "foundation/settings.h"
#include "net/http.h"
#include "net/url.h"
#include "profiles/validate.h"

namespace ost::profiles {
namespace {

// A TXT answer is small; anything past this is not a resolver's JSON.
constexpr int64_t kMaxAnswerBytes = 4 << 20;

Result<std::vector<std::string>> QueryResolver(const Context& ctx, const net::Client& client,
                                               const std::string& resolver,
                                               const std::string& domain) {
  // A resolver given with a query of its own keeps it.
  const char sep = resolver.find('?') == std::string::npos ? '?' : '&';
  const std::string url = resolver + sep + "name=" + net::QueryEscape(domain) + "&type=TXT";
  auto resp = client.Do(ctx, {.URL = url,
                              .Header = {{"Accept", "application/dns-json"}},
                              .MaxBodyBytes = kMaxAnswerBytes});
  if (!resp) return resp.error();
  if (resp->StatusCode != 200) return Errorf("DoH %s: HTTP %d", resolver, resp->StatusCode);
  auto doc = json::Parse(resp->Body);
  if (!doc) return doc.error();
  if (!doc->is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type dohResponse",
                  std::string(doc->type_name()));
  }
  if (auto st = doc->find("Status");
      st != doc->end() && st->is_number_integer() && st->get<int64_t>() != 0) {
    return Errorf("DoH статус %d", st->get<int64_t>());
  }
  std::vector<std::string> texts;
  auto answers = doc->find("Answer");
  if (answers == doc->end() || !answers->is_array()) return texts;
  for (const auto& a : *answers) {
    if (!a.is_object()) continue;
    auto type = a.find("type");
    auto data = a.find("data");
    if (type == a.end() || !type->is_number_integer() || type->get<int64_t>() != 16) continue;
    if (data == a.end() || !data->is_string()) continue;
    texts.push_back(cleanTXTData(data->get<std::string>()));
  }
  return texts;
}

// The profile document a TXT text stands for (see ImportDNSConfigText).
std::string DNSTextContent(std::string_view text) {
  std::string_view body = text;
  if (body.starts_with("base64:")) body.remove_prefix(7);
  if (auto decoded = DecodeBase64(TrimSpace(body)); decoded && !decoded->empty()) {
    return std::move(*decoded);
  }
  return std::string(text);
}

// True iff the text is something the controller can use: a subscription URL
// or a profile document (plain or Base64).
bool UsableTXT(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.starts_with("http://") || t.starts_with("https://")) return true;
  return StrictVerifyClashConfig(DNSTextContent(t)).has_value();
}

}  // namespace

std::vector<std::string> DefaultDoHResolvers() {
  return {"https://cloudflare-dns.com/dns-query", "https://dns.google/resolve",
          "https://dns.quad9.net/dns-query"};
}

std::vector<std::string> LoadDoHResolvers(platform::Env& env, const foundation::Layout& layout) {
  auto list = foundation::LoadSetting<std::vector<std::string>>(env, layout, "doh_resolvers",
                                                                DefaultDoHResolvers());
  std::erase_if(list, [](const std::string& s) { return TrimSpace(s).empty(); });
  return list.empty() ? DefaultDoHResolvers() : list;
}

std::string cleanTXTData(std::string_view raw) {
  const std::string text(TrimSpace(raw));
  if (text.find('"') == std::string::npos) return text;
  std::string out;
  bool inside = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
      // \DDD: one byte in decimal, as DNS presentation format writes non-ASCII.
      const int v = (text[i + 1] - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
      if (v <= 255) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
      out.push_back(text[++i]);
    } else if (c == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if (c == '"') {
      inside = !inside;
    } else if (inside) {
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> ResolveConfigViaDNS(const Context& ctx, std::string_view domainIn,
                                        const DoHOptions& opts) {
  std::string domain(TrimSpace(domainIn));
  if (domain.empty()) return Error("пустой домен");
  if (domain.find("://") != std::string::npos) {
    if (auto u = net::ParseURL(domain); u && !u->Host.empty()) domain = u->HostPort();
  }
  // A TXT record belongs to a name; a port would only make the query fail.
  if (domain.find(':') != std::string::npos) {
    return Errorf("домен не может содержать порт: %s", domain);
  }
  // One client for every resolver; each query has the whole time limit.
  const net::Client client({.Name = "doh",
                            .ConnectTimeout = opts.timeout,
                            .ResponseHeaderTimeout = opts.timeout,
                            .Timeout = opts.timeout,
                            .CAFile = opts.caFile});
  std::optional<Error> last;
  for (const std::string& resolver : opts.resolvers) {
    if (auto st = ctx.Err(); !st) return st.error();
    auto texts = QueryResolver(ctx, client, resolver, domain);
    if (!texts) {
      last = texts.error();
      continue;
    }
    // A domain often carries other TXT records too (SPF, site checks): the
    // longest text that is a URL or a profile wins, the longest of all only
    // when none is.
    const std::string* best = nullptr;
    const std::string* usable = nullptr;
    for (const auto& t : *texts) {
      if (best == nullptr || t.size() > best->size()) best = &t;
      if ((usable == nullptr || t.size() > usable->size()) && UsableTXT(t)) usable = &t;
    }
    if (usable != nullptr) best = usable;
    if (best != nullptr && !best->empty()) return *best;
    last = Errorf("TXT-записи не найдены для %s", domain);
  }
  if (last) return *last;
  return Error("не удалось получить TXT-запись");
}

Result<std::string> ImportDNSConfigText(platform::Env& env, ProfileStore& store,
                                        std::string_view text, const std::string& name) {
  const std::string content = DNSTextContent(text);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  Status written = Error("no temporary file");
  for (int attempt = 0; attempt < 8 && !written; ++attempt) {
    tmp = platform::JoinPath(env.TempDir(), "ostr-dns-" + std::to_string(rng()) + ".yaml");
    written = env.WriteNewFileSynced(tmp, content, 0600);
  }
  if (!written) return written.error();
  auto id = store.ImportLocalConfig(tmp, name);
  (void)env.RemoveFile(tmp);
  return id;
}

}  // namespace ost::profiles
