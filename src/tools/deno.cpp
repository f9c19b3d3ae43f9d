/*
 * Turns an already verified zip into a working program in the tool directory and keeps a two-line
 * digest record by which it is recognised later. installDeno unpacks to one side, checks and runs
 * the program there, renames it into place and writes the record last. installedDeno compares that
 * record with the file on disk, while the two fault functions judge by running the program alone.
 */
#include "tools/deno.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.hpp"
#include "base/scope_guard.hpp"
#include "sys/archive.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/log.hpp"
#include "tools/tool_dir.hpp"

namespace tools {
namespace {

constexpr std::string_view kProgram = kDenoName;
constexpr std::string_view kRecord = "deno.sha256";
// Where the zip is unpacked before its program moves into place.
constexpr std::string_view kUnpacked = "deno.unpacked";

// Written in the form digestFor parses, so that readDenoRecord can look up both digests by name:
// the zip's asset name and the program's.
base::Status writeRecord(const std::string& dir, const ReleaseSource& source, const DenoRecord& record) {
  const std::string target = base::joinPath({dir, kRecord});
  const std::string text =
      fmt::format("{}  {}\n{}  {}\n", record.zipDigest, assetName(source.assetURL), record.denoDigest, kProgram);
  return sys::replaceFile(target, text, 0644);
}

}  // namespace

base::Result<DenoRecord> readDenoRecord(const std::string& dir, const ReleaseSource& source) {
  const std::string path = base::joinPath({dir, kRecord});
  auto text = sys::readSmallFile(path, 4096);
  if (!text.ok()) return text.status();
  auto zip = digestFor(text.value(), assetName(source.assetURL));
  auto program = digestFor(text.value(), kProgram);
  if (!zip.ok()) return zip.status();
  if (!program.ok()) return program.status();
  return DenoRecord{zip.value(), program.value()};
}

// Without a readable program the result is empty; with a program but no usable record the id is
// still given and latest stays false.
InstalledRelease installedDeno(const std::string& dir, const ReleaseSource& source, const std::string& zipDigest) {
  auto have = sys::sha256File(base::joinPath({dir, kProgram}));
  if (!have.ok()) return {};
  auto record = readDenoRecord(dir, source);
  return {have.value().substr(0, 12),
          record.ok() && record.value().zipDigest == zipDigest && record.value().denoDigest == have.value()};
}

base::Result<Switched> installDeno(const std::string& dir, const ReleaseSource& source, int zipFd,
                                      const std::string& zipDigest) {
  const std::string target = base::joinPath({dir, kProgram});
  const std::string unpacked = base::joinPath({dir, kUnpacked});
  // Left by an install that was cut short; installs take turns under the directory's lock.
  if (base::Status removed = sys::removeTree(unpacked); !removed.ok()) return removed;
  auto names = sys::unpackZip(zipFd, unpacked, {.entries = 1, .bytes = kMaxDenoSize});
  if (!names.ok()) return names.status();
  base::ScopeGuard cleanUp([&] { (void)sys::removeTree(unpacked); });
  const std::string program = base::joinPath({unpacked, kProgram});
  struct stat st{};
  // lstat does not follow links, so a symbolic link named deno is refused before anything is
  // hashed or run.
  if (names.value().front() != kProgram || ::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::errorf("zip: unexpected entry \"{}\"", names.value().front());
  auto digest = sys::sha256File(program);
  if (!digest.ok()) return digest.status();
  // The first run below needs the execute bit, and the rename keeps this mode.
  if (::chmod(program.c_str(), 0755) != 0) return base::pathError("chmod", program, errno);
  auto proof = proveNewBuild(program, source.proofLimit, source.http.stop);
  if (!proof.ok()) return proof.status();
  // Up to here a failure leaves the installed program untouched; rename then replaces it in one
  // step.
  if (::rename(program.c_str(), target.c_str()) != 0)
    return base::errorf("rename {} {}: {}", program, target, base::errnoText(errno));
  sys::syncDirectory(dir);
  // Comes after the rename: if it fails, an older record's digest does not fit a different new
  // program, and installedDeno reports latest as false.
  if (base::Status recorded = writeRecord(dir, source, {zipDigest, digest.value()}); !recorded.ok()) return recorded;
  return Switched{target, std::move(proof).value()};
}

std::string denoFault(const std::string& dir, std::chrono::milliseconds limit) {
  auto proof = proveProgram(base::programPath(dir, kProgram), limit);
  return proof.ok() ? "" : proof.status().message();
}

std::string foundDenoFault(const std::string& dir, std::chrono::milliseconds limit) {
  const std::string deno = findOnToolPath(dir, kProgram);
  if (deno.empty()) return "no deno found";
  auto proof = proveProgram(deno, limit);
  return proof.ok() ? "" : fmt::format("{}: {}", deno, proof.status().message());
}

}  // namespace tools
