// The JSON-file stand-in of the user's Internet proxy settings (see
// internet_settings.h for the file's shape).
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "base/json/json.h"
#include "platform/internet_settings.h"

namespace ost::platform {
namespace {

// Far above any real settings file; a file that never ends cannot exhaust memory.
constexpr std::streamsize kMaxFileBytes = 1 << 20;

// Every call loads the whole file under mu_, works on the parsed copy and, when writing, stores it
// back; nothing is cached between calls, so edits made to the file from outside are seen on the
// next call.
class FileInternetSettings final : public InternetSettings {
 public:
  explicit FileInternetSettings(std::string path) : path_(std::move(path)) {}

  Result<ConnectionProxy> Query(const std::string& connection) override {
    std::lock_guard lock(mu_);
    auto doc = load();
    if (!doc) return doc.error();
    ConnectionProxy p;
    const json::Json& conns = (*doc)["connections"];
    // A name absent from "connections", or present but not an object, yields a default
    // ConnectionProxy: flags kProxyTypeDirect and empty strings. Missing keys inside an object
    // fall back to the same defaults one by one.
    if (auto it = conns.find(connection); it != conns.end() && it->is_object()) {
      p.flags = it->value("flags", kProxyTypeDirect);
      p.server = it->value("server", "");
      p.bypass = it->value("bypass", "");
      p.autoConfigURL = it->value("autoConfigURL", "");
    }
    return p;
  }

  Status Apply(const std::string& connection, const ConnectionProxy& proxy,
               uint32_t fields) override {
    std::lock_guard lock(mu_);
    auto doc = load();
    if (!doc) return doc.error();
    // operator[] creates the entry when it is absent. An entry that is not an object is replaced
    // by an empty one, so fields left out of `fields` then read back as defaults.
    json::Json& conn = (*doc)["connections"][connection];
    if (!conn.is_object()) conn = json::Json::object();
    if (fields & kProxyFieldFlags) conn["flags"] = proxy.flags;
    if (fields & kProxyFieldServer) conn["server"] = proxy.server;
    if (fields & kProxyFieldBypass) conn["bypass"] = proxy.bypass;
    if (fields & kProxyFieldAutoConfigURL) conn["autoConfigURL"] = proxy.autoConfigURL;
    // The registry is derived from the merged entry, not from `proxy`. Applying only
    // kProxyFieldFlags with flags 0x1 to an entry whose server is "h:1" writes ProxyEnable 0 and
    // keeps ProxyServer "h:1".
    if (connection.empty()) {
      // WinINet keeps the registry's copy of the default connection in step.
      const uint32_t flags = conn.value("flags", kProxyTypeDirect);
      (*doc)["registry"]["ProxyEnable"] = (flags & kProxyTypeProxy) ? 1 : 0;
      (*doc)["registry"]["ProxyServer"] = conn.value("server", "");
    }
    // Nothing is written when load fails, so a failed call leaves the file untouched; a failure
    // inside store is returned as it is.
    return store(*doc);
  }

  Result<std::vector<std::string>> PhonebookEntries() override {
    std::lock_guard lock(mu_);
    auto doc = load();
    if (!doc) return doc.error();
    std::vector<std::string> out;
    // load guarantees "phonebook" is an array; elements that are not strings are skipped rather
    // than failing the call.
    for (const auto& e : (*doc)["phonebook"]) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
    return out;
  }

  void NotifyChanged() override {
    std::lock_guard lock(mu_);
    auto doc = load();
    // Load and store failures are dropped because the method returns nothing. Each successful call
    // raises "notifications" by one, counting from 0 when the key is absent.
    if (!doc) return;
    (*doc)["notifications"] = (*doc).value("notifications", 0) + 1;
    (void)store(*doc);
  }

  Result<RegistryProxy> ReadRegistry() override {
    std::lock_guard lock(mu_);
    auto doc = load();
    if (!doc) return doc.error();
    const json::Json& reg = (*doc)["registry"];
    auto enable = reg.find("ProxyEnable");
    // Only a value of unsigned-number kind counts as present; any other kind gets the same error
    // as a missing value.
    if (enable == reg.end() || !enable->is_number_unsigned()) {
      return Error("ProxyEnable: The system cannot find the file specified.");
    }
    RegistryProxy r;
    r.proxyEnable = enable->get<uint32_t>();
    r.proxyServer = reg.value("ProxyServer", "");
    return r;
  }

 private:
  // The document with its three sections present and of the right kind.
  Result<json::Json> load() {
    json::Json doc = json::Json::object();
    std::ifstream in(path_, std::ios::binary);
    if (in) {
      // The buffer is one byte larger than the limit. A file of exactly kMaxFileBytes reads in
      // full, and any larger one shows a gcount above the limit, e.g. 1048577.
      std::string text(static_cast<size_t>(kMaxFileBytes) + 1, '\0');
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      if (in.bad()) return Error(Sprintf("read %s failed", path_));
      if (in.gcount() > kMaxFileBytes) return Error(Sprintf("%s: file too large", path_));
      text.resize(static_cast<size_t>(in.gcount()));
      auto parsed = json::Parse(text);
      if (!parsed) return Errorf("%s: %w", path_, parsed.error());
      if (!parsed->is_object()) return Error(Sprintf("%s: not a JSON object", path_));
      doc = std::move(*parsed);
    } else if (std::error_code ec; std::filesystem::exists(path_, ec) || ec) {
      return Error(Sprintf("open %s failed", path_));
    }
    // Sections of the wrong kind are replaced rather than rejected, so callers can index them
    // without checks. A missing "registry" gets ProxyEnable 0, so ReadRegistry on a fresh file
    // succeeds with proxyEnable 0.
    if (!doc["connections"].is_object()) doc["connections"] = json::Json::object();
    if (!doc["phonebook"].is_array()) doc["phonebook"] = json::Json::array();
    if (!doc["registry"].is_object()) doc["registry"] = {{"ProxyEnable", 0}};
    try {
      // Fields of the wrong kind fail here, once, rather than in every reader.
      for (const auto& [name, c] : doc["connections"].items()) {
        // Entries that are not objects are skipped here just as Query skips them.
        if (!c.is_object()) continue;
        (void)c.value("flags", kProxyTypeDirect);
        (void)c.value("server", "");
        (void)c.value("bypass", "");
        (void)c.value("autoConfigURL", "");
      }
      (void)doc["registry"].value("ProxyServer", "");
      (void)doc.value("notifications", 0);
    } catch (const std::exception& e) {
      return Error(Sprintf("%s: %s", path_, e.what()));
    }
    return doc;
  }

  Status store(const json::Json& doc) {
    // The document is written to "<path>.tmp" and renamed over the target, so the target is
    // replaced in one step rather than rewritten in place; if the rename fails, the temporary file
    // is removed.
    const std::string tmp = path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << json::Dump(doc, 2) << '\n';
      out.flush();
      if (!out) return Error(Sprintf("write %s failed", tmp));
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path_, ec);
    if (ec) {
      std::filesystem::remove(tmp, ec);
      return Error(Sprintf("rename %s failed", tmp));
    }
    return {};
  }

  std::mutex mu_;
  const std::string path_;
};

}  // namespace

std::unique_ptr<InternetSettings> NewFileInternetSettings(std::string path) {
  return std::make_unique<FileInternetSettings>(std::move(path));
}

}  // namespace ost::platform
