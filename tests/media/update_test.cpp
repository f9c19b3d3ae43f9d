// The updater's work on a tool directory, against a release host over TLS whose certificate the
// client is told to trust, as the real one is trusted through the system's store.
#include "media/update.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "helpers.hpp"
#include "release_host.hpp"
#include "sys/exec.hpp"
#include "test_server.hpp"
#include "tls_server.hpp"
#include "zip_writer.hpp"

namespace {

using testing_support::LogCapture;
using testing_support::modeOf;
using testing_support::readFile;
using testing_support::sha256Hex;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::TLSServer;

const std::string kYtAsset = "yt-dlp_linux";
const std::string kDenoAsset = "deno-x86_64-unknown-linux-gnu.zip";

// Tests call this again for the digest or size of a published zip, which relies on makeZip giving
// the same bytes for the same program.
std::string denoZip(const std::string& program) { return testing_support::makeZip({{"deno", program}}); }

// Releases under GitHub's paths: ".../latest/download/ASSET" redirects to the release's own
// ".../download/TAG/ASSET", and each release has its digest list beside its assets.
class ReleaseHost {
 public:
  // listed is the content whose digest goes into the list, or the asset itself if left empty; any
  // other content makes the asset look tampered with. The yt-dlp_macos entry comes first, so a
  // reader has to search by name instead of taking the first digest.
  void publishYtDlp(const std::string& tag, const std::string& asset, const std::string& listed = "") {
    const std::string list = sha256Hex("other") + "  yt-dlp_macos\n" + sha256Hex(listed.empty() ? asset : listed) + "  " +
                             kYtAsset + "\n";
    publish("/yt-dlp", tag, kYtAsset, asset, "SHA2-256SUMS", list);
  }
  void publishDeno(const std::string& tag, const std::string& zip, const std::string& listed = "") {
    publish("/deno", tag, kDenoAsset, zip, kDenoAsset + ".sha256sum",
            sha256Hex(listed.empty() ? zip : listed) + "  " + kDenoAsset + "\n");
  }
  // Replaces a single answer, so a test can publish a release first and then change one step of
  // it.
  void answer(const std::string& target, const std::string& raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[target] = raw;
  }

  // Returned by value, so a test can change a URL in its copy without touching the host.
  media::ReleaseSource ytdlp() const {
    return {server_.url("/yt-dlp/latest/download/" + kYtAsset), server_.url("/yt-dlp/latest/download/SHA2-256SUMS"),
            {std::chrono::seconds(300), server_.caFile()}};
  }
  media::ReleaseSource deno() const {
    return {server_.url("/deno/latest/download/" + kDenoAsset),
            server_.url("/deno/latest/download/" + kDenoAsset + ".sha256sum"),
            {std::chrono::seconds(300), server_.caFile()}};
  }
  // Downloads of the assets themselves (from their releases, after the redirect), not their digests.
  int assetDownloads() const {
    // An update asks for the asset under /latest/ and then at the redirect's target, and only the
    // second request counts. The deno digest list ends in .sha256sum, so it does not match either.
    int n = 0;
    for (const std::string& t : server_.targets())
      n += t.find("/latest/") == std::string::npos && (t.ends_with(kYtAsset) || t.ends_with(kDenoAsset));
    return n;
  }

 private:
  void publish(const std::string& project, const std::string& tag, const std::string& asset, const std::string& body,
               const std::string& listName, const std::string& list) {
    // Held for the whole release, so a request cannot meet a new asset with an old list.
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string release = project + "/download/" + tag + "/";
    // Both latest URLs move to the new tag, while older releases stay in the map. The tag is found
    // only in the redirect's path, such as /yt-dlp/download/2026.12.01/yt-dlp_linux, so that is
    // where the updater must get the version it reports.
    for (const std::string& name : {asset, listName})
      answers_[project + "/latest/download/" + name] = TestServer::reply(302, "", {"Location: " + release + name});
    answers_[release + asset] = TestServer::reply(200, body);
    answers_[release + listName] = TestServer::reply(200, list);
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  // Declared last and so destroyed first: its handler uses the mutex and the map, which have to
  // exist for as long as it serves.
  TLSServer server_{[this](const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answers_.find(target);
    return it != answers_.end() ? it->second : TestServer::reply(404, "not found");
  }};
};

const std::string kYtV1 = "#!/bin/sh\necho yt-dlp v1\n";
const std::string kDenoV1 = "#!/bin/sh\necho deno 2.6.0\n";

TEST(Update, InstallsBothThenFindsThemCurrent) {
  ReleaseHost host;
  host.publishYtDlp("2026.12.01", kYtV1);
  host.publishDeno("v2.6.0", denoZip(kDenoV1));
  TempDir dir;
  LogCapture log;

  auto yt = media::updateYtDlp(dir.path(), host.ytdlp());
  ASSERT_TRUE(yt.ok()) << yt.status().message();
  EXPECT_EQ(yt.value(), "installed 2026.12.01: " + dir.file("yt-dlp"));
  auto deno = media::updateDeno(dir.path(), host.deno());
  ASSERT_TRUE(deno.ok()) << deno.status().message();
  EXPECT_EQ(deno.value(), "installed v2.6.0: " + dir.file("deno"));

  EXPECT_EQ(readFile(dir.file("yt-dlp")), kYtV1);
  EXPECT_EQ(readFile(dir.file("deno")), kDenoV1);
  EXPECT_EQ(modeOf(dir.file("yt-dlp")), 0755u);
  EXPECT_EQ(modeOf(dir.file("deno")), 0755u);
  EXPECT_EQ(modeOf(dir.file("deno.sha256")), 0644u);
  // The first line is the zip's digest, comparable with the published list; the second is the
  // unpacked program's, which shows whether the file has changed since. yt-dlp has no such record,
  // as its asset is the program itself.
  EXPECT_EQ(readFile(dir.file("deno.sha256")),
            sha256Hex(denoZip(kDenoV1)) + "  " + kDenoAsset + "\n" + sha256Hex(kDenoV1) + "  deno\n");
  EXPECT_EQ(testing_support::listDir(dir.path()), (std::vector<std::string>{"deno", "deno.sha256", "yt-dlp"}));
  EXPECT_EQ(sys::runCombined({dir.file("deno")}).output, "deno 2.6.0\n");
  EXPECT_EQ(host.assetDownloads(), 2);
  const std::string zipSize = std::to_string(denoZip(kDenoV1).size());
  // The sizes differ in kind: yt-dlp's is that of the program, here 25 bytes, and deno's is that
  // of the archive. The logged URLs are the latest ones, before the redirect.
  EXPECT_EQ(log.messages(), "Downloading yt-dlp from " + host.ytdlp().assetURL + " ...\n"
                            "yt-dlp downloaded: " + dir.file("yt-dlp") + " (" + std::to_string(kYtV1.size()) + " bytes)\n"
                            "Downloading deno from " + host.deno().assetURL + " ...\n"
                            "deno downloaded: " + dir.file("deno") + " (" + zipSize + " bytes of zip)\n");

  // Run again: nothing is downloaded.
  auto ytAgain = media::updateYtDlp(dir.path(), host.ytdlp());
  auto denoAgain = media::updateDeno(dir.path(), host.deno());
  ASSERT_TRUE(ytAgain.ok() && denoAgain.ok());
  EXPECT_EQ(ytAgain.value(), "up to date (2026.12.01): " + dir.file("yt-dlp"));
  EXPECT_EQ(denoAgain.value(), "up to date (v2.6.0): " + dir.file("deno"));
  // Still the two from the first round, so the digests alone settled it.
  EXPECT_EQ(host.assetDownloads(), 2);

  // A program changed in place is no longer the release's: it is installed again.
  testing_support::writeFile(dir.file("deno"), "#!/bin/sh\necho changed\n", 0755);
  // The recorded zip digest still equals the published one; only the program's own digest gives
  // the change away.
  auto repaired = media::updateDeno(dir.path(), host.deno());
  ASSERT_TRUE(repaired.ok()) << repaired.status().message();
  // The directory holds no version, so the old file is named by the first 12 digits of its digest.
  EXPECT_EQ(repaired.value(), "updated from sha256 " + sha256Hex("#!/bin/sh\necho changed\n").substr(0, 12) +
                                  " to v2.6.0: " + dir.file("deno"));
  EXPECT_EQ(readFile(dir.file("deno")), kDenoV1);
}

// A shell can read its script as it goes, so writing over the file could change what the running
// v1 does next. The update has to put a new file under the name and leave the old one to the
// process that has it open.
TEST(Update, NewReleaseReplacesTheFileWhileARunFinishesWithTheOld) {
  ReleaseHost host;
  TempDir dir, marks;
  // v1 says it started, waits (boundedly) for the test's go, then names itself.
  const std::string v1 =
      "#!/bin/sh\n: > \"$1/started\"\ni=0\nwhile [ ! -e \"$1/go\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
      "echo yt-dlp v1\n";
  const std::string v2 = "#!/bin/sh\necho yt-dlp v2\n";
  host.publishYtDlp("2026.12.01", v1);
  LogCapture log;
  ASSERT_TRUE(media::updateYtDlp(dir.path(), host.ytdlp()).ok());

  // The future's destructor waits for the task, so after a failed assertion the test still sits
  // out v1. Its loop is bounded for that: 3000 rounds of 0.01 seconds, about 30 seconds of sleep.
  auto run = std::async(std::launch::async, [&] { return sys::runCombined({dir.file("yt-dlp"), marks.path()}); });
  // The update may begin only once v1 is running, or the shell might open v2 instead.
  for (int i = 0; i < 3000 && !testing_support::exists(marks.file("started")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(testing_support::exists(marks.file("started")));

  host.publishYtDlp("2026.12.10", v2);
  auto updated = media::updateYtDlp(dir.path(), host.ytdlp());
  ASSERT_TRUE(updated.ok()) << updated.status().message();
  EXPECT_EQ(updated.value(), "updated from sha256 " + sha256Hex(v1).substr(0, 12) + " to 2026.12.10: " + dir.file("yt-dlp"));
  testing_support::writeFile(marks.file("go"), "");
  EXPECT_EQ(run.get().output, "yt-dlp v1\n");
  EXPECT_EQ(sys::runCombined({dir.file("yt-dlp")}).output, "yt-dlp v2\n");
  EXPECT_EQ(testing_support::listDir(dir.path()), std::vector<std::string>{"yt-dlp"});
}

// What a tool directory holds: each entry's name and contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  // Modes are left out, so two equal snapshots say nothing about them.
  for (const std::string& name : testing_support::listDir(dir)) files[name] = readFile(dir + "/" + name);
  return files;
}

// Each case installs good releases, breaks one thing, updates again and requires the same files as
// before. Whether the list, the digest or the unpacking fails, the directory must stay as it was.
TEST(Update, FailuresKeepTheOldFiles) {
  const std::string evil = "#!/bin/sh\necho evil\n", program = "#!/bin/sh\necho deno 2.7.0\n";
  const std::string closed = "https://127.0.0.1:1/latest/download/";
  struct Case {
    const char* name;
    bool deno;  // which tool is updated
    // Null where the host stays as it was. The zip cases list the true digest of their archive, so
    // the checksum passes and the refusal has to come from reading the zip.
    std::function<void(ReleaseHost&)> publish;
    std::string url;  // the checksum list's URL in place of the host's, if set
    std::function<std::string(const ReleaseHost&)> want;
    bool prefix = false;  // `want` is only the start of the message
  } cases[] = {
      {"tampered yt-dlp", false, [&](ReleaseHost& h) { h.publishYtDlp("2026.12.10", evil, kYtV1 + "#"); }, "",
       [&](const ReleaseHost&) {
         // The listed digest must also differ from that of the installed kYtV1. Otherwise the tool
         // would count as up to date and the tampered asset would not be downloaded at all.
         return "checksum mismatch for yt-dlp_linux: got " + sha256Hex(evil) + ", want " + sha256Hex(kYtV1 + "#");
       }},
      {"tampered deno zip", true, [&](ReleaseHost& h) { h.publishDeno("v2.7.0", denoZip(evil), denoZip(program)); }, "",
       [&](const ReleaseHost&) {
         // Both digests are of archives, not programs, so the mismatch can be found without
         // unpacking.
         return "checksum mismatch for " + kDenoAsset + ": got " + sha256Hex(denoZip(evil)) + ", want " +
                sha256Hex(denoZip(program));
       }},
      {"zip with a path", true,
       [&](ReleaseHost& h) { h.publishDeno("v2.7.0", testing_support::makeZip({{"../deno", program}})); }, "",
       [](const ReleaseHost&) { return "zip: unexpected entry \"../deno\""; }},
      {"zip with a second entry", true,
       [&](ReleaseHost& h) { h.publishDeno("v2.7.0", testing_support::makeZip({{"deno", program}, {"deno.sha256", ""}})); },
       "", [](const ReleaseHost&) { return "zip: unexpected entry \"deno.sha256\""; }},
      {"zip with a link", true,
       [&](ReleaseHost& h) { h.publishDeno("v2.7.0", testing_support::makeZip({{"deno", "/bin/sh", false, 0120777}})); },
       "", [](const ReleaseHost&) { return "zip: entry \"deno\" is a symbolic link"; }},
      {"host down, yt-dlp", false, nullptr, closed + "SHA2-256SUMS",
       [&](const ReleaseHost&) {
         // Nothing is expected to listen on port 1; what follows the last colon is the connection
         // error, whose wording is not compared.
         return "checksum list " + closed + "SHA2-256SUMS: Get \"" + closed + "SHA2-256SUMS\": ";
       },
       true},
      {"host down, deno", true, nullptr, closed + kDenoAsset + ".sha256sum",
       [&](const ReleaseHost&) {
         return "checksum list " + closed + kDenoAsset + ".sha256sum: Get \"" + closed + kDenoAsset + ".sha256sum\": ";
       },
       true},
      {"not https", false, nullptr, "http://127.0.0.1:1/SHA2-256SUMS",
       [](const ReleaseHost&) {
         // The scheme is refused before connecting, or the message would tell of a failed
         // connection.
         return "checksum list http://127.0.0.1:1/SHA2-256SUMS: Get \"http://127.0.0.1:1/SHA2-256SUMS\": refused: only "
                "https is allowed";
       }},
      {"redirected to http", false,
       [](ReleaseHost& h) {
         // The list's own URL is still https, so the scheme has to be checked again for the
         // redirect's target.
         h.answer("/yt-dlp/latest/download/SHA2-256SUMS",
                  TestServer::reply(302, "", {"Location: http://127.0.0.1:1/SHA2-256SUMS"}));
       },
       "",
       [](const ReleaseHost& h) {
         return "checksum list " + h.ytdlp().checksumsURL +
                ": Get \"http://127.0.0.1:1/SHA2-256SUMS\": refused: only https is allowed";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseHost host;
    host.publishYtDlp("2026.12.01", kYtV1);
    host.publishDeno("v2.6.0", denoZip(kDenoV1));
    TempDir dir;
    LogCapture log;
    ASSERT_TRUE(media::updateYtDlp(dir.path(), host.ytdlp()).ok());
    ASSERT_TRUE(media::updateDeno(dir.path(), host.deno()).ok());
    const auto before = snapshot(dir.path());

    if (c.publish) c.publish(host);
    media::ReleaseSource yt = host.ytdlp(), deno = host.deno();
    // The conditional yields one of the two objects itself, not a copy, so the assignment changes
    // the source used below.
    if (!c.url.empty()) (c.deno ? deno : yt).checksumsURL = c.url;
    auto got = c.deno ? media::updateDeno(dir.path(), deno) : media::updateYtDlp(dir.path(), yt);
    ASSERT_FALSE(got.ok()) << got.value();
    if (c.prefix) EXPECT_THAT(got.status().message(), testing::StartsWith(c.want(host)));
    else EXPECT_EQ(got.status().message(), c.want(host));
    // Covers deno.sha256 too, and a leftover temporary file would show up as an extra entry.
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

}  // namespace
