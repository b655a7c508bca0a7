// Reading the fields of a local API request.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace controller {

// The first value of the form field `name` in the request body, sent
// URL-encoded or as multipart/form-data (file parts are not fields); "" when
// absent. The query string is not read.
std::string PostForm(const httplib::Request& req, const std::string& name);

// The first value of the query parameter `name`; "" when absent.
std::string Query(const httplib::Request& req, const std::string& name);

// An integer with an optional sign, written in decimal, in hexadecimal after
// "0x", or in octal after a leading "0"; any other text, and a value beyond
// 64 bits, reads as 0.
int64_t ParseFormInt(std::string_view text);

}  // namespace controller
