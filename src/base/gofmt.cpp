/*
 * Text renderers behind Sprintf: SprintfImpl walks the format once, reads flags, width, precision
 * and verb into a Spec, and lets the next GoArg render itself for it. Padding is added here, after
 * rendering, so it works alike for all argument types. GoQuote, GoFloat and GoFixed are the leaf
 * renderers that GoArg and GoRender call back into. Mistakes in a format never fail; they show up
 * as %!-marks in the text.
 */
#include "base/gofmt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace base {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t Utf8Length(std::string_view s, size_t i, char32_t* cp) {
  unsigned char c = s[i];
  // The lead byte's top bits give the length: 0xE4 >> 4 is 14, so three bytes. For E4 B8 AD, v
  // then goes 0x4, 0x138, 0x4E2D.
  size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t v = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc >> 6) != 2) return 0;
    v = (v << 6) | (cc & 0x3f);
  }
  // Smallest code point each length may carry. C0 80 decodes to 0, below 0x80, so this overlong
  // form is refused, as are surrogates and values past 0x10ffff.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < kMin[len] || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return len;
}

// The decimal count at format[j] (width or precision), advancing j past its
// digits. Held at kMaxFormatCount so that a huge number neither overflows nor
// asks for gigabytes of padding.
int ReadCount(std::string_view format, size_t& j) {
  int n = 0;
  // The loop runs on past the limit so that j ends behind the last digit; stopping early would
  // leave digits to be read as the verb. With n held at 10000 the product stays near 100000, well
  // inside an int.
  for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; ++j)
    n = std::min(n * 10 + (format[j] - '0'), kMaxFormatCount);
  return n;
}

}  // namespace

std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = Utf8Length(s, i, &cp);
    // Only the one bad byte is escaped, and decoding starts afresh at the next, so a broken
    // sequence cannot swallow valid text after it.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (len == 1) {
      switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7f) out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
          else out += static_cast<char>(cp);
      }
    } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0xad || cp == 0xfeff || (cp >= 0x2028 && cp <= 0x2029)) {
      // Non-printing code points are escaped, as Go does.
      out += cp > 0xffff ? fmt::format("\\U{:08x}", static_cast<uint32_t>(cp))
                         : fmt::format("\\u{:04x}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out + "\"";
}

std::string GoFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // Zero has to leave before the logarithm below, which would be minus infinity and has no int
  // value.
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  int exp10 = static_cast<int>(std::floor(std::log10(std::fabs(d))));
  char buf[64];
  // The decimal exponent picks the form: 0.5 gives -1 and stays fixed, 1e21 gives 21 and turns
  // scientific. These bounds also keep the fixed form short enough for buf.
  if (exp10 < -4 || exp10 >= 21) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Go writes at least two exponent digits: 1e+21, 1e-05.
    size_t e = s.find('e');
    std::string mant = s.substr(0, e), ex = s.substr(e + 1);
    char sign = ex[0] == '-' ? '-' : '+';
    if (ex[0] == '-' || ex[0] == '+') ex = ex.substr(1);
    if (ex.size() < 2) ex = "0" + ex;
    return mant + "e" + sign + ex;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string GoFixed(double d, int precision) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The C library writes the exact expansion at any precision (fmt drops a
  // digit past a few hundred).
  int n = std::snprintf(nullptr, 0, "%.*f", precision, d);
  if (n < 0) return "";
  // The first call only measured. The extra byte takes the terminator snprintf writes, and resize
  // cuts it off again.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", precision, d);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string SprintfImpl(std::string_view format, const GoArg* args, size_t n) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    GoArg::Spec spec;
    size_t j = i + 1;
    // A leading 0 is read as a flag, so %0.2f has no width, only precision 2.
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '+') spec.plus = true;
      else if (f == '#') spec.sharp = true;
      else if (f == '-') spec.minus = true;
      else if (f == '0') spec.zero = true;
      else break;
    }
    if (j < format.size() && format[j] >= '0' && format[j] <= '9') spec.width = ReadCount(format, j);
    // A point without digits means precision 0, while no point at all leaves -1, which %f takes as
    // 6.
    if (j < format.size() && format[j] == '.') spec.precision = ReadCount(format, ++j);
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = format[j];
    i = j;
    if (next >= n) {
      out += fmt::format("%!{}(MISSING)", spec.verb);
      continue;
    }
    std::string text = args[next++].Render(spec);
    int runes = 0;
    // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): two Chinese characters
    // are six bytes but two runes, so %6s adds four blanks.
    for (unsigned char b : text) runes += (b & 0xc0) != 0x80;
    if (spec.width > 0 && runes < spec.width) {
      std::string pad(spec.width - runes, ' ');
      text = spec.minus ? text + pad : pad + text;
    }
    out += text;
  }
  // Arguments no verb asked for are listed at the end: "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (next < n) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < n; ++k) {
      if (k > next) out += ", ";
      out += args[k].Render(GoArg::Spec{});
    }
    out += ")";
  }
  return out;
}

}  // namespace base
