// How one entry of a service listing becomes a node's record: the checks on
// its name and size and the reading of its creation time. Pure functions, so
// that what the service sends can be tried without a mount.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "task/records.h"
#include "wire/model.h"
#include "zofs/node.h"

namespace zofs {

// The largest size a listing is believed: 8 PiB, far beyond any file the
// service holds, exact in a double (the page shows sizes through JavaScript)
// and far enough below INT64_MAX that offsets, ends and block counts computed
// from it never overflow.
inline constexpr int64_t kMaxListedSize = int64_t{1} << 53;

// Why a listed name cannot be an entry of a folder here; null when it can.
const char* BadListedName(const std::string& name);

// A listed size held within 0 .. kMaxListedSize.
int64_t ListedSize(int64_t size);

// The service's 14-digit UTC+8 creation time as an instant; a text that does
// not parse is year 1 minus 8 hours. Held within the years a stored record
// can write.
Timespec ParseCreateTime(const std::string& text);

// The inverse of ParseCreateTime: an instant as the service's 14 digits in
// UTC+8 (whole seconds).
std::string FormatCreateTime(Timespec t);

// The record of a new node for entry `f` listed in the folder at `folder_path`
// (the path Readdir was given), with the size held as ListedSize gives it.
std::shared_ptr<zoapi::BzAttr> ListedAttr(const std::string& folder_path, const model::File& f);

// The mode of a new node for entry `f`: the user's own, and documents are not
// programs (files 0600, folders 0700).
uint32_t ListedMode(const model::File& f);

}  // namespace zofs
