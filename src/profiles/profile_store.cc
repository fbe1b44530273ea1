#include "profiles/profile_store.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "downloads/downloader.h"
#include "foundation/files.h"
#include "foundation/settings.h"
#include "profiles/validate.h"

namespace ost::profiles {
namespace {

constexpr uint32_t kFilePerm = files::kUserFilePerm;

bool IsAbs(std::string_view p) {
  if (!p.empty() && (p[0] == '/' || p[0] == '\\')) return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

std::string BaseName(std::string_view p) {
  const size_t pos = p.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

// The form of the IDs this engine gives: a decimal number of milliseconds.
bool IsGeneratedID(std::string_view s) {
  if (s.empty() || s.size() > 19) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs `fn` when the scope ends.
template <class F>
class AtExit {
 public:
  explicit AtExit(F fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F fn_;
};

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

std::string BoundedProfileName(std::string_view name) {
  return std::string(utf8::TruncateAtBoundary(name, kMaxProfileName));
}

Result<std::string> NormalizeProfileID(std::string_view id) {
  const std::string trimmed(TrimSpace(id));
  if (trimmed.empty()) return std::string(kRuntimeConfigID);
  // " 17" must not reach profile 17: callers compare IDs as given (the active
  // profile, recorded choices), so an ID is taken only as it is stored.
  if (trimmed.size() != id.size()) return Errorf("недопустимый ID конфигурации: %q", id);
  if (trimmed == kRuntimeConfigID) return std::string(kRuntimeConfigID);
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
    // (an unreadable directory on the way, an I/O error) as empty would
    // overwrite every profile at the next save.
    auto there = env_.PathExists(path);
    if (!there) return there.error();
    if (*there) return text.error();
    std::unique_lock lock(indexLock_);
    items_.clear();
    loaded_ = true;
    return {};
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
        // A name stored before names were bounded would make every listing too
        // large to answer.
        it.Name = BoundedProfileName(it.Name);
        it.Title = BoundedProfileName(it.Title);
        items.push_back(std::move(it));
      }
    } catch (const json::OrderedJson::exception& e) {
      return Error(std::string("json: ") + e.what());
    }
  }
  std::unique_lock lock(indexLock_);
  items_ = std::move(items);
  loaded_ = true;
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

namespace {

std::string EncodeIndex(const std::vector<SubIndexItem>& items) {
  json::OrderedJson arr = json::OrderedJson::array();
  for (const auto& it : items) arr.push_back(it);
  return json::Dump(arr, 2);
}

}  // namespace

Status ProfileStore::UpdateIndex(const std::function<void(std::vector<SubIndexItem>&)>& fn) {
  // Every change goes through here under the file lock, so the copy taken
  // below cannot miss another change, and memory follows the disk only once
  // the disk holds the new index.
  std::lock_guard io(indexIOMu_);
  std::vector<SubIndexItem> next = ListSubIndex();
  fn(next);
  if (auto st = writeIndexFile(EncodeIndex(next)); !st) return st;
  std::unique_lock lock(indexLock_);
  items_ = std::move(next);
  return {};
}

Status ProfileStore::SaveIndex() {
  std::lock_guard io(indexIOMu_);
  return writeIndexFile(EncodeIndex(ListSubIndex()));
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
    auto there = env_.PathExists(p->Path);
    if (there && !*there) return Errorf("файл конфигурации не существует: %s", id);
    return st.error();
  }
  return p;
}

namespace {

// The ID a profile file is named after, checked as NormalizeProfileID checks
// it: `x\17` must be refused, never taken for "17" (whose files it would
// then read or repair). A blank ID names no profile file.
Result<std::string> FileID(std::string_view id) {
  if (TrimSpace(id).empty()) return files::SanitizeFilename(id).error();
  return NormalizeProfileID(id);
}

}  // namespace

Result<std::string> ProfileStore::subscriptionFile(std::string_view id,
                                                   std::string_view suffix) const {
  auto clean = FileID(id);
  if (!clean) return clean.error();
  return platform::JoinPath(layout_.GetSubscriptionsDir(), *clean + std::string(suffix));
}

Result<std::string> ProfileStore::WorkingConfigPath(std::string_view id) const {
  return subscriptionFile(id, ".yaml");
}

Result<std::string> ProfileStore::OriginConfigPath(std::string_view id) const {
  auto clean = FileID(id);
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

Result<std::string> ProfileStore::NewProfileID() {
  std::lock_guard lock(idMu_);
  int64_t ms = nowMs_();
  // A clock stepped back (NTP, a restored machine) lands on taken IDs; a run
  // of them is skipped, but not without end.
  for (int tries = 0; tries < 100000; ++tries, ++ms) {
    const std::string id = std::to_string(ms);
    if (reserved_.contains(id) || FindSubIndexByID(id)) continue;
    bool taken = false;
    for (const auto& path : {WorkingConfigPath(id), OriginConfigPath(id)}) {
      if (!path) return path.error();
      auto there = env_.PathExists(*path);
      if (!there) return there.error();
      taken = taken || *there;
    }
    if (taken) continue;
    reserved_.insert(id);
    return id;
  }
  return Error("не удалось выбрать свободный ID профиля");
}

void ProfileStore::ReleaseProfileID(const std::string& id) {
  std::lock_guard lock(idMu_);
  reserved_.erase(id);
}

Result<std::string> ProfileStore::ImportLocalConfig(const std::string& sourcePath,
                                                    const std::string& name) {
  // A NUL would end the path where the OS reads it ("good.yaml\0junk" opens
  // good.yaml); no control character belongs in a path the user picked.
  if (utf8::HasControl(sourcePath)) {
    return Errorf("не удалось импортировать %q: путь содержит управляющие символы", sourcePath);
  }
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
  auto newID = NewProfileID();
  if (!newID) return newID.error();
  const std::string id = *newID;
  AtExit release([&] { ReleaseProfileID(id); });
  const std::string origin = *OriginConfigPath(id);
  const std::string working = *WorkingConfigPath(id);
  // Files first, then the index: a failure or a kill in between leaves files
  // that no entry names (removed at the next start), never an entry without
  // its files.
  Status written = WithRuleStorageLock([&]() -> Status {
    if (auto w = files::WriteFileAtomic(env_, origin, *data, kFilePerm); !w) return w;
    if (auto w = files::WriteFileAtomic(env_, working, *data, kFilePerm); !w) {
      (void)env_.RemoveFile(origin);
      return w;
    }
    return {};
  });
  if (!written) return written.error();

  SubIndexItem item;
  item.ID = id;
  item.Name =
      BoundedProfileName(utf8::StripControls(name));  // as shown: no control or bidi characters
  item.Type = "local";
  item.Updated = nowMs_() / 1000;
  if (auto s = UpdateIndex([&](auto& items) { items.push_back(std::move(item)); }); !s) {
    (void)WithRuleStorageLock([&]() -> Status {
      (void)env_.RemoveFile(working);
      (void)env_.RemoveFile(origin);
      return {};
    });
    return s.error();
  }
  return id;
}

Status ProfileStore::DeleteConfig(std::string_view rawID) {
  auto norm = NormalizeProfileID(rawID);
  if (!norm) return norm.error();
  const std::string id = *norm;
  std::optional<size_t> pos;
  {
    std::shared_lock lock(indexLock_);
    for (size_t i = 0; i < items_.size() && !pos; ++i) {
      if (items_[i].ID == id) pos = i;
    }
  }
  if (!pos) return Errorf("профиль не найден: %s", id);
  SubIndexItem removed;

  // The entry goes first: a failure or a kill after this point leaves files
  // that no entry names (removed at the next start), never a listed profile
  // without its files.
  Status saved = UpdateIndex([&](std::vector<SubIndexItem>& items) {
    auto it =
        std::find_if(items.begin(), items.end(), [&](const SubIndexItem& e) { return e.ID == id; });
    if (it == items.end()) return;
    pos = static_cast<size_t>(it - items.begin());
    removed = std::move(*it);
    items.erase(it);
  });
  if (!saved) return saved;

  Status removedFiles = WithRuleStorageLock([&]() -> Status {
    auto working = WorkingConfigPath(id);
    if (!working) return working.error();
    if (auto st = env_.RemoveFile(*working); !st) {
      return Errorf(
          "не удалось удалить файл конфигурации: возможно, он занят ядром; остановите прокси и "
          "повторите: %v",
          st.error());
    }
    auto origin = OriginConfigPath(id);
    for (auto path : {subscriptionFile(id, "_rules.json"), origin, RuleOverlayPath(id),
                      origin ? Result<std::string>(*origin + ".bak") : origin}) {
      if (path) (void)env_.RemoveFile(*path);
    }
    return {};
  });
  if (!removedFiles) {
    // The working file is held open (by the core): the profile stays, listed
    // where it was.
    (void)UpdateIndex([&](std::vector<SubIndexItem>& items) {
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(std::min(*pos, items.size())),
                   std::move(removed));
    });
    return removedFiles;
  }
  return {};
}

namespace {

// The ID in "<id><suffix>" when the name has that form and the ID ours.
std::optional<std::string> IDWithSuffix(std::string_view name, std::string_view suffix) {
  if (!name.ends_with(suffix)) return std::nullopt;
  name.remove_suffix(suffix.size());
  if (!IsGeneratedID(name)) return std::nullopt;
  return std::string(name);
}

// A file a download of a profile's origin writes before it takes the
// origin's place (one per source when fallbacks race).
bool IsDownloadTemp(std::string_view name) {
  const auto dest = downloads::DownloadTempDest(name);
  return dest && IDWithSuffix(*dest, ".yaml").has_value();
}

}  // namespace

Status ProfileStore::RemoveLeftovers() {
  {
    std::shared_lock lock(indexLock_);
    if (!loaded_) return Error("индекс профилей не загружен");
  }
  std::lock_guard ids(idMu_);
  std::lock_guard files(ruleStorageMu_);
  auto indexed = [&](const std::string& id) {
    return reserved_.contains(id) || FindSubIndexByID(id).has_value();
  };
  Status result;
  auto remove = [&](const std::string& path) {
    if (auto st = env_.RemoveFile(path); !st && result) result = st;
  };

  const std::string subs = layout_.GetSubscriptionsDir();
  if (auto names = env_.ListDir(subs)) {
    for (const std::string& name : *names) {
      bool drop = files::IsAtomicWriteTemp(name);
      for (std::string_view suffix : {".yaml", "_overlay.json", "_rules.json"}) {
        if (auto id = IDWithSuffix(name, suffix)) drop = drop || !indexed(*id);
      }
      if (drop) remove(platform::JoinPath(subs, name));
    }
  }
  const std::string originDir = OriginDir();
  if (auto names = env_.ListDir(originDir)) {
    for (const std::string& name : *names) {
      const std::string path = platform::JoinPath(originDir, name);
      if (files::IsAtomicWriteTemp(name)) {
        remove(path);
      } else if (auto id = IDWithSuffix(name, ".yaml"); id && !indexed(*id)) {
        remove(path);
      } else if (IsDownloadTemp(name)) {
        remove(path);  // a download that never finished
      } else if (auto bak = IDWithSuffix(name, ".yaml.bak")) {
        // The previous origin kept during a swap: put back when the swap was
        // cut short before the new file arrived, else no longer needed.
        const std::string target = path.substr(0, path.size() - 4);
        if (!indexed(*bak)) {
          remove(path);
        } else if (auto there = env_.PathExists(target); there && !*there) {
          if (auto st = env_.RenameReplace(path, target); !st && result) result = st;
        } else if (there) {
          remove(path);
        }
      }
    }
  }
  const std::string indexTmp = indexPath() + ".tmp";
  remove(indexTmp);
  return result;
}

Status ProfileStore::WithRuleStorageLock(const std::function<Status()>& op) {
  std::lock_guard lock(ruleStorageMu_);
  return op();
}

Status ProfileStore::EnsureEmptyOverlay(std::string_view id) {
  auto path = RuleOverlayPath(id);
  if (!path) return path.error();
  // An overlay that cannot be looked at may hold the user's rules: never
  // written over.
  auto there = env_.PathExists(*path);
  if (!there) return there.error();
  if (*there) return {};
  return files::WriteFileAtomic(env_, *path, R"({"add":[],"delete":[]})", kFilePerm);
}

}  // namespace ost::profiles
