// Decoding a reply's DATA: Base64, AES-CBC with the operation's key, JSON.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "wire/json_record.h"

namespace zoapi {

// DATA as text: a JSON string gives its content; any other kind gives "",
// which then fails to decrypt.
std::string DataText(const model::Json& data);

// Base64-decodes and decrypts `text` with `key`. Failures print their text on
// standard output (a developer's console) and are returned.
base::Result<std::string> DecryptText(std::string_view text, std::string_view key);

// Prints "aesCrypt.Unmarshal err: " and the error on standard output.
void ReportUnmarshalError(const base::Error& err);

// Decrypts `text` with `key` and reads the plain JSON into `out`.
template <class T>
base::Status Decrypt(std::string_view text, std::string_view key, T& out) {
  auto plain = DecryptText(text, key);
  if (!plain.ok()) return plain.error();
  auto st = model::Unmarshal(*plain, out);
  if (!st.ok()) ReportUnmarshalError(st.error());
  return st;
}

// Decrypt for a reply holding one long list: its elements are read as they
// are parsed (model::UnmarshalListed), so a listing of many entries never
// stands in memory as a whole JSON tree.
template <class T, class E>
base::Status DecryptListed(std::string_view text, std::string_view key, T& out, std::vector<E> T::*list) {
  auto plain = DecryptText(text, key);
  if (!plain.ok()) return plain.error();
  auto st = model::UnmarshalListed(*plain, out, list);
  if (!st.ok()) ReportUnmarshalError(st.error());
  return st;
}

}  // namespace zoapi
