/*
 * Decides at start-up where the application and its data live, and builds every path from that
 * decision. InitDirs calls ResolveAppDir, passes its result to ResolveStableDataDir, stores both
 * in a Layout, takes the single-instance lock in native lite mode and creates the private
 * subdirectories. CleanPath normalises paths lexically, keeping any Windows volume in front
 * through WindowsVolumeLength; Dir and BaseName take paths apart, and ExpandEnv substitutes
 * variables in an installed profile's data directory.
 */
#include "foundation/paths.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/strings.h"

namespace ost::foundation {
namespace {

bool IsSep(char c, bool both) {
  // `/` is a separator on every platform, the platform separator always, and `\` too when `both`
  // is set.
  return c == platform::kPathSeparator || (both && (c == '/' || c == '\\')) || c == '/';
}

// Expands $NAME and ${NAME}; unset variables expand to nothing.
std::string ExpandEnv(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A `$` at the very end is copied as is.
    if (s[i] != '$' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    std::string name;
    if (s[i + 1] == '{') {
      const size_t close = s.find('}', i + 2);
      // An unclosed "${" is copied literally: the `$` here, the `{` on the next pass.
      if (close == std::string_view::npos) {
        out.push_back(s[i]);
        continue;
      }
      name = std::string(s.substr(i + 2, close - i - 2));
      i = close;
    } else {
      size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      if (j == i + 1) {
        out.push_back(s[i]);
        continue;
      }
      name = std::string(s.substr(i + 1, j - i - 1));
      i = j - 1;
    }
    out += platform::GetEnv(name.c_str());
  }
  return out;
}

// Cuts after the last separator and cleans that prefix: "a/b/c" gives "a/b", "/x" gives "/", and a
// path without a separator gives ".".
std::string Dir(std::string_view path) {
  size_t pos = path.size();
  while (pos > 0 && !IsSep(path[pos - 1], false)) --pos;
  if (pos == 0) return ".";
  return CleanPath(path.substr(0, pos));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && IsSep(path.back(), false)) path.remove_suffix(1);
  size_t pos = path.size();
  while (pos > 0 && !IsSep(path[pos - 1], false)) --pos;
  return std::string(path.substr(pos));
}

// The length of the volume at the start of a Windows path, as Go's
// filepath.VolumeName finds it: "C:", a share "\\server\share" (or a bare
// "\\server"), a device path "\\?\C:" or "\\.\pipe", and "\\?\UNC\server\share".
// 0 when there is none.
size_t WindowsVolumeLength(std::string_view p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  // A drive letter "C:" is two characters whatever follows.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  // Exactly two leading separators are needed; a third separator, as in "\\\x", gives no volume.
  if (p.size() < 3 || !sep(p[0]) || !sep(p[1]) || sep(p[2])) return 0;
  auto elementEnd = [&](size_t from) {
    while (from < p.size() && !sep(p[from])) ++from;
    return from;
  };
  size_t end = elementEnd(2);  // the server, or "?" / "." of a device path
  const std::string_view first = p.substr(2, end - 2);
  if (first == "?" || first == ".") {
    // Examples: "\\?\C:\b" ends after "C:" at 6; "\\?\UNC\server\share\x" continues past the
    // server and share elements.
    if (end >= p.size()) return end;
    const size_t dev = elementEnd(end + 1);
    const std::string_view name = p.substr(end + 1, dev - end - 1);
    const bool unc = name.size() == 3 && (name[0] == 'U' || name[0] == 'u') &&
                     (name[1] == 'N' || name[1] == 'n') && (name[2] == 'C' || name[2] == 'c');
    if (!unc || dev >= p.size()) return dev;
    end = elementEnd(dev + 1);  // the server
  }
  if (end >= p.size()) return end;
  // "\\server\share\x" gives 14, the end of "share"; a bare "\\server" gives the end of the
  // server.
  return elementEnd(end + 1);  // the share
}

}  // namespace

std::string CleanPath(std::string_view path, bool both) {
  if (path.empty()) return ".";
  const char sep = platform::kPathSeparator;
  // A Windows volume ("C:", "\\server\share") stays in front, its separators
  // written as backslashes; a share with nothing after it is returned whole.
  std::string volume;
  if (sep == '\\') {
    const size_t n = WindowsVolumeLength(path);
    volume = std::string(path.substr(0, n));
    std::replace(volume.begin(), volume.end(), '/', '\\');
    path.remove_prefix(n);
    // A share with nothing after it is returned unchanged, while a bare drive "C:" goes on and
    // becomes "C:.".
    if (path.empty() && volume.size() > 2) return volume;
  }
  const bool rooted = !path.empty() && IsSep(path[0], both);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && IsSep(path[i], both)) ++i;
    size_t j = i;
    while (j < path.size() && !IsSep(path[j], both)) ++j;
    std::string_view el = path.substr(i, j - i);
    i = j;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // `..` removes the element before it; at a rooted start it is dropped ("/../b" gives "/b"),
      // and in a relative path it is kept ("a/../../b" gives "../b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = volume;
  if (rooted) out.push_back(sep);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out.append(parts[k]);
  }
  // Nothing left gives "." for a relative path or the separator for a rooted one, appended after
  // any volume.
  if (out.empty() || out == volume) out += rooted ? std::string(1, sep) : ".";
  return out;
}

std::string Layout::DataPath(std::string_view rel) const {
  std::string out = dataDir_;
  std::string r(rel);
  // `/` in `rel` becomes the platform separator, so "runtime/config.yaml" joins correctly on
  // Windows.
  if (platform::kPathSeparator != '/')
    std::replace(r.begin(), r.end(), '/', platform::kPathSeparator);
  return platform::JoinPath(out, r);
}
std::string Layout::GetProfilesDir() const { return DataPath("profiles"); }
std::string Layout::GetSubscriptionsDir() const { return DataPath("Subscriptions"); }
std::string Layout::GetSettingsDir() const { return DataPath("Settings"); }
std::string Layout::GetRuntimeDir() const { return DataPath("runtime"); }
std::string Layout::GetRuntimeConfigPath() const { return DataPath("runtime/config.yaml"); }
std::string Layout::GetPidFilePath() const { return DataPath("runtime/clash.pid"); }
std::string Layout::GetCoreBinDir() const { return DataPath("core/bin"); }
std::string Layout::GetSeedCoreBinDir() const {
  // Seed paths are under the application directory, not the data directory.
  return platform::JoinPath(platform::JoinPath(platform::JoinPath(appDir_, "seed"), "core"), "bin");
}
std::string Layout::GetSeedAssetManifestPath() const {
  return platform::JoinPath(platform::JoinPath(platform::JoinPath(appDir_, "seed"), "core"),
                            "asset-manifest.json");
}

bool NativeLiteMode(const std::vector<std::string>& args) {
  // With an empty vector the search starts at begin(), so no argument is skipped and nothing is
  // found.
  return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--native-lite") !=
         args.end();
}

std::string ParseDataDirArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data-dir") {
      // The next argument is taken whatever it is, even another option.
      if (i + 1 < args.size()) return std::string(TrimSpace(args[i + 1]));
      continue;  // a trailing --data-dir has no value; the scan goes on
    }
    if (args[i].starts_with("--data-dir=")) {
      // Skips the 11 characters of "--data-dir="; a value that is empty after trimming yields "",
      // which callers treat as not given.
      return std::string(TrimSpace(std::string_view(args[i]).substr(11)));
    }
  }
  return "";
}

std::string ResolveAppDir(platform::Env& env) {
  std::string dir = ".";
  std::string exe;
  if (auto p = env.ExecutablePath()) {
    exe = *p;
    dir = Dir(exe);
  }
  // Development locations: a Go-style temporary build directory, a desktop
  // framework's dev-server build, or anywhere under the system temp directory.
  const bool dev =
      !exe.empty() &&
      (exe.find("go-build") != std::string::npos || exe.find("wails-dev") != std::string::npos ||
       CleanPath(dir).starts_with(CleanPath(env.TempDir()) + platform::kPathSeparator));
  if (dev) {
    if (auto wd = env.WorkingDir()) dir = *wd;
  }
  const std::string clean = CleanPath(dir);
  // A build output directory "<p>/build/bin" resolves to "<p>".
  if (BaseName(clean) == "bin" && BaseName(Dir(clean)) == "build") dir = Dir(Dir(clean));
  return dir;
}

Result<std::string> ResolveStableDataDir(platform::Env& env, const std::vector<std::string>& args,
                                         const std::string& appDir) {
  if (NativeLiteMode(args)) {
    auto cache = env.UserCacheDir();
    // Native lite mode never falls back: without a usable cache directory start-up fails.
    if (!cache || TrimSpace(*cache).empty()) return Error(kErrNativeDataDir);
    return platform::JoinPath(*cache, "Ostrelune.Lite");
  }
  // Order of precedence: native lite mode, the argument, the environment variable, the install
  // profile, the portable marker, the user cache directory, then "<appDir>/data".
  if (std::string v = ParseDataDirArg(args); !v.empty()) return CleanPath(v);
  if (std::string v(TrimSpace(platform::GetEnv("HARROWIT_DATA_DIR"))); !v.empty()) {
    return CleanPath(v);
  }
  if (auto text = env.ReadFile(platform::JoinPath(appDir, "install-profile.json"))) {
    auto doc = json::Parse(*text);
    if (doc && doc->is_object()) {
      const auto str = [&](const char* key) {
        auto it = doc->find(key);
        return (it != doc->end() && it->is_string()) ? it->get<std::string>() : std::string();
      };
      const std::string mode = str("mode");
      const std::string dataDir = str("dataDir");
      if (!TrimSpace(dataDir).empty()) {
        // Portable modes take dataDir as written; "standard" expands environment variables first;
        // any other mode or an empty dataDir falls through.
        if (mode == "portable" || mode == "self-contained") return CleanPath(dataDir);
        if (mode == "standard") return CleanPath(ExpandEnv(dataDir));
      }
    }
  }
  // A failed existence check counts as no marker.
  if (env.PathExists(platform::JoinPath(appDir, ".portable")).value_or(false)) {
    return platform::JoinPath(appDir, "data");
  }
  if (auto cache = env.UserCacheDir(); cache && !TrimSpace(*cache).empty()) {
    return platform::JoinPath(*cache, "Harrowit");
  }
  return platform::JoinPath(appDir, "data");
}

Result<std::unique_ptr<platform::FileLock>> Acquire(platform::Env& env, const std::string& dir) {
  // The directory is created first, since the lock file lives inside it.
  if (auto st = env.CreateDirs(dir, 0700); !st) return st.error();
  return env.LockFile(platform::JoinPath(dir, ".owner.lock"));
}

Result<Dirs> InitDirs(platform::Env& env, const std::vector<std::string>& args) {
  Dirs d;
  const std::string appDir = ResolveAppDir(env);
  auto dataDir = ResolveStableDataDir(env, args, appDir);
  if (!dataDir) return dataDir.error();
  // The layout is set before the lock is taken, but on lock failure nothing is returned except the
  // error.
  d.layout = Layout(appDir, *dataDir);
  if (NativeLiteMode(args)) {
    auto lock = Acquire(env, *dataDir);
    // Every lock failure, whatever its cause, is reported as kErrDataDirInUse.
    if (!lock) return Error(kErrDataDirInUse);
    d.dataOwnership = std::move(*lock);
  }
  // The data directory holds subscription URLs with their access tokens, so it
  // is private to the user (an existing one left open to others is narrowed in
  // native lite mode, where the directory is always the engine's own); the
  // fixed subdirectories are private too.
  (void)env.CreateDirs(*dataDir, 0700);
  // Errors from creating and narrowing directories are ignored here, so start-up does not stop on
  // them.
  if (NativeLiteMode(args)) (void)env.MakeDirPrivate(*dataDir);
  for (const char* sub : {"profiles", "Subscriptions", "Settings", "runtime", "core/bin", "logs",
                          "updates", "backups"}) {
    (void)env.CreateDirs(d.layout.DataPath(sub), 0700);
  }
  return d;
}

}  // namespace ost::foundation
