/*
 * Helpers for files the engine owns, all done through a platform::Env: an atomic write that stages
 * data in a randomly named sibling temporary and renames it over the target, a sweep that deletes
 * such temporaries by their name pattern, a streaming copy staged in `dst.tmp`, an MZ-signature
 * and size check, and small name, theme, version and child-window helpers. IsAtomicWriteTemp must
 * accept the names WriteFileAtomic builds, because RemoveAtomicWriteLeftovers finds leftovers only
 * through it.
 */
#include "foundation/files.h"

#include <algorithm>
#include <random>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace ost::files {
namespace {

// The part before the last separator, where `\` also counts when the platform separator is not
// `/`: "a/b/c" gives "a/b", "/x" keeps the root "/", and a bare "x" gives "." so CreateDirs always
// gets a directory.
std::string DirOf(const std::string& path) {
  const size_t pos = path.find_last_of(platform::kPathSeparator == '/' ? "/" : "/\\");
  if (pos == std::string::npos) return ".";
  if (pos == 0) return path.substr(0, 1);
  return path.substr(0, pos);
}

// Everything after the last separator, so "dir/x.json" gives "x.json"; a path ending in a
// separator gives an empty name.
std::string BaseOf(const std::string& path) {
  const size_t pos = path.find_last_of(platform::kPathSeparator == '/' ? "/" : "/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

}  // namespace

Status WriteFileAtomic(platform::Env& env, const std::string& path, std::string_view data,
                       uint32_t perm) {
  const std::string dir = DirOf(path);
  if (auto st = env.CreateDirs(dir, 0755); !st) return st;
  // One generator per thread, seeded once, so concurrent callers share no generator state and need
  // no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  Status created = Error("no temporary file");
  // Exclusive creation; a name already taken (by a concurrent writer) is
  // retried, any other failure ends the write.
  for (int attempt = 0; attempt < 16; ++attempt) {
    // For "x.json" this yields something like ".x.json.48213.tmp"; the number is below 10^9, so it
    // has at most nine digits, the limit IsAtomicWriteTemp checks.
    tmp = platform::JoinPath(
        dir, "." + BaseOf(path) + "." + std::to_string(rng() % 1000000000) + ".tmp");
    created = env.WriteNewFileSynced(tmp, data, perm);
    if (created) break;
    // A retry happens only when the write failed and the name is now known to exist; if the
    // existence check fails or finds nothing, the write error stands.
    if (auto taken = env.PathExists(tmp); !taken || !*taken) break;
  }
  // After 16 taken names `created` still holds the last failure, so the write reports it.
  if (!created) return created;
  // The temporary is removed so it does not wait for the leftover sweep; the error text becomes
  // "atomic rename failed: " followed by the cause's text.
  if (auto st = env.RenameReplace(tmp, path); !st) {
    (void)env.RemoveFile(tmp);
    return Errorf("atomic rename failed: %w", st.error());
  }
  return {};
}

bool IsAtomicWriteTemp(std::string_view name) {
  // Example: ".x.json.48213.tmp" passes here, then loses ".tmp" to become ".x.json.48213", whose
  // last dot is at index 7.
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name.remove_suffix(4);
  const size_t dot = name.rfind('.');
  // `dot < 2` demands at least one name character between the leading dot and the number's dot;
  // `dot + 1 == size` rejects an empty number.
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == name.size()) return false;
  const std::string_view number = name.substr(dot + 1);
  return number.size() <= 9 && number.find_first_not_of("0123456789") == std::string_view::npos;
}

Status RemoveAtomicWriteLeftovers(platform::Env& env, const std::string& dir) {
  auto names = env.ListDir(dir);
  if (!names) return names.error();
  Status result;
  for (const std::string& name : *names) {
    if (!IsAtomicWriteTemp(name)) continue;
    // Every matching file is tried even after a failure, but only the first error is kept.
    if (auto st = env.RemoveFile(platform::JoinPath(dir, name)); !st && result) result = st;
  }
  return result;
}

Status CopyFile(platform::Env& env, const std::string& src, const std::string& dst,
                size_t chunkBytes) {
  if (auto st = env.CreateDirs(DirOf(dst), 0755); !st) return st;
  auto in = env.NewSequentialFile(src);
  if (!in) return in.error();
  // A fixed name, unlike WriteFileAtomic's, so IsAtomicWriteTemp does not match it and the
  // leftover sweep leaves it alone.
  const std::string tmp = dst + ".tmp";
  (void)env.RemoveFile(tmp);  // create-or-truncate
  auto out = env.NewWritableFile(tmp, 0755);
  if (!out) return out.error();
  // Every failure after the temporary opens goes through here: the writer is closed first, then
  // the partial temporary is removed.
  auto fail = [&](Status st) {
    (void)(*out)->Close();
    (void)env.RemoveFile(tmp);
    return st;
  };
  // A zero request could come back empty, which the loop below would take as end of file.
  const size_t chunk = std::max<size_t>(chunkBytes, 1);
  for (;;) {
    auto piece = (*in)->Read(chunk);
    if (!piece) return fail(piece.error());
    // An empty piece marks end of input; a 2500-byte file in 1000-byte pieces takes reads of 1000,
    // 1000, 500 and a final empty one.
    if (piece->empty()) break;
    if (auto st = (*out)->Append(*piece); !st) return fail(st);
  }
  // A failed Close counts as a failed copy, since the temporary may then be incomplete.
  if (auto st = (*out)->Close(); !st) return fail(st);
  if (auto st = env.RenameReplace(tmp, dst); !st) {
    (void)env.RemoveFile(tmp);
    return Errorf("replace %s failed: %w", dst, st.error());
  }
  return {};
}

Status ValidateWindowsPE(platform::Env& env, const std::string& path, int64_t minSize,
                         int64_t maxSize) {
  // Only the signature is read: an executable may be far larger than ReadFile's bound.
  auto head = env.ReadFileHead(path, 2);
  if (!head) return head.error();
  // An empty file reports kErrEOF, a one-byte file kErrUnexpectedEOF.
  if (head->size() < 2) return Error(head->empty() ? kErrEOF : kErrUnexpectedEOF);
  if ((*head)[0] != 'M' || (*head)[1] != 'Z') {
    return Error("не является допустимым PE-файлом Windows (нет сигнатуры MZ)");
  }
  auto size = env.FileSize(path);
  if (!size) return size.error();
  const int64_t n = *size;
  // A bound of zero or below is not checked, so minSize 0 with maxSize 50 checks only the upper
  // bound.
  if (minSize > 0 && n < minSize) {
    return Errorf("файл слишком мал: %d байт (минимум %d байт)", n, minSize);
  }
  if (maxSize > 0 && n > maxSize) {
    return Errorf("файл слишком велик: %d байт (максимум %d байт)", n, maxSize);
  }
  return {};
}

Result<std::string> SanitizeFilename(std::string_view name) {
  // A NUL ends the name where the OS reads it, so "a.yaml\0x" would name
  // "a.yaml"; no other control character belongs in a file name either.
  if (utf8::HasControl(name)) return Error(kErrBadFilename);
  // Cleaning with both separators resolves `.` and `..` and collapses repeats first:
  // "../../a.yaml" stays "../../a.yaml", and "a/.." becomes ".".
  const std::string clean = foundation::CleanPath(name, /*bothSeparators=*/true);
  const size_t pos = clean.find_last_of("/\\");
  std::string base = pos == std::string::npos ? clean : clean.substr(pos + 1);
  // An empty last element arises only when the cleaned name ends in a separator, as the root "/"
  // does; the whole cleaned name is kept so the check below refuses it.
  if (base.empty()) base = clean;
  // `..` is a path element too: it never names a file of ours.
  if (base == "." || base == ".." || base == "/" || base == "\\") return Error(kErrBadFilename);
  return base;
}

std::string GetGlobalTheme(platform::Env& env, const foundation::Layout& layout) {
  auto text = env.ReadFile(layout.DataPath("theme_setting.txt"));
  // Any read failure gives "dark"; a readable but blank file gives an empty name.
  if (!text) return "dark";
  return std::string(TrimSpace(*text));
}

std::string NormalizeVersion(std::string_view v) {
  std::string s(TrimSpace(v));
  if (!s.empty() && s[0] == 'v') s.erase(0, 1);
  // The `V` check runs after the `v` check, so "vV2" loses both letters while "Vv2" keeps its `v`.
  if (!s.empty() && s[0] == 'V') s.erase(0, 1);
  return s;
}

void HideCommandWindow(platform::ChildSpec* cmd) {
  if (cmd == nullptr) return;
  cmd->hideWindow = true;
  // The flags are replaced, not combined, so any flags set earlier are dropped.
  cmd->creationFlags = platform::kCreateNoWindow;
}

}  // namespace ost::files
