#include <cstdlib>

#include "platform/env.h"

namespace ost::platform {

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/' && out.back() != kPathSeparator) out.push_back(kPathSeparator);
  out.append(b);
  return out;
}

}  // namespace ost::platform
