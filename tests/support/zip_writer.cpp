/*
 * Builds a zip in memory: makeZip() walks the entries once, appending each local header and body
 * to one string and the matching directory record to another, then joins the two and closes with
 * the end record. Deflating and checksums go through function pointers that zlib() looks up once
 * per process. A misstated size or checksum goes into both records of an entry, while its body
 * stays intact.
 */
#include "zip_writer.hpp"

#include <dlfcn.h>
#include <zlib.h>

#include <cstdlib>

namespace testing_support {
namespace {

#ifdef __APPLE__
constexpr const char* kZlibLibrary = "/usr/lib/libz.1.dylib";
#else
constexpr const char* kZlibLibrary = "libz.so.1";
#endif

// The system's zlib, opened at run time (so that no build links it).
struct Zlib {
  decltype(&deflateInit2_) init;
  decltype(&::deflate) deflate;
  decltype(&deflateEnd) end;
  decltype(&deflateBound) bound;
  decltype(&::crc32) crc32;
};

const Zlib& zlib() {
  static const Zlib z = [] {
    void* lib = ::dlopen(kZlibLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!lib) std::abort();
    return Zlib{reinterpret_cast<decltype(&deflateInit2_)>(::dlsym(lib, "deflateInit2_")),
                reinterpret_cast<decltype(&::deflate)>(::dlsym(lib, "deflate")),
                reinterpret_cast<decltype(&deflateEnd)>(::dlsym(lib, "deflateEnd")),
                reinterpret_cast<decltype(&deflateBound)>(::dlsym(lib, "deflateBound")),
                reinterpret_cast<decltype(&::crc32)>(::dlsym(lib, "crc32"))};
  }();
  return z;
}

// Zip fields are little-endian whatever the host: 0x0314 is written as the bytes 14 03. Bits above
// the low 16 are dropped.
void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string rawDeflate(const std::string& data) {
  const Zlib& z = zlib();
  z_stream s{};
  // deflateInit2_ is the function behind zlib's deflateInit2 macro, so the version and struct size
  // that the macro adds are passed by hand. Negative window bits give a bare deflate stream
  // without zlib's header and trailer, as zip requires.
  z.init(&s, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION, sizeof s);
  // Asked after init, since the bound depends on the stream's settings. A buffer this large lets
  // the single Z_FINISH call below write the whole stream.
  std::string out(z.bound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  z.deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  z.end(&s);
  return out;
}

}  // namespace

std::string makeZip(const std::vector<ZipEntry>& entries) {
  std::string out, directory;
  for (const ZipEntry& e : entries) {
    const std::string body = e.deflate ? rawDeflate(e.data) : e.data;
    // The checksum covers the uncompressed data, also when the body is deflated.
    uint32_t crc = static_cast<uint32_t>(zlib().crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    if (e.badCRC) crc ^= 1;
    const uint32_t size = static_cast<uint32_t>(e.recordedSize >= 0 ? e.recordedSize : static_cast<int64_t>(e.data.size()));
    // Taken before the header is appended, so it is where this entry's local header starts.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t method = e.deflate ? 8 : 0;
    // Local header.
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    put16(out, method);
    put32(out, 0);  // time and date
    put32(out, crc);
    put32(out, static_cast<uint32_t>(body.size()));
    put32(out, size);
    put16(out, static_cast<uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += body;
    // Its directory record, written on Unix (3) with the mode in the upper external bits.
    put32(directory, 0x02014b50);
    put16(directory, 3u << 8 | 20);
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, static_cast<uint32_t>(body.size()));
    put32(directory, size);
    put16(directory, static_cast<uint32_t>(e.name.size()));
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    put16(directory, 0);
    // The mode fills the upper 16 bits: 0100755 is 0x81ED, stored as 0x81ED0000.
    put32(directory, e.unixMode << 16);
    put32(directory, offset);
    directory += e.name;
  }
  const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(directory.size()));
  put32(out, directoryOffset);
  put16(out, 0);
  return out;
}

}  // namespace testing_support
