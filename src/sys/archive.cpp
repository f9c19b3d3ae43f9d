/*
 * Unpacks a zip through libarchive into a temporary folder beside the target and renames that
 * folder into place once the whole archive has been written. unpackZip sets up the reader and
 * loops over the headers, while Unpacker::entry vets one entry and writes it. An entry's name is
 * split by elementsOf and walked by openFolder, relative to open descriptors rather than by path
 * strings. The byte and folder counts live in the Unpacker and run across the whole archive. A
 * refusal returns early, and a scope guard then removes the temporary folder.
 */
#include "sys/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>

#include "base/path.hpp"
#include "base/scope_guard.hpp"
#include "base/unique_fd.hpp"
#include "port/port.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/libraries.hpp"

namespace sys {
namespace {

// The folder's path elements of an entry's name; refuses a name that could leave the folder.
base::Result<std::vector<std::string>> elementsOf(std::string_view name) {
  if (name.empty()) return base::Status("zip: entry with no name");
  if (name.front() == '/') return base::errorf("zip: entry \"{}\" has an absolute name", name);
  std::vector<std::string> elements;
  // The bound is <= so that a trailing slash yields one last empty element, which is dropped:
  // "a/./b/" gives "a" and "b".
  for (size_t start = 0; start <= name.size();) {
    size_t end = std::min(name.find('/', start), name.size());
    std::string_view element = name.substr(start, end - start);
    if (element == "..") return base::errorf("zip: entry \"{}\" leaves its folder", name);
    if (!element.empty() && element != ".") elements.emplace_back(element);
    start = end + 1;
  }
  if (elements.empty()) return base::errorf("zip: entry \"{}\" names no file", name);
  return elements;
}

// Opens (making it when missing, and then counting it in `made`) the folder `name` in `parent`;
// a link there is refused.
base::Result<base::UniqueFd> openFolder(int parent, const std::string& name, const std::string& entry, int& made) {
  if (::mkdirat(parent, name.c_str(), 0755) == 0) ++made;
  else if (errno != EEXIST) return base::errorf("zip: entry \"{}\": mkdir: {}", entry, base::errnoText(errno));
  // EEXIST above may stand for a file or a link as well as a folder; O_DIRECTORY and O_NOFOLLOW
  // make the open fail on those.
  base::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return base::errorf("zip: entry \"{}\": open folder: {}", entry, base::errnoText(errno));
  if (::fchmod(fd.get(), 0755) != 0) return base::errorf("zip: entry \"{}\": chmod: {}", entry, base::errnoText(errno));
  return fd;
}

struct Unpacker {
  const libraries::Archive& la;
  archive* reader;
  int rootFd;
  const ArchiveLimits& limits;
  int64_t bytes = 0;
  int folders = 0;  // made for entries' names, beyond the entries themselves

  base::Status readError() const { return base::errorf("zip: {}", la.error_string(reader)); }

  base::Status entry(archive_entry* e, const std::string& name) {
    auto elements = elementsOf(name);
    if (!elements.ok()) return elements.status();
    const mode_t mode = la.entry_mode(e);
    const mode_t type = mode & S_IFMT;
    // File types have no value for a hard link, so the mode checks below could not tell one.
    if (la.entry_hardlink(e) != nullptr) return base::errorf("zip: entry \"{}\" is a hard link", name);
    if (type == S_IFLNK) return base::errorf("zip: entry \"{}\" is a symbolic link", name);
    if (type != S_IFREG && type != S_IFDIR)
      return base::errorf("zip: entry \"{}\" is not a regular file or folder (mode {:o})", name, mode);
    if (mode & (S_ISUID | S_ISGID)) return base::errorf("zip: entry \"{}\" has a set-id mode {:o}", name, mode & 07777);
    if (la.entry_is_encrypted(e)) return base::errorf("zip: entry \"{}\" is encrypted", name);

    // Walk down from the root, one folder at a time: nothing but this archive's folders is
    // ever passed through.
    const std::vector<std::string>& path = elements.value();
    // `folder` owns the descriptor that `at` borrows. The move below closes the previous folder
    // only after the next has been opened through it.
    base::UniqueFd folder;
    int at = rootFd;
    // For a folder entry each element is a folder; for a file the last one is the file. Both
    // "a/b/" and "a/b/c.txt" give 2.
    const size_t parents = type == S_IFDIR ? path.size() : path.size() - 1;
    if (parents > limits.depth) return base::errorf("zip: entry \"{}\" nests more than {} folders", name, limits.depth);
    for (size_t i = 0; i < parents; ++i) {
      auto next = openFolder(at, path[i], name, folders);
      if (!next.ok()) return next.status();
      folder = std::move(next).value();
      at = folder.get();
    }
    if (type == S_IFDIR) return {};

    // One execute bit, whoever's it is, makes the file 0755: 0700 becomes 0755 and 0640 becomes
    // 0644.
    const mode_t fileMode = (mode & 0111) ? 0755 : 0644;
    // O_EXCL refuses a name that is already taken, so a later entry cannot overwrite an earlier
    // one.
    base::UniqueFd out(::openat(at, path.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode));
    if (!out.valid()) {
      if (errno == EEXIST) return base::errorf("zip: entry \"{}\" is named twice", name);
      return base::errorf("zip: entry \"{}\": open: {}", name, base::errnoText(errno));
    }
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t n = la.read_data(reader, buffer, sizeof buffer);
      if (n < 0) return readError();
      if (n == 0) break;
      // Checked before the write, so `bytes` never passes the limit and the subtraction never goes
      // negative. With 100 allowed and 90 written, a piece of 10 passes and one of 11 is refused.
      if (n > limits.bytes - bytes) return base::errorf("zip: more bytes than the {} allowed", limits.bytes);
      bytes += n;
      if (base::Status wrote = writeAll(out.get(), std::string_view(buffer, static_cast<size_t>(n)), name); !wrote.ok())
        return base::errorf("zip: entry \"{}\": {}", name, wrote.message());
    }
    // The umask may have narrowed the mode; the archive's own mode is what the program needs.
    if (::fchmod(out.get(), fileMode) != 0 || port::syncFile(out.get()) != 0)
      return base::errorf("zip: entry \"{}\": {}", name, base::errnoText(errno));
    return {};
  }
};

}  // namespace

base::Result<std::vector<std::string>> unpackZip(int zipFd, const std::string& target, const ArchiveLimits& limits) {
  auto loaded = libraries::archive();
  if (!loaded.ok()) return loaded.status();
  const libraries::Archive& la = *loaded.value();

  // Keeps apart the folders of calls running at once in this process, which share a pid.
  static std::atomic<unsigned> serial{0};
  removeAbandoned(target + ".unpack-");
  const std::string temporary = fmt::format("{}.unpack-{}-{}", target, ::getpid(), serial++);
  if (::mkdir(temporary.c_str(), 0755) != 0) return base::pathError("mkdir", temporary, errno);
  bool whole = false;
  // Set up only after mkdir succeeded, so a folder this call did not make is not removed. Being
  // declared before `root` and `reader`, it runs after both are released.
  base::ScopeGuard cleanUp([&] {
    if (!whole) (void)removeTree(temporary);
  });
  base::UniqueFd root(::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return base::pathError("open", temporary, errno);

  std::unique_ptr<archive, decltype(la.read_free)> reader(la.read_new(), la.read_free);
  if (!reader) return base::Status("zip: out of memory");
  // Read through its central directory, which the end of a whole archive holds: one cut short
  // is refused, and every entry's mode is the one that directory records. The descriptor is
  // the caller's, positioned anywhere.
  if (::lseek(zipFd, 0, SEEK_SET) != 0) return base::errorf("zip: seek: {}", base::errnoText(errno));
  if (la.read_support_format_zip_seekable(reader.get()) != ARCHIVE_OK || la.read_open_fd(reader.get(), zipFd, 64 * 1024) != ARCHIVE_OK)
    return base::errorf("zip: {}", la.error_string(reader.get()));

  Unpacker unpacker{la, reader.get(), root.get(), limits};
  std::vector<std::string> names;
  for (;;) {
    archive_entry* e = nullptr;
    int rc = la.read_next_header(reader.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // After a warning the header is still usable; other codes end the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return unpacker.readError();
    // Stops before the entry beyond the limit touches the disk; the check after the write adds the
    // folders made.
    if (static_cast<int>(names.size()) >= limits.entries)
      return base::errorf("zip: more entries than the {} allowed", limits.entries);
    // A missing name becomes "", which elementsOf refuses.
    const char* name = la.entry_pathname(e);
    names.emplace_back(name ? name : "");
    if (base::Status written = unpacker.entry(e, names.back()); !written.ok()) return written;
    // A folder that an entry's name makes costs what an entry does.
    if (static_cast<int64_t>(names.size()) + unpacker.folders > limits.entries)
      return base::errorf("zip: more entries than the {} allowed, folders included", limits.entries);
  }
  root.reset();
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return base::errorf("rename {} {}: {}", temporary, target, base::errnoText(errno));
  // Set only once the rename has succeeded, since the guard would otherwise remove the tree. The
  // sync that follows flushes the parent folder, where the rename is recorded.
  whole = true;
  syncDirectory(base::directoryOf(target));
  return names;
}

}  // namespace sys
