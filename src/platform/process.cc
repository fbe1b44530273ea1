// Process helpers shared by every implementation of the platform layer.
#include <algorithm>

#include "platform/env.h"

namespace ost::platform {

Result<ChildRun> RunCaptured(Env& env, ChildSpec spec, std::chrono::milliseconds timeLimit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeLimit;
  spec.stdinMode = StdioMode::kNull;
  spec.stdoutMode = StdioMode::kCapture;
  spec.stderrMode = StdioMode::kCapture;
  auto child = env.StartProcess(spec);
  if (!child) return child.error();
  Process& proc = **child;
  ChildRun run;
  auto out = proc.ReadOutput(deadline);
  if (!out) return out.error();  // the child is ended by its destructor
  run.output = std::move(*out);
  // The streams can close before the child ends (it closed them or handed them
  // on); the time limit holds for the child all the same.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  auto code = proc.WaitFor(std::max(left, std::chrono::milliseconds(0)));
  if (!code && code.error().Is(kErrTimeout)) {
    if (auto st = proc.Kill(); !st) return st.error();
    run.output.timedOut = true;
    code = proc.Wait();
  }
  if (!code) return code.error();
  run.exitCode = *code;
  return run;
}

}  // namespace ost::platform
