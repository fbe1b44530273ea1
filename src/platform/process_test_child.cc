// The child program of the process tests: argv[1] names what it does.
//   exit <code>                    exits with <code>
//   args <a>...                    writes each argument and a NUL to standard output
//   env <name>...                  writes the value of each variable and a NUL
//   cwd                            writes its working directory
//   out-err                        writes "out1" to standard output, "err1" to
//                                  standard error, then "out2" to standard output
//   spew                           writes to standard output until it is killed
//   sleep <ms>                     sleeps, then exits 0
//   hold-lock <path>               locks <path>, creates "<path>.ready" and sleeps
//   spawn-holder <path> [thread]   binds its process tree and starts a hold-lock
//                                  child (from a thread that then ends, with
//                                  "thread"); once the child holds the lock and
//                                  still runs half a second later, exits 0
//                                  leaving it behind
// Exit codes above 100 tell the tests what went wrong inside the child.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "platform/env.h"

namespace {

using namespace std::chrono_literals;
using ost::platform::Env;

void Put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

void PutField(const std::string& s) { Put(stdout, s + std::string(1, '\0')); }

bool WaitReady(Env& env, const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    if (env.Exists(path + ".ready")) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int SpawnHolder(Env& env, const std::string& path, bool fromThread) {
  if (!env.OwnProcessTree()) return 104;
  ost::platform::ChildSpec spec;
  spec.program = env.ExecutablePath().value_or("");
  spec.args = {"hold-lock", path};
  spec.stdinMode = spec.stdoutMode = spec.stderrMode = ost::platform::StdioMode::kNull;
  spec.hideWindow = true;
  spec.creationFlags = ost::platform::kCreateNoWindow;
  std::unique_ptr<ost::platform::Process> holder;
  auto start = [&] {
    auto p = env.StartProcess(spec);
    if (p) holder = std::move(*p);
  };
  if (fromThread) {
    std::thread(start).join();
  } else {
    start();
  }
  if (holder == nullptr) return 105;
  if (!WaitReady(env, path)) return 106;
  std::this_thread::sleep_for(500ms);
  auto ended = holder->WaitFor(0ms);
  if (ended || !ended.error().Is(ost::platform::kErrTimeout)) return 107;  // died early
  (void)holder.release();  // left running: it must end with this process
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args = ost::platform::CommandLineArgs(argc, argv);
  if (args.size() < 2) return 100;
  Env& env = ost::platform::Default();
  const std::string& mode = args[1];
  const std::string arg = args.size() > 2 ? args[2] : "";
  if (mode == "exit") return std::atoi(arg.c_str());
  if (mode == "args") {
    for (size_t i = 2; i < args.size(); ++i) PutField(args[i]);
    return 0;
  }
  if (mode == "env") {
    for (size_t i = 2; i < args.size(); ++i) PutField(ost::platform::GetEnv(args[i].c_str()));
    return 0;
  }
  if (mode == "cwd") {
    auto wd = env.WorkingDir();
    if (!wd) return 101;
    Put(stdout, *wd);
    return 0;
  }
  if (mode == "out-err") {
    Put(stdout, "out1");
    Put(stderr, "err1");
    Put(stdout, "out2");
    return 0;
  }
  if (mode == "spew") {
    const std::string block(4096, 'x');
    for (;;) Put(stdout, block);
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    return 0;
  }
  if (mode == "hold-lock") {
    auto lock = env.LockFile(arg);
    if (!lock) return 102;
    if (!env.WriteNewFileSynced(arg + ".ready", "", 0644)) return 103;
    std::this_thread::sleep_for(60s);
    return 0;
  }
  if (mode == "own-tree-exit") {
    // Starts a long sleeper, says its pid and leaves through exit(), so the
    // exit handler OwnProcessTree registered runs.
    if (!env.OwnProcessTree()) return 104;
    ost::platform::ChildSpec spec;
    spec.program = env.ExecutablePath().value_or("");
    spec.args = {"sleep", "60000"};
    spec.stdinMode = spec.stdoutMode = spec.stderrMode = ost::platform::StdioMode::kNull;
    auto p = env.StartProcess(spec);
    if (!p) return 105;
    Put(stdout, std::to_string((*p)->Pid()) + "\n");
    (void)p->release();
    std::exit(0);
  }
  if (mode == "spawn-holder") {
    return SpawnHolder(env, arg, args.size() > 3 && args[3] == "thread");
  }
  return 100;
}
