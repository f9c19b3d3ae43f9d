// A file written under a temporary name beside its target and renamed over it only once whole,
// so that the target only ever names a complete file with its mode, a crash included; and
// replaceFile, which writes a small text that way. Thread-safe; a PartialFile belongs to one
// caller.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/status.hpp"
#include "base/unique_fd.hpp"

namespace sys {

// Removed on destruction unless installed.
class PartialFile {
 public:
  PartialFile() = default;
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // Creates TARGET.download-PID-N with `mode` (less the umask), first removing what processes
  // that no longer run left under that prefix. Fails with "open TARGET: reason".
  base::Status create(const std::string& target, mode_t mode = 0666);
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Gives the file `mode`, flushes it to the disk and closes it, keeping its name: a program is
  // run from it only once no descriptor writes it. Its errors name `target`.
  base::Status seal(const std::string& target, mode_t mode);
  // Seals the file (unless sealed already), renames it over `target` and flushes the directory;
  // a process running the old file keeps it.
  base::Status install(const std::string& target, mode_t mode);

 private:
  std::string path_;
  base::UniqueFd fd_;
};

// Writes `text` as the file `path` with `mode` through a PartialFile: a reader sees the old
// file or the new one, never a part.
base::Status replaceFile(const std::string& path, std::string_view text, mode_t mode);

}  // namespace sys
