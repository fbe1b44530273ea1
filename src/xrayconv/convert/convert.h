// The driver of the Xray-to-mihomo conversion: walks the parsed configurations,
// hands every proxy outbound to the converter of its protocol, gives every
// proxy and group a unique, clean name, turns routing balancers into proxy
// groups and collects a diagnostic for everything skipped or changed.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "xrayconv/mihomo/document.h"
#include "xrayconv/xray/model.h"
#include "xrayconv/yamlx/yamlx.h"

namespace ost::xrayconv::convert {

struct Options {
  bool UDP = false;               // give every proxy udp: true
  bool SkipCertVerify = false;    // skip-cert-verify wherever TLS settings are written
  std::string ClientFingerprint;  // fingerprint to write when the source names none
  std::string NamePrefix;         // put before every proxy and group name
  bool Strict = false;            // abort at the first outbound that cannot be converted
  std::string BalancerGroupType;  // url-test (default), load-balance, fallback or select
};

struct Diagnostic {
  std::string Source;  // where in the input: "config[0].outbounds[1] (vless)"
  std::string Message;
  bool Fatal = false;  // true: the outbound was skipped; false: a setting was dropped or changed

  // "skipped: <source>: <message>" or "warning: <source>: <message>".
  std::string String() const;
};

struct Result {
  std::vector<yamlx::Map> Proxies;      // in production order
  std::vector<mihomo::Group> Groups;    // in creation order
  std::vector<Diagnostic> Diagnostics;  // skipped notices first, then warnings
  int Converted = 0;                    // proxies produced
  int Skipped = 0;                      // outbounds skipped
  std::set<std::string> balanced;       // proxies some balancer group took as a member

  // The names for the top-level selector: groups that are no group's member, in
  // group order, then proxies not taken by a balancer, in proxy order.
  std::vector<std::string> Selectable() const;
};

// The state of one Convert call, handed to the protocol converters.
class Converter {
 public:
  Converter(const Options& opts, Result& res);

  const Options& opts() const { return opts_; }

  // The name of a proxy: the preferred name, else the tag unless it is generic,
  // else "<protocolWord>-<host>:<port>"; prefixed, cleaned and made unique.
  std::string name(std::string_view preferred, std::string_view tag, std::string_view protocolWord,
                   std::string_view host, int64_t port);

  // Appends a warning for the item being converted.
  template <class... A>
  void warn(std::string_view format, const A&... args) {
    addDiagnostic(Sprintf(format, args...), false);
  }

  // Appends a skipped notice for the item being converted and counts it.
  void skip(std::string message);

  // Prefixes, cleans and makes unique a group or proxy name.
  std::string uniqueName(std::string_view raw);
  // Cleans and makes unique a name that already carries the prefix.
  std::string uniqueClean(std::string_view name);

  void setSource(std::string src) { src_ = std::move(src); }
  const std::string& source() const { return src_; }

 private:
  void addDiagnostic(std::string message, bool fatal);
  std::string makeUnique(const std::string& clean);

  const Options& opts_;
  Result& res_;
  std::unordered_map<std::string, int> used_;
  std::string src_;
};

// A protocol converter: the proxy maps of one outbound (one per server endpoint)
// or an error, in which case nothing of the outbound is kept.
using ProtocolConverter = ost::Result<std::vector<yamlx::Map>> (*)(Converter& c,
                                                                   const xray::Outbound& ob,
                                                                   std::string_view preferredName);

// The converter of a normalised protocol name, or the reason there is none
// ("unsupported protocol %q" and the like).
using ConverterLookup = ost::Result<ProtocolConverter> (*)(std::string_view protocol);
ost::Result<ProtocolConverter> ConverterFor(std::string_view protocol);

// True for the protocols that are not proxies and are passed over silently.
bool IsNonProxyProtocol(std::string_view normalizedProtocol);

// One conversion fed one configuration at a time, for a caller that reads
// configurations as a stream (xray::ForEachConfig) and so never holds them all.
// Adding the configurations in order and finishing gives what Convert gives.
class Conversion {
 public:
  explicit Conversion(const Options& opts, ConverterLookup lookup = &ConverterFor);
  Conversion(const Conversion&) = delete;
  Conversion& operator=(const Conversion&) = delete;
  ~Conversion();

  // Converts the next configuration. Fails only in strict mode, at the first
  // outbound that cannot be converted; the conversion is then to be abandoned.
  ost::Status Add(const xray::Config& cfg);
  // The same for a configuration the conversion may consume: the records that
  // only an outbound's own converter reads (its protocol settings, security and
  // transport records) are released as soon as it is converted, so that a
  // configuration with thousands of outbounds never holds all of them beside all
  // the proxies made from them. Tag, protocol, proxySettings and sockopt stay.
  ost::Status Add(xray::Config&& cfg);
  // Reads the configurations of `input` one at a time (xray::ForEachConfig) and
  // adds each as soon as it is read. Fails with the reading error; otherwise
  // gives how many configurations were read. A strict-mode failure stops the
  // adding and is kept in Failure(); the reading still runs to the end, so an
  // unreadable input is reported before it.
  //
  // On a fresh conversion, once a configuration shows two proxy outbounds (so
  // that none of them is named after the configuration's label), its outbounds
  // are converted one at a time as they are read and their records dropped at
  // once: a configuration with thousands of outbounds is never held whole. Its
  // dialer chains and balancers are resolved when the configuration ends.
  ost::Result<size_t> AddInput(std::string_view input);
  const std::optional<ost::Error>& Failure() const { return failure_; }
  // The result; call once, after the last Add.
  Result Finish();

 private:
  struct Open;  // the configuration being added

  ost::Status add(const xray::Config& cfg, xray::Config* consumed);
  ost::Status addWhole(Open& st, const xray::Config& cfg, xray::Config* consumed);
  // Converts one outbound of the open configuration; `consumed`, when not null,
  // is the same outbound, whose records may be released once it is converted.
  ost::Status addOutbound(Open& st, size_t oi, const xray::Outbound& ob,
                          const std::string& preferred, xray::Outbound* consumed);
  // Resolves the dialer chains and builds the balancer groups of a configuration
  // whose outbounds were all added.
  ost::Status finishConfig(Open& st, const xray::Config& cfg);
  // The receivers of AddInput's reading.
  void takeOutbound(size_t oi, xray::Opt<xray::Outbound>& ob);
  void takeConfig(xray::Config& cfg, size_t handed);
  void discardOpen();
  void startOver();

  const Options opts_;
  const ConverterLookup lookup_;
  Result res_;
  std::optional<Converter> c_;  // always set; re-made when the conversion starts over
  size_t next_ = 0;
  std::optional<ost::Error> failure_;
  std::unique_ptr<Open> open_;  // whose outbounds are being handed over
  bool restart_ = false;        // a configuration converted in part is read again
};

// Converts every proxy outbound of `configs`. Fails only in strict mode, with
// "<source>: <converter error>".
ost::Result<Result> Convert(const std::vector<xray::Config>& configs, const Options& opts);
// The same with another protocol table (tests).
ost::Result<Result> Convert(const std::vector<xray::Config>& configs, const Options& opts,
                            ConverterLookup lookup);

// Prefixless cleaning of a name: trimmed, control characters removed, invalid
// UTF-8 replaced, cut to at most 120 bytes on a character boundary; "proxy"
// when nothing is left.
std::string CleanName(std::string_view name);

}  // namespace ost::xrayconv::convert
