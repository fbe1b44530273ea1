// SHA-256 and random bytes from the Windows crypto API (BCrypt); no OpenSSL on
// Windows.
#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "platform/crypto.h"
#include "platform/windows/win_util.h"

namespace ost::platform {
namespace {

// NTSTATUS success and informational codes are non-negative; warnings and errors have the top bit
// set and so are negative.
bool Ok(NTSTATUS s) { return s >= 0; }

Error BcryptError(std::string_view op, NTSTATUS s) {
  return Error(Sprintf("%s: NTSTATUS 0x%08x", op, static_cast<uint32_t>(s)));
}

}  // namespace

// The BCrypt handles are released hash first, then the provider they were created from.
struct Sha256::State {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  // Zero works as "no failure" because success statuses are not recorded; Fail keeps only the
  // first failure and its operation.
  NTSTATUS failed = 0;  // the first failure, 0 while all went well
  const char* failedOp = nullptr;
  bool finished = false;

  void Fail(const char* op, NTSTATUS s) {
    if (failed == 0) {
      failed = s;
      failedOp = op;
    }
  }
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (alg != nullptr) ::BCryptCloseAlgorithmProvider(alg, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  NTSTATUS s = ::BCryptOpenAlgorithmProvider(&state_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!Ok(s)) {
    // Cleared so the destructor releases only handles that were really opened.
    state_->alg = nullptr;
    state_->Fail("BCryptOpenAlgorithmProvider", s);
    return;
  }
  s = ::BCryptCreateHash(state_->alg, &state_->hash, nullptr, 0, nullptr, 0, 0);
  if (!Ok(s)) {
    state_->hash = nullptr;
    state_->Fail("BCryptCreateHash", s);
  }
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  // After a failure or a finished digest, input is dropped silently; the error surfaces at
  // HexDigest. Lengths go in as ULONG, so data is fed in pieces of at most 2^30 bytes: 3 GiB
  // becomes three calls.
  while (!data.empty() && state_->failed == 0 && !state_->finished) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    const NTSTATUS s = ::BCryptHashData(
        state_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0);
    if (!Ok(s)) state_->Fail("BCryptHashData", s);
    data.remove_prefix(chunk);
  }
}

Result<std::string> Sha256::HexDigest() {
  // Checked before failures, so a second call always reports the digest as taken.
  if (state_->finished) return Error("sha256: the digest was already taken");
  if (state_->failed != 0) return BcryptError(state_->failedOp, state_->failed);
  unsigned char digest[32];
  const NTSTATUS s = ::BCryptFinishHash(state_->hash, digest, sizeof digest, 0);
  if (!Ok(s)) {
    state_->Fail("BCryptFinishHash", s);
    return BcryptError("BCryptFinishHash", s);
  }
  // Set only on success; a failed finish is recorded, so later calls return that failure.
  state_->finished = true;
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

Result<std::string> Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// n of zero skips the loop and returns an empty string; larger requests are filled in pieces of at
// most 2^30 bytes from the system-preferred generator.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - done, 1u << 30));
    const NTSTATUS s = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done),
                                         chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!Ok(s)) return BcryptError("BCryptGenRandom", s);
    done += chunk;
  }
  return out;
}

}  // namespace ost::platform
