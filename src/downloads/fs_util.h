// Internal: portable file helpers for the partial files of downloads, which
// need appends and sizes that the platform Env does not offer. Paths are UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ost::downloads::internal {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string Utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

}  // namespace ost::downloads::internal
