#pragma once
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace plomb::service::recorder {

// Writes a concat-demuxer list, one "file '<path>'" line per file. Paths are
// made absolute (the demuxer reads relative ones against the list's own
// folder) and each single quote is written as '\''. Fails on the first write
// error, after trying every line.
Status WriteConcatList(const std::string& list_file, const std::vector<std::string>& files);

}  // namespace plomb::service::recorder
