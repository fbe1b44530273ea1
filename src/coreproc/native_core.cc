/*
 * Gives native lite mode a CoreProcess that never reports a running core, has an empty version,
 * and stops successfully without doing anything.
 */
#include "coreproc/native_core.h"

namespace ost::coreproc {
namespace {

class NativeCoreProcess final : public CoreProcess {
 public:
  bool IsRunning() const override { return false; }
  std::string LocalVersion(const Context&) override { return ""; }
  Status Stop() override { return {}; }
};

}  // namespace

std::unique_ptr<CoreProcess> NewNativeCoreProcess() {
  return std::make_unique<NativeCoreProcess>();
}

}  // namespace ost::coreproc
