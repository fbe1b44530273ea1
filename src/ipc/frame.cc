/*
 * Converts the IPC records to JSON and back, and moves them over a byte stream as frames: a 4-byte
 * little-endian length, then that many payload bytes. On the read side, ReadFramePayload checks
 * the length and reads the bytes, and DecodeRequest turns them into a Request. On the write side,
 * WriteFrame dumps a JSON value compactly and WritePayload adds the header. Validate checks a
 * decoded Request's fields as a step separate from decoding.
 */
#include "ipc/frame.h"

#include "base/format.h"

namespace ost::ipc {

// Keys are inserted in wire order: version and id, then result only when one is set, then error
// only when set.
json::OrderedJson ToJson(const Response& r) {
  json::OrderedJson j;
  j["version"] = r.version;
  j["id"] = r.id;
  // A cached encodedResult is parsed again and takes precedence over result; text that does not
  // parse becomes JSON null, not an error.
  if (r.encodedResult) {
    auto parsed = json::ParseOrdered(*r.encodedResult);
    j["result"] = parsed ? std::move(*parsed) : json::OrderedJson();
  } else if (r.result) {
    j["result"] = *r.result;
  }
  if (r.error) {
    j["error"] = json::OrderedJson::object();
    j["error"]["code"] = r.error->code;
    j["error"]["message"] = r.error->message;
  }
  return j;
}

json::OrderedJson ToJson(const Event& e) {
  json::OrderedJson j;
  j["version"] = e.version;
  j["sequence"] = e.sequence;
  j["event"] = e.event;
  return j;
}

json::OrderedJson ToJson(const Request& r) {
  json::OrderedJson j;
  j["version"] = r.version;
  j["id"] = r.id;
  j["method"] = r.method;
  if (!r.params.empty()) {
    auto p = json::ParseOrdered(r.params);
    // params is normally compact JSON from DecodeRequest; text that does not parse is sent as a
    // JSON string instead.
    j["params"] = p ? *p : json::OrderedJson(r.params);
  }
  return j;
}

Status DecodeRequest(std::string_view payload, Request& out) {
  auto doc = json::Parse(payload);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};  // null decodes into nothing, as an empty object would
  if (!doc->is_object()) {
    return Errorf("json: cannot unmarshal %s into Go value of type ipc.Request",
                  std::string(doc->type_name()));
  }
  // out is reset only after the payload proves to be an object, so a parse failure, null or a
  // non-object leaves it unchanged; an error later in the loop leaves it partly filled.
  out = Request{};
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key = it.key();
    const json::Json& v = it.value();
    if (key == "version") {
      if (v.is_null()) continue;
      // Only integers that fit int64 are accepted: "1", 1.5 and unsigned values above INT64_MAX
      // are errors, while null keeps the zero value.
      if (!v.is_number_integer() ||
          (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        return Error(
            "json: cannot unmarshal value into Go struct field Request.version of type int");
      }
      out.version = v.get<int64_t>();
    } else if (key == "id" || key == "method") {
      if (v.is_null()) continue;
      if (!v.is_string()) {
        return Errorf("json: cannot unmarshal %s into Go struct field Request.%s of type string",
                      std::string(v.type_name()), key);
      }
      (key == "id" ? out.id : out.method) = v.get<std::string>();
    } else if (key == "params") {
      // params of any JSON type is kept as compact text, so {"x": [1, 2]} becomes {"x":[1,2]}, and
      // null gives empty.
      out.params = v.is_null() ? std::string() : json::Dump(v);
    }
  }
  return {};
}

Result<std::string> ReadFramePayload(io::Reader& r) {
  unsigned char header[4];
  if (auto st = io::ReadFull(r, reinterpret_cast<char*>(header), 4); !st) return st.error();
  // Header bytes 10 00 00 00 give 16, as the lowest byte comes first.
  const uint32_t n = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                     static_cast<uint32_t>(header[2]) << 16 |
                     static_cast<uint32_t>(header[3]) << 24;
  // The length is checked before any payload byte is read, so a bad header never allocates or
  // consumes the bytes behind it.
  if (n == 0 || n > kMaxFrame) return Error(kErrFrameSize);
  std::string payload(n, '\0');
  if (auto st = io::ReadFull(r, payload.data(), n); !st) return st.error();
  return payload;
}

Status ReadFrame(io::Reader& r, Request& out) {
  auto payload = ReadFramePayload(r);
  if (!payload) return payload.error();
  return DecodeRequest(*payload, out);
}

Status WritePayload(io::Writer& w, std::string_view payload) {
  // Checking the length first means nothing, not even the header, is written for an empty or
  // oversized payload.
  if (payload.empty() || payload.size() > kMaxFrame) return Error(kErrFrameSize);
  const auto n = static_cast<uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                          static_cast<char>((n >> 16) & 0xFF), static_cast<char>((n >> 24) & 0xFF)};
  // A failed header write returns before the payload is attempted.
  if (auto st = w.Write(header, 4); !st) return st;
  return w.Write(payload.data(), payload.size());
}

Status WriteFrame(io::Writer& w, const json::OrderedJson& value) {
  return WritePayload(w, json::Dump(value));
}

Status Validate(const Request& r) {
  if (r.version != 1) return Errorf("unsupported IPC version %d", r.version);
  // The limits count bytes, not characters.
  if (r.id.empty() || r.id.size() > 128) return Error("invalid IPC request id");
  if (r.method.empty() || r.method.size() > 64) return Error("invalid IPC method");
  return {};
}

}  // namespace ost::ipc
