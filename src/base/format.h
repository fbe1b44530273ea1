// Go-style message formatting, so that message formats are written exactly as
// users read them: Sprintf("setting %q cannot be nil", name).
//
// Verbs: %s (text as it is), %d (decimal), %v (default form), %q (double-quoted
// with backslash escapes, as Go's strconv.Quote), %w (an Error's text; Errorf
// keeps the first one as the cause), %T (the Go name of the value's kind), plus
// %x %X %c %t %f %g %e with the usual flags, width and precision. %% is a percent
// sign. A verb without an argument prints %!v(MISSING), as Go does.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace ost {

// A value whose %v text and %T name are given explicitly (for JSON or YAML
// values, lists, maps).
struct FmtValue {
  std::string text;
  std::string_view goType;
};

class FmtArg {
 public:
  enum class Type { kString, kInt, kUint, kFloat, kBool, kError, kValue, kNil };

  FmtArg(const std::string& s) : type_(Type::kString), str_(s) {}    // NOLINT
  FmtArg(std::string_view s) : type_(Type::kString), str_(s) {}      // NOLINT
  FmtArg(const char* s) : type_(Type::kString), str_(s ? s : "") {}  // NOLINT
  FmtArg(bool b) : type_(Type::kBool), i_(b ? 1 : 0) {}              // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v)
      : type_(Type::kInt), i_(static_cast<int64_t>(v)), goType_(SignedName<T>()) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v)
      : type_(Type::kUint), u_(static_cast<uint64_t>(v)), goType_(UnsignedName<T>()) {}  // NOLINT
  FmtArg(double d) : type_(Type::kFloat), d_(d) {}                                       // NOLINT
  FmtArg(const Error& e) : type_(Type::kError), str_(e.Text()), err_(&e) {}              // NOLINT
  FmtArg(const FmtValue& v) : type_(Type::kValue), str_(v.text), goType_(v.goType) {}    // NOLINT
  FmtArg(std::nullptr_t) : type_(Type::kNil) {}                                          // NOLINT

  Type type() const { return type_; }
  std::string_view str() const { return str_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error* err() const { return err_; }
  std::string_view goType() const;

 private:
  template <class T>
  static constexpr std::string_view SignedName() {
    if constexpr (sizeof(T) == 1)
      return "int8";
    else if constexpr (sizeof(T) == 2)
      return "int16";
    else if constexpr (sizeof(T) == 4)
      return "int";
    else
      return "int64";
  }
  template <class T>
  static constexpr std::string_view UnsignedName() {
    if constexpr (sizeof(T) == 1)
      return "uint8";
    else if constexpr (sizeof(T) == 2)
      return "uint16";
    else if constexpr (sizeof(T) == 4)
      return "uint32";
    else
      return "uint64";
  }

  Type type_;
  std::string_view str_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  const Error* err_ = nullptr;
  std::string_view goType_;
};

// Formats with the verbs above. `wrapped`, when given, receives the first %w argument.
std::string FormatGo(std::string_view format, std::initializer_list<FmtArg> args,
                     const Error** wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatGo(format, {FmtArg(args)...});
}

// Builds an error from a Go-style format; the first %w argument becomes its cause,
// so Is() sees through the wrapping.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const Error* wrapped = nullptr;
  std::string text = FormatGo(format, {FmtArg(args)...}, &wrapped);
  if (wrapped != nullptr) return Error(std::move(text), *wrapped);
  return Error(std::move(text));
}

// Same, with an identity of its own.
template <class... A>
Error ErrorfKind(const ErrorKind& kind, std::string_view format, const A&... args) {
  const Error* wrapped = nullptr;
  std::string text = FormatGo(format, {FmtArg(args)...}, &wrapped);
  if (wrapped != nullptr) return Error(std::move(text), *wrapped, &kind);
  return Error(std::move(text), kind);
}

// Go's strconv.Quote: double quotes, backslash escapes for control and
// non-printable characters, \x escapes for bytes that are not valid UTF-8.
std::string QuoteGo(std::string_view s);

// Go's %v of a float64 (strconv.FormatFloat(f, 'g', -1, 64) with %v's exponent rule).
std::string FormatFloatGo(double d);

}  // namespace ost
