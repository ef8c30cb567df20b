/*
 * Keeps a per-thread list of open file descriptors, each with the time it was opened. Find first
 * closes entries older than kFresh, then searches by owner and key. Keep evicts the oldest entry
 * once kMax is reached. Drop closes an entry and fills its slot with the last entry.
 */
#include "platform/web/open_files.h"

#include <unistd.h>

#include <algorithm>

namespace plomb::web {

OpenFiles& OpenFiles::ThisThread() {
  thread_local OpenFiles files;
  return files;
}

OpenFile* OpenFiles::Find(std::uint64_t owner, std::string_view key) {
  const auto now = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files_.size();) {
    // Drop moves the last entry into slot i, so i is checked again and not advanced.
    if (now - files_[i].opened >= kFresh) {
      Drop(&files_[i]);  // the last one moved here: look at i again
    } else {
      ++i;
    }
  }
  for (auto& f : files_) {
    if (f.owner == owner && f.key == key) return &f;
  }
  return nullptr;
}

void OpenFiles::Keep(OpenFile file) {
  // With 16 entries kept, a 17th replaces the one with the earliest opened time.
  if (files_.size() >= kMax) {
    auto oldest = std::min_element(files_.begin(), files_.end(),
                                   [](const OpenFile& a, const OpenFile& b) { return a.opened < b.opened; });
    Drop(&*oldest);
  }
  files_.push_back(std::move(file));
}

void OpenFiles::Drop(OpenFile* file) {
  if (file->fd >= 0) ::close(file->fd);
  const auto i = static_cast<std::size_t>(file - files_.data());
  // Order is not kept, and pointers to the moved entry become stale.
  if (i + 1 != files_.size()) files_[i] = std::move(files_.back());
  files_.pop_back();
}

std::size_t OpenFiles::DropAll() {
  const std::size_t n = files_.size();
  for (auto& f : files_) {
    if (f.fd >= 0) ::close(f.fd);
  }
  files_.clear();
  return n;
}

}  // namespace plomb::web
