#include "tools/ytdlp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "gpg_signer.hpp"
#include "helpers.hpp"
#include "release_host.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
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

const std::string kTool = "#!/bin/sh\necho fake yt-dlp\n";

using testing_support::GPGSigner;
using testing_support::ReleaseHost;
using testing_support::sha256Hex;

TEST(AutoDownload, InstallsAVerifiedExecutable) {
  ReleaseHost host;
  host.release("2025.01.01", kTool);
  // The "latest" list may already describe a newer release: the asset's own release decides.
  host.answer("/latest/SHA2-256SUMS", TestServer::reply(200, sha256Hex("newer") + "  yt-dlp_linux\n"));
  TempDir dir;
  ScopedEnv path("PATH", "/nonexistent");
  LogCapture log;
  auto got = tools::ensureYtDlpIn(dir.path(), host.source());
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got.value(), dir.file("yt-dlp"));
  EXPECT_EQ(testing_support::readFile(dir.file("yt-dlp")), kTool);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("yt-dlp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(log.messages(), "yt-dlp not found, downloading...\n"
                            "Downloading yt-dlp from " + host.url("/latest/yt-dlp_linux") + " ...\n"
                            "yt-dlp downloaded: " + dir.file("yt-dlp") + " (" + std::to_string(kTool.size()) + " bytes)\n");
  EXPECT_EQ(testing_support::listDir(dir.path()), (std::vector<std::string>{".lock", "yt-dlp"}));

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
  const std::string big(100000, 'y');
  struct Case {
    const char* name;
    std::function<void(ReleaseHost&)> setup;
    std::string asset;
    std::chrono::milliseconds timeout;
    bool startsWith;  // the message begins with what `want` gives (it goes on with a time)
    std::function<std::string(const ReleaseHost&)> want;
    int64_t assetLimit = tools::kAssetLimit;
  } cases[] = {
      {"not found", [](ReleaseHost&) {}, "/latest/yt-dlp_linux", std::chrono::seconds(300), false,
       [](const ReleaseHost&) { return "download HTTP 404"; }},
      {"server error after a redirect",
       [](ReleaseHost& h) {
         h.answer("/latest/yt-dlp_linux", TestServer::reply(302, "", {"Location: /v1/yt-dlp_linux"}));
         h.answer("/v1/yt-dlp_linux", TestServer::reply(503, "busy"));
       },
       "/latest/yt-dlp_linux", std::chrono::seconds(300), false, [](const ReleaseHost&) { return "download HTTP 503"; }},
      {"digest differs",
       [](ReleaseHost& h) {
         h.release("v1", kTool);
         h.signedList("/v1/SHA2-256SUMS", sha256Hex("tampered") + "  yt-dlp_linux\n");
       },
       "/latest/yt-dlp_linux", std::chrono::seconds(300), false,
       [](const ReleaseHost&) {
         return "checksum mismatch for yt-dlp_linux: got " + sha256Hex(kTool) + ", want " + sha256Hex("tampered");
       }},
      {"no entry for the asset (only a longer name)",
       [](ReleaseHost& h) {
         h.release("v1", kTool);
         h.signedList("/v1/SHA2-256SUMS", sha256Hex(kTool) + "  yt-dlp_linux.zip\n");
       },
       "/latest/yt-dlp_linux", std::chrono::seconds(300), false,
       [](const ReleaseHost& h) {
         return "checksum list " + h.url("/v1/SHA2-256SUMS") + " has no entry for yt-dlp_linux";
       }},
      {"a list whose signature is missing",
       [](ReleaseHost& h) {
         h.release("v1", kTool);
         h.answer("/v1/SHA2-256SUMS.sig", TestServer::reply(404, "not found"));
       },
       "/latest/yt-dlp_linux", std::chrono::seconds(300), false,
       [](const ReleaseHost& h) { return "signature " + h.url("/v1/SHA2-256SUMS.sig") + ": download HTTP 404"; }},
      {"a list changed after it was signed",
       [](ReleaseHost& h) {
         h.release("v1", kTool);
         const std::string sig = h.sign(sha256Hex("other") + "  yt-dlp_linux\n");
         h.answer("/v1/SHA2-256SUMS.sig", TestServer::reply(200, sig));
       },
       "/latest/yt-dlp_linux", std::chrono::seconds(300), false,
       [](const ReleaseHost& h) { return "signature " + h.url("/v1/SHA2-256SUMS.sig") + ": bad signature"; }},
      {"a list signed by another key",
       [](ReleaseHost& h) {
         GPGSigner other;
         const std::string list = sha256Hex("other") + "  yt-dlp_macos\n" + sha256Hex(kTool) + "  yt-dlp_linux\n" +
                                  sha256Hex("x") + "  yt-dlp_linux.zip\n";
         const std::string sig = other.sign(list);
         h.release("v1", kTool, &sig);
       },
       "/latest/yt-dlp_linux", std::chrono::seconds(300), true,
       [](const ReleaseHost& h) { return "signature " + h.url("/v1/SHA2-256SUMS.sig") + ": made by key "; }},
      {"no checksum list",
       [](ReleaseHost& h) {
         h.release("v1", kTool);
         h.answer("/v1/SHA2-256SUMS", TestServer::reply(404, "not found"));
       },
       "/latest/yt-dlp_linux", std::chrono::seconds(300), false,
       [](const ReleaseHost& h) { return "checksum list " + h.url("/v1/SHA2-256SUMS") + ": download HTTP 404"; }},
      {"ten redirects are too many",
       [](ReleaseHost& h) {
         for (int i = 0; i < 12; ++i)
           h.answer("/r" + std::to_string(i), TestServer::reply(301, "", {"Location: /r" + std::to_string(i + 1)}));
       },
       "/r0", std::chrono::seconds(300), false,
       [](const ReleaseHost& h) { return "download failed: Get \"" + h.url("/r10") + "\": stopped after 10 redirects"; }},
      {"body cut short",
       [](ReleaseHost& h) {
         h.handle("/latest/yt-dlp_linux", [](const SeenRequest&, int fd, TestServer&) {
           TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly a little");
           return false;
         });
       },
       "/latest/yt-dlp_linux", std::chrono::seconds(300), false,
       [](const ReleaseHost&) { return "transfer closed with 987 bytes remaining to read"; }},
      {"time limit while the body arrives",
       [big](ReleaseHost& h) {
         h.handle("/latest/yt-dlp_linux", [big](const SeenRequest&, int fd, TestServer& self) {
           TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + big);
           self.waitStop(5000);
           return false;
         });
       },
       "/latest/yt-dlp_linux", std::chrono::milliseconds(400), true, [](const ReleaseHost&) { return "Operation timed out after "; }},
      {"time limit before the answer",
       [](ReleaseHost& h) {
         h.handle("/latest/yt-dlp_linux", [](const SeenRequest&, int, TestServer& self) {
           self.waitStop(5000);
           return false;
         });
       },
       "/latest/yt-dlp_linux", std::chrono::milliseconds(300), true,
       [](const ReleaseHost& h) { return "download failed: Get \"" + h.url("/latest/yt-dlp_linux") + "\": Operation timed out after "; }},
      {"asset larger than the limit", [](ReleaseHost& h) { h.release("v1", kTool); }, "/latest/yt-dlp_linux",
       std::chrono::seconds(300), false,
       [](const ReleaseHost&) { return "download larger than " + std::to_string(kTool.size() - 1) + " bytes"; },
       static_cast<int64_t>(kTool.size() - 1)},
      {"checksum list larger than 1 MiB",
       [](ReleaseHost& h) {
         h.release("v1", kTool);
         std::string list = sha256Hex(kTool) + "  yt-dlp_linux\n";
         list.resize(tools::kChecksumListLimit + 1, '\n');
         h.answer("/v1/SHA2-256SUMS", TestServer::reply(200, list));
       },
       "/latest/yt-dlp_linux", std::chrono::seconds(300), false,
       [](const ReleaseHost& h) {
         return "checksum list " + h.url("/v1/SHA2-256SUMS") + ": larger than 1048576 bytes";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseHost host;
    c.setup(host);
    tools::ReleaseSource source = host.source(c.asset);
    source.http.timeout = c.timeout;
    source.assetLimit = c.assetLimit;
    TempDir dir;
    LogCapture log;
    auto got = tools::autoDownloadYtDlp(dir.path(), source);
    ASSERT_FALSE(got.ok());
    if (c.startsWith) EXPECT_THAT(got.status().message(), testing::StartsWith(c.want(host)));
    else EXPECT_EQ(got.status().message(), c.want(host));
    EXPECT_TRUE(testing_support::listDir(dir.path()).empty());
    EXPECT_THAT(log.messages(), testing::Not(testing::HasSubstr("yt-dlp downloaded")));
  }
}

TEST(AutoDownload, NineRedirectsAreFollowed) {
  ReleaseHost host;
  for (int i = 0; i < 9; ++i)
    host.answer("/r" + std::to_string(i), TestServer::reply(307, "", {"Location: /r" + std::to_string(i + 1)}));
  host.answer("/r9", TestServer::reply(200, kTool));
  // The first redirect does not end in the asset's name, so the configured list is used.
  host.answer("/latest/SHA2-256SUMS", TestServer::reply(200, sha256Hex(kTool) + "  r0\n"));
  TempDir dir;
  LogCapture log;
  tools::ReleaseSource source{host.url("/r0"), host.url("/latest/SHA2-256SUMS"), {}};
  auto got = tools::autoDownloadYtDlp(dir.path(), source);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(host.targets().size(), 11u);
}

TEST(AutoDownload, UnwritableDirectory) {
  ReleaseHost host;
  host.release("v1", kTool);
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
  EXPECT_THAT(got.status().message(), testing::StartsWith("open " + target + "/yt-dlp: ")) << got.status().message();
}

TEST(AutoDownload, ConnectionRefused) {
  tools::ReleaseSource source = testing_support::kOfflineYtDlp;
  TempDir dir;
  LogCapture log;
  auto got = tools::autoDownloadYtDlp(dir.path(), source);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), testing::StartsWith("download failed: Get \"http://127.0.0.1:1/yt-dlp_linux\": "));
}

TEST(EnsureYtDlp, CandidatesInOrder) {
  // A download would fail at once: nothing listens on port 1.
  const tools::ReleaseSource& offline = testing_support::kOfflineYtDlp;
  TempDir exe, bin, cwd;
  writeFile(bin.file("yt-dlp"), kTool, 0755);
  testing_support::ScopedCwd inCwd(cwd.path());

  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string path;
    std::string want;
  } cases[] = {
      {"beside the executable, even without execute permission",
       [&] { writeFile(exe.file("yt-dlp"), kTool, 0644); }, bin.path(), exe.file("yt-dlp")},
      {"a directory beside the executable is passed over",
       [&] { ::mkdir(exe.file("yt-dlp").c_str(), 0755); }, bin.path(), "yt-dlp"},
      {"reachable only through the current directory: the status fallback",
       [&] { writeFile(cwd.file("yt-dlp"), kTool, 0755); }, ":/nonexistent", "yt-dlp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(exe.file("yt-dlp"));
    std::filesystem::remove_all(cwd.file("yt-dlp"));
    c.setup();
    ScopedEnv path("PATH", c.path.c_str());
    LogCapture log;
    auto got = tools::ensureYtDlpIn(exe.path(), offline);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got.value(), c.want);
    EXPECT_EQ(log.messages(), "");
  }

  // With nothing to find, the download's own error is the answer.
  std::filesystem::remove_all(exe.file("yt-dlp"));
  std::filesystem::remove_all(cwd.file("yt-dlp"));
  ScopedEnv path("PATH", "/nonexistent");
  LogCapture log;
  auto got = tools::ensureYtDlpIn(exe.path(), offline, "/nonexistent/yt-dlp");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.status().message(), testing::StartsWith("download failed: Get \"http://127.0.0.1:1/yt-dlp_linux\": "));
  EXPECT_THAT(log.messages(), testing::StartsWith("yt-dlp not found, downloading...\nDownloading yt-dlp from http://127.0.0.1:1/yt-dlp_linux ...\n"));
}

// A tool directory that another user could write, or a tool file there that another user owns
// or could write: nothing in it is run and nothing is downloaded into it.
TEST(EnsureYtDlp, NoToolFromADirectoryOthersCanWrite) {
  const tools::ReleaseSource& offline = testing_support::kOfflineYtDlp;
  TempDir bin;
  writeFile(bin.file("yt-dlp"), kTool, 0755);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t dirMode;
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
      EXPECT_EQ(got.value(), "yt-dlp");  // the one on PATH, not the one planted
      EXPECT_TRUE(tools::toolEnvironment(dir.path()).empty()) << "its deno is not put on PATH";
    }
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
  host.release("v1", kTool);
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
  EXPECT_EQ(again.value(), "./yt-dlp");
  auto run = sys::runCombined({again.value()});
  EXPECT_TRUE(run.status.ok()) << run.status.message();
  EXPECT_EQ(run.output, "fake yt-dlp\n");
}

TEST(EnsureYtDlp, ConcurrentCallersNeverSeeAPartialFile) {
  ReleaseHost host;
  const std::string content = "#!/bin/sh\n" + std::string(3 << 20, '#') + "\n";
  host.release("v1", content);
  TempDir dir;
  ScopedEnv path("PATH", "/nonexistent");
  LogCapture log;
  std::vector<std::thread> threads;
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
  for (const std::string& r : results) EXPECT_EQ(r, dir.file("yt-dlp"));
  EXPECT_EQ(testing_support::listDir(dir.path()), (std::vector<std::string>{".lock", "yt-dlp"}));
}

// Another process that keeps the tool directory's lock delays a provisioning for a bounded time
// only, and then nothing is installed.
TEST(ProvisioningLock, HeldElsewhereForTheWholeWait) {
  TempDir dir;
  auto elsewhere = sys::lockDirectory(dir.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.status().message();
  {
    tools::ProvisioningLock lock(dir.path(), std::chrono::milliseconds(30));
    EXPECT_EQ(lock.status().message(), "lock " + dir.file(".lock") + ": still held by another process after 0 s");
  }
  elsewhere.value().reset();
  tools::ProvisioningLock lock(dir.path(), std::chrono::milliseconds(30));
  EXPECT_TRUE(lock.status().ok()) << lock.status().message();
}

TEST(ChecksumList, DigestForAsset) {
  const std::string d = sha256Hex("a");
  const std::string kNoEntry = "no entry for yt-dlp_linux";
  std::string upper = d;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  struct Case {
    const char* name;
    std::string list;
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
  testing_support::TLSServer server([](const std::string& target) {
    if (target == "/yt-dlp_linux") return TestServer::reply(200, kTool);
    return TestServer::reply(200, sha256Hex(kTool) + "  yt-dlp_linux\n");
  });
  TempDir dir;
  tools::ReleaseSource source{server.url("/yt-dlp_linux"), server.url("/SHA2-256SUMS"), {}};
  LogCapture log;

  auto untrusted = tools::autoDownloadYtDlp(dir.path(), source);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.status().message(), testing::StartsWith("download failed: Get \"" + server.url("/yt-dlp_linux") + "\": SSL certificate problem"))
      << untrusted.status().message();
  EXPECT_TRUE(testing_support::listDir(dir.path()).empty());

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
      if (isAsset == c.assetMoves) return TestServer::reply(302, "", {"Location: " + (isAsset ? asset : list)});
      if (isAsset) return TestServer::reply(200, kTool);
      return TestServer::reply(200, sha256Hex(kTool) + "  yt-dlp_linux\n");
    });
    TempDir dir;
    tools::ReleaseSource source{server.url("/yt-dlp_linux"), server.url("/SHA2-256SUMS"), {}};
    source.http.caFile = server.caFile();
    LogCapture log;
    EXPECT_EQ(tools::autoDownloadYtDlp(dir.path(), source).status().message(), c.want(server));
    EXPECT_TRUE(testing_support::listDir(dir.path()).empty());
  }
  EXPECT_EQ(plain.targets().size(), 0u);
}

}  // namespace
