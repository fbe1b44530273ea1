// Test helper: an in-memory service manager whose failures and state changes
// a test scripts, for the helper service's sequences and the controller's
// helper readiness check.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "platform/service_control.h"

namespace ost::testing {

// An in-memory service manager whose failures and state changes a test scripts.
class ScriptedServiceManager : public platform::ServiceManager {
 public:
  using ServiceConfig = platform::ServiceConfig;
  using ServiceState = platform::ServiceState;

  // Holds one scripted service: its config, the last state reported, the states queued for later
  // queries, the registry values written through SetRegistryValue, and the security descriptor
  // string.
  struct Service {
    ServiceConfig config;
    ServiceState state = ServiceState::kStopped;
    std::deque<ServiceState> next;  // what the following queries report, one each
    std::map<std::string, std::string> values;
    std::string sddl;
  };
  // Keyed by service name. Tests may fill or inspect this map directly.
  std::map<std::string, Service> services;
  std::vector<std::string> calls;  // "<op> <name>", oldest first
  // Errors the next calls of an operation return, oldest first.
  std::map<std::string, std::deque<Error>> failures;
  // The states a started service passes through, one a query; the last stays.
  std::deque<ServiceState> afterStart{ServiceState::kStartPending, ServiceState::kRunning};

  // Adds or replaces a config without going through failed(), so this setup step is neither logged
  // in calls nor subject to scripted failures.
  void Install(const std::string& name, ServiceConfig config) {
    services[name].config = std::move(config);
  }
  // rfind at position 0 is a prefix test on "op ". Because of the trailing space, Count("query")
  // does not also count "queryconfig" calls.
  int Count(const std::string& op) const {
    int n = 0;
    for (const auto& c : calls) n += c.rfind(op + " ", 0) == 0;
    return n;
  }

  // Each query takes the front of next but never pops the last entry, so the last state keeps
  // being reported. After Start with the default afterStart, queries return StartPending, then
  // Running, Running, and so on.
  Result<ServiceState> QueryState(const std::string& name) override {
    if (auto e = failed("query", name)) return *e;
    Service* s = find(name);
    if (!s) return notInstalled();
    if (!s->next.empty()) {
      s->state = s->next.front();
      if (s->next.size() > 1) s->next.pop_front();
    }
    return s->state;
  }
  Status Create(const std::string& name, const ServiceConfig& config) override {
    if (auto e = failed("create", name)) return *e;
    // Creating a name that already exists fails and leaves its config as it was.
    if (find(name)) return Error(platform::kErrServiceExists);
    services[name].config = config;
    return {};
  }
  Result<ServiceConfig> QueryConfig(const std::string& name) override {
    if (auto e = failed("queryconfig", name)) return *e;
    if (Service* s = find(name)) return s->config;
    // This path wraps does-not-exist directly, while notInstalled gives the same cause the
    // cannot-open kind.
    return Errorf("open existing service failed: %w", Error(platform::kErrServiceDoesNotExist));
  }
  Status ChangeConfig(const std::string& name, const ServiceConfig& c) override {
    if (auto e = failed("change", name)) return *e;
    Service* s = find(name);
    if (!s) return notInstalled();
    // The description survives a config change. Only SetDescription alters it.
    const std::string description = s->config.description;
    s->config = c;
    s->config.description = description;
    return {};
  }
  Status SetDescription(const std::string& name, const std::string& d) override {
    if (auto e = failed("describe", name)) return *e;
    Service* s = find(name);
    if (!s) return notInstalled();
    s->config.description = d;
    return {};
  }
  Status Start(const std::string& name) override {
    if (auto e = failed("start", name)) return *e;
    Service* s = find(name);
    if (!s) return notInstalled();
    // Only a running service refuses Start. A stopped or pending service restarts the afterStart
    // sequence from its first state.
    if (s->state == ServiceState::kRunning) return Error(platform::kErrServiceAlreadyRunning);
    s->state = ServiceState::kStartPending;
    s->next = afterStart;
    return {};
  }
  Status Stop(const std::string& name) override {
    if (auto e = failed("stop", name)) return *e;
    Service* s = find(name);
    if (!s) return notInstalled();
    s->state = ServiceState::kStopPending;
    // Stop reports StopPending until the next query, and every query after that reports Stopped.
    s->next = {ServiceState::kStopped};
    return {};
  }
  Status Delete(const std::string& name) override {
    if (auto e = failed("delete", name)) return *e;
    // erase returns the number of entries removed, so zero means no such service existed.
    if (!services.erase(name)) return notInstalled();
    return {};
  }
  // This operation does not require the service to exist. Indexing services creates a stopped
  // entry with a default config, which find() then treats as installed.
  Status SetRegistryValue(const std::string& name, const std::string& value,
                          const std::string& data) override {
    if (auto e = failed("regset", name)) return *e;
    services[name].values[value] = data;  // the key is created when missing
    return {};
  }
  Status SetSecurity(const std::string& name, const std::string& sddl) override {
    if (auto e = failed("sddl", name)) return *e;
    Service* s = find(name);
    if (!s) return notInstalled();
    s->sddl = sddl;
    return {};
  }

 private:
  Service* find(const std::string& name) {
    auto it = services.find(name);
    return it == services.end() ? nullptr : &it->second;
  }
  static Error notInstalled() {
    return ErrorfKind(platform::kErrServiceCannotOpen, "open service failed: %w",
                      Error(platform::kErrServiceDoesNotExist));
  }
  // Every operation starts here, so each call is logged before its outcome is decided, whether or
  // not it then fails. A queued failure for op is consumed whichever service name the call names.
  std::optional<Error> failed(const std::string& op, const std::string& name) {
    calls.push_back(op + " " + name);
    auto it = failures.find(op);
    if (it == failures.end() || it->second.empty()) return std::nullopt;
    Error e = it->second.front();
    it->second.pop_front();
    return e;
  }
};

}  // namespace ost::testing
