#include "profiles/profile_store.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/utf8.h"
#include "base/strings.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "profiles/validate.h"

namespace ost::profiles {
namespace {

constexpr uint32_t kFilePerm = 0644;

bool IsAbs(std::string_view p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

std::string BaseName(std::string_view p) {
  const size_t pos = p.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void to_json(json::OrderedJson& j, const SubIndexItem& it) {
  j = json::OrderedJson::object();
  j["id"] = it.ID;
  j["name"] = it.Name;
  if (!it.Title.empty()) j["title"] = it.Title;
  j["url"] = it.URL;
  j["type"] = it.Type;
  j["upload"] = it.Upload;
  j["download"] = it.Download;
  j["total"] = it.Total;
  j["expire"] = it.Expire;
  j["updated"] = it.Updated;
  if (!it.FallbackURLs.empty()) j["fallbackUrls"] = it.FallbackURLs;
  if (!it.Headers.empty()) j["headers"] = it.Headers;
  if (!it.WebPageURL.empty()) j["webPageUrl"] = it.WebPageURL;
  if (it.Convert) j["convert"] = true;
}

void from_json(const json::OrderedJson& j, SubIndexItem& it) {
  if (j.is_null()) return;
  foundation::RequireObject(j);
  using foundation::ReadField;
  ReadField(j, "id", it.ID);
  ReadField(j, "name", it.Name);
  ReadField(j, "title", it.Title);
  ReadField(j, "url", it.URL);
  ReadField(j, "type", it.Type);
  ReadField(j, "upload", it.Upload);
  ReadField(j, "download", it.Download);
  ReadField(j, "total", it.Total);
  ReadField(j, "expire", it.Expire);
  ReadField(j, "updated", it.Updated);
  ReadField(j, "fallbackUrls", it.FallbackURLs);
  ReadField(j, "headers", it.Headers);
  ReadField(j, "webPageUrl", it.WebPageURL);
  ReadField(j, "convert", it.Convert);
}

Result<std::string> NormalizeProfileID(std::string_view id) {
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty() || trimmed == kRuntimeConfigID) return std::string(kRuntimeConfigID);
  auto clean = files::SanitizeFilename(trimmed);
  if (!clean) return clean.error();
  if (*clean != trimmed) return Errorf("недопустимый ID конфигурации: %q", trimmed);
  return *clean;
}

ProfileStore::ProfileStore(platform::Env& env, foundation::Layout layout,
                           std::function<int64_t()> nowMs)
    : env_(env), layout_(std::move(layout)), nowMs_(nowMs ? std::move(nowMs) : SystemNowMs) {}

std::string ProfileStore::indexPath() const {
  return platform::JoinPath(layout_.GetProfilesDir(), "index.json");
}

Status ProfileStore::LoadIndex() {
  const std::string path = indexPath();
  auto text = env_.ReadFile(path);
  if (!text) {
    // Only a missing file means "no profiles yet": treating any other failure
    // as empty would overwrite every profile at the next save.
    if (!env_.Exists(path)) {
      std::unique_lock lock(indexLock_);
      items_.clear();
      return {};
    }
    return text.error();
  }
  auto doc = json::ParseOrdered(*text);
  if (!doc) return doc.error();
  std::vector<SubIndexItem> items;
  if (!doc->is_null()) {
    if (!doc->is_array()) {
      return Errorf("json: cannot unmarshal %s into Go value of type []clash.SubIndexItem",
                    std::string(doc->type_name()));
    }
    try {
      items.reserve(doc->size());
      for (const auto& e : *doc) {
        SubIndexItem it;
        from_json(e, it);
        items.push_back(std::move(it));
      }
    } catch (const json::OrderedJson::exception& e) {
      return Error(std::string("json: ") + e.what());
    }
  }
  std::unique_lock lock(indexLock_);
  items_ = std::move(items);
  return {};
}

Status ProfileStore::writeIndexFile(const std::string& text) {
  const std::string path = indexPath();
  const std::string tmp = path + ".tmp";
  if (auto st = env_.CreateDirs(layout_.GetProfilesDir(), 0755); !st) return st;
  // A temporary file left by a crash would block the exclusive creation.
  if (auto st = env_.RemoveFile(tmp); !st) return st;
  if (auto st = env_.WriteNewFileSynced(tmp, text, kFilePerm); !st) return st;
  if (auto st = env_.RenameReplace(tmp, path); !st) {
    (void)env_.RemoveFile(tmp);
    return st;
  }
  return {};
}

Status ProfileStore::UpdateIndex(const std::function<void(std::vector<SubIndexItem>&)>& fn) {
  {
    std::unique_lock lock(indexLock_);
    fn(items_);
  }
  return SaveIndex();
}

Status ProfileStore::SaveIndex() {
  std::lock_guard io(indexIOMu_);
  std::string text;
  {
    std::shared_lock lock(indexLock_);
    json::OrderedJson arr = json::OrderedJson::array();
    for (const auto& it : items_) arr.push_back(it);
    text = json::Dump(arr, 2);
  }
  return writeIndexFile(text);
}

std::vector<SubIndexItem> ProfileStore::ListSubIndex() const {
  std::shared_lock lock(indexLock_);
  return items_;
}

std::optional<SubIndexItem> ProfileStore::FindSubIndexByID(std::string_view id) const {
  std::shared_lock lock(indexLock_);
  for (const auto& it : items_) {
    if (it.ID == id) return it;
  }
  return std::nullopt;
}

Result<ProfilePath> ProfileStore::ProfilePathByID(std::string_view id) const {
  auto norm = NormalizeProfileID(id);
  if (!norm) return norm.error();
  if (*norm == kRuntimeConfigID) return ProfilePath{*norm, layout_.GetRuntimeConfigPath()};
  std::string dir = layout_.GetSubscriptionsDir();
  if (!IsAbs(dir)) {
    auto wd = env_.WorkingDir();
    if (!wd) return wd.error();
    dir = platform::JoinPath(*wd, dir);
  }
  dir = foundation::CleanPath(dir);
  const std::string file = foundation::CleanPath(platform::JoinPath(dir, *norm + ".yaml"));
  // The normalised ID has no path element, so the file lies in the directory;
  // checked anyway, as the last line of defence against a path that escapes.
  const bool inside = file.size() > dir.size() + 1 && file.compare(0, dir.size(), dir) == 0 &&
                      (file[dir.size()] == '/' || file[dir.size()] == '\\');
  if (!inside) return Errorf("путь конфигурации выходит за пределы каталога: %s", id);
  return ProfilePath{*norm, file};
}

Result<ProfilePath> ProfileStore::ProfilePathByIDStrict(std::string_view id) const {
  auto p = ProfilePathByID(id);
  if (!p) return p;
  auto st = env_.StatFile(p->Path);
  if (!st) {
    if (!env_.Exists(p->Path)) return Errorf("файл конфигурации не существует: %s", id);
    return st.error();
  }
  return p;
}

Result<std::string> ProfileStore::subscriptionFile(std::string_view id,
                                                   std::string_view suffix) const {
  auto clean = files::SanitizeFilename(id);
  if (!clean) return clean.error();
  return platform::JoinPath(layout_.GetSubscriptionsDir(), *clean + std::string(suffix));
}

Result<std::string> ProfileStore::WorkingConfigPath(std::string_view id) const {
  return subscriptionFile(id, ".yaml");
}

Result<std::string> ProfileStore::OriginConfigPath(std::string_view id) const {
  auto clean = files::SanitizeFilename(id);
  if (!clean) return clean.error();
  return platform::JoinPath(OriginDir(), *clean + ".yaml");
}

Result<std::string> ProfileStore::RuleOverlayPath(std::string_view id) const {
  return subscriptionFile(id, "_overlay.json");
}

Result<std::string> ProfileStore::AppRoutingPath(std::string_view id) const {
  return subscriptionFile(id, "_apps.json");
}

std::string ProfileStore::OriginDir() const {
  return platform::JoinPath(layout_.GetSubscriptionsDir(), "origin");
}

std::string ProfileStore::resolveConfigType(std::string_view id) const {
  if (auto it = FindSubIndexByID(id)) return it->Type;
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty() || trimmed == kRuntimeConfigID) return "runtime";
  return "local";
}

Result<ConfigTextResult> ProfileStore::ReadConfigText(std::string_view id) const {
  auto p = ProfilePathByIDStrict(id);
  if (!p) return p.error();
  auto text = env_.ReadFile(p->Path);
  if (!text) return Errorf("не удалось прочитать файл конфигурации: %w", text.error());
  return ConfigTextResult{p->ID, BaseName(p->Path), resolveConfigType(id), std::move(*text),
                          p->Path};
}

Result<std::string> ProfileStore::ImportLocalConfig(const std::string& sourcePath,
                                                    const std::string& name) {
  // Only a regular file of bounded size is read: a device or a pipe could be
  // endless, and a huge file would be read whole into memory. The opened file
  // is what gets checked, so a path swapped after the front end chose it
  // cannot slip past.
  auto data = env_.ReadFile(sourcePath, kMaxProfileBytes);
  if (!data) {
    if (data.error().Is(platform::kErrNotRegularFile)) {
      return Errorf("не удалось импортировать %s: это не обычный файл", sourcePath);
    }
    if (data.error().Is(platform::kErrFileTooLarge)) {
      return Errorf("не удалось импортировать %s: файл больше %d байт", sourcePath,
                    kMaxProfileBytes);
    }
    return data.error();
  }
  if (auto v = StrictVerifyClashConfig(*data); !v) return v.error();
  if (auto v = ValidateClashReferencesBytes(*data); !v) return v.error();

  if (auto c = env_.CreateDirs(OriginDir(), 0755); !c) return c.error();
  std::string id;
  Status written = WithRuleStorageLock([&]() -> Status {
    // Two imports within one millisecond must not share an ID (and files).
    for (int64_t ms = nowMs_();; ++ms) {
      auto clean = files::SanitizeFilename(std::to_string(ms));
      if (!clean) return clean.error();
      id = *clean;
      auto working = WorkingConfigPath(id);
      if (!working) return working.error();
      if (!FindSubIndexByID(id) && !env_.Exists(*working)) break;
    }
    auto origin = OriginConfigPath(id);
    if (!origin) return origin.error();
    if (auto w = files::WriteFileAtomic(env_, *origin, *data, kFilePerm); !w) return w;
    return files::WriteFileAtomic(env_, *WorkingConfigPath(id), *data, kFilePerm);
  });
  if (!written) return written.error();

  SubIndexItem item;
  item.ID = id;
  item.Name = utf8::StripControls(name);  // stored as shown: no control or bidi characters
  item.Type = "local";
  item.Updated = nowMs_() / 1000;
  {
    std::unique_lock lock(indexLock_);
    items_.push_back(std::move(item));
  }
  if (auto s = SaveIndex(); !s) return s.error();
  return id;
}

Status ProfileStore::DeleteConfig(std::string_view rawID) {
  auto clean = files::SanitizeFilename(TrimSpace(rawID));
  if (!clean) return clean.error();
  // An ID that sanitising would change must not delete another profile's files.
  auto norm = NormalizeProfileID(rawID);
  if (!norm) return norm.error();
  if (*norm != *clean) return Errorf("недопустимый ID конфигурации: %q", TrimSpace(rawID));
  const std::string id = *norm;

  Status removed = WithRuleStorageLock([&]() -> Status {
    auto working = WorkingConfigPath(id);
    if (!working) return working.error();
    if (auto st = env_.RemoveFile(*working); !st) {
      return Errorf(
          "не удалось удалить файл конфигурации: возможно, он занят ядром; остановите прокси и "
          "повторите: %v",
          st.error());
    }
    for (auto path : {subscriptionFile(id, "_rules.json"), OriginConfigPath(id), RuleOverlayPath(id)}) {
      if (path) (void)env_.RemoveFile(*path);
    }
    return {};
  });
  if (!removed) return removed;
  {
    std::unique_lock lock(indexLock_);
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const SubIndexItem& e) { return e.ID == id; });
    if (it != items_.end()) items_.erase(it);
  }
  return SaveIndex();
}

Status ProfileStore::WithRuleStorageLock(const std::function<Status()>& op) {
  std::lock_guard lock(ruleStorageMu_);
  return op();
}

Status ProfileStore::EnsureEmptyOverlay(std::string_view id) {
  auto path = RuleOverlayPath(id);
  if (!path) return path.error();
  if (env_.Exists(*path)) return {};
  return files::WriteFileAtomic(env_, *path, R"({"add":[],"delete":[]})", kFilePerm);
}

}  // namespace ost::profiles
