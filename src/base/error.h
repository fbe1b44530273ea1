// Error values: the text a user reads, an optional identity and a wrapped cause.
//
// Named errors are declared once as `inline constexpr ErrorKind kErrX{"text"}` and
// compared by address through the whole cause chain (like Go's errors.Is), never
// by text. Nothing throws across a module border: operations return Result<T> or
// Status.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ost {

// The identity of a named error. Compared by address, never by text.
struct ErrorKind {
  std::string_view text;
};

class Error {
 public:
  // A named error whose text is the kind's text.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor): named errors convert freely
  // A plain error with the given text and no identity.
  explicit Error(std::string text);
  // An error with the identity `kind` but a text of its own.
  Error(std::string text, const ErrorKind& kind);
  // An error with its own text that wraps `cause` (and optionally carries an identity).
  Error(std::string text, Error cause, const ErrorKind* kind = nullptr);

  const std::string& Text() const { return text_; }
  // The identity of this error itself (not of its causes); null for plain errors.
  const ErrorKind* Kind() const { return kind_; }
  // The wrapped error, or null.
  const Error* Cause() const { return cause_.get(); }
  // True iff this error or any error it wraps has the identity `kind`.
  bool Is(const ErrorKind& kind) const;

 private:
  std::string text_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}  // NOLINT: errors convert to results
  Result(const ErrorKind& kind) : Base(std::unexpect, Error(kind)) {}  // NOLINT
  Result(Base b) : Base(std::move(b)) {}                               // NOLINT
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

// Errors that every layer may return.
inline constexpr ErrorKind kErrEOF{"EOF"};
inline constexpr ErrorKind kErrUnexpectedEOF{"unexpected EOF"};

}  // namespace ost
