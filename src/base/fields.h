// One declaration of a record's fields, shared by every renderer of the record
// (the Go-style text forms here, the JSON forms of the service records).
//
// A record lists its fields once:
//   struct Header {
//     std::string Key; int64_t ResTime;
//     static constexpr auto kFields = std::make_tuple(
//         base::Field{"Key", &Header::Key, "key"},
//         base::Field{"ResTime", &Header::ResTime, "resTime", base::kOmitEmpty});
//     static constexpr const char* kTypeName = "model.Header";
//   };
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>

namespace base {

enum FieldFlags : uint32_t {
  kNone = 0,
  kOmitEmpty = 1u << 0,  // JSON writers leave the member out when it holds its zero value
  kSkipJson = 1u << 1,   // the field never appears in JSON
};

template <class T, class M>
struct Field {
  constexpr Field(const char* n, M T::*m, const char* j = nullptr, uint32_t f = kNone)
      : name(n), member(m), json(j), flags(f) {}

  const char* name;  // the field's own name, as in %+v
  M T::*member;
  const char* json = nullptr;  // JSON member name; the field name when null
  uint32_t flags = kNone;

  const char* json_name() const { return json ? json : name; }
};

template <class T>
concept Record = requires { T::kFields; };

// Calls fn(field) for each declared field of T, in declaration order.
template <Record T, class Fn>
constexpr void ForEachField(Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, T::kFields);
}

}  // namespace base
