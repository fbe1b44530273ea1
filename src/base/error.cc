/*
 * Builds errors that hold their text, an optional kind address and a shared cause, and walks that
 * chain for identity checks.
 */
#include "base/error.h"

namespace ost {

Error::Error(const ErrorKind& kind) : text_(kind.text), kind_(&kind) {}

Error::Error(std::string text) : text_(std::move(text)) {}

Error::Error(std::string text, const ErrorKind& kind) : text_(std::move(text)), kind_(&kind) {}

Error::Error(std::string text, Error cause, const ErrorKind* kind)
    : text_(std::move(text)),
      kind_(kind),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

// Compares kind addresses, never text, following Cause() until null, so a kind anywhere in the
// chain matches.
bool Error::Is(const ErrorKind& kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->kind_ == &kind) return true;
  }
  return false;
}

}  // namespace ost
