// URLs: parsing (over libcurl's parser) and escaping by the rules of Go's
// net/url, so that names put into a path or query here read back unchanged
// through Go's url.PathUnescape / url.QueryUnescape on the server side.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ost::net {

// The parts of an absolute URL as written (nothing is decoded or re-cased).
struct URL {
  std::string Scheme;
  // Without the port; an IPv6 address keeps its brackets ("[::1]").
  std::string Host;
  // Empty when the URL names none.
  std::string Port;
  // The escaped path; "/" when the URL has none.
  std::string Path;
  // The escaped query without "?"; empty when absent.
  std::string RawQuery;

  // Host, plus ":" and the port when the URL names one.
  std::string HostPort() const;
};

// Parses an absolute URL of any scheme. Fails with "invalid URL %q: <reason>"
// for text that is not one. The host may be empty (a "file:///x" URL).
Result<URL> ParseURL(std::string_view url);

// Go's url.PathEscape: `s` as one path segment. Letters, digits and
// "-_.~$&+:=@" stay; every other byte (also "/", ";", ",", "?", "%", spaces
// and each byte of a UTF-8 sequence) becomes %XX with upper-case hex digits.
std::string PathEscape(std::string_view s);

// Go's url.QueryEscape: `s` as one query component. Letters, digits and
// "-_.~" stay, a space becomes "+", every other byte %XX.
std::string QueryEscape(std::string_view s);

// Go's url.PathUnescape: %XX sequences decoded, "+" kept. A "%" not followed
// by two hex digits fails with "invalid URL escape %q" naming at most three
// bytes from the "%".
Result<std::string> PathUnescape(std::string_view s);

// Go's url.QueryUnescape: as PathUnescape, and "+" becomes a space.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace ost::net
