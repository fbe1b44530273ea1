#include "foundation/settings.h"

#include <mutex>

#include "base/format.h"
#include "foundation/files.h"

namespace ost::foundation {
namespace {

constexpr uint32_t kSettingPerm = files::kUserFilePerm;

// Guards every load and save of every setting, file writes included.
std::mutex& SettingsMu() {
  static std::mutex mu;
  return mu;
}

std::string SettingPath(const Layout& layout, std::string_view prefix, std::string_view name) {
  std::string file(prefix);
  file += name;
  file += ".json";
  return platform::JoinPath(layout.GetSettingsDir(), file);
}

enum class Decoded { kUnreadable, kUndecodable, kPartly, kWhole };

// Reads and decodes one settings file field by field. `raw` receives the text.
Decoded TryFile(platform::Env& env, const std::string& path,
                const std::function<bool(const json::OrderedJson&)>& decode, std::string* raw) {
  auto text = env.ReadFile(path);
  if (!text) return Decoded::kUnreadable;
  *raw = std::move(*text);
  auto doc = json::ParseOrdered(*raw);
  if (!doc) return Decoded::kUndecodable;
  detail::FieldReport report;
  detail::tlsFieldReport = &report;
  const bool ok = decode(*doc);
  detail::tlsFieldReport = nullptr;
  if (!ok) return Decoded::kUndecodable;
  return report.dropped == 0 ? Decoded::kWhole : Decoded::kPartly;
}

// Writes the value's normal form to `path` unless the file already holds
// exactly that (`current`: its text, when it was read), so that loading an
// unchanged setting costs no write.
void WriteBack(platform::Env& env, const std::string& path,
               const std::function<Result<std::string>()>& encode,
               const std::string* current = nullptr) {
  auto text = encode();
  if (!text) return;
  if (current != nullptr && *current == *text) return;
  (void)files::WriteFileAtomic(env, path, *text, kSettingPerm);
}

}  // namespace

std::string UserSettingPath(const Layout& layout, std::string_view name) {
  return SettingPath(layout, "user_", name);
}

std::string DefaultSettingPath(const Layout& layout, std::string_view name) {
  return SettingPath(layout, "default_", name);
}

Status KeepCorruptCopy(platform::Env& env, const std::string& path, std::string_view raw) {
  const std::string bak = CorruptBackupPath(path);
  if (auto kept = env.ReadFile(bak); kept && *kept == raw) return {};
  return files::WriteFileAtomic(env, bak, raw, kSettingPerm);
}

namespace detail {

void LoadSettingImpl(platform::Env& env, const Layout& layout, std::string_view name,
                     const std::function<bool(const json::OrderedJson&)>& decode,
                     const std::function<Result<std::string>()>& encode) {
  std::lock_guard lock(SettingsMu());
  const std::string userPath = UserSettingPath(layout, name);
  const std::string defaultPath = DefaultSettingPath(layout, name);
  std::string raw;
  switch (TryFile(env, userPath, decode, &raw)) {
    case Decoded::kWhole:
      WriteBack(env, userPath, encode, &raw);
      return;
    case Decoded::kPartly:
      // The good fields are used; the file stays as the user left it until a
      // save, and its raw text is kept aside before that save drops a field.
      (void)KeepCorruptCopy(env, userPath, raw);
      return;
    case Decoded::kUndecodable:
      (void)KeepCorruptCopy(env, userPath, raw);
      break;
    case Decoded::kUnreadable:
      break;
  }
  // The value still holds the caller's default here: a failed decode keeps nothing.
  std::string defaultRaw;
  const bool defaultWhole = TryFile(env, defaultPath, decode, &defaultRaw) == Decoded::kWhole;
  WriteBack(env, defaultPath, encode, defaultWhole ? &defaultRaw : nullptr);
}

Status SaveSettingImpl(platform::Env& env, const Layout& layout, std::string_view name,
                       bool present, const std::function<Result<std::string>()>& encode) {
  std::lock_guard lock(SettingsMu());
  if (!present) return Errorf("setting %q cannot be nil", name);
  auto clean = files::SanitizeFilename(name);
  if (!clean) return clean.error();
  if (*clean != name) return Errorf("недопустимое имя файла настроек: %q", name);
  auto text = encode();
  if (!text) return text.error();
  return files::WriteFileAtomic(env, UserSettingPath(layout, name), *text, kSettingPerm);
}

}  // namespace detail
}  // namespace ost::foundation
