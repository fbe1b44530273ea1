/*
 * ReadFull loops on Reader::Read until `n` bytes arrive; StringReader answers those reads from its
 * own string.
 */
#include "base/io.h"

#include <algorithm>
#include <cstring>

namespace ost::io {

Status ReadFull(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.Read(buf + got, n - got);
    if (!k) return k.error();
    if (*k == 0) return Error(got == 0 ? kErrEOF : kErrUnexpectedEOF);
    got += *k;
  }
  return {};
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // At the end of the data, k is 0, which readers of a Reader take as end of stream.
  const size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace ost::io
