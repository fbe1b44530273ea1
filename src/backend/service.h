// What the front door calls: the operations of the lite service, one per
// method of the pipe protocol. Results are JSON values in the order their keys
// must appear on the wire.
#pragma once

#include <memory>
#include <string>

#include "appcore/errors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace ost::backend {

// The fixed refusal of every step that would start the core or touch the
// system proxy while the engine runs in native lite mode (the controller's).
using appcore::kErrNativeProxyOwnershipUnavailable;

// A result already encoded as JSON text, sent as it is.
using EncodedJson = std::shared_ptr<const std::string>;

class Service {
 public:
  virtual ~Service() = default;
  virtual Result<json::OrderedJson> Profiles(const Context& ctx) = 0;
  virtual Status AddURL(const Context& ctx, const std::string& name, const std::string& url,
                        bool convert) = 0;
  virtual Status AddDNS(const Context& ctx, const std::string& domain, const std::string& name) = 0;
  virtual Result<std::string> AddLocal(const Context& ctx, const std::string& path,
                                       const std::string& name) = 0;
  virtual Status Refresh(const Context& ctx, const std::string& id) = 0;
  virtual Status Delete(const Context& ctx, const std::string& id) = 0;
  virtual Status SelectProfile(const Context& ctx, const std::string& id) = 0;
  // The listing as JSON text. A listing too long for a frame may be refused
  // with any error, before it is read whole.
  virtual Result<EncodedJson> Servers(const Context& ctx) = 0;
  virtual Status SelectServer(const Context& ctx, const std::string& profileId,
                              const std::string& group, const std::string& name) = 0;
  virtual Result<json::OrderedJson> Snapshot(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
  // Stops background work (the core supervisor's loop); the shutdown step calls
  // it once, before Stop.
  virtual void StopBackground() {}
};

}  // namespace ost::backend
