// Small persistent settings: one JSON file per named setting under
// <dataDir>/Settings, the user's file over a defaults file over the caller's
// default. Records take part through nlohmann's to_json/from_json for
// json::OrderedJson; a record's from_json must keep the fields whose keys are
// missing (see ReadField), so that missing keys keep their defaults.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "foundation/paths.h"
#include "platform/env.h"

namespace ost::foundation {

namespace detail {

// While LoadSetting decodes a file, fields of the wrong type are counted here
// and skipped instead of failing the whole record.
struct FieldReport {
  int dropped = 0;
};
inline thread_local FieldReport* tlsFieldReport = nullptr;

}  // namespace detail

// Copies the value of `key` into `dst` when the key is present and not null.
// A value of another type throws nlohmann's type_error, except while
// LoadSetting decodes: there the field keeps its value (the default) and the
// others are still read, so one bad field never costs the rest of the record.
// For use inside a record's from_json.
template <class V>
void ReadField(const json::OrderedJson& j, const char* key, V& dst) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  detail::FieldReport* report = detail::tlsFieldReport;
  if (report == nullptr) {
    it->get_to(dst);
    return;
  }
  V value = dst;
  try {
    it->get_to(value);
  } catch (const json::OrderedJson::exception&) {
    ++report->dropped;
    return;
  }
  dst = std::move(value);
}

// A record must be decoded from an object (or null, which changes nothing).
inline void RequireObject(const json::OrderedJson& j) {
  if (!j.is_object()) {
    throw json::OrderedJson::type_error::create(302, "type must be object", &j);
  }
}

namespace detail {

// Decodes `j` into `value`; false when the JSON does not fit the type.
template <class T>
bool Decode(const json::OrderedJson& j, T& value) {
  if (j.is_null()) return true;  // as Go's Unmarshal: null changes nothing
  try {
    j.get_to(value);
    return true;
  } catch (const json::OrderedJson::exception&) {
    return false;
  }
}

template <class T>
Result<std::string> Encode(const T& value) {
  try {
    return json::Dump(json::OrderedJson(value), 2);
  } catch (const json::OrderedJson::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

// The steps of LoadSetting that do not depend on the record type, under the
// store's lock. `decode` keeps the decoded value and answers true, or answers
// false and keeps nothing; `encode` gives the current value's text.
void LoadSettingImpl(platform::Env& env, const Layout& layout, std::string_view name,
                     const std::function<bool(const json::OrderedJson&)>& decode,
                     const std::function<Result<std::string>()>& encode);

Status SaveSettingImpl(platform::Env& env, const Layout& layout, std::string_view name,
                       bool present, const std::function<Result<std::string>()>& encode);

}  // namespace detail

// Path of a setting's user file: <dataDir>/Settings/user_<name>.json.
std::string UserSettingPath(const Layout& layout, std::string_view name);
// Path of a setting's defaults file: <dataDir>/Settings/default_<name>.json.
std::string DefaultSettingPath(const Layout& layout, std::string_view name);
// Where the raw text of a file that could not be read whole is kept.
inline std::string CorruptBackupPath(const std::string& path) { return path + ".corrupt.bak"; }
// Writes `raw` to CorruptBackupPath(path) unless it already holds it.
Status KeepCorruptCopy(platform::Env& env, const std::string& path, std::string_view raw);

// Returns the user's value when the user file reads and decodes (keys present
// replace fields of `def`, missing keys keep them, unknown keys are ignored; a
// field of the wrong type keeps its default), else the defaults file's, else
// `def`. The file the value came from is written back normalised (two-space
// indentation, mode 0600, atomically); with neither file usable `def` is written to
// the defaults file. A user file that does not decode, or has a field of the
// wrong type, is never rewritten here: its raw text is kept in
// "<file>.corrupt.bak" beside it, so the next save loses nothing of it.
// Write-back failures are ignored. Never fails. Takes the process-wide
// settings lock for the whole operation.
template <class T>
T LoadSetting(platform::Env& env, const Layout& layout, std::string_view name, const T& def) {
  T value = def;
  detail::LoadSettingImpl(
      env, layout, name,
      [&](const json::OrderedJson& j) {
        T tmp = def;
        if (!detail::Decode(j, tmp)) return false;
        value = std::move(tmp);
        return true;
      },
      [&] { return detail::Encode(value); });
  return value;
}

// Writes `*value` to the user file of `name` (two-space indentation, mode 0600,
// atomically; on failure the previous file stays intact). Errors: "setting %q
// cannot be nil" when `value` is null; SanitizeFilename's error; "недопустимое
// имя файла настроек: %q" when the name holds a path element; the encoding or
// write error. Takes the process-wide settings lock.
template <class T>
Status SaveSetting(platform::Env& env, const Layout& layout, std::string_view name,
                   const T* value) {
  return detail::SaveSettingImpl(env, layout, name, value != nullptr,
                                 [&]() -> Result<std::string> { return detail::Encode(*value); });
}

}  // namespace ost::foundation
