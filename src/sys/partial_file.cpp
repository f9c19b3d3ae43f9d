/*
 * Writes a file under a temporary name and renames it into place. The caller goes from create
 * through writes to fd() to install, which seals first if the file is still open; replaceFile runs
 * that whole sequence. A non-empty path_ means a temporary file that the destructor has to remove.
 */
#include "sys/partial_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/path.hpp"
#include "port/port.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"

namespace sys {

PartialFile::~PartialFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

base::Status PartialFile::create(const std::string& target, mode_t mode) {
  static std::atomic<unsigned> serial{0};
  removeAbandoned(target + ".download-");
  std::string path = fmt::format("{}.download-{}-{}", target, ::getpid(), serial++);
  fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd_.valid()) return base::pathError("open", target, errno);
  // Set only once the open has succeeded, so the destructor does not unlink a file this object did
  // not create.
  path_ = std::move(path);
  return {};
}

// Mode and contents reach the disk before the rename, the rename itself after it.
base::Status PartialFile::seal(const std::string& target, mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return base::pathError("chmod", target, errno);
  if (port::syncFile(fd_.get()) != 0) return base::pathError("sync", target, errno);
  // The closed descriptor is also how install knows that the file is sealed.
  fd_.reset();
  return {};
}

base::Status PartialFile::install(const std::string& target, mode_t mode) {
  if (fd_.valid()) {
    if (base::Status sealed = seal(target, mode); !sealed.ok()) return sealed;
  }
  if (::rename(path_.c_str(), target.c_str()) != 0)
    return base::errorf("rename {} {}: {}", path_, target, base::errnoText(errno));
  // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
  // unlink.
  path_.clear();
  syncDirectory(base::directoryOf(target));
  return {};
}

base::Status replaceFile(const std::string& path, std::string_view text, mode_t mode) {
  PartialFile file;
  if (base::Status created = file.create(path, mode); !created.ok()) return created;
  if (base::Status wrote = writeAll(file.fd(), text, path); !wrote.ok()) return wrote;
  return file.install(path, mode);
}

}  // namespace sys
