// Byte-stream interfaces, after Go's io.Reader / io.Writer, so framing code can
// run over a pipe, a socket or a buffer alike.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ost::io {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes; 0 means end of stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all `n` bytes or fails.
  virtual Status Write(const char* buf, size_t n) = 0;
};

// Reads exactly `n` bytes. Errors: kErrEOF when the stream ends before the
// first byte, kErrUnexpectedEOF when it ends after some, or the reader's error.
Status ReadFull(Reader& r, char* buf, size_t n);

// A reader over a fixed buffer (tests, fuzzing).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A writer that appends to a string (tests).
class StringWriter final : public Writer {
 public:
  Status Write(const char* buf, size_t n) override {
    out.append(buf, n);
    ++writes;
    return {};
  }
  std::string out;
  int writes = 0;
};

}  // namespace ost::io
