// Profiles published in DNS TXT records, fetched over DNS-over-HTTPS with the
// JSON query interface of public resolvers, so they work whatever DNS the
// system uses.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "foundation/paths.h"
#include "platform/env.h"
#include "profiles/profile_store.h"

namespace ost::profiles {

// The resolvers queried by default, in order (Cloudflare, Google, Quad9).
std::vector<std::string> DefaultDoHResolvers();

// The resolver list: the setting "doh_resolvers" (a JSON array of URLs), with
// the defaults above when it is missing, unreadable or empty.
std::vector<std::string> LoadDoHResolvers(platform::Env& env, const foundation::Layout& layout);

struct DoHOptions {
  std::vector<std::string> resolvers = DefaultDoHResolvers();
  // Time limit of each query.
  std::chrono::milliseconds timeout{std::chrono::seconds(8)};
  // Trust anchors replacing the system's store (tests); empty: the system's.
  std::string caFile;
};

// The concatenation of the quoted character strings of a TXT record's data
// (DNS splits long records into strings of at most 255 bytes); unquoted data
// is returned trimmed but otherwise unchanged.
std::string cleanTXTData(std::string_view raw);

// A TXT text of `domain` (a bare domain, or a URL whose host is used) from the
// first resolver that has one: the longest that is a subscription URL or a
// profile document, else the longest. A domain with a port is refused ("домен
// не может содержать порт: %s"). When every resolver fails, the last failure is
// returned.
Result<std::string> ResolveConfigViaDNS(const Context& ctx, std::string_view domain,
                                        const DoHOptions& opts = {});

// Imports a profile document published in DNS as a new local profile: the
// text itself, or what it decodes to as standard Base64 (an optional "base64:"
// prefix removed) when that yields something. Goes through a temporary file
// that never outlives the call. Returns the new profile's ID.
Result<std::string> ImportDNSConfigText(platform::Env& env, ProfileStore& store,
                                        std::string_view text, const std::string& name);

}  // namespace ost::profiles
