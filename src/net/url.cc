/*
 * Escapes and unescapes text byte by byte, choosing per mode which characters stay as they are,
 * and splits absolute URLs into parts through libcurl's URL API. The four public escape functions
 * only pick a mode for the shared escape or unescape loop. ParseURL sets up curl globally, fills a
 * CURLU handle from the text, copies each part into a URL, and frees the handle on both the error
 * and the success path.
 */
#include "net/url.h"

#include <curl/curl.h>

#include "base/format.h"
#include "net/curl_global.h"

namespace ost::net {
namespace {

// Indexed by one nibble of a byte, so the byte 0x2F gives '2' and 'F'.
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class Mode { kPathSegment, kQueryComponent };

// Go's shouldEscape for the two modes used here.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // A path segment keeps the reserved characters that carry no meaning
      // inside one segment; a query component keeps none of them.
      if (mode == Mode::kPathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      // Everything unlisted is escaped in both modes, including '%', space and every byte from
      // 0x80 up; in query mode a space never reaches this function.
      return true;
  }
}

std::string escape(std::string_view s, Mode mode) {
  std::string out;
  // Escaping only grows the text, by two bytes for each escaped byte, so the input size is a lower
  // bound.
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Checked before shouldEscape so that query mode writes '+'; path mode goes on and writes
    // "%20".
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      // High nibble first: 0xD0 becomes "%D0".
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Fewer than two bytes after the '%' also fails: for "x%4", i is 1 and the size is 3; substr
      // clips at the end, so the error names "%4".
      if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
        return Errorf("invalid URL escape %q", s.substr(i, 3));
      }
      // Both hex cases are accepted: "%2f" gives 0x2F, a '/'.
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      // Skips both digits; the loop's ++i then moves past the second one.
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// "[::1]" with port "9090" gives "[::1]:9090".
std::string URL::HostPort() const { return Port.empty() ? Host : Host + ":" + Port; }

Result<URL> ParseURL(std::string_view url) {
  internal::GlobalInit();
  CURLU* u = curl_url();
  if (u == nullptr) return Error("curl_url failed");
  const std::string text(url);
  // CURLU_NON_SUPPORT_SCHEME lets URLs whose scheme libcurl does not support still parse.
  const CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Errorf("invalid URL %q: %s", url, curl_url_strerror(rc));
  }
  URL out;
  auto get = [&](CURLUPart part, std::string& dst) {
    char* v = nullptr;
    // A part the URL lacks leaves its field as the empty default.
    if (curl_url_get(u, part, &v, 0) == CURLUE_OK && v != nullptr) dst = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, out.Scheme);
  get(CURLUPART_HOST, out.Host);
  get(CURLUPART_PORT, out.Port);
  get(CURLUPART_PATH, out.Path);
  get(CURLUPART_QUERY, out.RawQuery);
  curl_url_cleanup(u);
  return out;
}

std::string PathEscape(std::string_view s) { return escape(s, Mode::kPathSegment); }

std::string QueryEscape(std::string_view s) { return escape(s, Mode::kQueryComponent); }

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::kPathSegment); }

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::kQueryComponent); }

}  // namespace ost::net
