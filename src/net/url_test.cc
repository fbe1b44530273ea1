/*
 * Checks the escape helpers and ParseURL against fixed tables. Each escape row is escaped in both
 * modes, and its expected texts are unescaped back to the input. A sweep of all 256 byte values
 * checks round trips, bad escapes check the exact error text, and URL rows check every part and
 * HostPort. Each row's name goes into its failure messages.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ost::net {
namespace {

// Expected texts follow Go's net/url (shouldEscape with encodePathSegment and
// encodeQueryComponent): what url.PathEscape / url.QueryEscape return.
TEST(EscapeTest, MatchesGoRules) {
  struct Case {
    std::string name, in, path, query;
  };
  // Besides the space, the modes differ only in the "kept in a path segment" row: "$&+:=@" stays
  // in a path and is escaped in a query, while ";" and "," are escaped in both.
  const std::vector<Case> cases = {
      {"empty", "", "", ""},
      {"unreserved", "aZ09-_.~", "aZ09-_.~", "aZ09-_.~"},
      {"space", "Auto Select", "Auto%20Select", "Auto+Select"},
      {"slash", "a/b", "a%2Fb", "a%2Fb"},
      {"question and hash", "what?#1", "what%3F%231", "what%3F%231"},
      {"percent", "100%", "100%25", "100%25"},
      {"kept in a path segment", "$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"segment separators", "a;b,c", "a%3Bb%2Cc", "a%3Bb%2Cc"},
      {"sub-delims Go escapes", "!*'()", "%21%2A%27%28%29", "%21%2A%27%28%29"},
      {"quotes and brackets", "\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D",
       "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"control bytes", std::string("\t\n\0\x7f", 4), "%09%0A%00%7F", "%09%0A%00%7F"},
      {"Cyrillic", "Россия", "%D0%A0%D0%BE%D1%81%D1%81%D0%B8%D1%8F",
       "%D0%A0%D0%BE%D1%81%D1%81%D0%B8%D1%8F"},
      {"flag emoji", "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5 JP", "%F0%9F%87%AF%F0%9F%87%B5%20JP",
       "%F0%9F%87%AF%F0%9F%87%B5+JP"},
      {"test URL", "http://cp.cloudflare.com/generate_204?a=1&b=2",
       "http:%2F%2Fcp.cloudflare.com%2Fgenerate_204%3Fa=1&b=2",
       "http%3A%2F%2Fcp.cloudflare.com%2Fgenerate_204%3Fa%3D1%26b%3D2"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(PathEscape(tc.in), tc.path) << tc.name;
    EXPECT_EQ(QueryEscape(tc.in), tc.query) << tc.name;
    auto path = PathUnescape(tc.path);
    // ASSERT ends the test here, because dereferencing a failed result below would be invalid.
    ASSERT_TRUE(path) << tc.name;
    EXPECT_EQ(*path, tc.in) << tc.name;
    auto query = QueryUnescape(tc.query);
    ASSERT_TRUE(query) << tc.name;
    EXPECT_EQ(*query, tc.in) << tc.name;
  }
}

TEST(EscapeTest, EveryByteRoundTrips) {
  std::string all;
  // The text holds NUL and every byte from 0x80 up, so it is built with push_back rather than
  // written as a literal.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string path = PathEscape(all);
  // No separator, '?', '#', space, ';' or ',' survives path escaping, so the result stays one
  // segment.
  EXPECT_EQ(path.find_first_of("/?# ;,"), std::string::npos) << path;
  // value_or("") turns an unescape failure into a mismatch with the 256-byte input rather than a
  // crash.
  EXPECT_EQ(PathUnescape(path).value_or(""), all);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)).value_or(""), all);
}

TEST(EscapeTest, UnescapeAsGoDoes) {
  struct Case {
    std::string name, in;
    std::string path, query;  // results, or the error text
  };
  // Only the "plus" row differs between modes: the path keeps '+', the query reads it as a space.
  const std::vector<Case> cases = {
      {"plus", "a+b", "a+b", "a b"},
      {"lower-case hex", "%2f%c3%a9", "/\xC3\xA9", "/\xC3\xA9"},
      {"bad digits", "x%zz", "invalid URL escape \"%zz\"", "invalid URL escape \"%zz\""},
      {"one digit at the end", "x%4", "invalid URL escape \"%4\"", "invalid URL escape \"%4\""},
      {"percent at the end", "x%", "invalid URL escape \"%\"", "invalid URL escape \"%\""},
      {"only the first three bytes named", "%g123", "invalid URL escape \"%g1\"",
       "invalid URL escape \"%g1\""},
  };
  // Gives the value on success and the error text on failure, so one column holds either.
  auto text = [](const Result<std::string>& r) { return r ? *r : r.error().Text(); };
  for (const Case& tc : cases) {
    EXPECT_EQ(text(PathUnescape(tc.in)), tc.path) << tc.name;
    EXPECT_EQ(text(QueryUnescape(tc.in)), tc.query) << tc.name;
  }
}

TEST(ParseURLTest, Parts) {
  struct Case {
    std::string name, in;
    bool ok;
    std::string scheme, host, port, path, query, hostPort;
  };
  // "full" expects the fragment dropped and the path and query still escaped; "bare host" expects
  // the path "/" although the URL names none.
  const std::vector<Case> cases = {
      {"full", "https://example.com:8443/a%20b/c?x=1&y=%2F#frag", true, "https", "example.com",
       "8443", "/a%20b/c", "x=1&y=%2F", "example.com:8443"},
      {"bare host", "http://127.0.0.1", true, "http", "127.0.0.1", "", "/", "", "127.0.0.1"},
      {"IPv6", "http://[::1]:9090/x", true, "http", "[::1]", "9090", "/x", "", "[::1]:9090"},
      {"other scheme", "ftp://127.0.0.1/x", true, "ftp", "127.0.0.1", "", "/x", "", "127.0.0.1"},
      {"no host", "file:///etc/hostname", true, "file", "", "", "/etc/hostname", "", ""},
      {"not a URL", "not a url", false, "", "", "", "", "", ""},
      {"empty", "", false, "", "", "", "", "", ""},
  };
  for (const Case& tc : cases) {
    Result<URL> u = ParseURL(tc.in);
    // Stops at a row whose success does not match, since its part fields would mean nothing.
    ASSERT_EQ(u.has_value(), tc.ok) << tc.name;
    if (!tc.ok) {
      // Only the prefix is checked, because the rest of the text comes from curl_url_strerror.
      EXPECT_TRUE(u.error().Text().starts_with("invalid URL ")) << tc.name;
      continue;
    }
    EXPECT_EQ(u->Scheme, tc.scheme) << tc.name;
    EXPECT_EQ(u->Host, tc.host) << tc.name;
    EXPECT_EQ(u->Port, tc.port) << tc.name;
    EXPECT_EQ(u->Path, tc.path) << tc.name;
    EXPECT_EQ(u->RawQuery, tc.query) << tc.name;
    EXPECT_EQ(u->HostPort(), tc.hostPort) << tc.name;
  }
}

}  // namespace
}  // namespace ost::net
