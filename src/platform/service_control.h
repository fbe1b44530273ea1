// The operating system's service manager, one operation a call: each opens its
// own connection to the Service Control Manager with the rights it needs and
// closes it again. The sequences built from them (install or repair, start and
// wait, recovery) live above this layer, so they can be tested against a
// scripted manager on any OS.
//
// Failures carry the texts the callers show ("open service failed: …"); the
// three outcomes callers branch on also carry an identity.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace ost::platform {

// Windows' SERVICE_* state values.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Windows' SERVICE_AUTO_START and SERVICE_ERROR_NORMAL.
inline constexpr uint32_t kServiceAutoStart = 2;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr uint32_t kServiceErrorNormal = 1;

// "open service failed: …": the service could not be opened.
inline constexpr ErrorKind kErrServiceCannotOpen{"open service failed"};
// "query service status failed: …": opened, but its status could not be read.
inline constexpr ErrorKind kErrServiceQueryFailed{"query service status failed"};
// The service does not exist (Windows error 1060); the cause of a
// kErrServiceCannotOpen error.
inline constexpr ErrorKind kErrServiceDoesNotExist{
    "The specified service does not exist as an installed service."};
// Creating a service whose name is taken (1073).
inline constexpr ErrorKind kErrServiceExists{"The specified service already exists."};
// Starting a service that runs (1056).
inline constexpr ErrorKind kErrServiceAlreadyRunning{
    "An instance of the service is already running."};

// What the install sequence compares and corrects. Every service is an
// own-process service running as the local system account.
struct ServiceConfig {
  std::string binaryPathName;  // the command line, quoted as Windows expects
  std::string displayName;
  std::string description;
  uint32_t startType = kServiceAutoStart;
  uint32_t errorControl = kServiceErrorNormal;
  bool operator==(const ServiceConfig&) const = default;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The state of `name` (connect rights, query-status rights). Errors: "SCM
  // connect failed: %w"; kErrServiceCannotOpen (wrapping kErrServiceDoesNotExist
  // when it is not installed); kErrServiceQueryFailed.
  virtual Result<ServiceState> QueryState(const std::string& name) = 0;

  // Creates an own-process, local-system service with `config` (its
  // description included). Errors: kErrServiceExists; "create service failed: %w".
  virtual Status Create(const std::string& name, const ServiceConfig& config) = 0;
  // The configuration of an existing service. Errors: "open existing service
  // failed: %w"; "query service config failed: %w".
  virtual Result<ServiceConfig> QueryConfig(const std::string& name) = 0;
  // Writes command line, display name, start type and error control. Error:
  // "update service config failed: %w".
  virtual Status ChangeConfig(const std::string& name, const ServiceConfig& config) = 0;
  // Writes the description alone.
  virtual Status SetDescription(const std::string& name, const std::string& description) = 0;

  // Asks the manager to start the service and returns at once. Errors:
  // kErrServiceCannotOpen; kErrServiceAlreadyRunning; "start service failed: %w".
  virtual Status Start(const std::string& name) = 0;
  // Sends the stop control and returns at once. Errors: kErrServiceCannotOpen;
  // "stop service failed: %w".
  virtual Status Stop(const std::string& name) = 0;
  // Marks the service for deletion. Errors: kErrServiceCannotOpen; "delete
  // service failed: %w".
  virtual Status Delete(const std::string& name) = 0;

  // Sets the string value `valueName` under the service's registry key
  // (HKLM\SYSTEM\CurrentControlSet\Services\<name>), creating the key when it
  // cannot be opened. Errors: "не удалось открыть/создать раздел реестра: %w";
  // "не удалось задать значение %s: %w".
  virtual Status SetRegistryValue(const std::string& name, const std::string& valueName,
                                  const std::string& value) = 0;
  // Replaces the service's DACL with the one of the SDDL string `sddl`.
  virtual Status SetSecurity(const std::string& name, const std::string& sddl) = 0;
};

// The system's manager: the Service Control Manager on Windows; on POSIX a
// manager without services, whose every call fails.
std::unique_ptr<ServiceManager> SystemServiceManager();

}  // namespace ost::platform
