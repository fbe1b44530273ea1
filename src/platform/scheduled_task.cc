/*
 * Maps a CoInitializeEx result to whether COM may be used and whether CoUninitialize must follow,
 * comparing HRESULT values numerically.
 */
#include "platform/scheduled_task.h"

namespace ost::platform {

ComInitOutcome ClassifyComInit(int32_t hr) {
  constexpr int32_t kOk = 0;                                            // S_OK
  constexpr int32_t kFalse = 1;                                         // S_FALSE
  // Failure HRESULTs have the top bit set, so the unsigned patterns are cast to negative int32_t
  // values.
  constexpr auto kChangedMode = static_cast<int32_t>(0x80010106u);      // RPC_E_CHANGED_MODE
  constexpr auto kInvalidFunction = static_cast<int32_t>(0x80070001u);  // ERROR_INVALID_FUNCTION
  if (hr == kOk || hr == kFalse) return {true, true};
  if (hr == kChangedMode || hr == kInvalidFunction) return {true, false};
  return {false, false};
}

}  // namespace ost::platform
