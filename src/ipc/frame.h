// The front door's wire format: 4-byte little-endian length-prefixed JSON
// frames of 1 to 1,048,576 payload bytes, and the four message records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "base/json/json.h"

namespace ost::ipc {

inline constexpr uint32_t kMaxFrame = 0x100000;
inline constexpr ErrorKind kErrFrameSize{"invalid IPC frame length"};
inline constexpr ErrorKind kErrShortWrite{"short write"};

struct Request {
  int64_t version = 0;
  std::string id;
  std::string method;
  // The raw `params` text (compact JSON); empty when absent or null.
  std::string params;
};

struct ErrorRecord {
  std::string code;
  std::string message;
};

struct Response {
  int64_t version = 1;
  std::string id;
  std::optional<json::OrderedJson> result;
  // The result as JSON text already encoded (a cached answer); when set it is
  // the result, in place of `result`.
  std::shared_ptr<const std::string> encodedResult;
  std::optional<ErrorRecord> error;
};

struct Event {
  int64_t version = 1;
  uint64_t sequence = 0;
  std::string event;
};

// Encodings with keys in the order the peer expects.
json::OrderedJson ToJson(const Response& r);
json::OrderedJson ToJson(const Event& e);
json::OrderedJson ToJson(const Request& r);

// Decodes a request payload: unknown keys are ignored, missing keys stay zero,
// a key of the wrong type is an error.
Status DecodeRequest(std::string_view payload, Request& out);

// Reads one frame's payload. Errors: the stream's own (kErrEOF, kErrUnexpectedEOF,
// time-outs) or kErrFrameSize, in which case the payload is not read.
Result<std::string> ReadFramePayload(io::Reader& r);

// Reads one frame and decodes it as a request.
Status ReadFrame(io::Reader& r, Request& out);

// Encodes `value` compactly and writes it as one frame: the length, then the
// payload, as two writes. Nothing is written when the payload is out of range.
Status WriteFrame(io::Writer& w, const json::OrderedJson& value);
Status WritePayload(io::Writer& w, std::string_view payload);

// Valid iff version is 1, id has 1..128 bytes and method 1..64 bytes.
Status Validate(const Request& r);

}  // namespace ost::ipc
