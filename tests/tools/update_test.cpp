// The updater's work on a tool directory, against a release host over TLS whose certificate the
// client is told to trust, as the real one is trusted through the system's store; yt-dlp's
// digest lists signed by a throw-away key of gpg's.
#include "tools/update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "gpg_signer.hpp"
#include "helpers.hpp"
#include "jobs/audio.hpp"
#include "release_host.hpp"
#include "sys/exec.hpp"
#include "tools/deno.hpp"
#include "tools/ytdlp.hpp"
#include "zip_writer.hpp"

namespace {

using testing_support::GPGSigner;
using testing_support::LogCapture;
using testing_support::modeOf;
using testing_support::readFile;
using testing_support::ReleaseHost;
using testing_support::ScopedEnv;
using testing_support::sha256Hex;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::ZipEntry;

// kProgram is used twice: as the name of the program inside the zip kBuildAsset, and as the name
// of the one-file asset that a stable release lists beside it.
const std::string kBuildAsset = "yt-dlp_linux.zip", kProgram = "yt-dlp_linux";
const std::string kDenoAsset = "deno-x86_64-unknown-linux-gnu.zip";
const std::string kDenoProject = "/denoland/deno/releases";
using testing_support::kNightlyProject;
using testing_support::kYtDlpProject;
using testing_support::releasePath;
// The one-file program of each stable release, the helper's own first download.
const std::string kOneFile = "#!/bin/sh\necho one-file\n";

std::string denoZip(const std::string& program) { return testing_support::makeZip({{"deno", program}}); }

// A directory build as PyInstaller lays it out: the program, which tells the folder it runs
// from (through the link, as PyInstaller's loader finds its files) and the data it reads there,
// then acts as the tests' fake yt-dlp; beside it _internal/ with that data.
std::string buildZip(const std::string& data) {
  // Read for its body alone: the prelude below brings its own #! line, so the first line of the
  // fake is cut off.
  std::string fake = readFile(testing_support::fixturesDir() + "/fake-yt-dlp");
  // readlink -f resolves the link DIR/yt-dlp, so `here` is the release's folder even when the
  // program was started through the link. The line is written to `ran` only where FAKE_ARGS_DIR is
  // set, so a run that tests the build with --version, outside such a scope, leaves no trace
  // there.
  const std::string prelude =
      "#!/bin/sh\nhere=$(dirname \"$(readlink -f \"$0\")\")\n"
      "if [ -n \"$FAKE_ARGS_DIR\" ]; then echo \"${here##*/}: $(cat \"$here/_internal/data\")\" >> \"$FAKE_ARGS_DIR/ran\"; fi\n";
  return testing_support::makeZip({{kProgram, prelude + fake.substr(fake.find('\n') + 1)},
                                   {"_internal/", "", false, 040755},
                                   {"_internal/data", data, true, 0100644}});
}

// The folder a build is unpacked to is named by the first 12 hex digits of its zip's SHA-256, so
// two different zips get folders side by side and the tests can work out the name from the zip
// alone.
std::string folderOf(const std::string& zip) { return "yt-dlp-" + sha256Hex(zip).substr(0, 12); }

// GitHub's releases of both tools, yt-dlp's digest lists signed as yt-dlp signs them.
struct Releases {
  ReleaseHost host{ReleaseHost::OverTLS{}};
  GPGSigner signer{"20260101T000000"};  // made before any time a case signs at

  // `listed` is the zip the list names, when it is not the one served; `sig` replaces the
  // signature of the list.
  // A stable release's digest list, which names the one-file program beside the zip.
  static std::string listOf(const std::string& zip) {
    // The first line is for another asset, so the digest has to be looked up by name and not taken
    // from the top. The order and spacing matter to cases that sign this text by themselves: a
    // signature fits these exact bytes.
    return sha256Hex("other") + "  yt-dlp_macos.zip\n" + sha256Hex(zip) + "  " + kBuildAsset + "\n" +
           sha256Hex(kOneFile) + "  " + kProgram + "\n";
  }
  // With `listed` empty the list gives the digest of the zip that is served; with another zip
  // there, the download cannot match its list. A null `sig` has the list signed here, while a
  // pointer to any text, even an empty one, has that text served as the signature.
  void publishYtDlp(const std::string& tag, const std::string& zip, const std::string& listed = "",
                    const std::string* sig = nullptr) {
    const std::string list = listOf(listed.empty() ? zip : listed);
    host.publish(kYtDlpProject, tag, {{kBuildAsset, zip}, {kProgram, kOneFile}, {"SHA2-256SUMS", list},
                                      {"SHA2-256SUMS.sig", sig ? *sig : signer.sign(list)}});
  }
  // The list here is a .sha256sum file of one line and has no signature beside it.
  void publishDeno(const std::string& tag, const std::string& zip, const std::string& listed = "") {
    host.publish(kDenoProject, tag, {{kDenoAsset, zip}, {kDenoAsset + ".sha256sum", sha256Hex(listed.empty() ? zip : listed) + "  " + kDenoAsset + "\n"}});
  }
  tools::ReleaseSource ytdlp() const {
    tools::ReleaseSource source = host.latest(kYtDlpProject, kBuildAsset, "SHA2-256SUMS");
    source.signingKey = signer.publicKey();
    return source;
  }
  // The helper's own first download: the one-file program, with the same list.
  tools::ReleaseSource oneFile() const {
    tools::ReleaseSource source = host.latest(kYtDlpProject, kProgram, "SHA2-256SUMS");
    source.signingKey = signer.publicKey();
    return source;
  }
  tools::ReleaseSource deno() const { return host.latest(kDenoProject, kDenoAsset, kDenoAsset + ".sha256sum"); }
  std::string releaseURL(const std::string& project, const std::string& tag, const std::string& name) const {
    return host.url(releasePath(project, tag, name));
  }
  // Downloads of the assets themselves (from their releases, after the redirect), not their lists.
  int assetDownloads() const {
    // A target counts when it ends with an asset's name and does not go through /latest/, so a
    // redirect followed to the release is counted once. The lists end in SHA2-256SUMS or
    // .sha256sum and fall out.
    int n = 0;
    for (const std::string& t : host.targets())
      n += t.find("/latest/") == std::string::npos && (t.ends_with(kBuildAsset) || t.ends_with(kDenoAsset));
    return n;
  }
};

// Gives an empty string for a path that is missing or is not a link, because the overload with an
// error code does not throw; the tests use this to tell that nothing was installed.
std::string linkOf(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// Goes through one directory's life: both tools installed, a job run on the result, a second run
// that finds nothing to do, and a program changed by hand that is put back.
TEST(Update, InstallsBothThenFindsThemCurrent) {
  Releases r;
  const std::string zip = buildZip("v1"), denoV1 = "#!/bin/sh\necho deno 2.6.0\n";
  r.publishYtDlp("2026.12.01", zip);
  r.publishDeno("v2.6.0", denoZip(denoV1));
  TempDir dir, args, tmp;
  LogCapture log;

  auto yt = tools::updateYtDlp(dir.path(), {r.ytdlp()});
  ASSERT_TRUE(yt.ok()) << yt.text;
  EXPECT_EQ(yt.text, "installed 2026.12.01: " + dir.file("yt-dlp"));
  auto deno = tools::updateDeno(dir.path(), r.deno());
  ASSERT_TRUE(deno.ok()) << deno.text;
  EXPECT_EQ(deno.text, "installed v2.6.0: " + dir.file("deno"));

  const std::string folder = folderOf(zip);
  // An exact listing, so a leftover temporary file or a zip kept after unpacking would fail it.
  // The link checked next is relative to the directory that holds it.
  EXPECT_THAT(testing_support::listDir(dir.path()), testing::UnorderedElementsAre("deno", "deno.sha256", "yt-dlp", "yt-dlp.release", folder));
  EXPECT_EQ(linkOf(dir.file("yt-dlp")), folder + "/" + kProgram);
  EXPECT_EQ(testing_support::listDir(dir.file(folder)), (std::vector<std::string>{"_internal", kProgram}));
  EXPECT_EQ(modeOf(dir.file(folder + "/" + kProgram)), 0755u);
  EXPECT_EQ(modeOf(dir.file(folder + "/_internal/data")), 0644u);
  EXPECT_EQ(readFile(dir.file("deno")), denoV1);
  EXPECT_EQ(modeOf(dir.file("deno")), 0755u);
  EXPECT_EQ(modeOf(dir.file("deno.sha256")), 0644u);
  // Two digests are on record, the zip's as the release lists it and the unpacked program's own.
  // The changed program further down no longer has the second one, though the release's zip is
  // still the same.
  EXPECT_EQ(readFile(dir.file("deno.sha256")),
            sha256Hex(denoZip(denoV1)) + "  " + kDenoAsset + "\n" + sha256Hex(denoV1) + "  deno\n");
  EXPECT_EQ(r.assetDownloads(), 2);
  const std::string ytURL = r.releaseURL(kYtDlpProject, "2026.12.01", kBuildAsset);
  const std::string denoURL = r.releaseURL(kDenoProject, "v2.6.0", kDenoAsset);
  EXPECT_EQ(testing_support::maskRunTimes(log.messages()),
            "Downloading yt-dlp from " + ytURL + " ...\n"
            "yt-dlp downloaded: " + dir.file(folder) + " (" + std::to_string(zip.size()) + " bytes of zip)\n"
            "yt-dlp answered --version in N ms: 2026.11.12\n"
            "Downloading deno from " + denoURL + " ...\n"
            "deno downloaded: " + dir.file("deno") + " (" + std::to_string(denoZip(denoV1).size()) + " bytes of zip)\n"
            "deno answered --version in N ms: deno 2.6.0\n");

  // A job finds it as its first candidate and runs it with its arguments, from its folder.
  auto tool = tools::ensureYtDlpIn(dir.path(), testing_support::kOfflineYtDlp, "/nonexistent/yt-dlp");
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(tool.value(), dir.file("yt-dlp"));
  {
    ScopedEnv argsDir("FAKE_ARGS_DIR", args.path().c_str());
    const jobs::JobFiles files(tmp.path());
    auto audio = jobs::downloadAudio(tool.value(), "fake:mp3=5000|none", files.paths("job"));
    ASSERT_TRUE(audio.ok()) << audio.status().message();
    EXPECT_EQ(audio.value().size, 5000);
  }
  // The program appends to this file, so an exact match also shows that it ran once, from its own
  // folder and with its own data.
  EXPECT_EQ(readFile(args.file("ran")), folder + ": v1\n");
  EXPECT_THAT(readFile(args.file("run1")), testing::StartsWith("[-x][--audio-format][mp3]"));

  // Run again: nothing is downloaded.
  auto ytAgain = tools::updateYtDlp(dir.path(), {r.ytdlp()});
  auto denoAgain = tools::updateDeno(dir.path(), r.deno());
  ASSERT_TRUE(ytAgain.ok() && denoAgain.ok());
  EXPECT_EQ(ytAgain.text, "up to date (2026.12.01): " + dir.file("yt-dlp"));
  EXPECT_EQ(denoAgain.text, "up to date (v2.6.0): " + dir.file("deno"));
  EXPECT_EQ(r.assetDownloads(), 2);

  // A program changed in place is no longer the release's: it is installed again.
  testing_support::writeFile(dir.file("deno"), "#!/bin/sh\necho changed\n", 0755);
  auto repaired = tools::updateDeno(dir.path(), r.deno());
  ASSERT_TRUE(repaired.ok()) << repaired.text;
  EXPECT_EQ(repaired.text, "updated from sha256 " + sha256Hex("#!/bin/sh\necho changed\n").substr(0, 12) +
                                  " to v2.6.0: " + dir.file("deno"));
  EXPECT_EQ(readFile(dir.file("deno")), denoV1);
}

TEST(Update, NewReleaseSwappedInWhileARunFinishesOnTheOld) {
  Releases r;
  TempDir dir, marks;
  // The helper's own first download, a one-file program: replaced by the directory build.
  testing_support::writeFile(dir.file("yt-dlp"), kOneFile, 0755);
  // v1 says it started, waits (boundedly) for the test's go, then reads its own release's data.
  const std::string slow = "#!/bin/sh\n[ \"$1\" = --version ] && exec echo 2026.12\n"
                           "here=$(dirname \"$(readlink -f \"$0\")\")\n: > \"$1/started\"\ni=0\n"
                           "while [ ! -e \"$1/go\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                           "echo \"${here##*/}: $(cat \"$here/_internal/data\")\"\n";
  // The three builds share one program and differ in the data, which is enough to give each its
  // own digest and folder. The program answers --version at once, as the updater runs that before
  // it accepts a build; any other argument it takes as the folder for its marks and waits there
  // for `go`, at most 3000 times 0.01 s.
  auto zip = [&](const std::string& data) {
    return testing_support::makeZip({{kProgram, slow}, {"_internal/data", data, true, 0100644}});
  };
  const std::string v1 = zip("v1"), v2 = zip("v2"), v3 = zip("v3");
  r.publishYtDlp("2026.12.01", v1);
  LogCapture log;
  auto first = tools::updateYtDlp(dir.path(), {r.ytdlp()});
  ASSERT_TRUE(first.ok()) << first.text;
  // What is replaced is named differently by kind: a one-file program by the digest of the file, a
  // directory build, as in the next update, by the digest of the zip it came from.
  EXPECT_EQ(first.text, "updated from sha256 " + sha256Hex(kOneFile).substr(0, 12) + " to 2026.12.01: " + dir.file("yt-dlp"));

  // Runs on another thread through the link, so the link can be moved while the program waits. If
  // a check below ends the test early, the future's destructor still waits for the program, so the
  // program's wait for `go` needs its limit.
  auto run = std::async(std::launch::async, [&] { return sys::runCombined({dir.file("yt-dlp"), marks.path()}); });
  for (int i = 0; i < 3000 && !testing_support::exists(marks.file("started")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing_support::exists(marks.file("started")));

  r.publishYtDlp("2026.12.10", v2);
  auto updated = tools::updateYtDlp(dir.path(), {r.ytdlp()});
  ASSERT_TRUE(updated.ok()) << updated.text;
  EXPECT_EQ(updated.text, "updated from sha256 " + sha256Hex(v1).substr(0, 12) + " to 2026.12.10: " + dir.file("yt-dlp"));
  // Given after the swap, so the data is read when the link already points to v2. The old run
  // still finds v1 because it worked out its folder at the start and that folder has not been
  // removed.
  testing_support::writeFile(marks.file("go"), "");
  EXPECT_EQ(run.get().output, folderOf(v1) + ": v1\n");
  EXPECT_EQ(sys::runCombined({dir.file("yt-dlp"), marks.path()}).output, folderOf(v2) + ": v2\n");
  EXPECT_THAT(testing_support::listDir(dir.path()), testing::UnorderedElementsAre("yt-dlp", "yt-dlp.release", folderOf(v1), folderOf(v2)));

  // The next release: the one before it stays for the runs it may have, the older one goes.
  r.publishYtDlp("2026.12.20", v3);
  ASSERT_TRUE(tools::updateYtDlp(dir.path(), {r.ytdlp()}).ok());
  // v1 is gone and v2 has taken its place as the previous build: one earlier folder is kept, not
  // the whole history.
  EXPECT_THAT(testing_support::listDir(dir.path()), testing::UnorderedElementsAre("yt-dlp", "yt-dlp.release", folderOf(v2), folderOf(v3)));
  EXPECT_EQ(linkOf(dir.file("yt-dlp")), folderOf(v3) + "/" + kProgram);
}

// What a tool directory holds: each path under it with its contents, or where its link points.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = entry.path().string().substr(dir.size());
    // Asked first, because is_directory() looks through a link to its target; DIR/yt-dlp would
    // otherwise be recorded by the contents behind it and not by where it points.
    if (entry.is_symlink()) files[path] = "-> " + linkOf(entry.path().string());
    else if (entry.is_directory()) files[path] = "/";
    else files[path] = readFile(entry.path().string());
  }
  return files;
}

TEST(Update, FailuresKeepTheOldFiles) {
  const std::string evil = buildZip("evil"), program = "#!/bin/sh\necho deno 2.7.0\n";
  // Port 1 of the loopback address, where a connection is expected to fail. The system's wording
  // of that failure can vary, so those cases compare the message up to it.
  const std::string closed = "https://127.0.0.1:1/latest/download/";
  GPGSigner other;
  // Text that is not the list being served: the signer's signature of it is genuine but fits other
  // bytes, and `otherSig` is by a key that is not pinned.
  const std::string list = "whatever the list says\n";
  const std::string otherSig = other.sign(list), garbage = "garbage", none;
  // The signature is looked for beside the release's own list, at the address reached by the
  // redirect, so the messages name the tagged path and not /latest/.
  const std::string listURL = releasePath(kYtDlpProject, "2026.12.10", "SHA2-256SUMS");
  auto zipOf = [](std::vector<ZipEntry> entries) { return testing_support::makeZip(entries); };
  // `publish` puts a faulty release in place of the good one and is null where just the address is
  // changed. `want` is a function because its text can need the host's address or key, which
  // belong to the Releases object made after the table.
  struct Case {
    const char* name;
    bool deno;  // which tool is updated
    std::function<void(Releases&)> publish;
    std::string url;  // the checksum list's URL in place of the host's, if set
    std::function<std::string(const Releases&)> want;
    bool prefix = false;  // `want` is only the start of the message
  } cases[] = {
      {"tampered yt-dlp", false, [&](Releases& r) { r.publishYtDlp("2026.12.10", evil, buildZip("v2")); }, "",
       [&](const Releases&) {
         return "checksum mismatch for " + kBuildAsset + ": got " + sha256Hex(evil) + ", want " + sha256Hex(buildZip("v2"));
       }},
      {"a list not signed as published", false,
       [&](Releases& r) {
         const std::string sig = r.signer.sign(list);
         r.publishYtDlp("2026.12.10", evil, "", &sig);
       },
       "", [&](const Releases& r) { return "signature " + r.host.url(listURL) + ".sig: bad signature"; }},
      {"signed by another key", false, [&](Releases& r) { r.publishYtDlp("2026.12.10", evil, "", &otherSig); }, "",
       [&](const Releases& r) {
         // A fingerprint of 40 hex digits without its first 24 leaves the last 16, the long form
         // of an OpenPGP key ID.
         return "signature " + r.host.url(listURL) + ".sig: made by key " + other.fingerprintHex().substr(24) +
                ", not the pinned key " + r.signer.fingerprintHex().substr(24);
       }},
      {"no signature", false,
       [&](Releases& r) {
         // Published whole first, then the signature's answer is replaced, so the list and the zip
         // are there and the signature alone is missing.
         r.publishYtDlp("2026.12.10", evil);
         r.host.answer(listURL + ".sig", TestServer::reply(404, "Not Found"));
       },
       "", [&](const Releases& r) { return "signature " + r.host.url(listURL) + ".sig: download HTTP 404"; }},
      {"an empty signature", false, [&](Releases& r) { r.publishYtDlp("2026.12.10", evil, "", &none); }, "",
       [&](const Releases& r) { return "signature " + r.host.url(listURL) + ".sig: no signature"; }},
      {"a garbage signature", false, [&](Releases& r) { r.publishYtDlp("2026.12.10", evil, "", &garbage); }, "",
       [&](const Releases& r) { return "signature " + r.host.url(listURL) + ".sig: not OpenPGP data"; }},
      {"no program at the top", false,
       [&](Releases& r) { r.publishYtDlp("2026.12.10", zipOf({{"yt-dlp_linux/yt-dlp_linux", "#!/bin/sh\n"}})); }, "",
       [](const Releases&) { return "zip: no program yt-dlp_linux at its top"; }},
      {"a link in the build", false,
       [&](Releases& r) {
         // The type bits 0120000 mark the entry as a symbolic link, and its data, /etc, is the
         // target.
         r.publishYtDlp("2026.12.10", zipOf({{kProgram, "#!/bin/sh\n"}, {"_internal", "/etc", false, 0120777}}));
       },
       "", [](const Releases&) { return "zip: entry \"_internal\" is a symbolic link"; }},
      {"a build that leaves its folder", false,
       [&](Releases& r) { r.publishYtDlp("2026.12.10", zipOf({{kProgram, "#!/bin/sh\n"}, {"../yt-dlp", "x"}})); }, "",
       [](const Releases&) { return "zip: entry \"../yt-dlp\" leaves its folder"; }},
      {"a truncated build", false,
       [&](Releases& r) { r.publishYtDlp("2026.12.10", evil.substr(0, evil.size() - 30)); }, "",
       [](const Releases&) { return "zip: "; }, true},
      {"a yt-dlp build that cannot start here", false,
       [&](Releases& r) { r.publishYtDlp("2026.12.10", zipOf({{kProgram, "#!/bin/sh\nexit 1\n"}})); }, "",
       [](const Releases&) { return "the new build does not run: --version: exit status 1"; }},
      {"a yt-dlp build that never answers", false,
       [&](Releases& r) { r.publishYtDlp("2026.12.10", zipOf({{kProgram, "#!/bin/sh\nexec sleep 30\n"}})); }, "",
       [](const Releases&) { return "the new build does not run: no answer to --version within 1000 ms"; }},
      {"a deno that cannot start here", true, [&](Releases& r) { r.publishDeno("v2.7.0", denoZip("#!/bin/sh\nexit 1\n")); },
       "", [](const Releases&) { return "the new build does not run: --version: exit status 1"; }},
      {"tampered deno zip", true, [&](Releases& r) { r.publishDeno("v2.7.0", denoZip(evil), denoZip(program)); }, "",
       [&](const Releases&) {
         return "checksum mismatch for " + kDenoAsset + ": got " + sha256Hex(denoZip(evil)) + ", want " +
                sha256Hex(denoZip(program));
       }},
      {"deno zip with a path", true, [&](Releases& r) { r.publishDeno("v2.7.0", zipOf({{"../deno", program}})); }, "",
       [](const Releases&) { return "zip: entry \"../deno\" leaves its folder"; }},
      {"deno zip with a second entry", true,
       [&](Releases& r) { r.publishDeno("v2.7.0", zipOf({{"deno", program}, {"deno.sha256", ""}})); }, "",
       [](const Releases&) { return "zip: more entries than the 1 allowed"; }},
      {"deno zip of another program", true, [&](Releases& r) { r.publishDeno("v2.7.0", zipOf({{"node", program}})); },
       "", [](const Releases&) { return "zip: unexpected entry \"node\""; }},
      {"deno zip with a link", true,
       [&](Releases& r) { r.publishDeno("v2.7.0", zipOf({{"deno", "/bin/sh", false, 0120777}})); }, "",
       [](const Releases&) { return "zip: entry \"deno\" is a symbolic link"; }},
      {"host down, yt-dlp", false, nullptr, closed + "SHA2-256SUMS",
       [&](const Releases&) { return "checksum list " + closed + "SHA2-256SUMS: Get \"" + closed + "SHA2-256SUMS\": "; },
       true},
      {"host down, deno", true, nullptr, closed + kDenoAsset + ".sha256sum",
       [&](const Releases&) {
         return "checksum list " + closed + kDenoAsset + ".sha256sum: Get \"" + closed + kDenoAsset + ".sha256sum\": ";
       },
       true},
      {"not https", false, nullptr, "http://127.0.0.1:1/SHA2-256SUMS",
       [](const Releases&) {
         return "checksum list http://127.0.0.1:1/SHA2-256SUMS: Get \"http://127.0.0.1:1/SHA2-256SUMS\": refused: only "
                "https is allowed";
       }},
      {"redirected to http", false,
       [](Releases& r) {
         // The first address is https, so this shows that the rule is applied to the target of a
         // redirect as well.
         r.host.answer(kYtDlpProject + std::string("/latest/download/SHA2-256SUMS"),
                       TestServer::reply(302, "", {"Location: http://127.0.0.1:1/SHA2-256SUMS"}));
       },
       "",
       [](const Releases& r) {
         return "checksum list " + r.ytdlp().checksumsURL +
                ": Get \"http://127.0.0.1:1/SHA2-256SUMS\": refused: only https is allowed";
       }},
  };
  Releases r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the first releases (publishing them again undoes the case before).
    r.publishYtDlp("2026.12.01", buildZip("v1"));
    r.publishDeno("v2.6.0", denoZip("#!/bin/sh\necho deno 2.6.0\n"));
    TempDir dir;
    LogCapture log;
    ASSERT_TRUE(tools::updateYtDlp(dir.path(), {r.ytdlp()}).ok());
    ASSERT_TRUE(tools::updateDeno(dir.path(), r.deno()).ok());
    const auto before = snapshot(dir.path());

    if (c.publish) c.publish(r);
    tools::ReleaseSource yt = r.ytdlp(), deno = r.deno();
    if (!c.url.empty()) (c.deno ? deno : yt).checksumsURL = c.url;
    // Lowered so that the build that sleeps 30 seconds is given up after one; the number also
    // appears in its expected message.
    yt.proofLimit = deno.proofLimit = std::chrono::milliseconds(1000);
    auto got = c.deno ? tools::updateDeno(dir.path(), deno) : tools::updateYtDlp(dir.path(), {yt});
    ASSERT_FALSE(got.ok()) << got.text;
    EXPECT_EQ(got.outcome, tools::UpdateOutcome::kFailed);
    if (c.prefix) EXPECT_THAT(got.text, testing::StartsWith(c.want(r)));
    else EXPECT_EQ(got.text, c.want(r));
    // Compares names, contents and link targets of the whole tree, so a folder left over from the
    // refused build fails as much as a changed file.
    EXPECT_EQ(snapshot(dir.path()), before);
    // The old builds still run.
    for (const char* tool : {"yt-dlp", "deno"}) {
      // The builds are run as well, since the snapshot does not compare modes.
      const sys::RunResult run = sys::runCombined({dir.file(tool), "--version"});
      EXPECT_TRUE(run.status.ok()) << tool << ": " << run.status.message();
    }
  }
}

}  // namespace

namespace {


// The stable releases and, beside them, yt-dlp's nightly builds, signed by the same key.
struct Channels : Releases {
  void publishNightly(const std::string& tag, const std::string& zip, const std::string* sig = nullptr) {
    const std::string list = sha256Hex(zip) + "  " + kBuildAsset + "\n";
    host.publish(kNightlyProject, tag, {{kBuildAsset, zip}, {"SHA2-256SUMS", list}, {"SHA2-256SUMS.sig", sig ? *sig : signer.sign(list)}});
  }
  // The stable source comes first and the nightly one second; both carry the same pinned key.
  tools::YtDlpSources sources() const {
    tools::ReleaseSource nightly = host.latest(kNightlyProject, kBuildAsset, "SHA2-256SUMS");
    nightly.signingKey = signer.publicKey();
    return {ytdlp(), nightly};
  }
};

// What DIR/yt-dlp.release says, less the time of the install.
std::string recorded(const TempDir& dir) {
  // The signed and installed times depend on when the test runs, so the text is cut before `signed
  // ` and the lines for channel and tag remain.
  std::string record = readFile(dir.file("yt-dlp.release"));
  return record.substr(0, record.find("signed "));
}

// One directory goes through the steps in order, each starting from what the one before left. Tags
// decide: 2026.08.18.232512 is newer than 2026.08.18, so the nightly build survives a daily run
// even though stable has a new zip under its old tag, and 2026.08.20 is newer than
// 2026.08.19.041500, so stable wins again. In the last step the repair finds a newer stable and
// takes it without turning to the nightly builds.
TEST(Update, RepairTakesANewerStableElseTheNightlyBuildAndTheDailyRunReturnsToStable) {
  Channels r;
  const std::string s1 = buildZip("s1"), n1 = buildZip("n1"), n2 = buildZip("n2"), s2 = buildZip("s2"), s3 = buildZip("s3");
  r.publishYtDlp("2026.08.18", s1);
  r.publishNightly("2026.08.18.232512", n1);
  TempDir dir;
  LogCapture log;
  const std::string link = dir.file("yt-dlp");
  using tools::UpdateMode;
  struct Step {
    const char* name;
    std::function<void()> publish;
    UpdateMode mode;
    std::string want;  // the result, or the error's message
    std::string zip;   // what DIR/yt-dlp runs after the step
    std::string record;
  } steps[] = {
      {"the daily run installs stable", nullptr, UpdateMode::kDaily, "installed 2026.08.18: " + link, s1,
       "channel stable\ntag 2026.08.18\n"},
      {"a repair with stable newest takes the nightly build", nullptr, UpdateMode::kRepair,
       "updated from sha256 " + sha256Hex(s1).substr(0, 12) + " to nightly 2026.08.18.232512: " + link, n1,
       "channel nightly\ntag 2026.08.18.232512\n"},
      {"a repair with nothing newer", nullptr, UpdateMode::kRepair,
       "nothing newer than nightly 2026.08.18.232512 to install", n1, "channel nightly\ntag 2026.08.18.232512\n"},
      {"the daily run keeps the nightly build while stable is not newer",
       [&] { r.publishYtDlp("2026.08.18", s2); }, UpdateMode::kDaily,
       "up to date (nightly 2026.08.18.232512): " + link, n1, "channel nightly\ntag 2026.08.18.232512\n"},
      {"the daily run keeps the nightly build current", [&] { r.publishNightly("2026.08.19.041500", n2); },
       UpdateMode::kDaily, "updated from sha256 " + sha256Hex(n1).substr(0, 12) + " to nightly 2026.08.19.041500: " + link,
       n2, "channel nightly\ntag 2026.08.19.041500\n"},
      {"the daily run returns to a newer stable", [&] { r.publishYtDlp("2026.08.20", s2); }, UpdateMode::kDaily,
       "updated from sha256 " + sha256Hex(n2).substr(0, 12) + " to 2026.08.20: " + link, s2,
       "channel stable\ntag 2026.08.20\n"},
      {"a repair takes a newer stable first", [&] { r.publishYtDlp("2026.08.21", s3); }, UpdateMode::kRepair,
       "updated from sha256 " + sha256Hex(s2).substr(0, 12) + " to 2026.08.21: " + link, s3,
       "channel stable\ntag 2026.08.21\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.publish) step.publish();
    // The whole text is compared and ok() is not asked for, since a repair that finds nothing
    // newer also ends here with a text to check.
    auto got = tools::updateYtDlp(dir.path(), r.sources(), step.mode);
    EXPECT_EQ(got.text, step.want);
    EXPECT_EQ(linkOf(link), folderOf(step.zip) + "/" + kProgram);
    EXPECT_EQ(recorded(dir), step.record);
  }
}

// Two different orders are guarded: that of the tags, and that of the times at which the lists
// were signed. A newer tag does not help a list whose signature is older than the installed one's.
TEST(Update, NeverBackwardsAndOnlyTheKeysLists) {
  GPGSigner other;
  const std::string installed = buildZip("2026.08.19"), offered = buildZip("offered");
  const std::string nightlyURL = releasePath(kNightlyProject, "2026.08.20.010203", "SHA2-256SUMS.sig");
  struct Case {
    const char* name;
    std::function<void(Channels&)> publish;
    tools::UpdateMode mode;
    std::function<std::string(const Channels&)> want;  // the start of the message
    // The message is compared at both ends because the signing time in its middle changes with
    // each run; an empty `end` matches anything.
    std::string end = "";                                 // and its end
    bool installedLater = false;  // the installed list signed in 2030 (a key cannot sign before it was made)
  } cases[] = {
      {"an older stable release pointed at as the latest", [&](Channels& r) { r.publishYtDlp("2026.08.10", offered); },
       tools::UpdateMode::kDaily, [](const Channels&) { return "refused 2026.08.10: older than the installed 2026.08.19"; }},
      {"a newer release whose list was signed before the installed one's",
       [&](Channels& r) { r.publishYtDlp("2026.08.20", offered); }, tools::UpdateMode::kDaily,
       [](const Channels&) { return "refused 2026.08.20: its list was signed on "; },
       "before the installed one's (2030-01-01 00:00:00 UTC)", true},
      {"a nightly list signed by another key",
       [&](Channels& r) {
         // Signs the same bytes that publishNightly() will serve as the list, so the key is the
         // one thing wrong with it.
         const std::string sig = other.sign(sha256Hex(offered) + "  " + kBuildAsset + "\n");
         r.publishNightly("2026.08.20.010203", offered, &sig);
       },
       tools::UpdateMode::kRepair,
       [&](const Channels& r) {
         return "signature " + r.host.url(nightlyURL) + ": made by key " + other.fingerprintHex().substr(24) +
                ", not the pinned key " + r.signer.fingerprintHex().substr(24);
       }},
  };
  Channels r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to equal what listOf() gives for `installed`, as publishYtDlp() serves that text and
    // `later` is the signature over this one.
    const std::string list = sha256Hex("other") + "  yt-dlp_macos.zip\n" + sha256Hex(installed) + "  " + kBuildAsset +
                             "\n" + sha256Hex(kOneFile) + "  " + kProgram + "\n";
    // Dates the signature 2030-01-01 through gpg's own clock option; the exclamation mark holds
    // that clock still. The offered release is signed by the ordinary clock, so it is meant to
    // come out as the earlier of the two even with the tag 2026.08.20 against 2026.08.19.
    const std::string later = r.signer.sign(list, "SHA256", {"--faked-system-time", "20300101T000000!"});
    // Publishing 2026.08.19 again also makes it the latest once more, after the case before
    // offered something else.
    r.publishYtDlp("2026.08.19", installed, "", c.installedLater ? &later : nullptr);
    TempDir dir;
    LogCapture log;
    ASSERT_TRUE(tools::updateYtDlp(dir.path(), r.sources()).ok());
    const auto before = snapshot(dir.path());
    c.publish(r);
    auto got = tools::updateYtDlp(dir.path(), r.sources(), c.mode);
    ASSERT_FALSE(got.ok()) << got.text;
    EXPECT_THAT(got.text, testing::StartsWith(c.want(r)));
    EXPECT_THAT(got.text, testing::EndsWith(c.end));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// The first pin overrides the daily run's usual choice of stable; the third shows that an unknown
// name stops the update before anything is installed and does not fall back to a channel.
TEST(Update, APinnedChannelIsTheOnlyOneUsed) {
  Channels r;
  const std::string stable = buildZip("stable"), nightly = buildZip("nightly");
  r.publishYtDlp("2026.08.18", stable);
  r.publishNightly("2026.08.18.232512", nightly);
  struct Case {
    const char* name;
    std::string pin;
    tools::UpdateMode mode;
    std::string want;  // "%s" stands for DIR/yt-dlp
    std::string zip;   // what DIR/yt-dlp runs after it, "" for nothing
  } cases[] = {
      {"nightly, daily", "nightly\n", tools::UpdateMode::kDaily, "installed nightly 2026.08.18.232512: %s", nightly},
      {"stable, repair", "stable", tools::UpdateMode::kRepair, "installed 2026.08.18: %s", stable},
      {"a pin of no channel", "beta\n", tools::UpdateMode::kDaily, "%s.pin: \"beta\" names no channel (stable or nightly)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    testing_support::writeFile(dir.file("yt-dlp.pin"), c.pin);
    auto got = tools::updateYtDlp(dir.path(), r.sources(), c.mode);
    std::string want = c.want;
    // Each text in the table has a %s, which this relies on. In the third it is followed by .pin,
    // so it becomes the path of the pin file.
    want.replace(want.find("%s"), 2, dir.file("yt-dlp"));
    EXPECT_EQ(got.text, want);
    EXPECT_EQ(linkOf(dir.file("yt-dlp")), c.zip.empty() ? "" : folderOf(c.zip) + "/" + kProgram);
  }
  // Pinned to stable, a repair with the newest stable in place has nothing to do.
  TempDir dir;
  LogCapture log;
  testing_support::writeFile(dir.file("yt-dlp.pin"), "stable\n");
  ASSERT_TRUE(tools::updateYtDlp(dir.path(), r.sources()).ok());
  // Without the pin this repair would go on to the nightly build, as the second step of the
  // earlier test does; the pin takes that source away.
  auto repair = tools::updateYtDlp(dir.path(), r.sources(), tools::UpdateMode::kRepair);
  EXPECT_EQ(repair.text, "nothing newer than 2026.08.18 to install");
}

// The helper's own first download records its release, so that a repair right after it looks
// past that release to the nightly build, as it would past the directory build of it.
TEST(Update, RepairAfterTheFirstDownloadTakesTheNightlyBuild) {
  Channels r;
  const std::string stable = buildZip("stable"), nightly = buildZip("nightly");
  r.publishYtDlp("2026.08.18", stable);
  r.publishNightly("2026.08.18.232512", nightly);
  TempDir dir;
  LogCapture log;
  // Downloads the program as a single file, so DIR/yt-dlp is a plain file here and not a link into
  // a folder.
  auto first = tools::autoDownloadYtDlp(dir.path(), r.oneFile());
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(readFile(dir.file("yt-dlp")), kOneFile);
  EXPECT_EQ(recorded(dir), "channel stable\ntag 2026.08.18\n");

  // The repair compares releases and not files: 2026.08.18 is on record and stable offers nothing
  // newer, so the nightly build is next, although the stable zip has a different digest from the
  // installed one-file program.
  auto repair = tools::updateYtDlp(dir.path(), r.sources(), tools::UpdateMode::kRepair);
  EXPECT_EQ(repair.outcome, tools::UpdateOutcome::kInstalled);
  EXPECT_EQ(repair.text, "updated from sha256 " + sha256Hex(kOneFile).substr(0, 12) + " to nightly 2026.08.18.232512: " +
                             dir.file("yt-dlp"));
  EXPECT_EQ(linkOf(dir.file("yt-dlp")), folderOf(nightly) + "/" + kProgram);
  EXPECT_EQ(recorded(dir), "channel nightly\ntag 2026.08.18.232512\n");
}

// Nothing signs a tag: a host that names a release with a tag far in the future, or one too
// long to record, cannot freeze updates or open the way back to an older signed release.
TEST(Update, OrderRestsOnWhatIsSigned) {
  // The record left by each step decides the next. After the tag 9999.12.31 the recorded tag is
  // blank, so 2026.12.18 has nothing to be older than; had that tag been recorded, the honest
  // release would be refused. After the tag of 4112 digits the tag is blank again, and the old
  // release is turned away by its signing time alone.
  Channels r;
  TempDir dir;
  LogCapture log;
  const std::string path = dir.file("yt-dlp");
  const std::string v1 = buildZip("v1"), v2 = buildZip("v2"), v3 = buildZip("v3"), old = buildZip("old");
  // Lists signed at a time before the installs, as by a release made earlier.
  auto signedEarlier = [&](const std::string& zip, const std::string& time) {
    const std::string list = sha256Hex("other") + "  yt-dlp_macos.zip\n" + sha256Hex(zip) + "  " + kBuildAsset + "\n" +
                             sha256Hex(kOneFile) + "  " + kProgram + "\n";
    return r.signer.sign(list, "SHA256", {"--faked-system-time", time + "!"});
  };
  // Both sign the list of the same old zip, a day apart, to go with the tags 2026.12.01 and
  // 2026.12.02 of the two steps that must be refused.
  const std::string sigOld = signedEarlier(old, "20261201T000000"), sigOlder = signedEarlier(old, "20261202T000000");
  struct Step {
    const char* name;
    std::function<void()> publish;
    tools::UpdateOutcome outcome;
    std::string want;  // "%s" stands for DIR/yt-dlp
    std::string runs;  // the zip DIR/yt-dlp runs after the step
    std::string record = "";  // "" where the record is not compared
  } steps[] = {
      {"a tag far in the future is not believed", [&] { r.publishYtDlp("9999.12.31", v1); }, tools::UpdateOutcome::kInstalled,
       "installed 9999.12.31: %s", v1, "channel stable\ntag \n"},
      {"so the honest next release is not refused", [&] { r.publishYtDlp("2026.12.18", v2); },
       tools::UpdateOutcome::kInstalled, "updated from sha256 " + sha256Hex(v1).substr(0, 12) + " to 2026.12.18: %s", v2,
       "channel stable\ntag 2026.12.18\n"},
      {"a tag too long to record", [&] { r.publishYtDlp(std::string(4112, '9'), v3); }, tools::UpdateOutcome::kInstalled,
       "updated from sha256 " + sha256Hex(v2).substr(0, 12) + " to the latest release: %s", v3, "channel stable\ntag \n"},
      {"leaves the record readable: an older signed release is refused",
       [&] { r.publishYtDlp("2026.12.01", old, "", &sigOld); }, tools::UpdateOutcome::kRefused,
       "refused 2026.12.01: its list was signed on 2026-12-01 00:00:00 UTC, before the installed one's (", v3},
      {"an unreadable record refuses what was signed before the installed build",
       [&] {
         // Spoils the record that the earlier steps left, so the updater has to judge the old
         // release without the signing time it held.
         testing_support::writeFile(dir.file("yt-dlp.release"), "channel stable\ntag " + std::string(5000, '9') + "\n");
         r.publishYtDlp("2026.12.02", old, "", &sigOlder);
       },
       tools::UpdateOutcome::kRefused, "refused 2026.12.02: its list was signed on 2026-12-02 00:00:00 UTC, before the installed one's (",
       v3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.publish();
    auto got = tools::updateYtDlp(dir.path(), r.sources());
    std::string want = step.want;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path);
    EXPECT_EQ(got.outcome, step.outcome) << got.text;
    // Compared as the start of the text, because a refusal goes on with the installed list's
    // signing time.
    EXPECT_THAT(got.text, testing::StartsWith(want));
    EXPECT_EQ(linkOf(path), folderOf(step.runs) + "/" + kProgram);
    if (!step.record.empty()) {
      EXPECT_EQ(recorded(dir), step.record);
    }
  }
}

// The first part puts programs of different behaviour in place of an installed deno and asks for
// its fault; an empty answer means that it runs. The second shows that an update replaces a
// failing program even though the release, v2.6.0, has not changed.
TEST(Update, DenoThatDoesNotAnswerIsInstalledAgain) {
  struct Case {
    const char* name;
    std::string program;
    std::string fault;
  } cases[] = {
      {"answers", "#!/bin/sh\necho deno 2.6.0\n", ""},
      {"fails", "#!/bin/sh\nexit 3\n", "--version: exit status 3"},
      {"hangs", "#!/bin/sh\nexec sleep 30\n", "no answer to --version within 300 ms"},
  };
  Releases r;
  const std::string good = "#!/bin/sh\necho deno 2.6.0\n";
  r.publishDeno("v2.6.0", denoZip(good));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    ASSERT_TRUE(tools::updateDeno(dir.path(), r.deno()).ok());
    testing_support::writeFile(dir.file("deno"), c.program, 0755);
    // The limit is far below the 30 seconds of the program that hangs, and it is repeated in the
    // message.
    EXPECT_EQ(tools::denoFault(dir.path(), std::chrono::milliseconds(300)), c.fault);
  }
  TempDir dir;
  LogCapture log;
  ASSERT_TRUE(tools::updateDeno(dir.path(), r.deno()).ok());
  testing_support::writeFile(dir.file("deno"), "#!/bin/sh\nexit 3\n", 0755);
  auto again = tools::updateDeno(dir.path(), r.deno(), true);
  ASSERT_TRUE(again.ok()) << again.text;
  EXPECT_EQ(again.text, "updated from sha256 " + sha256Hex("#!/bin/sh\nexit 3\n").substr(0, 12) + " to v2.6.0: " + dir.file("deno"));
  EXPECT_EQ(readFile(dir.file("deno")), good);
}

// A latest stable list redirected straight to a mirror's path, which serves the list and nothing
// beside it: the daily run and the repair take the signature and the zip from the configured
// addresses, and the release, named by no address, is ordered by its signature alone.
TEST(Update, AListRedirectedToAMirrorLeavesTheConfiguredAddresses) {
  // The mirror's address has no tag in it, so the result says `the latest release` and the
  // record's tag is blank. The repair can still tell that stable has nothing new and goes on to
  // the nightly build, whose list is not redirected.
  Channels r;
  const std::string stable = buildZip("stable"), nightly = buildZip("nightly");
  r.publishYtDlp("2026.08.18", stable);
  r.publishNightly("2026.08.18.232512", nightly);
  // Replaces the answer for the latest list that publishYtDlp() set up, so it must come after it.
  r.host.answer(kYtDlpProject + std::string("/latest/download/SHA2-256SUMS"),
                TestServer::reply(302, "", {"Location: " + r.host.url("/mirror/yt-dlp/SHA2-256SUMS")}));
  r.host.answer("/mirror/yt-dlp/SHA2-256SUMS", TestServer::reply(200, Releases::listOf(stable)));
  TempDir dir;
  LogCapture log;
  const std::string link = dir.file("yt-dlp");
  struct Step {
    const char* name;
    tools::UpdateMode mode;
    std::string want;
    std::string zip;  // what DIR/yt-dlp runs after the step
    std::string record;
  } steps[] = {
      {"the daily run", tools::UpdateMode::kDaily, "installed the latest release: " + link, stable,
       "channel stable\ntag \n"},
      {"a repair looks past that release", tools::UpdateMode::kRepair,
       "updated from sha256 " + sha256Hex(stable).substr(0, 12) + " to nightly 2026.08.18.232512: " + link, nightly,
       "channel nightly\ntag 2026.08.18.232512\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto got = tools::updateYtDlp(dir.path(), r.sources(), step.mode);
    EXPECT_EQ(got.text, step.want);
    EXPECT_EQ(linkOf(link), folderOf(step.zip) + "/" + kProgram);
    EXPECT_EQ(recorded(dir), step.record);
  }
  // The dot at the end keeps the list itself out of this check; what must not be asked of the
  // mirror is something like SHA2-256SUMS.sig.
  for (const std::string& t : r.host.targets())
    EXPECT_THAT(t, testing::Not(testing::StartsWith("/mirror/yt-dlp/SHA2-256SUMS.")));
}

// A one-file yt-dlp with no record of its release (an earlier helper wrote none, or it was lost)
// is the release whose signed list gives its digest: a repair looks past it, the daily run brings
// it to the directory build. One that no list names is unknown, as without the lookup.
TEST(Update, AnUnrecordedOneFileProgramIsTheReleaseItsListNames) {
  // Digests decide here. kOneFile is in the signed list of 2026.08.18, so it counts as that
  // release: a repair passes it by for the nightly build and the daily run installs the stable
  // zip. byHand is in no list, so without a record even a repair takes stable first, and with an
  // unreadable record the list signed on 2026-08-18 is refused as older than the program.
  Channels r;
  const std::string stable = buildZip("stable"), nightly = buildZip("nightly");
  // Signed in the morning of its day, as a release is, well before any program of it is installed.
  const std::string early =
      r.signer.sign(Releases::listOf(stable), "SHA256", {"--faked-system-time", "20260818T090000!"});
  // The fixed signature time is what lets the refusal's text be written out in the table.
  r.publishYtDlp("2026.08.18", stable, "", &early);
  r.publishNightly("2026.08.18.232512", nightly);
  const std::string byHand = "#!/bin/sh\necho by hand\n";
  const std::string unreadable = "not a record\n";
  struct Case {
    const char* name;
    std::string program;  // DIR/yt-dlp
    std::string record;   // DIR/yt-dlp.release, "" for none
    tools::UpdateMode mode;
    std::string want;  // the start of the result; "%s" stands for DIR/yt-dlp
    std::string zip;   // what DIR/yt-dlp runs after it, "" where the program stays
    std::string recordAfter;
  } cases[] = {
      {"the latest stable's, a repair", kOneFile, "", tools::UpdateMode::kRepair,
       "updated from sha256 " + sha256Hex(kOneFile).substr(0, 12) + " to nightly 2026.08.18.232512: %s", nightly,
       "channel nightly\ntag 2026.08.18.232512\n"},
      {"the latest stable's, its record unreadable, a repair", kOneFile, unreadable, tools::UpdateMode::kRepair,
       "updated from sha256 " + sha256Hex(kOneFile).substr(0, 12) + " to nightly 2026.08.18.232512: %s", nightly,
       "channel nightly\ntag 2026.08.18.232512\n"},
      {"the latest stable's, the daily run", kOneFile, "", tools::UpdateMode::kDaily,
       "updated from sha256 " + sha256Hex(kOneFile).substr(0, 12) + " to 2026.08.18: %s", stable,
       "channel stable\ntag 2026.08.18\n"},
      {"the latest stable's, its record unreadable, the daily run", kOneFile, unreadable, tools::UpdateMode::kDaily,
       "updated from sha256 " + sha256Hex(kOneFile).substr(0, 12) + " to 2026.08.18: %s", stable,
       "channel stable\ntag 2026.08.18\n"},
      {"one no list names, a repair", byHand, "", tools::UpdateMode::kRepair,
       "updated from sha256 " + sha256Hex(byHand).substr(0, 12) + " to 2026.08.18: %s", stable,
       "channel stable\ntag 2026.08.18\n"},
      {"one no list names, its record unreadable: signed before it was installed", byHand, unreadable,
       tools::UpdateMode::kRepair,
       "refused 2026.08.18: its list was signed on 2026-08-18 09:00:00 UTC, before the installed one's (", "",
       unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    testing_support::writeFile(dir.file("yt-dlp"), c.program, 0755);
    // An empty `record` leaves the file out, which is a different case from a file that cannot be
    // read.
    if (!c.record.empty()) testing_support::writeFile(dir.file("yt-dlp.release"), c.record);
    auto got = tools::updateYtDlp(dir.path(), r.sources(), c.mode);
    std::string want = c.want;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, dir.file("yt-dlp"));
    EXPECT_THAT(got.text, testing::StartsWith(want));
    // Where the update is refused, the program itself has to be untouched; elsewhere the path has
    // become a link into the build's folder.
    if (c.zip.empty()) EXPECT_EQ(readFile(dir.file("yt-dlp")), c.program);
    else EXPECT_EQ(linkOf(dir.file("yt-dlp")), folderOf(c.zip) + "/" + kProgram);
    // The spoiled record is compared in full, as it must survive a refusal unchanged; good records
    // are compared without their times.
    EXPECT_EQ(c.recordAfter == unreadable ? readFile(dir.file("yt-dlp.release")) : recorded(dir), c.recordAfter);
  }
}

}  // namespace
