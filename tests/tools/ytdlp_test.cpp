/*
 * Exercises how a yt-dlp executable is searched for and, where none is usable, downloaded,
 * verified and installed into a tool directory. The download tests publish a release on a local
 * server, change some of its answers, run the code against a fresh temporary directory, then
 * compare the returned path or message with the directory's listing, the captured log or the
 * requests the server saw. Most search tests use a source that cannot be reached, so falling
 * through to the download shows up as an error. PATH and the working directory belong to the whole
 * process, so ScopedEnv and ScopedCwd objects must stay alive around the calls that depend on
 * them.
 */
#include "tools/ytdlp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <thread>

#include "gpg_signer.hpp"
#include "helpers.hpp"
#include "release_host.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "tools/channel.hpp"
#include "test_server.hpp"
#include "tls_server.hpp"

namespace {

using testing_support::GPGSigner;
using testing_support::LogCapture;
using testing_support::ScopedEnv;
using testing_support::SeenRequest;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::writeFile;

// A real script and not arbitrary bytes, because an install runs the new build with --version
// before accepting it. The script ignores its arguments and prints one line, which the log is
// expected to quote.
const std::string kTool = "#!/bin/sh\necho fake yt-dlp\n";

using testing_support::GPGSigner;
using testing_support::ReleaseHost;
using testing_support::sha256Hex;

const std::string kTag = "2026.12.18";

// The address of a file in the stable release kTag, before its content host.
std::string inRelease(const std::string& name) { return testing_support::releasePath(testing_support::kYtDlpProject, kTag, name); }

TEST(AutoDownload, InstallsAVerifiedExecutable) {
  ReleaseHost host;
  host.release(kTag, kTool);
  TempDir dir;
  // With nothing on PATH the search has to reach the download; a yt-dlp installed on the test
  // machine would otherwise be returned.
  ScopedEnv path("PATH", "/nonexistent");
  LogCapture log;
  auto got = tools::ensureYtDlpIn(dir.path(), host.source());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got.value(), dir.file("yt-dlp"));
  EXPECT_EQ(testing_support::readFile(dir.file("yt-dlp")), kTool);
  EXPECT_EQ(testing_support::modeOf(dir.file("yt-dlp")), 0755u);
  // The time taken by --version varies, so it is masked as "N ms" before comparing. The address
  // logged is the configured latest one, although the asset is then fetched by its tag.
  EXPECT_EQ(testing_support::maskRunTimes(log.messages()),
            "yt-dlp not found, downloading...\n"
            "Downloading yt-dlp from " + host.url(std::string(testing_support::kYtDlpProject) + "/latest/download/yt-dlp_linux") + " ...\n"
            "yt-dlp downloaded: " + dir.file("yt-dlp") + " (" + std::to_string(kTool.size()) + " bytes)\n"
            "yt-dlp answered --version in N ms: fake yt-dlp\n");
  // An exact listing, so a leftover temporary file would fail here too. The lock file stays after
  // the install and the record sits beside the program.
  EXPECT_EQ(testing_support::listDir(dir.path()), (std::vector<std::string>{".lock", "yt-dlp", "yt-dlp.release"}));
  // Recorded as the updater records: a repair then knows which release runs.
  auto record = tools::readYtDlpRecord(dir.path());
  ASSERT_TRUE(record.ok() && record.value()) << record.status().message();
  EXPECT_EQ(record.value()->channel, tools::Channel::kStable);
  EXPECT_EQ(record.value()->tag, kTag);
  EXPECT_GT(record.value()->signedAt, 0);

  // The signed list first, its signature by the release's own address (a content host's names
  // nothing), then the asset beside the list.
  std::vector<std::string> targets = host.targets();
  // A content host address is long and differs per request, so it is cut down to the file name,
  // which lies between the last "%3D" (an encoded "=") and the next "&":
  // "...filename%3DSHA2-256SUMS&..." becomes "content host: SHA2-256SUMS". With no "&" after it,
  // the length passed to substr is huge and is clamped to the end of the string.
  for (std::string& t : targets)
    if (t.starts_with("/github-production-release-asset/")) t = "content host: " + t.substr(t.rfind("%3D") + 3, t.find('&', t.rfind("%3D")) - t.rfind("%3D") - 3);
  // Only the list is asked for through the latest address. Signature and asset use the tag its
  // redirect named, so all three belong to one release even if a newer one became the latest in
  // between.
  EXPECT_EQ(targets, (std::vector<std::string>{std::string(testing_support::kYtDlpProject) + "/latest/download/SHA2-256SUMS",
                                               inRelease("SHA2-256SUMS"), "content host: SHA2-256SUMS",
                                               inRelease("SHA2-256SUMS.sig"), "content host: SHA2-256SUMS.sig",
                                               inRelease("yt-dlp_linux"), "content host: yt-dlp_linux"}));

  // The next call finds it beside the "executable" and logs nothing.
  const size_t requests = host.targets().size();
  const std::string logged = log.text();
  auto again = tools::ensureYtDlpIn(dir.path(), host.source());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), dir.file("yt-dlp"));
  EXPECT_EQ(host.targets().size(), requests);
  EXPECT_EQ(log.text(), logged);
}

TEST(AutoDownload, FailuresLeaveNoFile) {
  // Half of the 200000 bytes that the slow-body case announces, so the transfer is under way but
  // unfinished when its time limit strikes.
  const std::string big(100000, 'y');
  // Well formed and with the right digest for the asset, but not the text the host serves.
  // Signatures made over it therefore fail for the signature alone.
  const std::string otherList = sha256Hex("other") + "  yt-dlp_macos\n" + sha256Hex(kTool) + "  yt-dlp_linux\n";
  // A list of the release signed as published: replaces the one release() made.
  auto relist = [](ReleaseHost& h, const std::string& list) {
    // Signing the new list again lets it pass the signature check, so the failure comes from what
    // the list says: a wrong digest or a missing entry.
    h.publish(testing_support::kYtDlpProject, kTag, {{"SHA2-256SUMS", list}, {"SHA2-256SUMS.sig", h.sign(list)}});
  };
  // Builds a setup that publishes a good release and then replaces only the signature's answer.
  // The inner lambda holds its own copy of the text, since it runs long after this call has
  // returned.
  auto signatureOf = [](const std::string& sig) {
    return [sig](ReleaseHost& h) {
      h.release(kTag, kTool);
      h.answer(inRelease("SHA2-256SUMS.sig"), TestServer::reply(200, sig));
    };
  };
  // A signer with a key other than the fixture's. The two are told apart in the messages: the
  // fixture's key over other text gives "bad signature", while this one gives "made by key" and
  // the key, which is why that case compares only the start.
  GPGSigner other;
  // The host's port is not known while the table is built, so "%s" holds its place until the loop
  // has a host. The signature's address is the tag's own, since the list's redirect has named the
  // release by then.
  const std::string sigURL = "signature %s" + inRelease("SHA2-256SUMS.sig");
  // The members with defaults come last, so a row states only the limits it changes.
  struct Case {
    const char* name;
    std::function<void(ReleaseHost&)> setup;
    std::string want;  // "%s" stands for the host's address
    bool startsWith = false;  // the message begins with `want` (it goes on with a time or a key)
    // Far longer than a local answer takes; the two time limit cases lower it to 400 ms.
    std::chrono::milliseconds timeout = std::chrono::seconds(300);
    // One case sets this to one byte less than the tool: kTool has 27 bytes, the limit becomes 26,
    // and the message must name 26.
    int64_t assetLimit = tools::kAssetLimit;
    // How long the downloaded build may take to answer --version. The last case runs a script that
    // sleeps for 30 s against a limit of 300 ms.
    std::chrono::milliseconds proofLimit = tools::kProofLimit;
  } cases[] = {
      {"no release", [](ReleaseHost&) {},
       "checksum list %s" + std::string(testing_support::kYtDlpProject) + "/latest/download/SHA2-256SUMS: download HTTP 404"},
      {"no list in the release",
       [](ReleaseHost& h) {
         // The 404 is given by the release's own address, after the redirect, yet the message
         // names the latest address that was configured.
         h.release(kTag, kTool);
         h.answer(inRelease("SHA2-256SUMS"), TestServer::reply(404, "Not Found"));
       },
       "checksum list %s" + std::string(testing_support::kYtDlpProject) + "/latest/download/SHA2-256SUMS: download HTTP 404"},
      {"no signature", [](ReleaseHost& h) {
         h.release(kTag, kTool);
         h.answer(inRelease("SHA2-256SUMS.sig"), TestServer::reply(404, "Not Found"));
       }, sigURL + ": download HTTP 404"},
      {"a list changed after it was signed", signatureOf(GPGSigner(GPGSigner::Fixture{}).sign(otherList + "x")),
       sigURL + ": bad signature"},
      {"a list signed by another key", signatureOf(other.sign(otherList)), sigURL + ": made by key ", true},
      {"a signature that is not OpenPGP data", signatureOf("<html>not a signature</html>"), sigURL + ": not OpenPGP data"},
      {"digest differs",
       [&](ReleaseHost& h) {
         // The order matters: release() publishes a good list, which relist() then replaces.
         // Swapped, the good list would win and the download would succeed.
         h.release(kTag, kTool);
         relist(h, sha256Hex("tampered") + "  yt-dlp_linux\n");
       },
       "checksum mismatch for yt-dlp_linux: got " + sha256Hex(kTool) + ", want " + sha256Hex("tampered")},
      {"no entry for the asset (only a longer name)",
       [&](ReleaseHost& h) {
         // The asset's name is a prefix of the only entry's name. Entries match on the whole name,
         // so the digest is not borrowed from the zip, although it happens to be the right one.
         h.release(kTag, kTool);
         relist(h, sha256Hex(kTool) + "  yt-dlp_linux.zip\n");
       },
       "checksum list %s" + inRelease("SHA2-256SUMS") + " has no entry for yt-dlp_linux"},
      {"no asset in the release",
       [](ReleaseHost& h) {
         h.release(kTag, kTool);
         h.answer(inRelease("yt-dlp_linux"), TestServer::reply(404, "Not Found"));
       },
       "download HTTP 404"},
      {"content host busy",
       [](ReleaseHost& h) {
         // The asset's own address answers with a redirect as usual and the failure comes one hop
         // later, so the status reported is that of the last answer, 503 and not 302.
         h.release(kTag, kTool);
         h.answer(inRelease("yt-dlp_linux"), TestServer::reply(302, "", {"Location: /busy?rscd=attachment"}));
         h.answer("/busy?rscd=attachment", TestServer::reply(503, "busy"));
       },
       "download HTTP 503"},
      {"ten redirects are too many",
       [](ReleaseHost& h) {
         h.release(kTag, kTool);
         // This redirect to /r0 is the first, /r0 to /r1 the second, and /r8 to /r9 the tenth. The
         // tenth is refused, so the message names /r9. The loop goes on to /r12, so the chain
         // itself does not end before the limit does.
         h.answer(inRelease("yt-dlp_linux"), TestServer::reply(301, "", {"Location: /r0"}));
         for (int i = 0; i < 12; ++i)
           h.answer("/r" + std::to_string(i), TestServer::reply(301, "", {"Location: /r" + std::to_string(i + 1)}));
       },
       "download failed: Get \"%s/r9\": stopped after 10 redirects"},
      {"body cut short",
       [](ReleaseHost& h) {
         h.release(kTag, kTool);
         // The body "only a little" is 13 bytes long out of 1000 announced, which leaves the 987
         // in the message. Without this check on the length a cut-off file would only be caught by
         // its digest.
         h.handle(inRelease("yt-dlp_linux"), [](const SeenRequest&, int fd, TestServer&) {
           TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little");
           return false;
         });
       },
       "transfer closed with 987 bytes remaining to read"},
      {"time limit while the body arrives",
       [big](ReleaseHost& h) {
         h.release(kTag, kTool);
         // Sends the header and half of the body, then falls silent for up to 5 s, well past the
         // 400 ms limit of the case.
         h.handle(inRelease("yt-dlp_linux"), [big](const SeenRequest&, int fd, TestServer& self) {
           TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + big);
           self.waitStop(5000);
           return false;
         });
       },
       "Operation timed out after ", true, std::chrono::milliseconds(400)},
      {"time limit before the answer",
       [](ReleaseHost& h) {
         h.release(kTag, kTool);
         // Not one byte is sent here. A failure before the answer carries the "download failed:
         // Get" prefix with the address, while one during the body, as in the case above, is
         // reported bare.
         h.handle(inRelease("yt-dlp_linux"), [](const SeenRequest&, int, TestServer& self) {
           self.waitStop(5000);
           return false;
         });
       },
       "download failed: Get \"%s" + inRelease("yt-dlp_linux") + "\": Operation timed out after ", true,
       std::chrono::milliseconds(400)},
      {"asset larger than the limit", [](ReleaseHost& h) { h.release(kTag, kTool); },
       "download larger than " + std::to_string(kTool.size() - 1) + " bytes", false, std::chrono::seconds(300),
       static_cast<int64_t>(kTool.size() - 1)},
      {"checksum list larger than 1 MiB",
       [&](ReleaseHost& h) {
         h.release(kTag, kTool);
         std::string list = sha256Hex(kTool) + "  yt-dlp_linux\n";
         // Padded with empty lines to 1048577 bytes, one over the limit. The entry at its start is
         // valid, so the size alone can be the reason for the failure.
         list.resize(tools::kChecksumListLimit + 1, '\n');
         h.answer(inRelease("SHA2-256SUMS"), TestServer::reply(200, list));
       },
       "checksum list %s" + std::string(testing_support::kYtDlpProject) + "/latest/download/SHA2-256SUMS: larger than 1048576 bytes"},
      {"a build that cannot start here", [](ReleaseHost& h) { h.release(kTag, "#!/bin/sh\nexit 1\n"); },
       "the new build does not run: --version: exit status 1"},
      {"a build that never answers", [](ReleaseHost& h) { h.release(kTag, "#!/bin/sh\nexec sleep 30\n"); },
       "the new build does not run: no answer to --version within 300 ms", false, std::chrono::seconds(300),
       tools::kAssetLimit, std::chrono::milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, since the changed answers of one case must not reach the next.
    ReleaseHost host;
    c.setup(host);
    tools::ReleaseSource source = host.source();
    source.http.timeout = c.timeout;
    source.assetLimit = c.assetLimit;
    source.proofLimit = c.proofLimit;
    TempDir dir;
    LogCapture log;
    auto got = tools::autoDownloadYtDlp(dir.path(), source);
    ASSERT_FALSE(got.ok());
    std::string want = c.want;
    // host.url("") ends without a slash, which suits the paths that follow, as each begins with
    // one. A message holds the placeholder at most once, so one replacement is enough.
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, host.url(""));
    if (c.startsWith) EXPECT_THAT(got.status().message(), testing::StartsWith(want));
    else EXPECT_EQ(got.status().message(), want);
    // autoDownloadYtDlp is called directly, without the search around it, so not even the lock
    // file that ensureYtDlpIn leaves may be here.
    EXPECT_TRUE(testing_support::listDir(dir.path()).empty());
    EXPECT_THAT(log.messages(), testing::Not(testing::HasSubstr("yt-dlp downloaded")));
  }
}

// A source named by a release's own addresses (a release pinned by the build): the list's first
// redirect is to the content host, whose address is no place for a signature.
TEST(AutoDownload, FromAPinnedRelease) {
  ReleaseHost host;
  host.release(kTag, kTool);
  tools::ReleaseSource source = host.source();
  // Both addresses carry the tag, so no latest redirect can name the release. The host keeps the
  // signature beside the list at this address, and the install succeeds only if it is looked for
  // there.
  source.assetURL = host.url(inRelease("yt-dlp_linux"));
  source.checksumsURL = host.url(inRelease("SHA2-256SUMS"));
  TempDir dir;
  LogCapture log;
  auto got = tools::autoDownloadYtDlp(dir.path(), source);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(testing_support::readFile(got.value()), kTool);
}

// Only a redirect of the latest list to the release's own address names the release; beside any
// other address (a mirror's or a proxy's path, another host's) there is nothing of the release's.
TEST(ReleaseAddress, OnlyTheReleasesOwnShapeNamesIt) {
  // The two shapes differ in the path: latest is ".../releases/latest/download/<list>", while a
  // release's own is ".../releases/download/<tag>/<list>". The function has to get the tag out of
  // the second and to check everything around it against the first.
  const std::string latest = "https://github.com/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS";
  const std::string own = "/yt-dlp/yt-dlp/releases/download/";
  // Most rows that name nothing differ from a matching pair in one part: scheme, credentials,
  // host, port, project, tag, list name or query. Equal in meaning is still equal:
  // "GitHub.com:443" matches "github.com" over https, because host names ignore case and 443 is
  // the default port. The colons inside "[::1]" belong to the host, and only what follows the
  // bracket is a port.
  struct Case {
    const char* name;
    // An empty redirect stands for a list that was served from the configured address itself.
    std::string configured, redirect;
    std::string tag;  // "" where no release is named
  } cases[] = {
      {"the release's own address", latest, "https://github.com" + own + "2026.08.19/SHA2-256SUMS", "2026.08.19"},
      {"its host in capitals, its port given", latest, "https://GitHub.com:443" + own + "2026.08.19/SHA2-256SUMS",
       "2026.08.19"},
      {"a mirror's path", latest, "https://mirror.example/files/SHA2-256SUMS", ""},
      {"a path of the same host", latest, "https://github.com/files/SHA2-256SUMS", ""},
      {"the content host", latest,
       "https://release-assets.githubusercontent.com/github-production-release-asset/307260205/"
       "0b4c8a2e-5d1f-4f1a-9c3e-2a7b6d8e9f01?sp=r&rscd=attachment%3B+filename%3DSHA2-256SUMS",
       ""},
      {"the release's shape on another host", latest, "https://mirror.example" + own + "2026.08.19/SHA2-256SUMS", ""},
      {"on another port", latest, "https://github.com:8443" + own + "2026.08.19/SHA2-256SUMS", ""},
      {"over another scheme", latest, "http://github.com" + own + "2026.08.19/SHA2-256SUMS", ""},
      {"of another project", latest, "https://github.com/someone/yt-dlp/releases/download/2026.08.19/SHA2-256SUMS", ""},
      {"of another list", latest, "https://github.com" + own + "2026.08.19/SHA2-512SUMS", ""},
      {"a tag of two elements", latest, "https://github.com" + own + "2026/08.19/SHA2-256SUMS", ""},
      {"an empty tag", latest, "https://github.com" + own + "/SHA2-256SUMS", ""},
      {"a tag that is a dot-dot", latest, "https://github.com" + own + "../SHA2-256SUMS", ""},
      {"with a query", latest, "https://github.com" + own + "2026.08.19/SHA2-256SUMS?raw=1", ""},
      {"with credentials", latest, "https://u@github.com" + own + "2026.08.19/SHA2-256SUMS", ""},
      {"the latest address again", latest, latest, ""},
      {"no redirect", latest, "", ""},
      {"a configured address of a release of its own", "https://github.com" + own + "2026.08.19/SHA2-256SUMS",
       "https://github.com" + own + "2026.08.19/SHA2-256SUMS", ""},
      {"on loopback with a port", "http://127.0.0.1:28736/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS",
       "http://127.0.0.1:28736" + own + "2026.08.19/SHA2-256SUMS", "2026.08.19"},
      {"an IPv6 host", "http://[::1]:28736/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS",
       "http://[::1]:28736" + own + "2026.08.19/SHA2-256SUMS", "2026.08.19"},
      {"an IPv6 host on another port", "http://[::1]:28736/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS",
       "http://[::1]:28737" + own + "2026.08.19/SHA2-256SUMS", ""},
      {"an IPv6 host without a port, then with another",
       "http://[::1]/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS",
       "http://[::1]:8080" + own + "2026.08.19/SHA2-256SUMS", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty tag makes the download keep to its configured addresses, as the next test shows
    // from the requests made.
    EXPECT_EQ(tools::namedRelease(c.configured, c.redirect), c.tag);
  }
}

// A latest list that redirects elsewhere than to its release's own address: the list is taken
// from there, but its signature and the asset from the configured addresses, which the release
// host serves, not from beside an address that holds nothing else.
TEST(AutoDownload, AListRedirectedElsewhereLeavesTheConfiguredAddresses) {
  const std::string project = testing_support::kYtDlpProject, latest = project + "/latest/download/";
  struct Case {
    const char* name;
    // Points the latest list elsewhere, where it is served alone; yields that address's path.
    std::function<std::string(ReleaseHost& host, ReleaseHost& other, const std::string& list)> redirect;
    bool otherHost;  // the address is `other`'s
  } cases[] = {
      {"to a mirror's path on the same host",
       [&](ReleaseHost& host, ReleaseHost&, const std::string& list) {
         // Replaces the host's usual redirect of the latest list, the one that would name the
         // release.
         host.answer(latest + "SHA2-256SUMS",
                     TestServer::reply(302, "", {"Location: " + host.url("/files/SHA2-256SUMS")}));
         host.answer("/files/SHA2-256SUMS", TestServer::reply(200, list));
         return std::string("/files/SHA2-256SUMS");
       },
       false},
      {"to the release's own shape on another port",
       [&](ReleaseHost& host, ReleaseHost& other, const std::string& list) {
         // The path has the very shape of a release's address and only the port differs. Taking
         // the tag from it would let another server decide which release is fetched.
         host.answer(latest + "SHA2-256SUMS",
                     TestServer::reply(302, "", {"Location: " + other.url(inRelease("SHA2-256SUMS"))}));
         other.answer(inRelease("SHA2-256SUMS"), TestServer::reply(200, list));
         return inRelease("SHA2-256SUMS");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseHost host, other;
    host.release(kTag, kTool);
    // Fetches the list as published, because the copy served from elsewhere must match the
    // release's signature byte for byte.
    auto list = tools::fetchText(host.url(inRelease("SHA2-256SUMS")), host.options());
    ASSERT_TRUE(list.ok()) << list.status().message();
    const std::string elsewhere = c.redirect(host, other, list.value().body);
    // The fetch above already left requests on the host; this count lets them be dropped before
    // the comparison.
    const size_t before = host.targets().size();
    TempDir dir;
    LogCapture log;
    auto got = tools::autoDownloadYtDlp(dir.path(), host.source());
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(testing_support::readFile(got.value()), kTool);
    // No release was named: none is recorded as the one that runs.
    auto record = tools::readYtDlpRecord(dir.path());
    ASSERT_TRUE(record.ok() && record.value()) << record.status().message();
    EXPECT_EQ(record.value()->tag, "");
    EXPECT_GT(record.value()->signedAt, 0);

    std::vector<std::string> targets = host.targets();
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(before));
    for (std::string& t : targets)
      if (t.starts_with("/github-production-release-asset/")) t = "content host";
    // Signature and asset are each asked for at the latest address, redirected by the host to the
    // release's own, and from there to the content host. That makes three requests for each of
    // them after the one for the list.
    std::vector<std::string> want = {
        latest + "SHA2-256SUMS", latest + "SHA2-256SUMS.sig", inRelease("SHA2-256SUMS.sig"),
        "content host",          latest + "yt-dlp_linux",     inRelease("yt-dlp_linux"),
        "content host"};
    // On the same host the redirected list is one more request, straight after the first. On the
    // other host it appears in that server's own record, checked below, which also shows that
    // nothing but the list was asked of it.
    if (!c.otherHost) want.insert(want.begin() + 1, elsewhere);
    EXPECT_EQ(targets, want);
    EXPECT_EQ(other.targets(), c.otherHost ? std::vector<std::string>{elsewhere} : std::vector<std::string>{});
  }
}

TEST(AutoDownload, NineRedirectsAreFollowed) {
  ReleaseHost host;
  host.release(kTag, kTool);
  // This is the first redirect, and the loop adds eight more, from /r0 up to /r8, which serves the
  // file. That makes nine, one fewer than the number refused in the failure table.
  host.answer(inRelease("yt-dlp_linux"), TestServer::reply(307, "", {"Location: /r0"}));
  for (int i = 0; i < 8; ++i)
    host.answer("/r" + std::to_string(i), TestServer::reply(307, "", {"Location: /r" + std::to_string(i + 1)}));
  host.answer("/r8", TestServer::reply(200, kTool));
  TempDir dir;
  LogCapture log;
  auto got = tools::autoDownloadYtDlp(dir.path(), host.source());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(testing_support::readFile(got.value()), kTool);
}

// A stop request ends the download where it stands: nothing is installed.
TEST(AutoDownload, StopRequestEndsTheDownload) {
  ReleaseHost host;
  host.release(kTag, kTool);
  // Set on the server's thread and read on the canceller's, hence atomic.
  std::atomic<bool> asked{false};
  // Announces 100000 bytes, sends four and holds the connection for up to 30 s, so only the stop
  // request can end the download early.
  host.handle(inRelease("yt-dlp_linux"), [&](const SeenRequest&, int fd, TestServer& self) {
    TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nsome");
    asked = true;
    self.waitStop(30000);
    return false;
  });
  port::StopSource stop;
  std::thread canceller([&] {
    // Waits until the body has begun, so the stop lands in the middle of a transfer. After 3000
    // rounds of at least 1 ms it asks for the stop anyway, so a download that never gets this far
    // cannot hang the test.
    for (int i = 0; i < 3000 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop.request_stop();
  });
  TempDir dir;
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  auto got = tools::autoDownloadYtDlp(dir.path(), host.source(), stop.get_token());
  const auto took = std::chrono::steady_clock::now() - start;
  // Must come before the first ASSERT: a failing one returns from the test, and destroying a
  // thread that has not been joined ends the whole process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_LT(took, std::chrono::seconds(10)) << "the body's 30 s wait was not cut short";
  EXPECT_TRUE(testing_support::listDir(dir.path()).empty());
}

TEST(AutoDownload, UnwritableDirectory) {
  ReleaseHost host;
  host.release(kTag, kTool);
  TempDir dir;
  std::string target;
  if (::geteuid() == 0) {
    // Root writes anywhere: a file in place of the directory fails the open all the same.
    writeFile(dir.file("notadir"), "");
    target = dir.file("notadir");
  } else {
    ::chmod(dir.path().c_str(), 0555);
    target = dir.path();
  }
  LogCapture log;
  ScopedEnv path("PATH", "/nonexistent");
  // The whole search, the tool directory's lock among it, ends in the install's own failure.
  auto got = tools::ensureYtDlpIn(target, host.source(), "/nonexistent/yt-dlp");
  ASSERT_FALSE(got.ok());
  // The system's reason after the colon depends on the branch taken above, a missing permission or
  // a path through something that is not a directory, so only the start is compared.
  EXPECT_THAT(got.status().message(), testing::StartsWith("open " + target + "/yt-dlp: ")) << got.status().message();
}

TEST(AutoDownload, ConnectionRefused) {
  tools::ReleaseSource source = testing_support::kOfflineYtDlp;
  TempDir dir;
  LogCapture log;
  auto got = tools::autoDownloadYtDlp(dir.path(), source);
  ASSERT_FALSE(got.ok());
  // The address appears twice: first as the list that was configured, then as the one whose
  // request failed. The two differ once a redirect lies between them, as in the digest list case
  // of the https test near the end.
  EXPECT_THAT(got.status().message(), testing::StartsWith("checksum list " + source.checksumsURL + ": Get \"" + source.checksumsURL + "\": "));
}

TEST(EnsureYtDlp, CandidatesInOrder) {
  // A download would fail at once: nothing listens on port 1.
  const tools::ReleaseSource& offline = testing_support::kOfflineYtDlp;
  TempDir exe, bin, cwd;
  // Present during every case, so the first row shows that a file beside the executable wins over
  // one on PATH.
  writeFile(bin.file("yt-dlp"), kTool, 0755);
  // Has to come before the table, whose last row calls current_path() while it is being built. The
  // expected path is taken from there and not from cwd, since the system reports it with symbolic
  // links resolved.
  testing_support::ScopedCwd inCwd(cwd.path());

  struct Case {
    const char* name;
    std::function<void()> setup;
    // An empty element, as at the start of ":/nonexistent", means the current directory.
    std::string path;
    std::string want;
  } cases[] = {
      {"beside the executable, even without execute permission",
       [&] { writeFile(exe.file("yt-dlp"), kTool, 0644); }, bin.path(), exe.file("yt-dlp")},
      {"a directory beside the executable is passed over",
       [&] { ::mkdir(exe.file("yt-dlp").c_str(), 0755); }, bin.path(), bin.file("yt-dlp")},
      {"reachable only through the current directory: the status fallback",
       [&] { writeFile(cwd.file("yt-dlp"), kTool, 0755); }, ":/nonexistent",
       (std::filesystem::current_path() / "yt-dlp").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all and not remove, since it deletes a file or a directory with its contents alike,
    // and finding nothing there is no error.
    std::filesystem::remove_all(exe.file("yt-dlp"));
    std::filesystem::remove_all(cwd.file("yt-dlp"));
    c.setup();
    ScopedEnv path("PATH", c.path.c_str());
    LogCapture log;
    auto got = tools::ensureYtDlpIn(exe.path(), offline);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got.value(), c.want);
    // An empty log shows that the download was never begun.
    EXPECT_EQ(log.messages(), "");
  }

  // With nothing to find, the download's own error is the answer.
  std::filesystem::remove_all(exe.file("yt-dlp"));
  std::filesystem::remove_all(cwd.file("yt-dlp"));
  ScopedEnv path("PATH", "/nonexistent");
  LogCapture log;
  // The third argument replaces the fixed install place, so a yt-dlp installed on the test machine
  // cannot answer the search.
  auto got = tools::ensureYtDlpIn(exe.path(), offline, "/nonexistent/yt-dlp");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), testing::StartsWith("checksum list " + offline.checksumsURL + ": Get \""));
  EXPECT_THAT(log.messages(), testing::StartsWith("yt-dlp not found, downloading...\nDownloading yt-dlp from " + offline.assetURL + " ...\n"));
}

// A tool directory that another user could write, or a tool file there that another user owns
// or could write: nothing in it is run and nothing is downloaded into it.
TEST(EnsureYtDlp, NoToolFromADirectoryOthersCanWrite) {
  const tools::ReleaseSource& offline = testing_support::kOfflineYtDlp;
  TempDir bin;
  // The good copy, which every case must end up with while PATH leads here.
  writeFile(bin.file("yt-dlp"), kTool, 0755);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // The sticky bit makes no difference: it keeps others from removing files that are not theirs,
    // but they can still create new ones in the directory.
    mode_t dirMode;
    // Zero can serve as "unchanged" because no row needs to give anything to root.
    uid_t dirOwner;  // 0: left as it is
    mode_t fileMode;
    uid_t fileOwner;
    std::string why;  // "%s" is the directory; "" where the directory itself is fine
  } cases[] = {
      {"a directory anyone can write", 0777, 0, 0755, 0, "%s is writable by group or others"},
      {"a sticky one, like /tmp", 01777, 0, 0755, 0, "%s is writable by group or others"},
      {"a directory its group can write", 0770, 0, 0755, 0, "%s is writable by group or others"},
      {"another user's directory", 0755, 65534, 0755, 0, "%s is owned by uid 65534"},
      {"a program anyone can write", 0700, 0, 0777, 0, ""},
      {"another user's program", 0700, 0, 0755, 65534, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.dirOwner || c.fileOwner) && !root) continue;  // only root gives a file away
    TempDir dir;
    writeFile(dir.file("yt-dlp"), kTool, 0755);
    writeFile(dir.file("deno"), "#!/bin/sh\n", 0755);
    // chmod sets the bits as given, while a mode passed when a file is created is cut by the umask
    // and could lose the very write bits under test.
    ASSERT_EQ(::chmod(dir.file("yt-dlp").c_str(), c.fileMode), 0);
    ASSERT_EQ(::chmod(dir.file("deno").c_str(), c.fileMode), 0);
    if (c.fileOwner) {
      ASSERT_EQ(::chown(dir.file("yt-dlp").c_str(), c.fileOwner, c.fileOwner), 0);
      ASSERT_EQ(::chown(dir.file("deno").c_str(), c.fileOwner, c.fileOwner), 0);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), c.dirMode), 0);
    if (c.dirOwner) {
      ASSERT_EQ(::chown(dir.path().c_str(), c.dirOwner, c.dirOwner), 0);
    }
    LogCapture log;
    {
      ScopedEnv path("PATH", bin.path().c_str());
      auto got = tools::ensureYtDlpIn(dir.path(), offline, "/nonexistent/yt-dlp");
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got.value(), bin.file("yt-dlp"));  // the one on PATH, not the one planted
      // PATH stays exactly as it was set: the tool directory is not added for the deno in it,
      // which would otherwise be run from there by name.
      EXPECT_EQ(tools::toolEnvironment(dir.path()).variables, std::vector<std::string>{"PATH=" + bin.path()})
          << "its deno is not put on PATH";
    }
    // With no other yt-dlp to be found, the refused directory itself is the error, in place of a
    // failed download. checkToolDir gives the same reason without the prefix. Rows with a fault in
    // the file only have no such reason and end above.
    if (!c.why.empty()) {
      ScopedEnv path("PATH", "/nonexistent");
      auto got = tools::ensureYtDlpIn(dir.path(), offline, "/nonexistent/yt-dlp");
      std::string why = c.why;
      why.replace(why.find("%s"), 2, dir.path());
      EXPECT_EQ(got.status().message(), "tool directory not used: " + why);
      EXPECT_EQ(tools::checkToolDir(dir.path()).message(), why);
    }
    EXPECT_EQ(log.messages(), "");  // nothing downloaded
    ::chmod(dir.path().c_str(), 0700);
  }
}

// A yt-dlp on PATH or at the fixed place is run only where the tool directory's own would be:
// it and its folder this user's or root's, and writable by no one else.
TEST(EnsureYtDlp, PlantedProgramsArePassedOver) {
  const tools::ReleaseSource& offline = testing_support::kOfflineYtDlp;
  struct Case {
    const char* name;
    bool onPath;  // else at the fixed place
    mode_t dirMode, fileMode;
    uid_t fileOwner;  // 0: left as it is
    // The reason names whichever of the two is at fault, so a row uses one of the placeholders and
    // the other replacement below does nothing.
    std::string why;  // "%d" the folder, "%f" the file
  } cases[] = {
      {"fixed, a file anyone can write", false, 0755, 0777, 0, "%f is writable by group or others"},
      {"fixed, another user's file", false, 0755, 0755, 65534, "%f is owned by uid 65534"},
      {"fixed, in a folder anyone can write", false, 0777, 0755, 0, "%d is writable by group or others"},
      {"on PATH, a file anyone can write", true, 0755, 0777, 0, "%f is writable by group or others"},
      {"on PATH, in a folder its group can write", true, 0775, 0755, 0, "%d is writable by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fileOwner && ::geteuid() != 0) continue;  // only root gives a file away
    // exe stays empty, so the tool directory has nothing to offer and the search goes on to PATH
    // and the fixed place.
    TempDir exe, bin;
    writeFile(bin.file("yt-dlp"), kTool, 0755);
    ASSERT_EQ(::chmod(bin.file("yt-dlp").c_str(), c.fileMode), 0);
    if (c.fileOwner) {
      ASSERT_EQ(::chown(bin.file("yt-dlp").c_str(), c.fileOwner, c.fileOwner), 0);
    }
    ASSERT_EQ(::chmod(bin.path().c_str(), c.dirMode), 0);
    ScopedEnv path("PATH", c.onPath ? bin.path().c_str() : "/nonexistent");
    LogCapture log;
    // Just one of the two routes leads to the planted file; the other ends at a path that does not
    // exist. The log line can therefore only come from the route under test.
    auto got = tools::ensureYtDlpIn(exe.path(), offline, c.onPath ? "/nonexistent/yt-dlp" : bin.file("yt-dlp"));
    // The value is read only when the check fails, that is, when there is one.
    EXPECT_FALSE(got.ok()) << got.value();  // the download is all that is left, and it fails
    std::string why = c.why;
    if (size_t at = why.find("%d"); at != std::string::npos) why.replace(at, 2, bin.path());
    if (size_t at = why.find("%f"); at != std::string::npos) why.replace(at, 2, bin.file("yt-dlp"));
    // Only the start is compared, because the lines of the attempted download follow.
    EXPECT_THAT(log.messages(), testing::StartsWith("yt-dlp at " + bin.file("yt-dlp") + " passed over: " + why + "\n"));
    ::chmod(bin.path().c_str(), 0700);
  }
}

// A yt-dlp planted earlier on PATH, in a folder that anyone can write, is passed over and the
// search goes on to the next folder; what it yields is the path of the file it checked.
TEST(EnsureYtDlp, PlantedEarlierOnPathTheNextGoodOneIsFound) {
  const tools::ReleaseSource& offline = testing_support::kOfflineYtDlp;
  // open and sticky are the folders others can write, and linked holds just a link into open. good
  // is the folder the search should stop at, while later serves both as the last one on PATH and
  // as the fixed place.
  TempDir exe, open, sticky, good, later, linked;
  ASSERT_EQ(::chmod(open.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sticky.path().c_str(), 01777), 0);
  for (TempDir* folder : {&open, &sticky, &good, &later}) writeFile(folder->file("yt-dlp"), kTool, 0755);
  // A link that no one else can change, to a file in a folder that anyone can write.
  ASSERT_EQ(::symlink(open.file("yt-dlp").c_str(), linked.file("yt-dlp").c_str()), 0);
  // Used for the link's row as well: the link's own folder is in order, so the reason must name
  // the folder of the file it leads to.
  const std::string openWhy = open.path() + " is writable by group or others";
  struct Case {
    const char* name;
    std::string path, want, log;
  } cases[] = {
      {"a folder anyone can write", open.path() + ":" + good.path() + ":" + later.path(), good.file("yt-dlp"),
       "yt-dlp at " + open.file("yt-dlp") + " passed over: " + openWhy + "\n"},
      {"a sticky one, like /tmp", sticky.path() + ":" + good.path(), good.file("yt-dlp"),
       "yt-dlp at " + sticky.file("yt-dlp") + " passed over: " + sticky.path() + " is writable by group or others\n"},
      {"a link into a folder anyone can write", linked.path() + ":" + good.path(), good.file("yt-dlp"),
       "yt-dlp at " + linked.file("yt-dlp") + " passed over: " + openWhy + "\n"},
      {"two passed over", open.path() + ":" + sticky.path() + ":" + later.path(), later.file("yt-dlp"),
       "yt-dlp at " + open.file("yt-dlp") + " passed over: " + openWhy + "\nyt-dlp at " + sticky.file("yt-dlp") +
           " passed over: " + sticky.path() + " is writable by group or others\n"},
      {"then the fixed place", open.path() + ":/nonexistent", later.file("yt-dlp"),
       "yt-dlp at " + open.file("yt-dlp") + " passed over: " + openWhy + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv path("PATH", c.path.c_str());
    LogCapture log;
    // The fixed place holds a usable copy in every case, yet only the last row may reach it. In
    // the first three, an answer from later would mean that the search had skipped good.
    auto got = tools::ensureYtDlpIn(exe.path(), offline, later.file("yt-dlp"));
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got.value(), c.want);
    // The whole log is compared: one line for each program passed over, in PATH order, and none
    // for the one found or for a download.
    EXPECT_EQ(log.messages(), c.log);
  }
}

TEST(EnsureYtDlp, FixedInstallPath) {
  // The last place is looked at as the fixed one is, in a directory of the test's own.
  TempDir exe, local;
  writeFile(local.file("yt-dlp"), kTool, 0755);
  const tools::ReleaseSource& offline = testing_support::kOfflineYtDlp;
  ScopedEnv path("PATH", "/nonexistent");
  auto got = tools::ensureYtDlpIn(exe.path(), offline, local.file("yt-dlp"));
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got.value(), local.file("yt-dlp"));
}

TEST(EnsureYtDlp, UnknownExecutableDirectoryDownloadsIntoTheWorkingDirectory) {
  ReleaseHost host;
  host.release(kTag, kTool);
  TempDir cwd;
  testing_support::ScopedCwd inCwd(cwd.path());
  ScopedEnv path("PATH", "/nonexistent");
  LogCapture log;
  auto got = tools::ensureYtDlpIn(".", host.source());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got.value(), "./yt-dlp");  // a bare name would be looked up on PATH
  EXPECT_EQ(testing_support::readFile(cwd.file("yt-dlp")), kTool);
  auto again = tools::ensureYtDlpIn(".", host.source());
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_EQ(again.value(), (std::filesystem::current_path() / "yt-dlp").string());  // found: where it is
  // Running it by the path returned shows that the file is executable and that the path works as
  // it is, without a lookup on PATH.
  auto run = sys::runCombined({again.value()});
  EXPECT_TRUE(run.status.ok()) << run.status.message();
  EXPECT_EQ(run.output, "fake yt-dlp\n");
}

TEST(EnsureYtDlp, ConcurrentCallersNeverSeeAPartialFile) {
  ReleaseHost host;
  // About 3 MiB, to give a half-written file time to be seen by another caller. The filler is one
  // long shell comment, so the script still runs and exits with success when asked for its
  // version.
  const std::string content = "#!/bin/sh\n" + std::string(3 << 20, '#') + "\n";
  host.release(kTag, content);
  TempDir dir;
  ScopedEnv path("PATH", "/nonexistent");
  LogCapture log;
  std::vector<std::thread> threads;
  // Sized before any thread starts and never resized, and each thread writes only its own element,
  // so no lock is needed. The main thread reads them after the joins.
  std::vector<std::string> results(6);
  for (size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      auto got = tools::ensureYtDlpIn(dir.path(), host.source());
      results[i] = got.ok() ? got.value() : got.status().message();
      // Whatever a caller is given is whole.
      if (got.ok()) {
        EXPECT_EQ(testing_support::readFile(got.value()).size(), content.size());
      }
    });
  for (auto& t : threads) t.join();
  // A failed caller stores its message in place of the path, so a mismatch here shows what went
  // wrong.
  for (const std::string& r : results) EXPECT_EQ(r, dir.file("yt-dlp"));
  EXPECT_EQ(testing_support::listDir(dir.path()), (std::vector<std::string>{".lock", "yt-dlp", "yt-dlp.release"}));
}

// Another process that keeps the tool directory's lock delays a provisioning for a bounded time
// only, and then nothing is installed.
TEST(ProvisioningLock, HeldElsewhereForTheWholeWait) {
  TempDir dir;
  // The holder lives in this same process, yet the attempt below has to wait all the same: the
  // lock belongs to each taking of it and not to the process as a whole.
  auto elsewhere = sys::lockDirectory(dir.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.status().message();
  {
    tools::ProvisioningLock lock(dir.path(), std::chrono::milliseconds(30));
    // The message gives whole seconds, so a wait of 30 ms reads as "0 s".
    EXPECT_EQ(lock.status().message(), "lock " + dir.file(".lock") + ": still held by another process after 0 s");
  }
  // Gives the lock up. The same wait then succeeds, which shows that the failed attempt left
  // nothing behind that blocks the directory.
  elsewhere.value().reset();
  tools::ProvisioningLock lock(dir.path(), std::chrono::milliseconds(30));
  EXPECT_TRUE(lock.status().ok()) << lock.status().message();
}

TEST(ChecksumList, DigestForAsset) {
  const std::string d = sha256Hex("a");
  const std::string kNoEntry = "no entry for yt-dlp_linux";
  std::string upper = d;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  // An entry is a full digest, a blank, a second blank or "*", and the whole name, with a carriage
  // return at the end allowed. Lines that do not fit, such as the "x" in the crlf row, are skipped
  // and do not spoil the list.
  struct Case {
    const char* name;
    std::string list;
    // The digest in lower case, also where the list has it in capitals, or else the error's
    // message.
    std::string want;
  } cases[] = {
      {"two blanks", d + "  yt-dlp_linux\n", d},
      {"binary marker", d + " *yt-dlp_linux\n", d},
      {"crlf", "x\r\n" + d + "  yt-dlp_linux\r\n", d},
      {"upper-case hex", upper + "  yt-dlp_linux", d},
      {"longer name only", d + "  yt-dlp_linux_aarch64\n", kNoEntry},
      {"prefix only", d + "  yt-dlp\n", kNoEntry},
      {"short digest", "abc  yt-dlp_linux\n", kNoEntry},
      {"empty", "", kNoEntry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tools::digestFor(c.list, "yt-dlp_linux");
    EXPECT_EQ(got.ok() ? got.value() : got.status().message(), c.want);
  }
}

TEST(AutoDownload, HTTPSVerifiesTheCertificate) {
  // Any target but the asset gets the digest list, so there is no signature to be had here. The
  // install below succeeds without one, unlike those from host.source().
  testing_support::TLSServer server([](const std::string& target) {
    if (target == "/yt-dlp_linux") return TestServer::reply(200, kTool);
    return TestServer::reply(200, sha256Hex(kTool) + "  yt-dlp_linux\n");
  });
  TempDir dir;
  tools::ReleaseSource source{server.url("/yt-dlp_linux"), server.url("/SHA2-256SUMS"), {}};
  LogCapture log;

  // No CA file is set yet, so the server's certificate has no issuer the client knows. The list is
  // fetched first, so the error is about the list and the asset is never asked for.
  auto untrusted = tools::autoDownloadYtDlp(dir.path(), source);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.status().message(), testing::StartsWith("checksum list " + server.url("/SHA2-256SUMS") + ": Get \"" +
                                                                 server.url("/SHA2-256SUMS") + "\": SSL certificate problem"))
      << untrusted.status().message();
  EXPECT_TRUE(testing_support::listDir(dir.path()).empty());

  // The only thing changed between the two calls; server, directory and addresses stay the same,
  // so the certificate alone explains the different outcome.
  source.http.caFile = server.caFile();
  auto trusted = tools::autoDownloadYtDlp(dir.path(), source);
  ASSERT_TRUE(trusted.ok()) << trusted.status().message();
  EXPECT_EQ(testing_support::readFile(trusted.value()), kTool);
}

// A source named with https stays on https: a redirect of the asset or of its digest list to
// plain http is not followed, and nothing is installed.
TEST(AutoDownload, HTTPSSourceNeverFallsBackToHTTP) {
  ReleaseHost plain;
  plain.release("v1", kTool);
  const std::string asset = plain.url("/v1/yt-dlp_linux"), list = plain.url("/v1/SHA2-256SUMS");
  struct Case {
    const char* name;
    bool assetMoves;  // else the digest list does
    // A function, because each case starts its own server in the loop and the address is not known
    // before.
    std::function<std::string(const testing_support::TLSServer&)> want;
  } cases[] = {
      {"asset", true,
       [&](const testing_support::TLSServer&) { return "download failed: Get \"" + asset + "\": refused: only https is allowed"; }},
      {"digest list", false,
       [&](const testing_support::TLSServer& server) {
         return "checksum list " + server.url("/SHA2-256SUMS") + ": Get \"" + list + "\": refused: only https is allowed";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TLSServer server([&](const std::string& target) {
      const bool isAsset = target == "/yt-dlp_linux";
      // With assetMoves true the asset is redirected and the list is served; with it false the
      // list is redirected and the asset is served. The comparison covers both cases, and whatever
      // falls through is answered normally below.
      if (isAsset == c.assetMoves) return TestServer::reply(302, "", {"Location: " + (isAsset ? asset : list)});
      if (isAsset) return TestServer::reply(200, kTool);
      return TestServer::reply(200, sha256Hex(kTool) + "  yt-dlp_linux\n");
    });
    TempDir dir;
    tools::ReleaseSource source{server.url("/yt-dlp_linux"), server.url("/SHA2-256SUMS"), {}};
    // The certificate is accepted, which leaves the redirect as the only thing that can be
    // refused.
    source.http.caFile = server.caFile();
    LogCapture log;
    EXPECT_EQ(tools::autoDownloadYtDlp(dir.path(), source).status().message(), c.want(server));
    EXPECT_TRUE(testing_support::listDir(dir.path()).empty());
  }
  // The refusal comes before any connection: the plain host saw no request at all, not even one
  // whose answer was thrown away.
  EXPECT_EQ(plain.targets().size(), 0u);
}

}  // namespace
