// The method table of the pipe: one row and one handler per method. A
// handler decodes nothing itself; it takes the decoded parameters, calls the
// lite service and shapes the answer.
#include "appcore/errors.h"
#include "backend/request_loop.h"

namespace ost::backend {
namespace {

Outcome none(Status st) {
  if (!st) return st.error();
  return Answer{};
}

Outcome value(json::OrderedJson v) { return Answer{std::move(v), nullptr}; }

Outcome profilesList(lite::LiteService& svc, const Params&, const Context&) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& p : svc.Profiles()) out.push_back(p);
  return value(std::move(out));
}

Outcome profilesAddURL(lite::LiteService& svc, const Params& p, const Context& ctx) {
  return none(svc.AddURL(ctx, p.name, p.url, p.convert));
}

Outcome profilesAddDNS(lite::LiteService& svc, const Params& p, const Context& ctx) {
  return none(svc.AddDNS(ctx, p.domain, p.name));
}

Outcome profilesAddLocal(lite::LiteService& svc, const Params& p, const Context&) {
  auto id = svc.AddLocal(p.path, p.name);
  if (!id) return id.error();
  return value(json::OrderedJson(*id));
}

Outcome profilesRefresh(lite::LiteService& svc, const Params& p, const Context& ctx) {
  return none(svc.Refresh(ctx, p.id));
}

Outcome profilesDelete(lite::LiteService& svc, const Params& p, const Context& ctx) {
  return none(svc.Delete(ctx, p.id));
}

Outcome profilesSelect(lite::LiteService& svc, const Params& p, const Context& ctx) {
  return none(svc.SelectProfile(ctx, p.id));
}

// The listing goes out as the text the service encoded; one too long for a
// frame is refused before it is read whole.
Outcome serversList(lite::LiteService& svc, const Params&, const Context&) {
  auto text = svc.ServersJSON(ipc::kMaxFrame);
  if (!text) return text.error();
  return Answer{std::nullopt, std::move(*text)};
}

Outcome serversSelect(lite::LiteService& svc, const Params& p, const Context& ctx) {
  return none(svc.SelectServer(ctx, p.profileId, p.group, p.name));
}

// Pinging nodes and connecting would start the core or touch the system proxy,
// which native lite mode refuses.
Outcome refuseOwnership(lite::LiteService&, const Params&, const Context&) {
  return Error(appcore::kErrNativeProxyOwnershipUnavailable);
}

Outcome snapshot(lite::LiteService& svc, const Params&, const Context&) {
  return value(json::OrderedJson(svc.Snapshot()));
}

Outcome stop(lite::LiteService& svc, const Params&, const Context& ctx) {
  return none(svc.Stop(ctx));
}

constexpr Method kMethods[] = {
    {"profiles.list", DecodeParams, profilesList},
    {"profiles.addURL", DecodeParams, profilesAddURL},
    {"profiles.addDNS", DecodeParams, profilesAddDNS},
    {"profiles.addLocal", DecodeParams, profilesAddLocal},
    {"profiles.refresh", DecodeParams, profilesRefresh},
    {"profiles.delete", DecodeParams, profilesDelete},
    {"profiles.select", DecodeParams, profilesSelect},
    {"servers.list", DecodeParams, serversList},
    {"servers.select", DecodeParams, serversSelect},
    {"servers.ping", DecodeParams, refuseOwnership},
    {"snapshot", DecodeParams, snapshot},
    {"connect", DecodeParams, refuseOwnership},
    {"stop", DecodeParams, stop},
    {"shutdown", DecodeParams, stop, /*endsLoop=*/true},
};

}  // namespace

std::span<const Method> Methods() { return kMethods; }

}  // namespace ost::backend
