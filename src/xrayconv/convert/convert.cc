#include "xrayconv/convert/convert.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

namespace ost::xrayconv::convert {
namespace {

constexpr std::array<std::string_view, 4> kGroupTypes = {"url-test", "load-balance", "fallback",
                                                         "select"};

// Proxy names produced per trimmed outbound tag; std::map keeps the tags in
// ascending byte order, the order balancer members are taken in.
using TagNames = std::map<std::string, std::vector<std::string>>;

std::string groupType(const Options& opts) {
  const std::string t = ToLowerASCII(TrimSpace(opts.BalancerGroupType));
  for (std::string_view g : kGroupTypes) {
    if (t == g) return t;
  }
  return "url-test";
}

void buildBalancerGroups(Converter& c, Result& res, const xray::Config& cfg, size_t cfgIndex,
                         const std::vector<const xray::BalancingRule*>& balancers,
                         const TagNames& byTag) {
  if (balancers.empty()) return;
  std::set<std::string> routed;
  const bool routedKnown = cfg.Routing && !cfg.Routing->Rules.empty();
  if (cfg.Routing) {
    for (const auto& r : cfg.Routing->Rules) {
      if (!r) continue;
      std::string_view t = TrimSpace(r->BalancerTag);
      if (!t.empty()) routed.emplace(t);
    }
  }
  const std::string label = cfg.Label();
  for (size_t bi = 0; bi < balancers.size(); ++bi) {
    const xray::BalancingRule& b = *balancers[bi];
    const std::string tag(TrimSpace(b.Tag));
    c.setSource(Sprintf("config[%d].routing.balancers[%d] (%s)", cfgIndex, bi, tag));

    std::vector<std::string> members;
    for (const auto& [outTag, names] : byTag) {
      if (b.Selects(outTag)) members.insert(members.end(), names.begin(), names.end());
    }
    if (members.empty()) {
      c.warn("the balancer %q selected no node that could be converted; it was dropped", tag);
      continue;
    }

    std::string raw;
    if (label.empty()) {
      raw = tag;
    } else if (balancers.size() > 1) {
      raw = Sprintf("%s (%s)", label, tag);
    } else {
      raw = label;
    }
    mihomo::Group g;
    g.Name = c.uniqueName(raw);
    g.Type = groupType(c.opts());
    const std::string strategy = b.StrategyName();
    if (g.Type == "url-test" && (strategy == "random" || strategy == "roundrobin")) {
      c.warn(
          "the balancer uses the %s strategy, which spreads traffic; it became a url-test group "
          "that picks the fastest node (use -balancer-type load-balance to keep spreading it)",
          strategy);
    }
    if (g.Type == "load-balance") {
      g.Strategy = strategy == "roundrobin" ? "round-robin" : "consistent-hashing";
    }
    g.Note = Sprintf("Xray balancer %q, strategy %s", tag, b.StrategyDisplay());
    if (routedKnown && !routed.contains(tag)) {
      c.warn("no routing rule uses the balancer %q; its nodes were grouped anyway", tag);
    }
    for (const auto& m : members) res.balanced.insert(m);
    g.Members = std::move(members);
    res.Groups.push_back(std::move(g));

    const std::string fallbackTag(TrimSpace(b.FallbackTag));
    if (fallbackTag.empty()) continue;
    auto fb = byTag.find(fallbackTag);
    if (fb == byTag.end() || fb->second.empty()) {
      c.warn("fallbackTag %q does not name a converted outbound; it was dropped", fallbackTag);
      continue;
    }
    mihomo::Group& pool = res.Groups.back();
    const std::string outerName = pool.Name;
    pool.Name = c.uniqueClean(outerName + " pool");
    mihomo::Group outer;
    outer.Name = outerName;
    outer.Type = "fallback";
    outer.Members.push_back(pool.Name);
    outer.Members.insert(outer.Members.end(), fb->second.begin(), fb->second.end());
    outer.Note = Sprintf("Xray balancer fallbackTag %q", fallbackTag);
    for (const auto& n : fb->second) res.balanced.insert(n);
    res.Groups.push_back(std::move(outer));
  }
}

// The proxies one outbound produced: res.Proxies[first, first + count).
struct Produced {
  std::string source;  // the outbound's source label
  std::string tag;     // its trimmed tag
  std::string dialer;  // the tag its dialer-proxy names, empty without one
  size_t first = 0;
  size_t count = 0;
  bool dead = false;  // skipped afterwards, for a chain it cannot have
};

// `m` without `key`, the other keys in their order.
yamlx::Map without(const yamlx::Map& m, std::string_view key) {
  yamlx::Map out;
  for (size_t i = 0; i < m.Len(); ++i) {
    if (m.Keys()[i] != key) out.Set(m.Keys()[i], m.Values()[i]);
  }
  return out;
}

// Resolves the dialer chains of one configuration. The converters write the
// Xray outbound tag as dialer-proxy; it becomes the first proxy name that
// outbound produced (names are made unique and may carry a prefix). A chain
// through a freedom outbound dials directly anyway, so its key is dropped with
// a warning. Every other chain mihomo cannot have (its hop was skipped, is not
// a proxy, is missing, or leads back to the outbound) skips the outbound: the
// exit node dialled without its first hop would expose the user's address.
// Skipping one outbound can break the chain of another, so this runs until
// nothing changes. `protocols` maps every tag of the configuration to its
// normalised protocol. Returns the skip reasons, by source label, in order.
std::vector<std::pair<std::string, std::string>> resolveDialerProxies(
    Converter& c, Result& res, std::vector<Produced>& produced, TagNames& byTag,
    const std::map<std::string, std::string>& protocols) {
  std::map<std::string, size_t> alive;  // tag -> index in `produced`
  for (size_t i = 0; i < produced.size(); ++i) {
    if (!produced[i].tag.empty() && !alive.contains(produced[i].tag)) alive[produced[i].tag] = i;
  }
  std::vector<std::pair<std::string, std::string>> skipped;
  auto kill = [&](Produced& p, std::string reason) {
    p.dead = true;
    if (!p.tag.empty()) {
      alive.erase(p.tag);
      byTag.erase(p.tag);
    }
    skipped.emplace_back(p.source, std::move(reason));
  };
  // Where the chain that starts at `p` goes wrong, or nullopt when it works.
  auto broken = [&](const Produced& p) -> std::optional<std::string> {
    const std::string& target = p.dialer;
    if (target == p.tag) return Sprintf("dialer-proxy %q names the outbound itself", target);
    auto proto = protocols.find(target);
    if (proto == protocols.end()) {
      return Sprintf("dialer-proxy %q names no outbound of this configuration", target);
    }
    if (proto->second == "freedom") return std::nullopt;
    if (IsNonProxyProtocol(proto->second)) {
      return Sprintf("dialer-proxy %q names a %s outbound, which mihomo cannot dial through",
                     target, proto->second.empty() ? std::string("protocol-less") : proto->second);
    }
    if (!alive.contains(target)) {
      return Sprintf("dialer-proxy %q names an outbound that was skipped", target);
    }
    // Follow the chain; coming back to `p` is a loop.
    std::set<std::string> seen{p.tag};
    for (std::string hop = target; !hop.empty();) {
      if (!seen.insert(hop).second) return Sprintf("the dialer chain through %q loops", target);
      auto it = alive.find(hop);
      if (it == alive.end()) break;
      hop = produced[it->second].dialer;
    }
    return std::nullopt;
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (Produced& p : produced) {
      if (p.dead || p.dialer.empty()) continue;
      if (auto reason = broken(p)) {
        kill(p, std::move(*reason));
        changed = true;
      }
    }
  }
  for (Produced& p : produced) {
    if (p.dead || p.dialer.empty()) continue;
    auto it = alive.find(p.dialer);
    for (size_t i = p.first; i < p.first + p.count; ++i) {
      yamlx::Map& m = res.Proxies[i];
      if (it != alive.end()) {
        const Produced& hop = produced[it->second];
        m.Set("dialer-proxy", *res.Proxies[hop.first].Get("name"));
      } else {
        m = without(m, "dialer-proxy");
      }
    }
    if (it == alive.end()) {
      c.setSource(p.source);
      c.warn("dialer-proxy %q names a freedom outbound, which dials directly; it was dropped",
             p.dialer);
    }
  }
  // Remove the proxies of the outbounds skipped here, last first so that the
  // earlier ranges keep their places.
  for (auto it = produced.rbegin(); it != produced.rend(); ++it) {
    if (!it->dead) continue;
    res.Proxies.erase(res.Proxies.begin() + static_cast<std::ptrdiff_t>(it->first),
                      res.Proxies.begin() + static_cast<std::ptrdiff_t>(it->first + it->count));
    res.Converted -= static_cast<int>(it->count);
  }
  return skipped;
}

}  // namespace

std::vector<std::string> Result::Selectable() const {
  std::set<std::string> grouped;
  for (const auto& g : Groups) grouped.insert(g.Members.begin(), g.Members.end());
  std::vector<std::string> out;
  for (const auto& g : Groups) {
    if (!grouped.contains(g.Name)) out.push_back(g.Name);
  }
  for (const auto& p : Proxies) {
    const yamlx::Value* v = p.Get("name");
    if (v == nullptr) continue;
    const std::string* n = v->As<std::string>();
    if (n != nullptr && !balanced.contains(*n)) out.push_back(*n);
  }
  return out;
}

// What the outbounds of the configuration being added produced so far.
struct Conversion::Open {
  size_t index = 0;  // of the configuration
  TagNames byTag;
  std::map<std::string, std::string> protocols;  // tag -> normalised protocol
  std::vector<Produced> produced;
  // Handed-over outbounds kept until the configuration shows two proxy
  // outbounds (or ends): with one, that outbound may take the label as name.
  xray::List<xray::Outbound> held;
  size_t proxyOutbounds = 0;  // among `held`
  bool converting = false;    // outbounds are converted as they are handed over
};

Conversion::Conversion(const Options& opts, ConverterLookup lookup) : opts_(opts), lookup_(lookup) {
  c_.emplace(opts_, res_);
}

Conversion::~Conversion() = default;

namespace {

// Drops the records of a converted outbound that only its own converter reads.
void releaseConverted(xray::Outbound& ob) {
  ob.Settings = {};
  ob.Mux.reset();
  if (!ob.StreamSettings) return;
  xray::StreamSettings kept;
  kept.Network = std::move(ob.StreamSettings->Network);
  kept.Type = std::move(ob.StreamSettings->Type);
  kept.Security = std::move(ob.StreamSettings->Security);
  kept.Sockopt = std::move(ob.StreamSettings->Sockopt);
  *ob.StreamSettings = std::move(kept);
}

std::string normalizedProtocol(const xray::Outbound& ob) {
  return ToLowerASCII(TrimSpace(ob.Protocol));
}

}  // namespace

ost::Status Conversion::Add(const xray::Config& cfg) { return add(cfg, nullptr); }

ost::Status Conversion::Add(xray::Config&& cfg) { return add(cfg, &cfg); }

ost::Status Conversion::add(const xray::Config& cfg, xray::Config* consumed) {
  Open st;
  st.index = next_++;
  return addWhole(st, cfg, consumed);
}

ost::Status Conversion::addWhole(Open& st, const xray::Config& cfg, xray::Config* consumed) {
  size_t proxyOutbounds = 0;
  for (const auto& ob : cfg.Outbounds) {
    if (ob && !IsNonProxyProtocol(normalizedProtocol(*ob))) ++proxyOutbounds;
  }
  const std::string preferred =
      proxyOutbounds == 1 && cfg.Balancers().empty() ? cfg.Label() : std::string();
  for (size_t oi = 0; oi < cfg.Outbounds.size(); ++oi) {
    const auto& ob = cfg.Outbounds[oi];
    if (!ob) continue;
    xray::Outbound* mine = consumed != nullptr ? &*consumed->Outbounds[oi] : nullptr;
    if (auto s = addOutbound(st, oi, *ob, preferred, mine); !s) return s;
  }
  return finishConfig(st, cfg);
}

ost::Status Conversion::addOutbound(Open& st, size_t oi, const xray::Outbound& ob,
                                    const std::string& preferred, xray::Outbound* consumed) {
  Converter& c = *c_;
  Result& res = res_;
  const std::string protocol = normalizedProtocol(ob);
  if (std::string_view t = TrimSpace(ob.Tag); !t.empty()) {
    st.protocols.emplace(std::string(t), protocol);
  }
  if (IsNonProxyProtocol(protocol)) return {};
  c.setSource(Sprintf("config[%d].outbounds[%d] (%s)", st.index, oi, protocol));

  auto proxies = [&]() -> ost::Result<std::vector<yamlx::Map>> {
    auto fn = lookup_(protocol);
    if (!fn) return fn.error();
    return (*fn)(c, ob, preferred);
  }();
  if (!proxies) {
    if (opts_.Strict) return Errorf("%s: %w", c.source(), proxies.error());
    c.skip(proxies.error().Text());
    return {};
  }
  if (consumed != nullptr) releaseConverted(*consumed);
  const std::string tag(TrimSpace(ob.Tag));
  std::string dialer;
  if (!proxies->empty()) {
    if (const yamlx::Value* v = proxies->front().Get("dialer-proxy")) {
      if (const std::string* t = v->As<std::string>()) dialer = *t;
    }
  }
  st.produced.push_back(
      Produced{c.source(), tag, std::move(dialer), res.Proxies.size(), proxies->size()});
  for (auto& p : *proxies) {
    if (!tag.empty()) {
      const yamlx::Value* n = p.Get("name");
      if (n != nullptr && n->As<std::string>() != nullptr) {
        st.byTag[tag].push_back(*n->As<std::string>());
      }
    }
    res.Proxies.push_back(std::move(p));
    ++res.Converted;
  }
  return {};
}

ost::Status Conversion::finishConfig(Open& st, const xray::Config& cfg) {
  Converter& c = *c_;
  for (auto& [source, reason] :
       resolveDialerProxies(c, res_, st.produced, st.byTag, st.protocols)) {
    if (opts_.Strict) return Errorf("%s: %s", source, reason);
    c.setSource(source);
    c.skip(std::move(reason));
  }
  buildBalancerGroups(c, res_, cfg, st.index, cfg.Balancers(), st.byTag);
  return {};
}

void Conversion::takeOutbound(size_t oi, xray::Opt<xray::Outbound>& ob) {
  if (failure_ || restart_) return;
  if (!open_) {
    open_ = std::make_unique<Open>();
    open_->index = next_++;
  }
  Open& st = *open_;
  ost::Status s;
  if (st.converting) {
    if (ob) s = addOutbound(st, oi, *ob, std::string(), nullptr);
  } else {
    if (ob && !IsNonProxyProtocol(normalizedProtocol(*ob))) ++st.proxyOutbounds;
    st.held.push_back(std::move(ob));
    if (st.proxyOutbounds < 2) return;
    // With two proxy outbounds no outbound takes the label as name, so the
    // held ones and every later one are converted as they come.
    st.converting = true;
    xray::List<xray::Outbound> held = std::move(st.held);
    st.held.clear();
    for (size_t i = 0; i < held.size() && s; ++i) {
      if (held[i]) s = addOutbound(st, i, *held[i], std::string(), nullptr);
      held[i].reset();
    }
  }
  if (!s) failure_ = s.error();
}

void Conversion::takeConfig(xray::Config& cfg, size_t handed) {
  std::unique_ptr<Open> st = std::move(open_);
  if (failure_ || restart_) return;
  if (st == nullptr) {
    st = std::make_unique<Open>();
    st->index = next_++;
  }
  ost::Status s;
  if (!st->converting) {
    // Too few proxy outbounds were handed over to tell their names: the
    // configuration is added whole, with the held outbounds in their places.
    if (!st->held.empty()) {
      for (auto& ob : cfg.Outbounds) st->held.push_back(std::move(ob));
      cfg.Outbounds = std::move(st->held);
      st->held.clear();
    }
    s = addWhole(*st, cfg, &cfg);
  } else {
    for (size_t k = 0; k < cfg.Outbounds.size() && s; ++k) {
      if (auto& ob = cfg.Outbounds[k]) {
        s = addOutbound(*st, handed + k, *ob, std::string(), &*ob);
      }
    }
    if (s) s = finishConfig(*st, cfg);
  }
  if (!s) failure_ = s.error();
}

void Conversion::discardOpen() {
  if (!open_) return;
  if (open_->converting) {
    // Proxies, names and diagnostics of the configuration are already in the
    // result; rather than undo them, the conversion starts over.
    restart_ = true;
  } else {
    next_ = open_->index;
  }
  open_.reset();
}

void Conversion::startOver() {
  res_ = Result();
  c_.emplace(opts_, res_);
  next_ = 0;
  failure_.reset();
  open_.reset();
  restart_ = false;
}

ost::Result<size_t> Conversion::AddInput(std::string_view input) {
  const auto whole = [this](xray::Config& cfg) {
    if (failure_) return;
    if (auto st = Add(std::move(cfg)); !st) failure_ = st.error();
  };
  // Outbounds are taken one at a time only when starting over cannot lose
  // configurations added before.
  if (next_ != 0) return xray::ForEachConfig(input, whole);
  xray::ConfigHandlers handlers;
  handlers.outbound = [this](size_t oi, xray::Opt<xray::Outbound>& ob) { takeOutbound(oi, ob); };
  handlers.config = [this](xray::Config& cfg, size_t handed) { takeConfig(cfg, handed); };
  handlers.discard = [this] { discardOpen(); };
  auto n = xray::ForEachConfig(input, handlers);
  if (!n || !restart_) return n;
  // A configuration converted in part was read again whole (the fast reader
  // left it to the general one, which may read it otherwise, say with a later
  // duplicate outbounds key): the input is converted again, each
  // configuration whole.
  startOver();
  return xray::ForEachConfig(input, whole);
}

Result Conversion::Finish() {
  std::stable_partition(res_.Diagnostics.begin(), res_.Diagnostics.end(),
                        [](const Diagnostic& d) { return d.Fatal; });
  return std::move(res_);
}

ost::Result<Result> Convert(const std::vector<xray::Config>& configs, const Options& opts) {
  return Convert(configs, opts, &ConverterFor);
}

ost::Result<Result> Convert(const std::vector<xray::Config>& configs, const Options& opts,
                            ConverterLookup lookup) {
  Conversion conv(opts, lookup);
  for (const auto& cfg : configs) {
    if (auto st = conv.Add(cfg); !st) return st.error();
  }
  return conv.Finish();
}

}  // namespace ost::xrayconv::convert
