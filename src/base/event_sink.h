// Where components report events (state changes, progress); callable from any
// thread. A sink must never call back into the component that emits.
#pragma once

#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace ost {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, const std::vector<json::Json>& args) = 0;
};

}  // namespace ost
