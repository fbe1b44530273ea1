// SHA-256 and the system's cryptographic random source: OpenSSL on POSIX, the
// Windows crypto API (BCrypt) on Windows.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ost::platform {

// Incremental SHA-256, for data that arrives in pieces (a file read in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `data` to the digest. A failure is kept and reported by HexDigest.
  void Update(std::string_view data);
  // The digest of everything added, as 64 lowercase hexadecimal digits. Call once.
  Result<std::string> HexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
Result<std::string> Sha256Hex(std::string_view data);

// `n` bytes from the system's cryptographic random source. Never returns
// weaker randomness: a failure of the source is an error.
Result<std::string> RandomBytes(size_t n);

}  // namespace ost::platform
