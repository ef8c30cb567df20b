#pragma once
// Puts a lock file of ours in the place of whatever a path names, for a
// start that judged that thing unfit to lock (one that other users can open,
// and so hold). The swap is one exchange of names: the path never stands
// empty for a rival start to make a file of its own there, and exactly one
// of several starts swapping at once displaces the thing they judged.

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace plomb::service::tools {

// Whether two looks saw the same file.
bool SameInode(const struct stat& a, const struct stat& b);

// Makes a file beside `path` (mode 0600, close-on-exec) holding `content`,
// takes an exclusive flock on it and exchanges it with what `path` names.
// When what came out is `judged` (the same inode), it is removed (a
// directory only when empty) and the descriptor of the file now at `path`
// is returned. Otherwise another start or process changed the path first:
// every name is put back as it was and nullopt says to look again.
Result<std::optional<int>> SwapInLockFile(const std::string& path, const struct stat& judged,
                                          std::string_view content);

}  // namespace plomb::service::tools
