/*
 * Extracts the one expected entry of a zip archive and streams its contents to a sink.
 * extractOnlyEntry takes the entry list from readDirectory, refuses whatever does not fit, has
 * dataOffset compare the entry's local header with the directory, and lets copyEntry copy or
 * inflate the data. Reads give explicit offsets, so the descriptor's own position is neither used
 * nor moved. The sink receives data before the final size and CRC-32 check, so a caller must
 * discard what it got when the result is an error.
 */
#include "sys/zip.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/scope_guard.hpp"
#include "sys/libraries.hpp"

namespace sys {
namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22, kCentralSize = 46, kLocalSize = 30;
constexpr size_t kMaxComment = 0xffff;
constexpr int kUnixHost = 3;  // "version made by" of an archive written on Unix

uint32_t le16(const unsigned char* p) { return p[0] | p[1] << 8; }
// Little-endian: the bytes 50 4b 01 02 give 0x02014b50. The upper half is shifted as an unsigned
// value, so a set top bit does not overflow.
uint32_t le32(const unsigned char* p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }

// Fills the whole buffer or fails: pread may return less than asked, so it is repeated, and
// reaching the end of the file early is an error.
base::Status readAt(int fd, int64_t offset, void* buf, size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = ::pread(fd, out, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::errorf("zip: read: {}", base::errnoText(errno));
    if (n == 0) return base::Status("zip: unexpected end of archive");
    out += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

struct Entry {
  std::string name;
  uint32_t flags = 0, method = 0, crc = 0;
  int64_t compressedSize = 0, size = 0, localOffset = 0;
};

// The central directory's records, from the end-of-archive record that locates them.
base::Result<std::vector<Entry>> readDirectory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::errorf("zip: stat: {}", base::errnoText(errno));
  const int64_t fileSize = st.st_size;
  if (fileSize < static_cast<int64_t>(kEndSize)) return base::Status("zip: not a zip archive");
  // The end record is followed only by a comment of up to 65535 bytes, so the last 65557 bytes are
  // enough to find it.
  const size_t tailSize = static_cast<size_t>(std::min<int64_t>(fileSize, kEndSize + kMaxComment));
  std::vector<unsigned char> tail(tailSize);
  if (base::Status read = readAt(fd, fileSize - static_cast<int64_t>(tailSize), tail.data(), tailSize); !read.ok())
    return read;
  const unsigned char* end = nullptr;
  // Searches backwards from the last place where a whole record fits. The decrement sits in the
  // condition so that offset 0 is tried too and the unsigned index is not used after wrapping.
  for (size_t at = tailSize - kEndSize + 1; at-- > 0;) {
    // The signature may also occur by chance inside the comment, so the record's comment length
    // must lead exactly to the end of the file.
    if (le32(&tail[at]) == kEndSignature && at + kEndSize + le16(&tail[at + 20]) == tailSize) {
      end = &tail[at];
      break;
    }
  }
  if (!end) return base::Status("zip: not a zip archive");
  const uint32_t count = le16(end + 10), dirSize = le32(end + 12), dirOffset = le32(end + 16);
  // Fields with all bits set say that the real value stands in a zip64 record, so they must not be
  // taken as numbers.
  if (count == 0xffff || dirSize == 0xffffffff || dirOffset == 0xffffffff)
    return base::Status("zip: zip64 archives are not supported");
  if (le16(end + 4) != 0 || le16(end + 6) != 0 || le16(end + 8) != count)
    return base::Status("zip: multi-part archives are not supported");
  // Added in 64 bits, where two 32-bit values cannot wrap. It also keeps the buffer allocated next
  // no larger than the file.
  if (static_cast<int64_t>(dirOffset) + dirSize > fileSize) return base::Status("zip: directory out of bounds");

  std::vector<unsigned char> dir(dirSize);
  if (base::Status read = readAt(fd, dirOffset, dir.data(), dir.size()); !read.ok()) return read;
  std::vector<Entry> entries;
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The fixed part must fit before its length fields are read; the check after them covers the
    // variable part.
    if (at + kCentralSize > dir.size() || le32(&dir[at]) != kCentralSignature)
      return base::Status("zip: damaged directory");
    const unsigned char* h = &dir[at];
    const size_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    if (at + kCentralSize + nameLen + extraLen + commentLen > dir.size()) return base::Status("zip: damaged directory");
    Entry e;
    e.name.assign(reinterpret_cast<const char*>(h + kCentralSize), nameLen);
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressedSize = le32(h + 20);
    e.size = le32(h + 24);
    e.localOffset = le32(h + 42);
    // On Unix the upper 16 bits of the external attributes hold the file mode, type bits included.
    const uint32_t unixMode = le32(h + 38) >> 16;
    if (h[5] == kUnixHost && S_ISLNK(unixMode)) return base::errorf("zip: entry \"{}\" is a symbolic link", e.name);
    if ((h[5] == kUnixHost && S_ISDIR(unixMode)) || (!e.name.empty() && e.name.back() == '/'))
      return base::errorf("zip: entry \"{}\" is a directory", e.name);
    if (e.compressedSize == 0xffffffff || e.size == 0xffffffff || e.localOffset == 0xffffffff)
      return base::Status("zip: zip64 archives are not supported");
    entries.push_back(std::move(e));
    at += kCentralSize + nameLen + extraLen + commentLen;
  }
  return entries;
}

// Where the entry's data begins, once its local header agrees with the directory.
base::Result<int64_t> dataOffset(int fd, const Entry& e) {
  unsigned char h[kLocalSize];
  if (base::Status read = readAt(fd, e.localOffset, h, sizeof h); !read.ok()) return read;
  if (le32(h) != kLocalSignature) return base::Status("zip: damaged entry header");
  const size_t nameLen = le16(h + 26), extraLen = le16(h + 28);
  std::string name(nameLen, '\0');
  if (base::Status read = readAt(fd, e.localOffset + kLocalSize, name.data(), nameLen); !read.ok()) return read;
  if (name != e.name || le16(h + 8) != e.method) return base::Status("zip: entry header differs from directory");
  // The extra field's length comes from the local header, since it may differ from the one in the
  // directory.
  return e.localOffset + static_cast<int64_t>(kLocalSize + nameLen + extraLen);
}

// Copies the entry's contents to `sink`, checking size and CRC-32 on the way.
base::Result<int64_t> copyEntry(int fd, const Entry& e, int64_t offset, const ZipSink& sink) {
  auto loaded = libraries::zlib();
  if (!loaded.ok()) return loaded.status();
  const libraries::Zlib& z = *loaded.value();
  constexpr size_t kChunk = 64 * 1024;
  std::vector<unsigned char> in(kChunk), out(kChunk);
  uLong crc = z.crc32_(0, nullptr, 0);
  int64_t written = 0, consumed = 0;
  auto emit = [&](const unsigned char* data, size_t len) -> base::Status {
    written += static_cast<int64_t>(len);
    // Tested before the sink sees the block, so data that inflates without end stops at the
    // recorded size, which extractOnlyEntry has already held to maxSize.
    if (written > e.size) return base::errorf("zip: entry \"{}\" is larger than its record says", e.name);
    crc = z.crc32_(crc, data, static_cast<uInt>(len));
    return sink(std::string_view(reinterpret_cast<const char*>(data), len));
  };

  z_stream stream{};
  // Negative window bits select raw deflate data, which is how zip stores it, without zlib's
  // header and checksum.
  if (e.method == 8 && z.inflate_init2(&stream, -MAX_WBITS, ZLIB_VERSION, sizeof stream) != Z_OK)
    return base::Status("zip: inflate cannot start");
  base::ScopeGuard endInflate([&] {
    if (e.method == 8) z.inflate_end(&stream);
  });
  bool ended = false;
  while (consumed < e.compressedSize) {
    size_t len = static_cast<size_t>(std::min<int64_t>(kChunk, e.compressedSize - consumed));
    if (base::Status read = readAt(fd, offset + consumed, in.data(), len); !read.ok()) return read;
    consumed += static_cast<int64_t>(len);
    if (e.method == 0) {
      if (base::Status s = emit(in.data(), len); !s.ok()) return s;
      continue;
    }
    stream.next_in = in.data();
    stream.avail_in = static_cast<uInt>(len);
    // One input chunk can inflate to many output blocks, so this repeats until the chunk is used
    // up or the stream ends.
    while (stream.avail_in > 0 && !ended) {
      stream.next_out = out.data();
      stream.avail_out = static_cast<uInt>(out.size());
      int rc = z.inflate_(&stream, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) return base::errorf("zip: entry \"{}\" is damaged", e.name);
      if (base::Status s = emit(out.data(), out.size() - stream.avail_out); !s.ok()) return s;
      ended = rc == Z_STREAM_END;
    }
  }
  // What is still buffered inside zlib once all input is in.
  while (e.method == 8 && !ended) {
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    int rc = z.inflate_(&stream, Z_FINISH);
    // Z_BUF_ERROR says only that no progress was possible; the test for zero produced bytes below
    // turns it into an error and ends the loop.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return base::errorf("zip: entry \"{}\" is damaged", e.name);
    size_t produced = out.size() - stream.avail_out;
    if (base::Status s = emit(out.data(), produced); !s.ok()) return s;
    ended = rc == Z_STREAM_END;
    if (!ended && produced == 0) return base::errorf("zip: entry \"{}\" is truncated", e.name);
  }
  if (written != e.size || crc != e.crc) return base::errorf("zip: entry \"{}\" fails its CRC-32 check", e.name);
  return written;
}

}  // namespace

base::Result<int64_t> extractOnlyEntry(int zipFd, std::string_view name, int64_t maxSize, const ZipSink& sink) {
  auto entries = readDirectory(zipFd);
  if (!entries.ok()) return entries.status();
  for (const Entry& e : entries.value()) {
    // Any entry of another name is refused, so past this loop the count can be off only through
    // duplicates or an empty archive.
    if (e.name != name) return base::errorf("zip: unexpected entry \"{}\"", e.name);
  }
  if (entries.value().size() != 1)
    return base::errorf("zip: {} entries named \"{}\", want one", entries.value().size(), name);
  const Entry& e = entries.value().front();
  if (e.flags & 1) return base::errorf("zip: entry \"{}\" is encrypted", e.name);
  if (e.method != 0 && e.method != 8) return base::errorf("zip: entry \"{}\" uses compression method {}", e.name, e.method);
  if (e.size > maxSize)
    return base::errorf("zip: entry \"{}\" is {} bytes, more than the {} allowed", e.name, e.size, maxSize);
  // A stored entry is copied byte for byte, so its two sizes must be equal.
  if (e.method == 0 && e.compressedSize != e.size) return base::Status("zip: entry header differs from directory");
  auto offset = dataOffset(zipFd, e);
  if (!offset.ok()) return offset.status();
  return copyEntry(zipFd, e, offset.value(), sink);
}

}  // namespace sys
