/*
 * Installs deno from its release zip and keeps a record of what was installed. The zip is
 * downloaded into a partial file and its digest verified before the archive is opened; the program
 * is then unpacked into a second partial file, hashed on the way, and installed under its final
 * name. The record with both digests is written last, and readDenoRecord reads it back.
 */
#include "media/deno.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.hpp"
#include "sys/crypto.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/log.hpp"
#include "sys/zip.hpp"

namespace media {
namespace {

constexpr std::string_view kProgram = "deno";
constexpr std::string_view kRecord = "deno.sha256";

// The program out of the verified zip into a partial file beside `target`; yields its digest.
base::Result<std::string> extract(const PartialFile& zip, const std::string& target, PartialFile& program) {
  if (base::Status created = program.create(target); !created.ok()) return created;
  auto digest = sys::Sha256::start();
  if (!digest.ok()) return digest.status();
  // Hashing each piece as it is written gives the program's digest without reading the file again.
  // A failed write is returned from the callback, and no digest is taken unless the extraction
  // succeeds.
  auto size = sys::extractOnlyEntry(zip.fd(), kProgram, kMaxDenoSize, [&](std::string_view piece) {
    digest.value().update(piece);
    return sys::writeAll(program.fd(), piece, target);
  });
  if (!size.ok()) return size.status();
  return digest.value().hexDigest();
}

base::Status writeRecord(const std::string& dir, const DenoSource& source, const DenoRecord& record) {
  const std::string target = base::joinPath({dir, kRecord});
  PartialFile file;
  if (base::Status created = file.create(target); !created.ok()) return created;
  // The name on each line is the key readDenoRecord looks its digest up by, so both functions must
  // derive the zip's name from the source in the same way.
  const std::string text =
      fmt::format("{}  {}\n{}  {}\n", record.zipDigest, assetName(source.assetURL), record.denoDigest, kProgram);
  if (base::Status wrote = sys::writeAll(file.fd(), text, target); !wrote.ok()) return wrote;
  return file.install(target, 0644);
}

}  // namespace

base::Result<DenoRecord> readDenoRecord(const std::string& dir, const DenoSource& source) {
  const std::string path = base::joinPath({dir, kRecord});
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::pathError("open", path, errno);
  // One read is enough for two short lines; whatever lies beyond 4096 bytes is ignored.
  std::string text(4096, '\0');
  ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 0) return base::pathError("read", path, errno);
  text.resize(static_cast<size_t>(n));
  auto zip = digestFor(text, assetName(source.assetURL));
  auto program = digestFor(text, kProgram);
  if (!zip.ok()) return zip.status();
  if (!program.ok()) return program.status();
  return DenoRecord{zip.value(), program.value()};
}

base::Result<Installed> installDeno(const std::string& dir, const DenoSource& source) {
  const std::string target = base::joinPath({dir, kProgram});
  sys::logf("Downloading deno from {} ...", source.assetURL);
  PartialFile zip;
  auto fetched = fetchAsset(source, target + ".zip", zip);
  if (!fetched.ok()) return fetched.status();
  const FetchedAsset& asset = fetched.value();
  if (base::Status verified = verifyDigest(source, asset.firstRedirect, asset.digest); !verified.ok()) return verified;
  PartialFile program;
  auto digest = extract(zip, target, program);
  if (!digest.ok()) return digest.status();
  if (base::Status installed = program.install(target); !installed.ok()) return installed;
  // Written after the program is in place, so a new record does not name a program whose install
  // failed. If this step fails, the caller gets the error although the new program is already
  // installed.
  if (base::Status recorded = writeRecord(dir, source, {asset.digest, digest.value()}); !recorded.ok()) return recorded;
  sys::logf("deno downloaded: {} ({} bytes of zip)", target, asset.size);
  return Installed{target, releaseTag(asset.firstRedirect)};
}

}  // namespace media
