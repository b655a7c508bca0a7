// How configuration values of any JSON type are read as text or integers.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace conf {

// A string as it is; a number as its shortest decimal text; a boolean as
// "true"/"false"; anything else (null, arrays, objects) as "".
std::string ToText(const nlohmann::json& v);

// A number with its fraction dropped; true as 1; a string holding an integer
// (optional sign, decimal, "0x" hexadecimal, "0b" binary, "0o" or leading-zero
// octal, "_" between digits after a prefix, a trailing ".0…" ignored); else 0.
int64_t ToInt(const nlohmann::json& v);

// A switch: a boolean as it is, a number as non-zero, "true"/"1" and
// "false"/"0"; anything else (a missing member: null) gives `dflt`.
bool ToSwitch(const nlohmann::json& v, bool dflt);

// The integer forms of ToInt for a text alone, else 0.
int64_t ParseGoInt(std::string s);

}  // namespace conf
