// Small helpers used for every file the engine owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "foundation/paths.h"
#include "platform/env.h"

// `files` rather than bare functions: CopyFile is also the name of a Windows
// macro, and a namespaced, qualified call keeps the two apart.
namespace ost::files {

// The mode of every file the engine keeps in the data directory: the user's
// profiles, settings and choices are for the user alone (the directory itself
// is 0700 as well).
inline constexpr uint32_t kUserFilePerm = 0600;

// Writes `data` to `path` through a temporary file in the same directory
// (".<name>.<random>.tmp"), flushed to stable storage, then renamed over the
// target. The target holds either the old or the complete new content; no
// temporary file is left behind on failure.
Status WriteFileAtomic(platform::Env& env, const std::string& path, std::string_view data,
                       uint32_t perm);

// True iff `name` has the form of WriteFileAtomic's temporary files.
bool IsAtomicWriteTemp(std::string_view name);
// Removes WriteFileAtomic's temporary files from `dir` (not below it): left by
// a process that was killed mid-write. Call only while nothing writes there.
// Returns the first error (of the listing or of a removal).
Status RemoveAtomicWriteLeftovers(platform::Env& env, const std::string& dir);

// The piece size in which CopyFile streams a file.
inline constexpr size_t kCopyChunkBytes = size_t{1} << 20;

// Copies `src` to `dst` through `dst.tmp`, flushed to stable storage, and a
// rename, so `dst` is replaced in one step. The file is streamed `chunkBytes`
// at a time, so its size is not bounded by memory (a core executable may be
// larger than ReadFile's bound). On failure `dst` is unchanged and no `dst.tmp`
// is left. Called qualified: files::CopyFile.
Status CopyFile(platform::Env& env, const std::string& src, const std::string& dst,
                size_t chunkBytes = kCopyChunkBytes);

// Checks the MZ signature and, when positive, the size bounds.
Status ValidateWindowsPE(platform::Env& env, const std::string& path, int64_t minSize,
                         int64_t maxSize);

inline constexpr ErrorKind kErrBadFilename{"недопустимое имя файла, доступ отклонён"};

// The last element of the lexically cleaned name; `/` and `\` are both
// separators on every OS. Fails for empty names, bare `.`, `..` or separators,
// and names holding a control character (NUL included).
Result<std::string> SanitizeFilename(std::string_view name);

// The theme name from <dataDir>/theme_setting.txt, trimmed; "dark" when unreadable.
std::string GetGlobalTheme(platform::Env& env, const foundation::Layout& layout);

// Trims white space, then drops one leading `v`, then one leading `V`.
std::string NormalizeVersion(std::string_view v);

// Marks a child to start hidden with exactly CREATE_NO_WINDOW as creation flags.
void HideCommandWindow(platform::ChildSpec* cmd);

}  // namespace ost::files
