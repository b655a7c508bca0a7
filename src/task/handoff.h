// The upload hand-off: a written file becomes a waiting task in the upload
// queue, described once with the form fields every part upload carries.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "task/item_queue.h"
#include "task/records.h"

namespace task {

// Hands the written file at drive path `path` (content in `temp_path`, to be
// named `file_name` in the service folder `parent_id`) over to `q`: a waiting
// task with its form fields for the access token `token`, sharing `attr`
// with the file's node, listed and stored. Fails for an empty file and for a
// path that already has a task. Takes the task-list lock itself.
// `base`: the service content this version started from (Task::BaseFid).
struct Base {
  bool known = false;
  std::string fid;  // empty: a file new here
};
base::Result<TaskPtr> HandOff(ItemQueue& q, const std::string& path, const std::string& parent_id,
                              const std::string& temp_path, const std::string& file_name,
                              std::shared_ptr<BzAttr> attr, const std::string& token, const Base& base = {});

// A new upload's uniqueId: 16 random bytes as 8-4-4-4-12 lower-case
// hexadecimal digits.
base::Result<std::string> NewUniqueId();

// The service's file-type number of a name from its extension (letter case
// ignored): 1 pictures, 2 video, 3 audio, 4 documents, 6 drawings, 5 the rest.
int ParseFileType(const std::string& name);

}  // namespace task
