// A guard for JSON that comes from outside (service replies, configuration and
// task files): every later step over a parsed value (copy, dump, filters)
// recurses once per level, so a small text nested thousands of levels deep
// would run the stack out. Such text is refused before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Far above any document the program reads or writes (a handful of levels),
// far below what a recursive walk can afford.
inline constexpr size_t kMaxJsonDepth = 64;

// Whether `text`, read as JSON, opens no more than `limit` arrays and objects
// inside one another. Brackets inside strings do not count; text that is not
// JSON is judged the same way (its parser refuses it anyway).
bool JsonDepthWithin(std::string_view text, size_t limit = kMaxJsonDepth);

// The error text for text refused by JsonDepthWithin.
inline constexpr const char* kJsonTooDeep = "JSON nested too deeply";

}  // namespace base
