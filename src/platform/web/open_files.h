#pragma once
// Small files an I/O thread served lately, kept open on that thread: asking
// again for one costs a stat of its path instead of opening, reading the
// status of and closing the file. An entry serves only while its path still
// names the very file it holds (device and inode), so a file rewritten in
// place is read as it is now, and one replaced, removed or moved away (or a
// root replaced under it) is opened afresh. Entries are dropped after a few
// seconds, so that removed files do not stay open for long.
//
// Each thread has its own: no lock, and a thread only ever touches its own.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plomb::web {

struct OpenFile {
  std::uint64_t owner = 0;  // which file server
  std::string key;          // the request's path below the root
  std::string path;         // the file's own path, to stat
  std::string ext;          // its extension, already allowed
  int fd = -1;              // owned
  dev_t dev = 0;
  ino_t ino = 0;
  std::chrono::steady_clock::time_point opened;
};

class OpenFiles {
 public:
  // At most this many per thread; the oldest goes first.
  static constexpr std::size_t kMax = 16;
  // Kept this long after opening, then opened afresh.
  static constexpr std::chrono::seconds kFresh{2};

  static OpenFiles& ThisThread();

  OpenFiles() = default;
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;
  ~OpenFiles() { DropAll(); }

  // The fresh entry of owner for key, or nullptr. Closes the stale ones on
  // the way. The pointer holds until the next call.
  OpenFile* Find(std::uint64_t owner, std::string_view key);
  // Takes over file.fd.
  void Keep(OpenFile file);
  void Drop(OpenFile* file);
  // Closes every entry; how many there were.
  std::size_t DropAll();

 private:
  std::vector<OpenFile> files_;
};

}  // namespace plomb::web
