// The Task Scheduler through its typed COM interfaces (ITaskService,
// ITaskFolder, IRegisteredTask and the definition's principal and actions).
#include "platform/windows/win_util.h"
// clang-format off
#include <objbase.h>
#include <oleauto.h>
#include <taskschd.h>
// clang-format on

#include "base/format.h"
#include "platform/scheduled_task.h"

namespace ost::platform {
namespace {

// Owns one reference of a COM interface.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Where a call stores a new reference (the old one is released first).
  T** Out() {
    Reset();
    return &p_;
  }
  // Casts Out() for calls such as CoCreateInstance and QueryInterface that take void**, so any
  // reference already held is still released first.
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }
  // Nulls the pointer after Release, so a second Reset or the destructor never releases the same
  // reference twice.
  void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// Owns a BSTR.
class Bstr {
 public:
  Bstr() = default;
  // Uses SysAllocStringLen with the wstring's size, so the length comes from the string and not
  // from a terminator.
  explicit Bstr(const std::wstring& s) : b_(::SysAllocStringLen(s.data(), s.size())) {}
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR Get() const { return b_; }
  // Frees the current string before handing out its address, so a COM getter that fills it does
  // not leak the old value.
  BSTR* Out() {
    ::SysFreeString(b_);
    b_ = nullptr;
    return &b_;
  }
  // Reads SysStringLen characters, so a null BSTR (a getter that set nothing) becomes an empty
  // string.
  std::string Text() const {
    return b_ == nullptr ? std::string() : win::Narrow(std::wstring_view(b_, ::SysStringLen(b_)));
  }

 private:
  BSTR b_ = nullptr;
};

// Puts the system message for the HRESULT together with its hex code, e.g.
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) appears as 0x80070002.
Error HrError(HRESULT hr) {
  return Error(Sprintf("%s (0x%08X)", win::SystemMessage(static_cast<DWORD>(hr)),
                       static_cast<uint32_t>(hr)));
}

// Everything after COM is initialised; every object is released on return.
Result<ScheduledTaskFacts> ReadTask(const std::string& name) {
  ComRef<ITaskService> service;
  HRESULT hr = ::CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_ITaskService, service.OutVoid());
  if (FAILED(hr)) {
    return ErrorfKind(kErrSchedulerConnect, "не удалось создать экземпляр TaskScheduler: %w",
                      HrError(hr));
  }
  // One empty VARIANT is passed for all four Connect arguments.
  VARIANT none;
  ::VariantInit(&none);
  hr = service->Connect(none, none, none, none);
  if (FAILED(hr)) {
    return ErrorfKind(kErrSchedulerConnect, "не удалось подключиться к службе Task Scheduler: %w",
                      HrError(hr));
  }
  ComRef<ITaskFolder> folder;
  Bstr root(L"\\");
  hr = service->GetFolder(root.Get(), folder.Out());
  if (FAILED(hr) || !folder) return ErrorfKind(kErrTaskFolder, "GetFolder: %w", HrError(hr));

  ScheduledTaskFacts facts;
  ComRef<IRegisteredTask> task;
  Bstr taskName(win::Widen(name));
  // A task that is not found is not an error: facts goes back with exists still false, and callers
  // tell "absent" from "unreadable" by that.
  hr = folder->GetTask(taskName.Get(), task.Out());
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) ||
      hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) {
    return facts;
  }
  if (FAILED(hr) || !task) return ErrorfKind(kErrTaskRead, "GetTask: %w", HrError(hr));
  facts.exists = true;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  // facts.enabled is overwritten only when get_Enabled succeeds; otherwise it keeps its default.
  if (SUCCEEDED(task->get_Enabled(&enabled))) facts.enabled = enabled != VARIANT_FALSE;

  ComRef<ITaskDefinition> def;
  // A definition that cannot be read still gives a successful result, with exists true and
  // definitionRead false.
  if (FAILED(task->get_Definition(def.Out())) || !def) return facts;
  facts.definitionRead = true;
  ComRef<IPrincipal> principal;
  if (SUCCEEDED(def->get_Principal(principal.Out())) && principal) {
    // level starts as TASK_RUNLEVEL_LUA, but facts.runLevel is set only when get_RunLevel
    // succeeds.
    TASK_RUNLEVEL_TYPE level = TASK_RUNLEVEL_LUA;
    if (SUCCEEDED(principal->get_RunLevel(&level))) facts.runLevel = static_cast<int>(level);
  }
  ComRef<IActionCollection> actions;
  LONG count = 0;
  if (SUCCEEDED(def->get_Actions(actions.Out())) && actions &&
      SUCCEEDED(actions->get_Count(&count)) && count > 0) {
    ComRef<IAction> action;
    ComRef<IExecAction> exec;
    // get_Item counts from 1, so this reads the first action only; a first action that is not an
    // exec action leaves path and arguments untouched.
    if (SUCCEEDED(actions->get_Item(1, action.Out())) && action &&
        SUCCEEDED(action->QueryInterface(IID_IExecAction, exec.OutVoid())) && exec) {
      Bstr path;
      Bstr args;
      if (SUCCEEDED(exec->get_Path(path.Out()))) facts.path = path.Text();
      if (SUCCEEDED(exec->get_Arguments(args.Out()))) facts.arguments = args.Text();
    }
  }
  return facts;
}

}  // namespace

Result<ScheduledTaskFacts> ReadScheduledTask(const std::string& name) {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const ComInitOutcome init = ClassifyComInit(static_cast<int32_t>(hr));
  if (!init.ok) {
    return ErrorfKind(kErrComInit, "не удалось инициализировать COM: %w", HrError(hr));
  }
  // ReadTask returns before CoUninitialize, so every ComRef inside it has already released its
  // interface while COM is still initialised.
  auto facts = ReadTask(name);
  if (init.uninitAfter) ::CoUninitialize();
  return facts;
}

}  // namespace ost::platform
