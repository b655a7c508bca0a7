// JSON forms of the records that declare their fields with base::Field: one
// declaration serves writing (member order, omit-when-empty) and reading
// (keys matched without regard to letter case, unknown keys ignored).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/fields.h"
#include "base/json_depth.h"
#include "base/result.h"
#include "base/traits.h"
#include "wire/time.h"

namespace model {

using Json = nlohmann::ordered_json;

namespace detail {

using base::IsSharedPtr;
using base::IsVector;

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

bool KeyEqualsFold(std::string_view a, std::string_view b);
std::string JsonKind(const Json& v);

// Collects the first mismatch while reading goes on, as a lenient decoder does:
// the fields that fit are filled, and the error reports the first that did not.
struct ReadState {
  std::string first_error;
  void Mismatch(const Json& v, std::string_view where, std::string_view type) {
    if (first_error.empty())
      first_error = "json: cannot unmarshal " + JsonKind(v) + " into Go struct field " +
                    std::string(where) + " of type " + std::string(type);
  }
};

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_enum_v<T>) return v == T{};
  else if constexpr (IsVector<T>::value || IsStringMap<T>::value) return v.empty();
  else if constexpr (IsSharedPtr<T>::value) return v == nullptr;
  else if constexpr (std::is_same_v<T, Json>) return v.is_null();
  else return false;  // records and times are never empty
}

template <class T>
Json ValueToJson(const T& v);

template <base::Record T>
Json RecordToJson(const T& rec) {
  Json out = Json::object();
  base::ForEachField<T>([&](const auto& f) {
    if (f.flags & base::kSkipJson) return;
    const auto& value = rec.*(f.member);
    if ((f.flags & base::kOmitEmpty) && IsEmptyValue(value)) return;
    out[f.json_name()] = ValueToJson(value);
  });
  return out;
}

template <class T>
Json ValueToJson(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool>) return Json(v);
  else if constexpr (std::is_integral_v<T>) return Json(static_cast<int64_t>(v));
  else if constexpr (std::is_enum_v<T>) return Json(static_cast<int64_t>(v));  // its number
  else if constexpr (std::is_same_v<T, Json>) return v;
  else if constexpr (std::is_same_v<T, Time>) return Json(FormatRfc3339Nano(v));
  else if constexpr (IsVector<T>::value) {
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(ValueToJson(e));
    return arr;
  } else if constexpr (IsStringMap<T>::value) {
    Json obj = Json::object();
    for (const auto& [k, e] : v) obj[k] = ValueToJson(e);
    return obj;
  } else if constexpr (IsSharedPtr<T>::value) {
    return v ? ValueToJson(*v) : Json(nullptr);
  } else if constexpr (base::Record<T>) {
    return RecordToJson(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

template <base::Record T>
void RecordFromJson(const Json& j, T& rec, ReadState& st, std::string_view type_name);

template <class T>
void ValueFromJson(const Json& j, T& out, ReadState& st, std::string_view where) {
  if (j.is_null()) return;  // null leaves the field as it was
  if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string()) out = j.template get<std::string>();
    else st.Mismatch(j, where, "string");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_boolean()) out = j.template get<bool>();
    else st.Mismatch(j, where, "bool");
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    // An enumeration is stored as its number; one it does not name is kept as read.
    if (j.is_number_integer()) out = static_cast<T>(j.template get<int64_t>());
    else st.Mismatch(j, where, "int64");
  } else if constexpr (std::is_same_v<T, Json>) {
    out = j;
  } else if constexpr (std::is_same_v<T, Time>) {
    auto t = j.is_string() ? ParseRfc3339(j.template get<std::string>()) : base::Result<Time>(base::Error(""));
    if (t.ok()) out = *t;
    else st.Mismatch(j, where, "time.Time");
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return st.Mismatch(j, where, "slice");
    out.clear();
    out.reserve(j.size());
    for (const auto& e : j) {
      out.emplace_back();
      ValueFromJson(e, out.back(), st, where);
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) return st.Mismatch(j, where, "map");
    for (auto it = j.begin(); it != j.end(); ++it) ValueFromJson(it.value(), out[it.key()], st, where);
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!out) out = std::make_shared<typename T::element_type>();
    ValueFromJson(j, *out, st, where);
  } else if constexpr (base::Record<T>) {
    if (!j.is_object()) return st.Mismatch(j, where, "struct");
    RecordFromJson(j, out, st, where);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

template <base::Record T>
void RecordFromJson(const Json& j, T& rec, ReadState& st, std::string_view type_name) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    // An exact match wins over one that differs only in letter case.
    bool done = false;
    for (int pass = 0; pass < 2 && !done; ++pass) {
      base::ForEachField<T>([&](const auto& f) {
        if (done || (f.flags & base::kSkipJson)) return;
        bool hit = pass == 0 ? key == f.json_name() : KeyEqualsFold(key, f.json_name());
        if (!hit) return;
        done = true;
        std::string where = std::string(type_name) + "." + key;
        ValueFromJson(it.value(), rec.*(f.member), st, where);
      });
    }
  }
}


}  // namespace detail

// The record (or any supported value) as a JSON value.
template <class T>
Json ToJson(const T& v) {
  return detail::ValueToJson(v);
}

// Compact JSON text: members in declaration order, no spaces.
std::string Dump(const Json& j);

template <class T>
std::string Marshal(const T& v) {
  return Dump(ToJson(v));
}

namespace detail {

// The name errors give for T: its type name without the package.
template <class T>
std::string TypeName() {
  if constexpr (base::Record<T>) {
    if constexpr (requires { T::kTypeName; }) {
      std::string_view full = T::kTypeName;
      auto dot = full.rfind('.');
      return std::string(dot == std::string_view::npos ? full : full.substr(dot + 1));
    }
  }
  return std::string();
}

// The position among T's fields of the one that takes member `key` when
// reading (as RecordFromJson picks it), or -1.
template <base::Record T>
int FieldTaking(std::string_view key) {
  for (int pass = 0; pass < 2; ++pass) {
    int i = 0, hit = -1;
    base::ForEachField<T>([&](const auto& f) {
      if (hit < 0 && !(f.flags & base::kSkipJson) &&
          (pass == 0 ? key == f.json_name() : KeyEqualsFold(key, f.json_name())))
        hit = i;
      ++i;
    });
    if (hit >= 0) return hit;
  }
  return -1;
}

}  // namespace detail

// Fills `out` from a JSON value. Members that fit are filled even when another
// does not; the error then names the first that did not.
template <class T>
base::Status FromJson(const Json& j, T& out) {
  detail::ReadState st;
  const std::string type_name = detail::TypeName<T>();
  detail::ValueFromJson(j, out, st, type_name);
  if (!st.first_error.empty()) return base::Error(st.first_error);
  return base::Ok();
}

// Parses JSON text; text nested deeper than base::kMaxJsonDepth is refused.
base::Result<Json> Parse(std::string_view text);

template <class T>
base::Status Unmarshal(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j.ok()) return j.error();
  return FromJson(*j, out);
}

// Unmarshal for a record with one long list (a folder listing): each element
// of `list` is read into its record as soon as the parser has it, and its
// JSON is dropped, so the document is never held whole as a tree. The record
// comes out as Unmarshal fills it; when several members do not fit, the error
// may name a list element before a member that came earlier in the text.
template <base::Record T, class E>
base::Status UnmarshalListed(std::string_view text, T& out, std::vector<E> T::*list) {
  if (!base::JsonDepthWithin(text)) return base::Error(base::kJsonTooDeep);
  int list_field = -1;
  {
    int i = 0;
    base::ForEachField<T>([&](const auto& f) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, std::vector<E> T::*>) {
        if (f.member == list) list_field = i;
      }
      ++i;
    });
  }
  const std::string type_name = detail::TypeName<T>();
  detail::ReadState st;
  std::vector<E> items;
  std::string where;
  bool key_is_list = false, in_list = false, had_list = false;
  using Event = Json::parse_event_t;
  Json::parser_callback_t take = [&](int depth, Event ev, Json& parsed) {
    if (depth == 1) {
      if (ev == Event::key) {
        const auto& key = parsed.get_ref<const std::string&>();
        key_is_list = detail::FieldTaking<T>(key) == list_field;
        if (key_is_list) where = type_name + "." + key;
        in_list = false;
      } else if (ev == Event::array_start && key_is_list) {
        in_list = had_list = true;
        items.clear();  // a later member of the same name wins
      } else if (ev == Event::array_end) {
        in_list = false;
      }
      return true;
    }
    if (in_list && depth == 2 && (ev == Event::object_end || ev == Event::array_end || ev == Event::value)) {
      items.emplace_back();
      detail::ValueFromJson(parsed, items.back(), st, where);
      return false;  // read; not kept in the tree
    }
    return true;
  };
  Json j = Json::parse(text, take, false);
  if (j.is_discarded()) {
    auto plain = Parse(text);  // for the parser's own message
    return plain.ok() ? base::Error("invalid JSON") : plain.error();
  }
  detail::ValueFromJson(j, out, st, type_name);
  if (had_list) out.*list = std::move(items);
  if (!st.first_error.empty()) return base::Error(st.first_error);
  return base::Ok();
}

// The value with every member whose name holds "token" (any letter case)
// left out, at any depth: what log lines and reports may show. Strings longer
// than `longest` bytes keep their first `longest` bytes and say how long they
// were, so a log line of a huge reply stays readable and cheap.
Json WithoutTokens(const Json& j, size_t longest = std::string::npos);
// `text` as a log line shows it: its first `longest` bytes, and its length
// when it was longer.
std::string CutForLog(std::string_view text, size_t longest);
// The same for JSON text; text that is not JSON is given back unchanged.
std::string WithoutTokensText(std::string_view text);

}  // namespace model
