// Go-style text renderers, so that messages and log lines keep their formats
// exactly as written ("readdir (%s, parentId: %s): record: %d, %s. <<%.2f>>").
//
//   %v %s   plain text: strings as they are, numbers in decimal, lists as
//           "[a b]", maps as "map[k:v]", records as "{v1 v2}", errors as their text
//   %+v     records as "{Name:v1 Other:v2}"
//   %#v     source-literal form: "text", pkg.Type{Name:"v"}, []string{"a"}
//   %d %x   decimal / lower-case hexadecimal integers
//   %.2f    fixed-point with the given precision (%0.2f is the same)
//   %q      a Go-quoted string
// A width ("%6s") pads on the left with blanks, "%-6s" on the right. Widths
// and precisions past kMaxFormatCount are taken as kMaxFormatCount.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/fields.h"
#include "base/result.h"
#include "base/traits.h"

namespace base {

enum class Verb { kV, kPlusV, kSharpV };

inline constexpr int kMaxFormatCount = 10000;

// Go's strconv.Quote for valid UTF-8: printable characters (Chinese too) kept,
// quotes, backslashes and control characters escaped.
std::string GoQuote(std::string_view s);

// Shortest decimal form of a float, as Go's %v prints float64.
std::string GoFloat(double d);

// Fixed-point with `precision` digits after the point, exact at any
// precision, as Go's %.Nf prints float64 (NaN, +Inf, -Inf included).
std::string GoFixed(double d, int precision);

template <class T>
std::string GoTypeName();


template <class T>
std::string GoRender(const T& v, Verb verb = Verb::kV) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    std::string_view s = v;
    return verb == Verb::kSharpV ? GoQuote(s) : std::string(s);
  } else if constexpr (std::is_integral_v<D>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_enum_v<D>) {
    return GoRender(static_cast<std::underlying_type_t<D>>(v), verb);  // as its number, like a Go named int
  } else if constexpr (std::is_floating_point_v<D>) {
    return GoFloat(static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, Error>) {
    return verb == Verb::kSharpV ? "&errors.errorString{s:" + GoQuote(v.message()) + "}"
                                 : v.message();
  } else if constexpr (std::is_same_v<D, Status>) {
    return v.ok() ? "<nil>" : GoRender(v.error(), verb);
  } else if constexpr (IsSharedPtr<D>::value) {
    if (!v) return "<nil>";
    return "&" + GoRender(*v, verb);
  } else if constexpr (IsOptional<D>::value) {
    return v ? GoRender(*v, verb) : std::string("<nil>");
  } else if constexpr (IsVector<D>::value) {
    std::string out = verb == Verb::kSharpV ? GoTypeName<D>() + "{" : "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += verb == Verb::kSharpV ? ", " : " ";
      first = false;
      out += GoRender(e, verb);
    }
    return out + (verb == Verb::kSharpV ? "}" : "]");
  } else if constexpr (IsMap<D>::value) {
    std::string out = verb == Verb::kSharpV ? GoTypeName<D>() + "{" : "map[";
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += verb == Verb::kSharpV ? ", " : " ";
      first = false;
      out += GoRender(k, verb) + ":" + GoRender(e, verb);
    }
    return out + (verb == Verb::kSharpV ? "}" : "]");
  } else if constexpr (Record<D>) {
    std::string out = verb == Verb::kSharpV ? GoTypeName<D>() + "{" : "{";
    bool first = true;
    ForEachField<D>([&](const auto& f) {
      if (!first) out += verb == Verb::kSharpV ? ", " : " ";
      first = false;
      if (verb != Verb::kV) out += std::string(f.name) + ":";
      out += GoRender(v.*(f.member), verb);
    });
    return out + "}";
  } else {
    static_assert(sizeof(D) == 0, "no Go-style rendering for this type");
  }
}

template <class T>
std::string GoTypeName() {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) return "bool";
  else if constexpr (std::is_convertible_v<const D&, std::string_view>) return "string";
  else if constexpr (std::is_same_v<D, int64_t> || std::is_same_v<D, long long>) return "int64";
  else if constexpr (std::is_same_v<D, int32_t>) return "int32";
  else if constexpr (std::is_same_v<D, uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<D, uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<D, uint8_t>) return "uint8";
  else if constexpr (std::is_floating_point_v<D>) return "float64";
  else if constexpr (std::is_enum_v<D>) return GoTypeName<std::underlying_type_t<D>>();
  else if constexpr (IsVector<D>::value) return "[]" + GoTypeName<typename D::value_type>();
  else if constexpr (IsMap<D>::value)
    return "map[" + GoTypeName<typename D::key_type>() + "]" + GoTypeName<typename D::mapped_type>();
  else if constexpr (IsSharedPtr<D>::value) return "*" + GoTypeName<typename D::element_type>();
  else if constexpr (Record<D>) {
    if constexpr (requires { D::kTypeName; }) return D::kTypeName;
    else return "struct";
  } else return "interface {}";
}

// One argument of Sprintf, rendered on demand for the verb that consumes it.
class GoArg {
 public:
  template <class T>
  GoArg(const T& v) : ptr_(&v), render_(&RenderImpl<T>) {}  // NOLINT: implicit by design

  struct Spec {
    char verb = 'v';
    bool plus = false, sharp = false, minus = false, zero = false;
    int width = -1, precision = -1;
  };
  std::string Render(const Spec& spec) const { return render_(ptr_, spec); }

 private:
  template <class T>
  static std::string RenderImpl(const void* p, const Spec& s) {
    const T& v = *static_cast<const T*>(p);
    using D = std::remove_cvref_t<T>;
    switch (s.verb) {
      case 'd':
        if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) return fmt::format("{}", v);
        break;
      case 'x':
        if constexpr (std::is_integral_v<D> && !std::is_same_v<D, bool>) return fmt::format("{:x}", v);
        if constexpr (std::is_convertible_v<const D&, std::string_view>) {
          std::string out;
          for (unsigned char c : std::string_view(v)) out += fmt::format("{:02x}", c);
          return out;
        }
        break;
      case 'f':
        if constexpr (std::is_arithmetic_v<D> && !std::is_same_v<D, bool>)
          return GoFixed(static_cast<double>(v), s.precision < 0 ? 6 : s.precision);
        break;
      case 'q':
        if constexpr (std::is_convertible_v<const D&, std::string_view>) return GoQuote(v);
        break;
      case 's':
      case 'v':
        return GoRender(v, s.sharp ? Verb::kSharpV : (s.plus ? Verb::kPlusV : Verb::kV));
      default:
        break;
    }
    return fmt::format("%!{}({}={})", s.verb, GoTypeName<D>(), GoRender(v));
  }

  const void* ptr_;
  std::string (*render_)(const void*, const Spec&);
};

std::string SprintfImpl(std::string_view format, const GoArg* args, size_t n);

// Formats like Go's fmt.Sprintf for the verbs listed at the top of this file.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return SprintfImpl(format, nullptr, 0);
  } else {
    const GoArg list[] = {GoArg(args)...};
    return SprintfImpl(format, list, sizeof...(Args));
  }
}

}  // namespace base
