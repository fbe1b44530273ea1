// SHA-256 and random bytes through OpenSSL.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/encoding.h"
#include "base/format.h"
#include "platform/crypto.h"

namespace ost::platform {

// failedOp keeps the first failure: later Update calls do nothing, and HexDigest reports that
// operation. finished makes the digest single-use.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  const char* failedOp = nullptr;  // the first failure, null while all went well
  bool finished = false;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // A failed setup does not throw; the error surfaces only when HexDigest is called.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    state_->failedOp = "EVP_DigestInit";
  }
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  if (state_->failedOp != nullptr || state_->finished) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    state_->failedOp = "EVP_DigestUpdate";
  }
}

Result<std::string> Sha256::HexDigest() {
  if (state_->finished) return Error("sha256: the digest was already taken");
  if (state_->failedOp != nullptr) return Error(Sprintf("sha256: %s failed", state_->failedOp));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // finished is set before finalizing, so even after EVP_DigestFinal_ex fails, later calls report
  // the digest as already taken.
  state_->finished = true;
  if (EVP_DigestFinal_ex(state_->ctx, digest, &n) != 1)
    return Error("sha256: EVP_DigestFinal failed");
  // n is the length OpenSSL reports, 32 bytes for SHA-256, which is then hex-encoded.
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), n));
}

Result<std::string> Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so larger requests are filled in chunks of at most INT_MAX;
    // an n of 0 returns an empty string without calling it.
    const int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Error("random: RAND_bytes failed");
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

}  // namespace ost::platform
