// The profile index (profiles/index.json), the rules for profile IDs, the
// mapping from an ID to each of the profile's files, local import, deletion,
// and the rule storage lock under which every profile file is written.
//
// One ProfileStore serves the whole process; it hands out copies, never
// references into the index.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "foundation/paths.h"
#include "platform/env.h"

namespace ost::profiles {

// One profile of the index, with the keys of index.json.
struct SubIndexItem {
  std::string ID;
  std::string Name;
  std::string Title;  // left out when empty
  std::string URL;
  std::string Type;  // "remote" or "local"
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  int64_t Expire = 0;
  int64_t Updated = 0;
  std::vector<std::string> FallbackURLs;       // left out when empty
  std::map<std::string, std::string> Headers;  // left out when empty
  std::string WebPageURL;                      // left out when empty
  bool Convert = false;                        // left out when false

  bool operator==(const SubIndexItem&) const = default;
};

void to_json(json::OrderedJson& j, const SubIndexItem& it);
void from_json(const json::OrderedJson& j, SubIndexItem& it);

// What ReadConfigText answers.
struct ConfigTextResult {
  std::string ID;       // the normalised ID
  std::string Name;     // file name of the resolved path
  std::string Type;     // see ProfileStore::resolveConfigType
  std::string Content;  // the file's text
  std::string Path;     // the absolute path
};

struct ProfilePath {
  std::string ID;    // the normalised ID
  std::string Path;  // absolute path of the working file
};

inline constexpr std::string_view kRuntimeConfigID = "config.yaml";
// A subscription document, and so an imported file, is at most 50 MiB.
inline constexpr int64_t kMaxProfileBytes = 52428800;

// A profile name is stored with at most this many bytes (cut on a character
// boundary), so that no name can make the listing too large to answer.
inline constexpr size_t kMaxProfileName = 256;
std::string BoundedProfileName(std::string_view name);

// A blank ID and "config.yaml" give "config.yaml". Errors: SanitizeFilename's
// (a control character, a bare `.` or `..`), or "недопустимый ID конфигурации:
// %q" when the ID holds a path element (`/` and `\` are separators on every OS)
// or white space around it: an ID is only ever taken exactly as stored.
Result<std::string> NormalizeProfileID(std::string_view id);

class ProfileStore {
 public:
  // `nowMs` gives the current Unix time in milliseconds (tests pass a fixed one).
  ProfileStore(platform::Env& env, foundation::Layout layout,
               std::function<int64_t()> nowMs = nullptr);

  const foundation::Layout& layout() const { return layout_; }

  // ---- index ----
  // Replaces the in-memory index with index.json. Only a missing file means an
  // empty index; a file that cannot be read (a directory in its place, no
  // permission) or does not decode is an error and the index is left as it was.
  Status LoadIndex();
  // Writes the index to index.json through index.json.tmp, flushed before the
  // rename. The file lock is taken before the index is encoded, so the last
  // save to finish always holds the latest state. On failure the previous file
  // stays in place.
  Status SaveIndex();
  std::vector<SubIndexItem> ListSubIndex() const;
  // Applies `fn` to a copy of the index and saves that copy; only once it is
  // on disk does it become the in-memory index. On a save error nothing
  // changes, in memory or on disk. Changes are serialised by the file lock.
  Status UpdateIndex(const std::function<void(std::vector<SubIndexItem>&)>& fn);
  // Milliseconds since the Unix epoch, from the store's clock.
  int64_t NowMs() const { return nowMs_(); }
  // A copy of the first entry with exactly this ID.
  std::optional<SubIndexItem> FindSubIndexByID(std::string_view id) const;

  // ---- IDs and paths ----
  Result<ProfilePath> ProfilePathByID(std::string_view id) const;
  // Also requires the file to exist: "файл конфигурации не существует: %s".
  Result<ProfilePath> ProfilePathByIDStrict(std::string_view id) const;
  // These check the ID as NormalizeProfileID does (an ID with a path element
  // or white space around it is refused); a blank ID is refused too.
  Result<std::string> WorkingConfigPath(std::string_view id) const;
  Result<std::string> OriginConfigPath(std::string_view id) const;
  Result<std::string> RuleOverlayPath(std::string_view id) const;
  Result<std::string> AppRoutingPath(std::string_view id) const;
  std::string OriginDir() const;
  // The index entry's type; "runtime" for config.yaml and the blank ID; else "local".
  std::string resolveConfigType(std::string_view id) const;
  // Errors: those of ProfilePathByIDStrict, or "не удалось прочитать файл
  // конфигурации: %w".
  Result<ConfigTextResult> ReadConfigText(std::string_view id) const;

  // ---- new IDs ----
  // A free ID for a new profile: the current time in milliseconds, counted up
  // while that ID is in the index, reserved, or names a working or origin
  // file. The ID stays reserved until ReleaseProfileID; an error when a file
  // cannot be looked at.
  Result<std::string> NewProfileID();
  void ReleaseProfileID(const std::string& id);

  // ---- import and delete ----
  // Imports a regular file of at most 50 MiB as a new local profile after both
  // checks of validate.h; answers its ID (NewProfileID). A path holding a
  // control character is refused; the name is bounded (BoundedProfileName).
  // Writes origin then working copy under the rule storage lock, then the
  // index; on any failure the files written are removed and the index is as
  // it was.
  Result<std::string> ImportLocalConfig(const std::string& sourcePath, const std::string& name);
  // Saves the index without the entry, then removes the working file, the
  // legacy rules, origin (and its swap backup) and overlay files; the
  // per-application routing file stays. A working file that cannot be removed
  // (held by the core) puts the entry back where it was and fails. Errors:
  // NormalizeProfileID's, "профиль не найден: %s" for an ID not in the index.
  Status DeleteConfig(std::string_view id);

  // Removes what interrupted operations leave behind: temporary files of
  // atomic writes and downloads, and working, origin, overlay and rules files
  // whose ID (a generated one) no index entry names; a swap backup of an origin
  // that went missing is put back. Only after LoadIndex succeeded; call at
  // start-up, before any operation. Returns the first removal error.
  Status RemoveLeftovers();

  // ---- rule storage ----
  // Runs `op` under the rule storage lock, which serialises every write of a
  // profile's working, origin, overlay and rules files.
  Status WithRuleStorageLock(const std::function<Status()>& op);
  // Writes {"add":[],"delete":[]} to the overlay file when there is none yet.
  Status EnsureEmptyOverlay(std::string_view id);

 private:
  std::string indexPath() const;
  Result<std::string> subscriptionFile(std::string_view id, std::string_view suffix) const;
  Status writeIndexFile(const std::string& text);

  platform::Env& env_;
  foundation::Layout layout_;
  std::function<int64_t()> nowMs_;

  mutable std::shared_mutex indexLock_;  // guards items_
  std::vector<SubIndexItem> items_;
  bool loaded_ = false;   // LoadIndex succeeded
  std::mutex indexIOMu_;  // serialises encoding and writing of index.json
  std::mutex ruleStorageMu_;
  std::mutex idMu_;  // guards reserved_; taken before ruleStorageMu_ and indexLock_
  std::set<std::string> reserved_;
};

}  // namespace ost::profiles
