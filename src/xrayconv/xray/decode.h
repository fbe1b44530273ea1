// Table-driven decoding of the Xray records from a parsed JSON tree, with the
// key matching of Go's encoding/json: a JSON key goes to the field of exactly
// that key, or failing that to the first field whose key matches regardless of
// ASCII letter case. Decoding consumes the tree: raw values are moved out of
// it, never copied. Internal to the xray module.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/format.h"
#include "xrayconv/xray/lenient.h"
#include "xrayconv/xray/model.h"

namespace ost::xrayconv::xray::detail {

template <class R>
struct Field {
  std::string_view key;
  Status (*decode)(Json& j, R& r, std::string_view key);
};

// Specialised once per record in the file that holds the record's table.
template <class R>
std::span<const Field<R>> FieldsOf();

std::string_view JsonKind(const Json& j);
Error TypeError(const Json& j, std::string_view key, std::string_view want);
bool EqualFold(std::string_view a, std::string_view b);

// Lenient scalars.
Status DecodeValue(const Json& j, std::string& out, std::string_view key);
Status DecodeValue(const Json& j, int64_t& out, std::string_view key);
Status DecodeValue(const Json& j, bool& out, std::string_view key);
Status DecodeValue(const Json& j, StringList& out, std::string_view key);
Status DecodeValue(const Json& j, Int32Range& out, std::string_view key);
Status DecodeValue(const Json& j, PortList& out, std::string_view key);
Status DecodeValue(const Json& j, FastOpen& out, std::string_view key);
Status DecodeValue(Json& j, std::optional<bool>& out, std::string_view key);
// Moves the value out of the tree (copies it under a BorrowScope): decoding
// consumes the tree it reads.
Status DecodeValue(Json& j, RawJSON& out, std::string_view key);
Status DecodeValue(const Json& j, StringMap& out, std::string_view key);
Status DecodeValue(const Json& j, std::map<std::string, StringList>& out, std::string_view key);
// Strict forms: a JSON string, a non-negative JSON integer.
Status DecodeStrict(const Json& j, std::string& out, std::string_view key);
Status DecodeStrict(const Json& j, uint64_t& out, std::string_view key);

// While a BorrowScope is alive on this thread, raw values are copied out of
// the tree instead of moved, so decoding leaves a tree the caller only lends
// as it was; no other decoder writes to the tree.
class BorrowScope {
 public:
  BorrowScope();
  ~BorrowScope();
  BorrowScope(const BorrowScope&) = delete;
  BorrowScope& operator=(const BorrowScope&) = delete;

 private:
  bool previous_;
};
bool Borrowing();

template <class R>
Status DecodeRecord(Json& j, R& r, std::string_view key);

// Decodes a tree the caller keeps: nothing is moved out of it and nothing is
// copied but the raw values.
template <class R>
Status DecodeBorrowed(const Json& j, R& r, std::string_view key) {
  BorrowScope scope;
  return DecodeRecord(const_cast<Json&>(j), r, key);
}

template <class R>
Status DecodeRecord(Json& j, R& r, std::string_view key) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, key, "object");
  const auto fields = FieldsOf<R>();
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Field<R>* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == k) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(f.key, k)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    if (auto st = match->decode(it.value(), r, match->key); !st) return st;
  }
  return {};
}

template <class R>
Status DecodeValue(Json& j, Opt<R>& out, std::string_view key) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_object()) return TypeError(j, key, "object");
  if (auto st = DecodeRecord(j, out.emplace(), key); !st) {
    out.reset();
    return st;
  }
  return {};
}

template <class R>
Status DecodeValue(Json& j, std::shared_ptr<const R>& out, std::string_view key) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_object()) return TypeError(j, key, "object");
  auto r = std::make_shared<R>();
  if (auto st = DecodeRecord(j, *r, key); !st) return st;
  out = std::move(r);
  return {};
}

template <class R>
Status DecodeValue(Json& j, List<R>& out, std::string_view key) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return TypeError(j, key, "array");
  out.reserve(j.size());
  for (auto& e : j) {
    Opt<R> item;
    if (auto st = DecodeValue(e, item, key); !st) return st;
    out.push_back(std::move(item));
  }
  return {};
}

template <class R, auto M>
Status DecodeMember(Json& j, R& r, std::string_view key) {
  return DecodeValue(j, r.*M, key);
}

template <class R, auto M>
Status DecodeStrictMember(Json& j, R& r, std::string_view key) {
  return DecodeStrict(j, r.*M, key);
}

template <class R, auto M>
Status DecodeEmbedded(Json& j, R& r, std::string_view key) {
  return DecodeRecord(j, r.*M, key);
}

}  // namespace ost::xrayconv::xray::detail

// Table entries: F (lenient or record field), STRICT (strict text or number),
// EMBED (a record held by value).
#define OST_XF(R, key, member)                                       \
  ::ost::xrayconv::xray::detail::Field<R> {                          \
    key, &::ost::xrayconv::xray::detail::DecodeMember<R, &R::member> \
  }
#define OST_XSTRICT(R, key, member)                                        \
  ::ost::xrayconv::xray::detail::Field<R> {                                \
    key, &::ost::xrayconv::xray::detail::DecodeStrictMember<R, &R::member> \
  }
#define OST_XEMBED(R, key, member)                                     \
  ::ost::xrayconv::xray::detail::Field<R> {                            \
    key, &::ost::xrayconv::xray::detail::DecodeEmbedded<R, &R::member> \
  }
// Inside namespace ost::xrayconv::xray::detail: declares, then defines, a record's table.
#define OST_XDECLARE(R) \
  template <>           \
  std::span<const Field<R>> FieldsOf<R>();
#define OST_XTABLE(R, ...)                           \
  template <>                                        \
  std::span<const Field<R>> FieldsOf<R>() {          \
    static const Field<R> kFields[] = {__VA_ARGS__}; \
    return kFields;                                  \
  }
