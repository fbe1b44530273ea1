// The engine's only door to the operating system, after LevelDB's Env: one
// narrow interface per concern, a POSIX implementation (posix/) and a Win32 one
// (windows/). Only backend/main.cc and the tools call platform::Default();
// everything else receives an Env& so tests can pass a fault-injecting wrapper.
//
// Paths are UTF-8 strings everywhere; the Windows implementation converts to
// UTF-16 at its edge.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace ost::platform {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Joins path elements with the platform separator (no cleaning).
std::string JoinPath(std::string_view a, std::string_view b);

// Read-only view of an environment variable; empty when unset.
std::string GetEnv(const char* name);

// ReadFile's bound when the caller gives none: larger than any file the engine
// reads whole (profiles, settings, the core executable), small enough that a
// file that never ends cannot exhaust memory.
inline constexpr int64_t kMaxReadFileBytes = int64_t{256} << 20;
inline constexpr ErrorKind kErrNotRegularFile{"not a regular file"};
inline constexpr ErrorKind kErrFileTooLarge{"file too large"};

inline constexpr ErrorKind kErrTimeout{"i/o timeout"};
inline constexpr ErrorKind kErrClosed{"use of closed network connection"};
inline constexpr ErrorKind kErrWrongPeer{"wrong pipe user"};

// One accepted or dialled byte-stream connection (named pipe / Unix socket).
// Read returns 0 only at end of stream; errors: kErrTimeout after the deadline,
// kErrClosed after Close(). Write writes all bytes or fails.
class Connection : public io::Reader, public io::Writer {
 public:
  // Deadline for reads and writes; time_point::max() clears it.
  virtual void SetDeadline(std::chrono::steady_clock::time_point t) = 0;
  // The peer process's user identity (decimal uid on POSIX, SID string on Windows).
  virtual Result<std::string> PeerUser() = 0;
  // True iff the peer has closed its end of the connection. Never blocks and
  // reads nothing, so another thread may ask while no read is running.
  virtual bool PeerGone() = 0;
  virtual void Close() = 0;
};

// A listening endpoint that admits only the user it was created for.
class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a client connects. Fails with kErrClosed once Close() ran.
  virtual Result<std::unique_ptr<Connection>> Accept() = 0;
  // Safe to call from another thread while Accept() blocks.
  virtual void Close() = 0;
};

// The single-instance lock; released when destroyed or when the process dies.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// A regular file read from its start, piece by piece (Env::NewSequentialFile).
class SequentialFile {
 public:
  virtual ~SequentialFile() = default;
  // Up to `n` bytes from where the last read ended; empty at the end of the file.
  virtual Result<std::string> Read(size_t n) = 0;
};

// A new file written piece by piece (Env::NewWritableFile). Nothing is durable
// before Close succeeded.
class WritableFile {
 public:
  // Closes the file if Close was not called (errors are then lost).
  virtual ~WritableFile() = default;
  virtual Status Append(std::string_view data) = 0;
  // Sets the file's mode, flushes it to stable storage and closes it. Append
  // fails after it.
  virtual Status Close() = 0;
};

// Where a standard stream of a child process goes.
enum class StdioMode {
  kInherit,  // the stream this process has (nothing when it has none)
  kNull,     // the null device
  kCapture,  // a pipe this process reads through Process::ReadOutput (output streams only)
};

// Launch description of a child process.
struct ChildSpec {
  std::string program;            // path of the executable; no search in PATH
  std::vector<std::string> args;  // without the program itself
  std::string workDir;            // empty: this process's working directory
  // Variables added to (or replacing, by name) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  StdioMode stdinMode = StdioMode::kInherit;  // kCapture is refused
  StdioMode stdoutMode = StdioMode::kInherit;
  StdioMode stderrMode = StdioMode::kInherit;
  // Bytes of captured output kept; what the child writes beyond is read and dropped.
  size_t captureLimit = size_t{1} << 20;
  bool hideWindow = false;
  uint32_t creationFlags = 0;  // Windows process creation flags
};

// What ReadOutput collected from the captured streams. Standard output and
// error share one pipe when both are captured, so their bytes interleave in the
// order the child wrote them.
struct CapturedOutput {
  std::string bytes;       // at most the launch description's captureLimit bytes
  bool truncated = false;  // the child wrote more; the rest was dropped
  bool timedOut = false;   // the deadline came first and the child was killed
};

// A started child process. Pid, WaitFor, Wait and Kill may be called from
// different threads at the same time (a waiter blocks while another thread
// kills); ReadOutput from one thread, once.
class Process {
 public:
  // Ends the child (if it still runs) and reaps it.
  virtual ~Process() = default;
  virtual int64_t Pid() const = 0;
  // Waits for the exit and returns the exit code (128 + signal on POSIX).
  virtual Result<int> Wait() = 0;
  // As Wait, for at most `timeout`; kErrTimeout when the child still runs.
  virtual Result<int> WaitFor(std::chrono::milliseconds timeout) = 0;
  // Ends the process at once (SIGKILL; TerminateProcess with exit code 1).
  // Killing a child that has ended is no error.
  virtual Status Kill() = 0;
  // Reads the captured streams until every writer has closed them (the child
  // and whatever inherited them ended) or `deadline` passes; at the deadline the
  // child is killed. Empty when nothing was captured or on a second call. A
  // child whose pipe is full blocks until this reads, so call it before Wait.
  virtual Result<CapturedOutput> ReadOutput(std::chrono::steady_clock::time_point deadline) = 0;
};

// What a path names, as StatFile reports it.
enum class FileType { kRegular, kDirectory, kOther };

struct FileStat {
  FileType type = FileType::kOther;
  int64_t size = 0;
  // Last modification, nanoseconds since 1970 (UTC); 0 when unknown.
  int64_t modTimeNs = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // ---- files ----
  // Reads the regular file `path` whole. The path is opened first (without
  // blocking on a FIFO or a device) and the opened handle is what is checked and
  // read, so a path swapped for something else after a caller looked at it is
  // caught: anything but a regular file fails with kErrNotRegularFile, and more
  // than `maxBytes` bytes with kErrFileTooLarge, also when the file grows while
  // it is read or reports size 0 (as /proc files do).
  Result<std::string> ReadFile(const std::string& path, int64_t maxBytes = kMaxReadFileBytes) {
    return readFile(path, maxBytes);
  }
  // Creates `path` exclusively (it must not exist), writes `data`, sets `perm`,
  // flushes to stable storage and closes. On failure the file is removed.
  virtual Status WriteNewFileSynced(const std::string& path, std::string_view data,
                                    uint32_t perm) = 0;
  // Flushes the content of the existing file `path` (however it was written) to
  // stable storage, so that a rename which follows cannot leave an empty file
  // after a power cut. Fails when the file cannot be opened or the flush fails.
  virtual Status SyncFile(const std::string& path) = 0;
  // Renames `from` onto `to`, replacing `to` if it exists.
  virtual Status RenameReplace(const std::string& from, const std::string& to) = 0;
  // Removes a file; a missing file is no error.
  virtual Status RemoveFile(const std::string& path) = 0;
  // Creates `path` and all missing parents with mode `perm`.
  virtual Status CreateDirs(const std::string& path, uint32_t perm) = 0;
  // Whether something is at `path` (without following a final symbolic link).
  // Only "no such file" (ENOENT/ENOTDIR; ERROR_FILE_NOT_FOUND and
  // ERROR_PATH_NOT_FOUND on Windows) answers false; any other failure of the
  // check (no permission, I/O error) is an error, never "missing".
  virtual Result<bool> PathExists(const std::string& path) = 0;
  // PathExists for callers that only look: true unless the path is known to be
  // missing. Code that deletes, creates or resets something on "missing" must
  // call PathExists and handle its error.
  bool Exists(const std::string& path) { return PathExists(path).value_or(true); }
  // The names in directory `path` (without "." and ".."), in no set order.
  // The default works through the C++ library on every OS.
  virtual Result<std::vector<std::string>> ListDir(const std::string& path);
  // Makes the existing directory `path` private to its owner: on POSIX a mode
  // that grants group or others anything is narrowed to the owner's bits (a
  // directory of another user is an error and stays as it is); on Windows the
  // per-user parent's ACL already is private, so nothing changes.
  virtual Status MakeDirPrivate(const std::string& path) = 0;
  virtual Result<int64_t> FileSize(const std::string& path) = 0;
  // The kind and size of what `path` names, following symbolic links. Devices,
  // pipes and sockets are kOther. The default works through the C++ library on
  // every OS; an implementation may answer more precisely.
  virtual Result<FileStat> StatFile(const std::string& path);
  // The first `n` bytes of the regular file `path` (fewer when it is shorter),
  // without reading the rest: for signature checks of large files. Fails like
  // ReadFile when the path is missing or not a regular file. The default works
  // through the C++ library on every OS.
  virtual Result<std::string> ReadFileHead(const std::string& path, size_t n);
  // Opens the regular file `path` for reading in pieces, so a file of any size
  // is read in bounded memory. Fails like ReadFile when the path is missing or
  // not a regular file. The default works through the C++ library on every OS.
  virtual Result<std::unique_ptr<SequentialFile>> NewSequentialFile(const std::string& path);
  // Creates `path` exclusively (it must not exist) for writing in pieces; Close
  // gives it mode `perm`. A file whose Close failed or never ran is not removed.
  virtual Result<std::unique_ptr<WritableFile>> NewWritableFile(const std::string& path,
                                                                uint32_t perm) = 0;
  // Opens (creating, mode 0600) `path` and takes an exclusive, non-blocking lock
  // on its first byte. Fails at once when another process holds it.
  virtual Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) = 0;

  // ---- process and user ----
  virtual Result<std::string> ExecutablePath() = 0;
  virtual Result<std::string> WorkingDir() = 0;
  virtual std::string TempDir() = 0;
  // Per-user cache (local application-data) directory.
  virtual Result<std::string> UserCacheDir() = 0;
  // The user identity the front-door endpoint is named after and peers must match.
  virtual Result<std::string> CurrentUser() = 0;
  // Binds every child process's life to this process. Call once, early.
  virtual Status OwnProcessTree() = 0;
  // Starts a child that dies with this process (job object / parent-death
  // signal), whichever thread starts it and whether or not that thread lives on.
  // The child inherits only the streams its launch description names. The
  // launch description's hideWindow and creationFlags apply on Windows.
  virtual Result<std::unique_ptr<Process>> StartProcess(const ChildSpec& spec) = 0;
  // The full path of the executable the process `pid` runs. Fails when there is
  // no such process or it may not be queried.
  virtual Result<std::string> ProcessImagePath(int64_t pid) = 0;
  // Ends the process `pid` at once (SIGKILL; exit code 1 on Windows). Fails when
  // there is no such process or it may not be ended.
  virtual Status TerminatePid(int64_t pid) = 0;
  // Calls `fn` (on some thread) when the process is interrupted from its console
  // (Ctrl+C or Ctrl+Break on Windows, SIGINT on POSIX). Call once.
  virtual void OnInterrupt(std::function<void()> fn) = 0;

  // ---- front door ----
  // Where the endpoint of `user` lives (pipe name or socket path).
  virtual std::string EndpointName(const std::string& user) = 0;
  // Creates the endpoint; fails when another live process already listens on it.
  virtual Result<std::unique_ptr<Listener>> Listen(const std::string& user) = 0;
  // Connects to an endpoint by name, waiting at most `timeout` for it to appear.
  virtual Result<std::unique_ptr<Connection>> Dial(const std::string& name,
                                                   std::chrono::milliseconds timeout) = 0;

 protected:
  // ReadFile's implementation (a non-virtual front keeps the default bound in
  // one place for every implementation and wrapper).
  virtual Result<std::string> readFile(const std::string& path, int64_t maxBytes) = 0;
};

// The real implementation for this OS. Lives for the whole process.
Env& Default();

// The outcome of RunCaptured.
struct ChildRun {
  int exitCode = -1;
  CapturedOutput output;
};

// Runs `spec` to its end with standard input on the null device and standard
// output and error captured together, killing it when `timeLimit` passes (then
// output.timedOut is set and exitCode is that of the killed child). Fails only
// when the child cannot be started or waited for.
Result<ChildRun> RunCaptured(Env& env, ChildSpec spec, std::chrono::milliseconds timeLimit);

// This process's command-line arguments as UTF-8, argv[0] first. On Windows
// they come from the UTF-16 command line (CommandLineToArgvW), since `argv`
// holds them in the ANSI code page; elsewhere they are `argv` as given.
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// Creation flags that keep a child from opening a console window (Windows' value).
inline constexpr uint32_t kCreateNoWindow = 0x08000000;

}  // namespace ost::platform
