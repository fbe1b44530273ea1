/*
 * Talks to the privileged helper with one connection per request. Each public method builds its
 * params, and CallMethod sends them through sendRequest and names the method in any failure.
 * sendRequest dials the pipe, sets one deadline for the whole exchange, writes
 * EncodeHelperRequest's line, reads a single JSON value with ReadOneValue and decodes it with
 * DecodeResponse. The decoders build error texts in the form Go's encoding/json uses, and the
 * encoder escapes characters the way Go's does.
 */
#include "wininteg/helper_client.h"

#include "base/format.h"
#include "base/utf8.h"

namespace ost::wininteg {
namespace {

using Clock = std::chrono::steady_clock;

// Go's name of a JSON value's kind in an unmarshalling error.
std::string_view KindName(const json::Json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  if (j.is_object()) return "object";
  // Any value that none of the checks above match is reported as "null".
  return "null";
}

// E.g. {"ok":"yes"} gives "json: cannot unmarshal string into Go struct field HelperResponse.ok of
// type bool".
Error FieldTypeError(const json::Json& j, std::string_view field, std::string_view type) {
  return Error(Sprintf("json: cannot unmarshal %s into Go struct field %s of type %s", KindName(j),
                       field, type));
}

// Where the first JSON value of `buf` (starting at `start`, not a blank) ends;
// npos while it is incomplete. Containers and strings are scanned with their
// escapes; anything else ends at the first blank or delimiter.
size_t ValueEnd(std::string_view buf, size_t start) {
  // Precondition: start < buf.size(); ReadOneValue only calls this after finding a non-blank
  // character.
  const char first = buf[start];
  // A top-level string goes through the container loop too: its opening quote sets inString, and
  // its closing quote at depth 0 ends it.
  if (first == '{' || first == '[' || first == '"') {
    // One counter serves both braces and brackets; the kinds are not paired here, and that is left
    // to the parse in DecodeResponse.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t i = start; i < buf.size(); ++i) {
      const char c = buf[i];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
          // Inside a container the depth is above zero, so a closing quote there does not end the
          // value.
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth <= 0) {
        return i + 1;
      }
    }
    // Still open: the caller has to read more bytes.
    return std::string_view::npos;
  }
  // Numbers and literals run up to the first blank or delimiter, e.g. "123 " ends at index 3, the
  // blank, which is excluded.
  for (size_t i = start; i < buf.size(); ++i) {
    const char c = buf[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' ||
        c == '{' || c == '[' || c == '"') {
      return i;
    }
  }
  // No terminator yet; at end of stream ReadOneValue takes the rest as the value.
  return std::string_view::npos;
}

// Transport failures and "ok": false answers of one method, in its words.
Status CallMethod(HelperClient& c, const std::string& method,
                  const std::optional<json::OrderedJson>& params, HelperResponse* out = nullptr) {
  auto resp = c.sendRequest(method, params);
  // Connect, write, read and decode failures all arrive here and are wrapped with %w.
  if (!resp) return Errorf("helper %s failed: %w", method, resp.error());
  // An answer without "ok" also lands here, because HelperResponse::OK defaults to false.
  if (!resp->OK) return Error(Sprintf("helper %s error: %s", method, resp->Error));
  // The response is copied out only on success, so `out` is untouched on any error.
  if (out) *out = std::move(*resp);
  return {};
}

}  // namespace

Result<std::string> ReadOneValue(io::Reader& in) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    // Searched again on every pass, so blanks that arrive before the value in separate chunks are
    // skipped.
    const size_t start = buf.find_first_not_of(" \t\r\n");
    if (start != std::string::npos) {
      // Anything after the first value is dropped, e.g. the second object of `{...} {"ok":false}`.
      if (size_t end = ValueEnd(buf, start); end != std::string::npos) {
        return buf.substr(start, end - start);
      }
    }
    // The size is checked only while the value is incomplete, so the buffer can exceed the limit
    // by up to one 4096-byte chunk before the refusal.
    if (buf.size() > kMaxHelperResponseBytes) {
      return Error(Sprintf("helper response larger than %d bytes", kMaxHelperResponseBytes));
    }
    auto n = in.Read(chunk, sizeof chunk);
    // Read errors, such as a passed deadline, are returned as they are; sendRequest wraps them.
    if (!n) return n.error();
    if (*n == 0) {
      // The stream closed with only blanks, or nothing at all, read so far.
      if (start == std::string::npos) return Error(kErrEOF);
      const char first = buf[start];
      // A container or string cut off by the end of the stream can never be completed.
      if (first == '{' || first == '[' || first == '"') return Error(kErrUnexpectedEOF);
      return buf.substr(start);  // a number or literal ends with the stream
    }
    buf.append(chunk, *n);
  }
}

Result<HelperResponse> DecodeResponse(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  const json::Json& j = *parsed;
  // E.g. the answer "\"ok\"" yields "cannot unmarshal string into Go value of type
  // HelperResponse".
  if (!j.is_object()) {
    return Error(
        Sprintf("json: cannot unmarshal %s into Go value of type HelperResponse", KindName(j)));
  }
  HelperResponse r;
  // An absent or null "ok" leaves OK false, which CallMethod then reports as an error answer.
  if (auto ok = j.find("ok"); ok != j.end() && !ok->is_null()) {
    if (!ok->is_boolean()) return FieldTypeError(*ok, "HelperResponse.ok", "bool");
    r.OK = ok->get<bool>();
  }
  if (auto err = j.find("error"); err != j.end() && !err->is_null()) {
    if (!err->is_string()) return FieldTypeError(*err, "HelperResponse.error", "string");
    // The helper's text ends up in messages: valid UTF-8, no control
    // characters, bounded.
    std::string msg = utf8::StripControls(err->get<std::string>());
    // The text is cut at a character boundary so it stays valid UTF-8, then marked with an
    // ellipsis.
    if (msg.size() > kMaxHelperErrorBytes) {
      msg = std::string(utf8::TruncateAtBoundary(msg, kMaxHelperErrorBytes)) + "…";
    }
    r.Error = std::move(msg);
  }
  // "data" is kept raw, and a present null stays a JSON null, which differs from an absent key for
  // DecodeCoreStatus.
  if (auto data = j.find("data"); data != j.end()) r.Data = *data;
  return r;
}

Result<CoreStatusData> DecodeCoreStatus(const std::optional<json::Json>& data) {
  // An absent "data" gives the error text Go's decoder reports for empty input.
  if (!data) return Error("unexpected end of JSON input");
  const json::Json& j = *data;
  CoreStatusData s;
  // A null "data" reads as a stopped core: running false, pid 0, no error.
  if (j.is_null()) return s;
  if (!j.is_object()) {
    return Error(
        Sprintf("json: cannot unmarshal %s into Go value of type CoreStatusData", KindName(j)));
  }
  if (auto v = j.find("running"); v != j.end() && !v->is_null()) {
    if (!v->is_boolean()) return FieldTypeError(*v, "CoreStatusData.running", "bool");
    s.running = v->get<bool>();
  }
  if (auto v = j.find("pid"); v != j.end() && !v->is_null()) {
    // Only an integral JSON number is accepted; "12" as a string is refused with an "int" type
    // error.
    if (!v->is_number_integer()) return FieldTypeError(*v, "CoreStatusData.pid", "int");
    s.pid = v->get<int64_t>();
  }
  if (auto v = j.find("error"); v != j.end() && !v->is_null()) {
    if (!v->is_string()) return FieldTypeError(*v, "CoreStatusData.error", "string");
    // Control characters are stripped here, but the text is not shortened.
    s.error = utf8::StripControls(v->get<std::string>());
  }
  return s;
}

std::string EncodeHelperRequest(const HelperRequest& req) {
  // "method" comes first; "params" is added only when it is present and not null, e.g. a ping
  // becomes {"method":"ping"}.
  json::OrderedJson j{{"method", req.Method}};
  if (req.Params && !req.Params->is_null()) j["params"] = *req.Params;
  const std::string compact = json::Dump(j);
  // As Go's encoder writes it: HTML-sensitive characters and the two line
  // separators JavaScript treats as line ends are escaped (they can occur only
  // inside strings).
  std::string out;
  out.reserve(compact.size() + 1);
  // The scan is byte by byte; every byte of a multi-byte UTF-8 character is 0x80 or above, so the
  // ASCII tests never match inside one.
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < compact.size() && compact[i + 1] == '\x80' &&
               (compact[i + 2] == '\xA8' || compact[i + 2] == '\xA9')) {
      out += compact[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  // The line feed ends the request; the ping line is 18 bytes in all.
  out += '\n';
  return out;
}

std::chrono::milliseconds getMethodTimeout(std::string_view method) {
  using std::chrono::milliseconds;
  // Names are matched exactly; any name not listed falls through to 10 s.
  if (method == "ping") return milliseconds(200);
  if (method == "start-core" || method == "stop-core") return milliseconds(3000);
  if (method == "core-status") return milliseconds(500);
  return milliseconds(10000);
}

Result<HelperResponse> HelperClient::sendRequest(const std::string& method,
                                                 const std::optional<json::OrderedJson>& params) {
  // The connect time-out is separate from the exchange deadline set next.
  auto conn = env_.Dial(pipeName_, kHelperConnectTimeout);
  if (!conn) return Errorf("connect to helper pipe failed: %w", conn.error());
  // The connection is closed on every path when it goes out of scope.
  (*conn)->SetDeadline(Clock::now() + getMethodTimeout(method));
  const std::string line = EncodeHelperRequest({method, params});
  // A failed write is also reported as "encode request failed".
  if (Status st = (*conn)->Write(line.data(), line.size()); !st) {
    return Errorf("encode request failed: %w", st.error());
  }
  auto text = ReadOneValue(**conn);
  (*conn)->Close();
  if (!text) return Errorf("decode response failed: %w", text.error());
  // The connection is already closed, so parsing holds no pipe open.
  auto resp = DecodeResponse(*text);
  if (!resp) return Errorf("decode response failed: %w", resp.error());
  return resp;
}

// Passing no params means the request has no "params" key.
Status HelperClient::Ping() { return CallMethod(*this, "ping", std::nullopt); }

Status HelperClient::StartCore(const StartCoreParams& p) {
  // The keys go out in this order; the test against the fake helper compares the exact text.
  json::OrderedJson params{{"corePath", p.CorePath},
                           {"binDir", p.BinDir},
                           {"runtimeConfig", p.RuntimeConfig},
                           {"args", p.Args}};
  return CallMethod(*this, "start-core", params);
}

Status HelperClient::StopCore() { return CallMethod(*this, "stop-core", std::nullopt); }

Result<CoreStatusData> HelperClient::CoreStatus() {
  HelperResponse resp;
  // The response is filled only if the call succeeded and the helper said ok.
  if (Status st = CallMethod(*this, "core-status", std::nullopt, &resp); !st) return st.error();
  // An absent "data" fails here, while a null one means stopped.
  auto status = DecodeCoreStatus(resp.Data);
  if (!status) return Errorf("helper core-status decode failed: %w", status.error());
  return status;
}

HelperClient NewHelperClient(platform::Env& env) {
#ifdef _WIN32
  // The fixed Windows pipe name.
  return HelperClient(env, std::string(kHelperPipeName));
#else
  // On POSIX the helper's socket lives in the temporary directory under a fixed name.
  return HelperClient(env, platform::JoinPath(env.TempDir(), "Ostrelune.Helper"));
#endif
}

}  // namespace ost::wininteg
