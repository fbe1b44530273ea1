// The Service Control Manager: each operation connects with the rights it
// needs, opens the service, acts and closes both handles.
#include <algorithm>
#include <utility>
#include <vector>

#include "base/format.h"
#include "platform/service_control.h"
#include "platform/windows/win_util.h"

namespace ost::platform {
namespace {

using win::Narrow;
using win::Widen;

// Owns an SC_HANDLE.
class ScHandle {
 public:
  // A default ScHandle holds nothing, and the destructor and move-assignment close only a non-null
  // handle, so an empty one can be destroyed or overwritten freely.
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_ != nullptr) ::CloseServiceHandle(h_);
  }
  // Moving leaves the source null, so only one owner closes the handle; copying is deleted for the
  // same reason.
  ScHandle(ScHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      // The handle already held is closed before taking over. That is how Open can assign a fresh
      // connection into the caller's `scm` without leaking an earlier one.
      if (h_ != nullptr) ::CloseServiceHandle(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  SC_HANDLE Get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The system's text of `code` as an error, with the identity callers branch on.
Error SysErr(DWORD code) {
  // Only the three service codes below get a kind that callers test with Is. Every other code
  // carries just the system text.
  std::string text = win::SystemMessage(code);
  switch (code) {
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return Error(std::move(text), kErrServiceDoesNotExist);
    case ERROR_SERVICE_EXISTS:
      return Error(std::move(text), kErrServiceExists);
    case ERROR_SERVICE_ALREADY_RUNNING:
      return Error(std::move(text), kErrServiceAlreadyRunning);
    default:
      return Error(std::move(text));
  }
}

// Null machine and database names connect to the local manager's active database with `access`. On
// failure the system error is wrapped with %w.
Result<ScHandle> Connect(DWORD access) {
  SC_HANDLE h = ::OpenSCManagerW(nullptr, nullptr, access);
  if (h == nullptr) return Errorf("SCM connect failed: %w", SysErr(::GetLastError()));
  return ScHandle(h);
}

// Opens `name` through a new connection; `scm` receives the connection, which
// must outlive the service handle.
Result<ScHandle> Open(ScHandle& scm, DWORD scmAccess, const std::string& name, DWORD access,
                      std::string_view failure = "open service failed: %w") {
  // A failed connection is returned as it is, without the `failure` prefix and without
  // kErrServiceCannotOpen.
  auto conn = Connect(scmAccess);
  if (!conn) return conn.error();
  // `scm` is filled before OpenServiceW so the caller holds the connection. Callers declare `scm`
  // before `svc`, so `svc` is destroyed, and closed, first.
  scm = std::move(*conn);
  SC_HANDLE h = ::OpenServiceW(scm.Get(), Widen(name).c_str(), access);
  // The failure carries kErrServiceCannotOpen and wraps the system kind. For example, opening a
  // deleted service gives both kErrServiceCannotOpen and kErrServiceDoesNotExist.
  if (h == nullptr) return ErrorfKind(kErrServiceCannotOpen, failure, SysErr(::GetLastError()));
  return ScHandle(h);
}

// `d` only points into `text`, so `text` must stay alive until ChangeServiceConfig2W returns.
Status WriteDescription(SC_HANDLE svc, const std::string& description) {
  std::wstring text = Widen(description);
  SERVICE_DESCRIPTIONW d{};
  d.lpDescription = text.data();
  if (!::ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &d)) {
    return SysErr(::GetLastError());
  }
  return {};
}

class ScmServiceManager final : public ServiceManager {
 public:
  // Only SC_MANAGER_CONNECT and SERVICE_QUERY_STATUS are needed. The raw dwCurrentState is cast
  // directly, so ServiceState's numbering has to match the system's SERVICE_* state values.
  Result<ServiceState> QueryState(const std::string& name) override {
    ScHandle scm;
    auto svc = open(scm, SC_MANAGER_CONNECT, name, SERVICE_QUERY_STATUS);
    if (!svc) return svc.error();
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(svc->Get(), &status)) {
      return ErrorfKind(kErrServiceQueryFailed, "query service status failed: %w",
                        SysErr(::GetLastError()));
    }
    return static_cast<ServiceState>(status.dwCurrentState);
  }

  // Creates an own-process service under the local system account with the given start type and
  // error control. It then writes the description through the new service handle.
  Status Create(const std::string& name, const ServiceConfig& config) override {
    auto scm = Connect(SC_MANAGER_ALL_ACCESS);
    if (!scm) return scm.error();
    const std::wstring wname = Widen(name);
    const std::wstring display = Widen(config.displayName);
    const std::wstring binary = Widen(config.binaryPathName);
    // No account: the local system account.
    SC_HANDLE h = ::CreateServiceW(scm->Get(), wname.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, config.startType, config.errorControl,
                                   binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (h == nullptr) {
      const DWORD e = ::GetLastError();
      // A taken name returns the bare system error carrying kErrServiceExists. Every other failure
      // gets the create prefix.
      if (e == ERROR_SERVICE_EXISTS) return SysErr(e);
      return Errorf("create service failed: %w", SysErr(e));
    }
    ScHandle svc(h);
    // If the description cannot be written, the service created above stays registered while the
    // caller still receives an error.
    if (Status st = WriteDescription(svc.Get(), config.description); !st) {
      return Errorf("update service config failed: %w", st.error());
    }
    return {};
  }

  // Each query uses two calls. The first call passes no buffer and only reports the needed size
  // into `need`, so its failure is expected and ignored.
  Result<ServiceConfig> QueryConfig(const std::string& name) override {
    ScHandle scm;
    auto svc = open(scm, SC_MANAGER_ALL_ACCESS, name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG,
                    "open existing service failed: %w");
    if (!svc) return svc.error();
    DWORD need = 0;
    ::QueryServiceConfigW(svc->Get(), nullptr, 0, &need);
    // The buffer is at least one struct long, so `qsc` points at valid memory even if `need`
    // stayed zero. The struct's string pointers point into `buf`, so `buf` must outlive the Narrow
    // calls.
    std::vector<unsigned char> buf(std::max<DWORD>(need, sizeof(QUERY_SERVICE_CONFIGW)));
    auto* qsc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!::QueryServiceConfigW(svc->Get(), qsc, static_cast<DWORD>(buf.size()), &need)) {
      return Errorf("query service config failed: %w", SysErr(::GetLastError()));
    }
    ServiceConfig out;
    // Null string pointers read as empty strings.
    out.binaryPathName = qsc->lpBinaryPathName ? Narrow(qsc->lpBinaryPathName) : "";
    out.displayName = qsc->lpDisplayName ? Narrow(qsc->lpDisplayName) : "";
    out.startType = qsc->dwStartType;
    out.errorControl = qsc->dwErrorControl;
    // `need` is reset so the size left over from the first query is not carried into the
    // description query.
    need = 0;
    ::QueryServiceConfig2W(svc->Get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
    std::vector<unsigned char> dbuf(std::max<DWORD>(need, sizeof(SERVICE_DESCRIPTIONW)));
    if (!::QueryServiceConfig2W(svc->Get(), SERVICE_CONFIG_DESCRIPTION, dbuf.data(),
                                static_cast<DWORD>(dbuf.size()), &need)) {
      return Errorf("query service config failed: %w", SysErr(::GetLastError()));
    }
    const auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data());
    // A null lpDescription reads as an empty description.
    out.description = d->lpDescription ? Narrow(d->lpDescription) : "";
    return out;
  }

  // SERVICE_NO_CHANGE keeps the service type, and the null arguments leave load order group, tag,
  // dependencies, account and password untouched. Binary path, start type, error control and
  // display name are replaced. The description is changed only by SetDescription.
  Status ChangeConfig(const std::string& name, const ServiceConfig& config) override {
    ScHandle scm;
    auto svc = open(scm, SC_MANAGER_ALL_ACCESS, name, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG,
                    "open existing service failed: %w");
    if (!svc) return svc.error();
    const std::wstring binary = Widen(config.binaryPathName);
    const std::wstring display = Widen(config.displayName);
    if (!::ChangeServiceConfigW(svc->Get(), SERVICE_NO_CHANGE, config.startType,
                                config.errorControl, binary.c_str(), nullptr, nullptr, nullptr,
                                nullptr, nullptr, display.c_str())) {
      return Errorf("update service config failed: %w", SysErr(::GetLastError()));
    }
    return {};
  }

  Status SetDescription(const std::string& name, const std::string& description) override {
    ScHandle scm;
    auto svc = open(scm, SC_MANAGER_ALL_ACCESS, name, SERVICE_CHANGE_CONFIG,
                    "open existing service failed: %w");
    if (!svc) return svc.error();
    return WriteDescription(svc->Get(), description);
  }

  // Starts the service with no arguments. An already running service returns the bare system error
  // with kErrServiceAlreadyRunning; other failures get the start prefix.
  Status Start(const std::string& name) override {
    ScHandle scm;
    auto svc = open(scm, SC_MANAGER_CONNECT, name,
                    SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_INTERROGATE);
    if (!svc) return svc.error();
    if (!::StartServiceW(svc->Get(), 0, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_SERVICE_ALREADY_RUNNING) return SysErr(e);
      return Errorf("start service failed: %w", SysErr(e));
    }
    return {};
  }

  Status Stop(const std::string& name) override {
    ScHandle scm;
    auto svc = open(scm, SC_MANAGER_CONNECT, name,
                    SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_INTERROGATE);
    if (!svc) return svc.error();
    SERVICE_STATUS status{};
    // The call returns once the stop request is accepted or refused. `status` is filled but never
    // read, and nothing here waits for the stopped state.
    if (!::ControlService(svc->Get(), SERVICE_CONTROL_STOP, &status)) {
      return Errorf("stop service failed: %w", SysErr(::GetLastError()));
    }
    return {};
  }

  Status Delete(const std::string& name) override {
    ScHandle scm;
    auto svc = open(scm, SC_MANAGER_ALL_ACCESS, name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!svc) return svc.error();
    if (!::DeleteService(svc->Get())) {
      return Errorf("delete service failed: %w", SysErr(::GetLastError()));
    }
    return {};
  }

  // Writes a REG_SZ value under the service's key in HKLM. The key is opened first and created
  // only if opening fails.
  Status SetRegistryValue(const std::string& name, const std::string& valueName,
                          const std::string& value) override {
    const std::wstring path = L"SYSTEM\\CurrentControlSet\\Services\\" + Widen(name);
    HKEY key = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
      rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                             nullptr, &key, nullptr);
      if (rc != ERROR_SUCCESS) {
        return Errorf("не удалось открыть/создать раздел реестра: %w", SysErr(rc));
      }
    }
    const std::wstring wvalue = Widen(value);
    // The byte count includes the terminating null. For example, "abc" is 3 wide chars plus 1,
    // times 2 bytes, giving 8.
    rc = ::RegSetValueExW(key, Widen(valueName).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(wvalue.c_str()),
                          static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      return Errorf("не удалось задать значение %s: %w", valueName, SysErr(rc));
    }
    return {};
  }

  // The SDDL is parsed before any connection, so a malformed string fails without touching the
  // manager. After parsing succeeds, `sd` is freed with LocalFree on both the open-failure and set
  // paths.
  Status SetSecurity(const std::string& name, const std::string& sddl) override {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Widen(sddl).c_str(),
                                                                SDDL_REVISION_1, &sd, nullptr)) {
      return win::WinError("ConvertStringSecurityDescriptorToSecurityDescriptor", "",
                           ::GetLastError());
    }
    ScHandle scm;
    auto svc = open(scm, SC_MANAGER_CONNECT, name, READ_CONTROL | WRITE_DAC);
    Status st;
    if (!svc) {
      st = svc.error();
    } else if (!::SetServiceObjectSecurity(svc->Get(), DACL_SECURITY_INFORMATION, sd)) {
      st = win::WinError("SetServiceObjectSecurity", name, ::GetLastError());
    }
    ::LocalFree(sd);
    return st;
  }

 private:
  // Forwards to the namespace-level Open with the same default failure text.
  static Result<ScHandle> open(ScHandle& scm, DWORD scmAccess, const std::string& name,
                               DWORD access, std::string_view failure = "open service failed: %w") {
    return Open(scm, scmAccess, name, access, failure);
  }
};

}  // namespace

// The manager keeps no state; every operation opens and closes its own handles, so the returned
// object can be kept or recreated freely.
std::unique_ptr<ServiceManager> SystemServiceManager() {
  return std::make_unique<ScmServiceManager>();
}

}  // namespace ost::platform
