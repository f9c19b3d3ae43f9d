// The built service, run as a process on its real port, with fake and real yt-dlp.
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "base/build_info.hpp"
#include "base/scope_guard.hpp"
#include "client.hpp"
#include "fetch/client.hpp"
#include "helpers.hpp"
#include "http/listener.hpp"
#include "jobs/job_registry.hpp"
#include "port/port.hpp"
#include "release_host.hpp"
#include "service.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "test_server.hpp"
#include "tls_client.hpp"
#include "tls_server.hpp"
#include "upload_receiver.hpp"
#include "zip_writer.hpp"

namespace {

using namespace testing_support;

const std::string& kHealth = kExpectedHealth;

// The release host the loopback builds name, laid out as GitHub's: the latest stable release's
// one-file yt-dlp and its list, and the release the tests publish.
const std::string kReleaseHost = "http://127.0.0.1:" QUILMO_TEST_RELEASE_PORT_TEXT;
const std::string kLatestAsset = kReleaseHost + kYtDlpProject + "/latest/download/yt-dlp_linux";
const std::string kLatestList = kReleaseHost + kYtDlpProject + "/latest/download/SHA2-256SUMS";
const std::string kTag = "2026.12.18";
const std::string kFakeVersion = "2026.11.12";  // what the fake yt-dlp's --version says
const std::string kAssetInRelease = releasePath(kYtDlpProject, kTag, "yt-dlp_linux");

// The service's executable linked into a directory of its own, with or without a yt-dlp beside it.
struct Install {
  TempDir dir;
  TempDir tmp;  // the service's TMPDIR
  // With `withFFmpeg` the fake ffmpeg and ffprobe beside it: strategy 1 runs as the helper's pipeline.
  explicit Install(bool withFake = true, bool withFFmpeg = true) {
    if (int fd = connectTo(kServicePort); fd >= 0) {
      ::close(fd);
      ADD_FAILURE() << "another process already listens on 127.0.0.1:" QUILMO_TEST_PORT_TEXT;
    }
    EXPECT_EQ(::symlink(QUILMO_SERVICE_BIN, dir.file("quilmo-rederev").c_str()), 0);
    if (!withFake) return;
    std::filesystem::copy_file(fixturesDir() + "/fake-yt-dlp", dir.file("yt-dlp"));
    if (!withFFmpeg) return;
    // The fake's media are no media: the helper's own ffmpeg is the fake one too.
    for (const char* name : {"ffmpeg", "ffprobe"})
      std::filesystem::copy_file(fixturesDir() + "/fake-" + name, dir.file(name));
  }
  std::string binary() const { return dir.file("quilmo-rederev"); }
  std::vector<std::string> env(const std::string& path = "/usr/bin:/bin") const {
    return {"TMPDIR=" + tmp.path(), "PATH=" + path};
  }
};

std::string messages(const std::string& log) { return stripLogTimes(log); }

// The lines that end the start of a helper that made its key and certificate in DIR/tls.
std::string tlsMade(const std::string& dir) {
  const std::string cert = dir + "/tls/localhost.crt";
  return "TLS certificate made: " + cert + ", SHA-256 fingerprint " + certificateFingerprintHex(readFile(cert)) +
         "\nTrust it once for WebKit browsers: sudo cp " + cert +
         " /usr/local/share/ca-certificates/quilmo-rederev-localhost.crt && sudo update-ca-certificates\n"
         "Listening for TLS on 127.0.0.1:" QUILMO_TEST_TLS_PORT_TEXT "\n";
}

std::string job(const std::string& video, const std::string& upload, const std::string& id) {
  return R"({"youtubeUrl":")" + video + R"(","uploadUrl":")" + upload + R"(","uploadToken":"secret-token-1","jobId":")" + id + R"("})";
}

TEST(Service, StartsAndServesHealth) {
  Install install;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  EXPECT_EQ(messages(svc.log()), kExpectedBanner + "\n"
                                 "yt-dlp ready: " + install.dir.file("yt-dlp") + "\n"
                                 "Listening on 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\n" + tlsMade(install.dir.path()));
  struct Case {
    const char* name;
    std::string method, path;
    std::vector<std::string> headers;
    int status;
    std::string body, allowOrigin;
  } cases[] = {
      {"GET", "GET", "/health?x=1", {}, 200, kHealth, ""},
      {"POST with an allowed origin", "POST", "/health", {"Origin: https://app.quilmo.app"}, 200, kHealth, "https://app.quilmo.app"},
      {"lower-case options", "options", "/health", {}, 200, kHealth, ""},
      {"pre-flight", "OPTIONS", "/health", {"Origin: http://localhost:5173"}, 204, "", "http://localhost:5173"},
      {"no route, with an origin", "GET", "/health/", {"Origin: http://localhost:5173"}, 404, "404 page not found\n", ""},
      {"unclean path", "GET", "//health", {}, 301, "<a href=\"/health\">Moved Permanently</a>.\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = parseAnswer(request(c.method, c.path, "", c.headers));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), c.allowOrigin);
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), c.status == 404 || c.status == 301 ? "" : "GET, POST, OPTIONS");
  }
}

TEST(Service, PortTakenIsFatal) {
  Install install;
  auto taken = http::listenTCP("127.0.0.1:" QUILMO_TEST_PORT_TEXT);
  ASSERT_TRUE(taken.ok()) << taken.status().message();
  // The line names who holds the port: here the test's own user.
  const passwd* holder = ::getpwuid(::geteuid());
  ASSERT_NE(holder, nullptr);
  const std::string held = fmt::format("; port {} is in use by user {} (uid {})\n", QUILMO_TEST_PORT_TEXT, holder->pw_name,
                                       ::geteuid());
  ServiceProcess svc(install.binary(), install.env());
  EXPECT_EQ(svc.waitExit(10000), 1);
  EXPECT_TRUE(svc.waitForLog(held, 5000));
  EXPECT_EQ(messages(svc.log()), kExpectedBanner + "\n"
                                 "yt-dlp ready: " + install.dir.file("yt-dlp") + "\n"
                                 "Listening on 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\n"
                                 "listen tcp 127.0.0.1:" QUILMO_TEST_PORT_TEXT ": bind: address already in use" + held);
  ::close(taken.value());
}

bool fixedPathHasYtDlp() {
  struct stat st {};
  return ::stat("/usr/local/bin/yt-dlp", &st) == 0;
}

TEST(Service, ServesWithoutYtDlp) {
  if (fixedPathHasYtDlp()) GTEST_SKIP() << "/usr/local/bin/yt-dlp is installed here";
  Install install(false);
  ServiceProcess svc(install.binary(), install.env("/nonexistent"));
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  std::string log = messages(svc.log());
  const std::string warning = "WARNING: yt-dlp not available yet: checksum list " + kLatestList + ": Get \"" + kLatestList + "\": ";
  EXPECT_THAT(log, testing::StartsWith(kExpectedBanner + "\n"
                                      "yt-dlp not found, downloading...\n"
                                      "Downloading yt-dlp from " + kLatestAsset + " ...\n" + warning));
  EXPECT_THAT(log, testing::EndsWith("Listening on 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\n" + tlsMade(install.dir.path())));
  EXPECT_EQ(parseAnswer(request("GET", "/health", "")).body, kHealth);

  // Each job asks again, and fails with the download's error.
  Answer a = parseAnswer(request("POST", "/api/download-and-upload", job("fake:x|x", "http://127.0.0.1:1/", "j")));
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body, testing::StartsWith("{\"error\":\"yt-dlp not available: checksum list " + kLatestList + ": Get \\\"" +
                                          kLatestList + "\\\": ")) << a.body;
}

TEST(Service, RefusesConnectionsWhileDownloadingYtDlp) {
  if (fixedPathHasYtDlp()) GTEST_SKIP() << "/usr/local/bin/yt-dlp is installed here";
  const std::string tool = readFile(fixturesDir() + "/fake-yt-dlp");
  std::atomic<bool> release{false}, asked{false};
  ReleaseHost host(kReleasePort);
  host.release(kTag, tool);
  host.handle(kAssetInRelease, [&](const SeenRequest&, int fd, TestServer& self) {
    asked = true;
    for (int i = 0; i < 1000 && !release && !self.stopping(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    TestServer::send(fd, TestServer::reply(200, tool));
    return true;
  });
  Install install(false);
  ServiceProcess svc(install.binary(), install.env("/nonexistent"));
  for (int i = 0; i < 1000 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);
  EXPECT_EQ(connectTo(kServicePort), -1);
  release = true;
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  EXPECT_THAT(svc.log(), testing::HasSubstr("yt-dlp downloaded: " + install.dir.file("yt-dlp") + " (" +
                                            std::to_string(tool.size()) + " bytes)\n"));
  EXPECT_THAT(svc.log(), testing::HasSubstr("yt-dlp ready: " + install.dir.file("yt-dlp") + "\n"));
  EXPECT_EQ(parseAnswer(request("GET", "/health", "")).body, kHealth);
  struct stat st {};
  ASSERT_EQ(::stat(install.dir.file("yt-dlp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// The release host on the loopback port the service's build names: the fake yt-dlp as the
// asset, and its digest in the list.
// A download whose mode cannot be set is not installed: no unexecutable file under the final name.
TEST(Service, DownloadThatCannotBeMadeExecutableIsNotInstalled) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a preloaded library does not mix with the sanitizers' runtimes";
#elif !defined(__linux__)
  GTEST_SKIP() << "the failing mode change is preloaded with LD_PRELOAD, which is Linux's";
#else
  if (fixedPathHasYtDlp()) GTEST_SKIP() << "/usr/local/bin/yt-dlp is installed here";
  const std::string tool = readFile(fixturesDir() + "/fake-yt-dlp");
  ReleaseHost host(kReleasePort);
  host.release(kTag, tool);
  Install install(false);
  std::vector<std::string> env = install.env("/nonexistent");
  env.push_back(std::string("LD_PRELOAD=") + QUILMO_FAIL_FCHMOD);
  ServiceProcess svc(install.binary(), env);
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  EXPECT_THAT(messages(svc.log()), testing::HasSubstr("WARNING: yt-dlp not available yet: chmod " +
                                                      install.dir.file("yt-dlp") + ": input/output error\n"));
  EXPECT_FALSE(exists(install.dir.file("yt-dlp")));
  EXPECT_EQ(testing_support::listDir(install.dir.path()), (std::vector<std::string>{".lock", "quilmo-rederev", "tls"}));
#endif
}

TEST(Service, Jobs) {
  // yt-dlp's own files, a link planted among them included: strategy 1 through yt-dlp's post-processor, no ffmpeg of the helper's.
  Install install(true, false);
  UploadReceiver rx;
  ServiceProcess svc(install.binary(), install.env("/nonexistent"));
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  const std::string upload = rx.url("/upload");
  struct Case {
    const char* name;
    std::string method, body, id, receiverAnswer;
    int status;
    std::string reply;
    std::string logTail;  // the job's lines
    size_t uploads;
  } cases[] = {
      {"success", "POST", job("fake:mp3=5000|none", upload, "job-1"), "job-1", "", 200, "{\"ok\":true}\n",
       "[job-1] Downloading: fake:mp3=5000|none\nStrategy 1 (mp3 via ffmpeg): OK, 5000 bytes\n"
       "[job-1] Downloaded: " + install.tmp.file("quilmo_job-1.mp3") + " (5000 bytes)\n[job-1] Uploading to " + upload + "\n[job-1] Done!\n",
       1},
      {"PUT runs the job like POST, empty id", "PUT", job("fake:exit=1|webm=2000", upload, ""), "", "", 200, "{\"ok\":true}\n",
       "[] Downloading: fake:exit=1|webm=2000\nStrategy 1 failed (likely no ffmpeg): exit status 1\n"
       "Strategy 2 (native .webm -> .mp3): OK\n[] Downloaded: " + install.tmp.file("quilmo_.mp3") + " (2000 bytes)\n[] Uploading to " + upload + "\n[] Done!\n",
       1},
      {"download fails", "POST", job("fake:exit=1|webm=9,exit=2", upload, "job-2"), "job-2", "", 500,
       "{\"error\":\"Download failed: yt-dlp failed: exit status 2\\nstrategy 2 output \\u003c\\u0026\\u003e\\n\",\"ok\":false}\n",
       "[job-2] Downloading: fake:exit=1|webm=9,exit=2\nStrategy 1 failed (likely no ffmpeg): exit status 1\n"
       "[job-2] Download failed: yt-dlp failed: exit status 2\\nstrategy 2 output <&>\n",
       0},
      {"control characters from the request are escaped in the log", "POST",
       job("fake:mp3=3000|none\\t", upload, "x\\n2026/01/01 00:00:00 [y] Done!\\u001b[2J"), "x_2026_01_01_00_00_00__y__Done___2J", "",
       200, "{\"ok\":true}\n",
       "[x\\n2026/01/01 00:00:00 [y] Done!\\x1b[2J] Downloading: fake:mp3=3000|none\\t\nStrategy 1 (mp3 via ffmpeg): OK, 3000 bytes\n"
       "[x\\n2026/01/01 00:00:00 [y] Done!\\x1b[2J] Downloaded: " + install.tmp.file("quilmo_x_2026_01_01_00_00_00__y__Done___2J.mp3") +
           " (3000 bytes)\n[x\\n2026/01/01 00:00:00 [y] Done!\\x1b[2J] Uploading to " + upload +
           "\n[x\\n2026/01/01 00:00:00 [y] Done!\\x1b[2J] Done!\n",
       1},
      {"a link planted under the audio path is not uploaded", "POST", job("fake:mp3link=3000|none", upload, "job-4"), "job-4", "", 500,
       "{\"error\":\"Upload failed: open audio: open " + install.tmp.file("quilmo_job-4.mp3") +
           ": too many levels of symbolic links\",\"ok\":false}\n",
       "[job-4] Downloading: fake:mp3link=3000|none\nStrategy 1 (mp3 via ffmpeg): OK, 3000 bytes\n"
       "[job-4] Downloaded: " + install.tmp.file("quilmo_job-4.mp3") + " (3000 bytes)\n[job-4] Uploading to " + upload +
           "\n[job-4] Upload failed: open audio: open " + install.tmp.file("quilmo_job-4.mp3") + ": too many levels of symbolic links\n",
       0},
      {"upload rejected", "POST", job("fake:mp3=3000|none", upload, "job-3"), "job-3", TestServer::reply(403, "bad token"), 500,
       "{\"error\":\"Upload failed: server rejected (HTTP 403): bad token\",\"ok\":false}\n",
       "[job-3] Downloading: fake:mp3=3000|none\nStrategy 1 (mp3 via ffmpeg): OK, 3000 bytes\n"
       "[job-3] Downloaded: " + install.tmp.file("quilmo_job-3.mp3") + " (3000 bytes)\n[job-3] Uploading to " + upload +
           "\n[job-3] Upload failed: server rejected (HTTP 403): bad token\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rx.answer("", c.receiverAnswer.empty() ? TestServer::reply(200, "stored") : c.receiverAnswer);
    const size_t before = svc.log().size(), uploadsBefore = rx.files().size();
    Answer a = parseAnswer(request(c.method, "/api/download-and-upload", c.body, {"Origin: http://localhost:3000"}));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.reply);
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_EQ(a.header("Content-Type"), "application/json");
    // The log reaches this test through a pipe: wait for the job's last line.
    const std::string last = c.logTail.substr(c.logTail.rfind('\n', c.logTail.size() - 2) + 1);
    EXPECT_TRUE(svc.waitForLog(last, 5000));
    EXPECT_EQ(messages(svc.log().substr(before)), c.logTail);
    EXPECT_EQ(rx.files().size() - uploadsBefore, c.uploads);
    // The audio file is gone by the time the reply arrives; other files of a failed job stay.
    EXPECT_FALSE(exists(install.tmp.file("quilmo_" + c.id + ".mp3")));
  }
  // Each ended job, asked after it ended, tells how its download went: the size of its download
  // (measured when the upload began, though no page asked while it ran) and its latest strategy.
  struct Ended {
    const char* id;
    std::string entry;  // a pattern of the job's entry in /api/job's answer
  } ended[] = {
      {"job-1", "\\{\"downloadedBytes\":5000,\"elapsedMs\":[0-9]+,\"job\":1,\"jobId\":\"job-1\",\"outcome\":\"ok\","
                "\"phase\":\"done\",\"strategy\":1,\"uploadTotal\":[0-9]+,\"uploadedBytes\":[0-9]+\\}"},
      {"job-2", "\\{\"downloadedBytes\":0,\"elapsedMs\":[0-9]+,\"job\":3,\"jobId\":\"job-2\",\"outcome\":\"failed\","
                "\"phase\":\"done\",\"reason\":\"other\",\"strategy\":2,\"uploadTotal\":0,\"uploadedBytes\":0\\}"},
      {"job-3", "\\{\"downloadedBytes\":3000,\"elapsedMs\":[0-9]+,\"job\":6,\"jobId\":\"job-3\",\"outcome\":\"failed\","
                "\"phase\":\"done\",\"reason\":\"upload\",\"strategy\":1,\"uploadTotal\":[0-9]+,\"uploadedBytes\":[0-9]+\\}"},
  };
  for (const Ended& e : ended) {
    SCOPED_TRACE(e.id);
    EXPECT_THAT(parseAnswer(request("GET", std::string("/api/job?id=") + e.id, "")).body,
                testing::MatchesRegex("\\{\"jobs\":\\[" + e.entry + "\\],\"ok\":true\\}\n"));
  }
  EXPECT_EQ(rx.files().at(0), std::string(5000, '\0'));
  EXPECT_EQ(rx.uploads().at(0).token, "secret-token-1");
  EXPECT_TRUE(exists(install.tmp.file("quilmo_job-2.webm")));
  EXPECT_TRUE(exists(install.tmp.file("quilmo_job-4.planted")));  // only the link was removed
  EXPECT_THAT(svc.log(), testing::Not(testing::HasSubstr("secret-token-1")));
}

// With a key and certificate of the user's own in the tool directory the helper keeps them and
// also serves over TLS on its second port: /health and a whole job, the plain port too.
TEST(Service, JobOverTLS) {
  Install install;
  ASSERT_EQ(::mkdir(install.dir.file("tls").c_str(), 0700), 0);
  testing_support::TestCertificate cert("/CN=localhost", "DNS:localhost,IP:127.0.0.1", 400);
  std::filesystem::copy_file(cert.cert, install.dir.file("tls/localhost.crt"));
  std::filesystem::copy_file(cert.key, install.dir.file("tls/localhost.key"));
  UploadReceiver rx;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  EXPECT_THAT(messages(svc.log()), testing::EndsWith("Listening on 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\nListening for TLS on 127.0.0.1:" QUILMO_TEST_TLS_PORT_TEXT "\n"));

  testing_support::TLSClient client(kServiceTLSPort);
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: localhost:" QUILMO_TEST_TLS_PORT_TEXT "\r\nOrigin: https://app.quilmo.app\r\n\r\n"));
  Answer health = parseAnswer(client.readUntil(kHealth));
  EXPECT_EQ(health.body, kHealth);
  EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "https://app.quilmo.app");
  const std::string body = job("fake:mp3=4000|none", rx.url("/upload"), "tls-1");
  ASSERT_TRUE(client.send("POST /api/download-and-upload HTTP/1.1\r\nHost: localhost:" QUILMO_TEST_TLS_PORT_TEXT "\r\nOrigin: https://app.quilmo.app\r\n"
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  Answer done = parseAnswer(client.readUntil("{\"ok\":true}\n"));
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "{\"ok\":true}\n");
  ASSERT_EQ(rx.files().size(), 1u);
  EXPECT_EQ(rx.files()[0].size(), 4000u);
  EXPECT_EQ(parseAnswer(request("GET", "/health", "")).body, kHealth);
}

// The helper's own certificate is one that a client trusting it alone verifies for both of the
// helper's names; a second start keeps it.
TEST(Service, MakesItsCertificateOnceAndServesWithIt) {
  Install install;
  std::string first;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    ServiceProcess svc(install.binary(), install.env());
    ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
    const std::string cert = readFile(install.dir.file("tls/localhost.crt"));
    if (start == 0) {
      first = cert;
      EXPECT_THAT(messages(svc.log()), testing::EndsWith("Listening on 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\n" + tlsMade(install.dir.path())));
    } else {
      EXPECT_EQ(cert, first);
      EXPECT_THAT(messages(svc.log()), testing::EndsWith("Listening on 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\nListening for TLS on 127.0.0.1:" QUILMO_TEST_TLS_PORT_TEXT "\n"));
    }
    for (const char* url : {"https://localhost:" QUILMO_TEST_TLS_PORT_TEXT "/health", "https://127.0.0.1:" QUILMO_TEST_TLS_PORT_TEXT "/health"}) {
      SCOPED_TRACE(url);
      std::string body;
      fetch::Options trustingIt;
      trustingIt.caFile = install.dir.file("tls/localhost.crt");
      trustingIt.timeout = std::chrono::seconds(10);
      auto got = fetch::exchange({.url = url}, trustingIt, [](int) { return true; },
                                        [&](std::string_view piece) { return body.append(piece), true; });
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(got.value().status, 200);
      EXPECT_EQ(body, kHealth);
    }
  }
  // A client that trusts only the system's store refuses it.
  auto untrusted = fetch::exchange({.url = "https://localhost:" QUILMO_TEST_TLS_PORT_TEXT "/health"}, {},
                                          [](int) { return true; }, [](std::string_view) { return true; });
  EXPECT_FALSE(untrusted.ok());
}

// Where no key and certificate can be made the plain port serves, and one line says why.
TEST(Service, TLSClosedWhereNoCertificateCanBeMade) {
  Install install;
  testing_support::writeFile(install.dir.file("tls"), "");
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  EXPECT_THAT(messages(svc.log()), testing::EndsWith("Listening on 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\nTLS listener closed: mkdir " +
                                                     install.dir.file("tls") + ": not a directory\n"));
  EXPECT_EQ(parseAnswer(request("GET", "/health", "")).body, kHealth);
  EXPECT_LT(connectTo(kServiceTLSPort), 0);
}

TEST(Service, JobsSharingAnIDTakeTurns) {
  Install install;
  UploadReceiver rx;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  // "a/b" and "a.b" both name quilmo_a_b; "c" runs beside them.
  std::vector<std::pair<std::string, std::string>> jobs = {
      {"fake:mp3=4000,sleep=1|none", "a/b"}, {"fake:mp3=6000,sleep=1|none", "a.b"}, {"fake:mp3=7000,sleep=1|none", "c"}};
  std::vector<std::string> replies(jobs.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < jobs.size(); ++i)
    threads.emplace_back([&, i] {
      replies[i] = parseAnswer(request("POST", "/api/download-and-upload", job(jobs[i].first, rx.url("/u"), jobs[i].second))).body;
    });
  for (auto& t : threads) t.join();
  for (const std::string& r : replies) EXPECT_EQ(r, "{\"ok\":true}\n");
  std::vector<size_t> sizes;
  for (const std::string& f : rx.files()) sizes.push_back(f.size());
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{4000, 6000, 7000}));
}

// The real yt-dlp and ffmpeg fetching a tone from a local server: two seconds of 440 Hz, made by
// Debian's ffmpeg in each container and codec of the table, served by name.
struct ToneHost {
  struct Made {
    const char* name;
    const char* contentType;
    std::vector<std::string> encode;  // ffmpeg's output options
  };
  TempDir dir;
  std::map<std::string, std::pair<std::string, std::string>> files;  // target: type, bytes
  TestServer server{[this](const SeenRequest& req, int fd, TestServer&) {
    auto it = files.find(req.target);
    if (it == files.end()) {
      TestServer::send(fd, TestServer::reply(404, "no such file\n"));
      return true;
    }
    const auto& [type, bytes] = it->second;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(bytes.size()) + "\r\n\r\n";
    TestServer::send(fd, req.method == "HEAD" ? head : head + bytes);
    return true;
  }};
  explicit ToneHost(const std::vector<Made>& made = {{"tone.wav", "audio/wav", {}}}) {
    for (const Made& m : made) {
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "sine=frequency=440:duration=2"};
      argv.insert(argv.end(), m.encode.begin(), m.encode.end());
      argv.push_back(dir.file(m.name));
      auto run = sys::runCombined(argv);
      EXPECT_TRUE(run.status.ok()) << m.name << ": " << run.output;
      files[std::string("/") + m.name] = {m.contentType, readFile(dir.file(m.name))};
    }
  }
  // The GET requests for `name` so far.
  size_t gets(const std::string& name) const {
    size_t n = 0;
    for (const SeenRequest& r : server.requests()) n += r.method == "GET" && r.target == "/" + name;
    return n;
  }
};

std::string probeFormat(const std::string& bytes) {
  TempDir dir;
  writeFile(dir.file("got.mp3"), bytes);
  auto probe = sys::runCombined({"ffprobe", "-v", "error", "-show_entries", "format=format_name", "-of", "csv=p=0", dir.file("got.mp3")});
  return probe.output;
}

// The codec of the first audio stream and whether Debian's ffprobe decodes it to the end without
// an error: "mp3, decoded".
std::string probeDecoded(const std::string& bytes) {
  TempDir dir;
  writeFile(dir.file("got"), bytes);
  auto probe = sys::runCombined({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "a:0", "-show_entries",
                                 "stream=codec_name,nb_read_frames", "-of", "csv=p=0", dir.file("got")});
  const size_t comma = probe.output.find(',');
  if (!probe.status.ok() || comma == std::string::npos) return "not decoded: " + probe.output;
  const bool frames = std::atoi(probe.output.c_str() + comma + 1) > 0;
  return probe.output.substr(0, comma) + (frames ? ", decoded" : ", no frames");
}

TEST(Service, RealYtDlpAndFfmpeg) {
  ToneHost tone;
  UploadReceiver rx;
  struct Case {
    const char* name;
    bool withFfmpeg;
    std::string strategyLine;
    std::string format;
  } cases[] = {
      {"converted to MP3", true, "Strategy 1 (mp3 via ffmpeg): OK, ", "mp3\n"},
      {"native stream without ffmpeg", false, "Strategy 2 (native .wav -> .mp3): OK\n", "wav\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Install install(false);
    TempDir bin;  // a PATH holding yt-dlp and nothing else
    ASSERT_EQ(::symlink("/usr/bin/yt-dlp", bin.file("yt-dlp").c_str()), 0);
    ServiceProcess svc(install.binary(), install.env(c.withFfmpeg ? "/usr/bin:/bin" : bin.path()));
    ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
    const size_t before = rx.files().size();
    Answer a = parseAnswer(request("POST", "/api/download-and-upload", job(tone.server.url("/tone.wav"), rx.url("/u"), "real")));
    EXPECT_EQ(a.body, "{\"ok\":true}\n") << svc.log();
    EXPECT_THAT(svc.log(), testing::HasSubstr(c.strategyLine)) << svc.log();
    ASSERT_EQ(rx.files().size(), before + 1);
    EXPECT_EQ(probeFormat(rx.files().back()), c.format);
    EXPECT_FALSE(exists(install.tmp.file("quilmo_real.mp3")));
  }
}

// The macOS download's ffmpeg and ffprobe, built for this machine with the same configuration, as
// the only ones a job's yt-dlp finds: in the tool directory beside the helper, Debian's out of sight.
TEST(Service, MinimalFfmpegOfTheDownloadConvertsToMP3) {
  const std::string built = QUILMO_MINIMAL_FFMPEG_DIR;
  if (built.empty()) GTEST_SKIP() << "no minimal ffmpeg built here (scripts/ffmpeg-minimal linux)";
  ToneHost tone({{"tone.webm", "audio/webm", {"-c:a", "libopus"}},
                 {"tone.m4a", "audio/mp4", {"-c:a", "aac"}},
                 {"tone.aiff", "audio/aiff", {}}});
  UploadReceiver rx;
  Install install(false);
  struct Case {
    const char* file;
    std::string strategyLines;  // the job's strategy lines, sizes left out
    std::string uploaded;       // as Debian's ffprobe decodes it
    size_t runs;                // yt-dlp's runs against the source
  } cases[] = {
      {"tone.webm", "Strategy 1 (mp3 via ffmpeg): OK\n", "mp3, decoded", 1},
      {"tone.m4a", "Strategy 1 (mp3 via ffmpeg): OK\n", "mp3, decoded", 1},
      // AIFF is no container of the configuration's: its ffmpeg reads it neither as it streams
      // nor from the kept file, and says so.
      {"tone.aiff",
       "Strategy 1 failed (likely no ffmpeg): ffmpeg: exit status 1: " + install.tmp.file("quilmo_minimal.stream") +
           ": Invalid data found when processing input\nStrategy 2 (native .aiff -> .mp3): OK\n",
       "pcm_s16be, decoded", 2},
  };
  for (const char* program : {"ffmpeg", "ffprobe"}) {
    std::filesystem::copy_file(built + "/" + program, install.dir.file(program));
  }
  TempDir bin;  // the service's PATH: yt-dlp and nothing else
  ASSERT_EQ(::symlink("/usr/bin/yt-dlp", bin.file("yt-dlp").c_str()), 0);
  ServiceProcess svc(install.binary(), install.env(bin.path()));
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const size_t logBefore = svc.log().size();
    const size_t before = rx.files().size();
    const size_t getsBefore = tone.gets(c.file);
    Answer a = parseAnswer(request("POST", "/api/download-and-upload", job(tone.server.url(std::string("/") + c.file), rx.url("/u"), "minimal")));
    EXPECT_EQ(a.body, "{\"ok\":true}\n") << svc.log();
    std::string lines;
    std::istringstream log(messages(svc.log().substr(logBefore)));
    for (std::string line; std::getline(log, line);) {
      if (line.rfind("Strategy ", 0) != 0) continue;
      if (line.ends_with(" bytes")) line.resize(line.rfind(", "));
      lines += line + "\n";
    }
    EXPECT_EQ(lines, c.strategyLines) << svc.log();
    // Each run GETs the source twice: its generic extractor reads the head, then it downloads.
    EXPECT_EQ(tone.gets(c.file) - getsBefore, 2 * c.runs);
    ASSERT_EQ(rx.files().size(), before + 1);
    EXPECT_EQ(probeDecoded(rx.files().back()), c.uploaded);
  }
  auto version = sys::runCombined({install.dir.file("ffmpeg"), "-version"});
  EXPECT_THAT(version.output, testing::HasSubstr("--disable-network --disable-asm")) << "it shows its configuration";
}

TEST(Service, KilledMidDownloadStartsOver) {
  if (fixedPathHasYtDlp()) GTEST_SKIP() << "/usr/local/bin/yt-dlp is installed here";
  const std::string tool = readFile(fixturesDir() + "/fake-yt-dlp");
  std::atomic<bool> whole{false};
  ReleaseHost host(kReleasePort);
  host.release(kTag, tool);
  host.handle(kAssetInRelease, [&](const SeenRequest&, int fd, TestServer& self) {
    if (whole) {
      TestServer::send(fd, TestServer::reply(200, tool));
      return true;
    }
    // Half the file, then nothing more.
    TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(tool.size()) + "\r\n\r\n" +
                             tool.substr(0, tool.size() / 2));
    self.waitStop(30000);
    return false;
  });
  Install install(false);
  auto partials = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(install.dir.path()))
      if (e.path().filename().string().rfind("yt-dlp.download-", 0) == 0) found.push_back(e.path());
    return found;
  };
  {
    ServiceProcess first(install.binary(), install.env("/nonexistent"));
    for (int i = 0; i < 1000 && (partials().empty() || std::filesystem::file_size(partials()[0]) == 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(partials().size(), 1u);
  }  // SIGKILL in the middle of the body
  EXPECT_FALSE(exists(install.dir.file("yt-dlp")));

  whole = true;
  ServiceProcess second(install.binary(), install.env("/nonexistent"));
  ASSERT_TRUE(second.waitListening(10000)) << second.log();
  EXPECT_THAT(second.log(), testing::HasSubstr("yt-dlp not found, downloading..."));
  EXPECT_THAT(second.log(), testing::HasSubstr("yt-dlp ready: " + install.dir.file("yt-dlp")));
  EXPECT_EQ(readFile(install.dir.file("yt-dlp")), tool);
  EXPECT_TRUE(partials().empty());  // the dead process's leftover is gone
}

TEST(Service, FaultsOfToolAndReceiver) {
  Install install;
  // Takes 64 KiB of the body, then resets the connection (closed with zero linger).
  TestServer resetter(
      [](const SeenRequest&, int fd, TestServer&) {
        char buf[65536];
        (void)::recv(fd, buf, sizeof buf, MSG_WAITALL);
        struct linger hard {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        return false;
      },
      0, true);
  const std::string big(1 << 20, 'E');
  TestServer rejecter([&](const SeenRequest&, int fd, TestServer&) {
    TestServer::send(fd, TestServer::reply(500, big));
    return true;
  });
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  struct Case {
    const char* name;
    std::string video, upload;
    std::function<void()> setup;
    std::string replyPrefix;
  } cases[] = {
      {"receiver resets mid-body", "fake:mp3=4000000|none", resetter.url("/u"), [] {},
       R"({"error":"Upload failed: upload request failed: Post \")" + resetter.url("/u") + R"(\": )"},
      {"receiver rejects with a large body", "fake:mp3=4000|none", rejecter.url("/u"), [] {},
       R"({"error":"Upload failed: server rejected (HTTP 500): )" + big.substr(0, 65536) +
           R"( [answer cut after its first 65536 bytes]","ok":false})" "\n"},
      {"yt-dlp without execute permission", "fake:mp3=4000|none", rejecter.url("/u"),
       [&] { ::chmod(install.dir.file("yt-dlp").c_str(), 0644); },
       R"({"error":"Download failed: yt-dlp failed: fork/exec )" + install.dir.file("yt-dlp") +
           R"(: permission denied\n","ok":false})" "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    Answer a = parseAnswer(request("POST", "/api/download-and-upload", job(c.video, c.upload, "fault")));
    EXPECT_EQ(a.status, 500);
    EXPECT_TRUE(a.body.substr(0, c.replyPrefix.size()) == c.replyPrefix) << a.body.substr(0, 300) << "…"
                                                                         << a.body.substr(a.body.size() - 100);
    EXPECT_THAT(a.body, testing::Not(testing::HasSubstr("secret-token-1")));
    EXPECT_FALSE(exists(install.tmp.file("quilmo_fault.mp3")));
  }
  EXPECT_THAT(svc.log(), testing::Not(testing::HasSubstr("secret-token-1")));
  EXPECT_EQ(parseAnswer(request("GET", "/health", "")).body, kHealth);
}

// A yt-dlp started while another job's upload waits for its answer holds nothing of that job.
TEST(Service, ChildrenHoldNoDescriptorOfAnotherJob) {
  if (!exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  Install install;
  TempDir args;
  UploadReceiver rx;
  HoldingServer holding("stored");
  std::vector<std::string> env = install.env();
  env.push_back("FAKE_ARGS_DIR=" + args.path());
  ServiceProcess svc(install.binary(), env);
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  std::string held;
  std::thread uploading([&] {
    held = parseAnswer(request("POST", "/api/download-and-upload", job("fake:mp3=3000|none", holding.url("/u"), "held"))).body;
  });
  ASSERT_TRUE(holding.waitArrived(std::chrono::seconds(60)));
  Answer listed = parseAnswer(request("POST", "/api/download-and-upload", job("fake:fds,mp3=3000|none", rx.url("/u"), "lists")));
  holding.release();
  uploading.join();
  EXPECT_EQ(listed.body, "{\"ok\":true}\n");
  EXPECT_EQ(held, "{\"ok\":true}\n");
  // "lr-x------ ... N -> TARGET": all but the standard three and the listing's own directory.
  std::istringstream in(readFile(args.file("fds")));
  std::vector<std::string> others;
  for (std::string line; std::getline(in, line);) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    std::string target = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2" || (target.rfind("/proc/", 0) == 0 && target.size() > 3 &&
                                                target.substr(target.size() - 3) == "/fd"))
      continue;
    others.push_back(fd + " -> " + target);
  }
  EXPECT_EQ(others, std::vector<std::string>{});
}

TEST(Service, FullTemporaryDirectory) {
  Install install;
  TempDir small;
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  auto mounted = sys::runCombined({"mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small.path()});
  if (!mounted.status.ok()) GTEST_SKIP() << "no tmpfs can be mounted here: " << mounted.output;
  struct Unmount {
    std::string path;
    ~Unmount() { (void)sys::runCombined({"umount", path}); }
  } unmount{small.path()};
  UploadReceiver rx;
  ServiceProcess svc(install.binary(), {"TMPDIR=" + small.path(), "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  Answer a = parseAnswer(request("POST", "/api/download-and-upload", job("fake:mp3=1000000|mp3=1000000", rx.url("/u"), "full")));
  EXPECT_EQ(a.status, 500);
  EXPECT_THAT(a.body, testing::StartsWith(R"({"error":"Download failed: yt-dlp failed: exit status 1\nstrategy 2 output \u003c\u0026\u003e\n)")) << a.body;
  EXPECT_THAT(a.body, testing::HasSubstr("No space left on device")) << a.body;
  EXPECT_TRUE(rx.files().empty());
  EXPECT_EQ(parseAnswer(request("GET", "/health", "")).body, kHealth);
}

TEST(Service, ForeignOriginRefusedBeforeTheBody) {
  Install install;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  int fd = connectTo(kServicePort);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /api/download-and-upload HTTP/1.1\r\nHost: 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\r\n"
                           "Origin: https://evil.example\r\nContent-Length: 104857600\r\n\r\n" + std::string(65536, '{');
  ASSERT_EQ(::send(fd, head.data(), head.size(), kSendNoSignal), static_cast<ssize_t>(head.size()));
  // The answer comes while almost all of the 100 MiB body is still unsent.
  Answer a = parseAnswer(readUntil(fd, "}\n"));
  ::close(fd);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"({"error":"Origin not allowed","ok":false})" "\n");
  EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "");
  EXPECT_THAT(svc.log(), testing::Not(testing::HasSubstr("Downloading")));
}

// Sets the process's file-creation mask for one scope, as a unit's UMask= does for the service.
struct ScopedUmask {
  mode_t old;
  explicit ScopedUmask(mode_t mask) : old(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old); }
};

// As a package or per-user install runs it: the executable in a directory it cannot use for
// tools, the tools in the user's data directory, and a private TMPDIR. Started with a loose
// umask (by hand, not by its unit), its files are still the user's alone.
TEST(Service, PerUserToolDirectoryAndPrivateJobFiles) {
  if (fixedPathHasYtDlp()) GTEST_SKIP() << "/usr/local/bin/yt-dlp is installed here";
  const std::string tool = readFile(fixturesDir() + "/fake-yt-dlp");
  ReleaseHost host(kReleasePort);
  host.release(kTag, tool);
  TempDir bin, home, args;
  TempDir tmp;  // the unit's private temporary directory
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  ASSERT_EQ(::symlink(QUILMO_USER_SERVICE_BIN, bin.file("quilmo-rederev").c_str()), 0);
  const std::string tools = home.file(".local/share/quilmo-rederev");
  UploadReceiver rx;

  ScopedUmask mask(022);
  ServiceProcess svc(bin.file("quilmo-rederev"), {"TMPDIR=" + tmp.path(), "PATH=/nonexistent", "HOME=" + home.path(),
                                                  "XDG_DATA_HOME=", "FAKE_ARGS_DIR=" + args.path()});
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  EXPECT_EQ(maskRunTimes(messages(svc.log())), kExpectedBanner + "\n"
                                 "yt-dlp not found, downloading...\n"
                                 "Downloading yt-dlp from " + kLatestAsset + " ...\n"
                                 "yt-dlp downloaded: " + tools + "/yt-dlp (" + std::to_string(tool.size()) + " bytes)\n"
                                 "yt-dlp answered --version in N ms: " + kFakeVersion + "\n"
                                 "yt-dlp ready: " + tools + "/yt-dlp\n"
                                 // Its PATH holds no ffmpeg.
                                 "WARNING: no ffmpeg or ffprobe found: jobs upload the site's own audio format, not "
                                 "MP3; install them with: sudo apt install ffmpeg\n"
                                 "Listening on 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\n" + tlsMade(tools));
  for (const std::string& dir : {home.file(".local"), home.file(".local/share"), tools, tools + "/tls"})
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  EXPECT_EQ(modeOf(tools + "/tls/localhost.key"), 0600u);
  EXPECT_EQ(modeOf(tools + "/tls/localhost.crt"), 0644u);  // under the helper's umask 077 too
  EXPECT_EQ(modeOf(tools + "/yt-dlp"), 0755u);
  EXPECT_FALSE(exists(bin.file("yt-dlp")));

  // A job runs that yt-dlp, with the tool directory's deno first on its PATH (a folder that is
  // not there left out); its files are 0600.
  testing_support::writeFile(tools + "/deno", "#!/bin/sh\n", 0755);
  const std::string upload = rx.url("/upload");
  Answer a = parseAnswer(request("POST", "/api/download-and-upload", job("fake:mp3=3000,modes,env|none", upload, "u1")));
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(readFile(args.file("modes")), "600 " + tmp.file("quilmo_u1.mp3") + "\n");
  EXPECT_EQ(readFile(args.file("path")), tools);
  EXPECT_EQ(rx.files().size(), 1u);

  // Audio that is a second name of another file is refused unsent.
  Answer linked = parseAnswer(request("POST", "/api/download-and-upload", job("fake:mp3hardlink=3000|none", upload, "u2")));
  EXPECT_EQ(linked.status, 500);
  EXPECT_EQ(linked.body, "{\"error\":\"Upload failed: open audio: " + tmp.file("quilmo_u2.mp3") +
                             " has 2 hard links, not one\",\"ok\":false}\n");
  EXPECT_EQ(rx.files().size(), 1u);
  // The list, its signature and the asset, once each: by the latest release's address or the
  // release's own, then from the content host.
  EXPECT_EQ(host.targets().size(), 7u);
}

// The updater as the timer runs it: one line per tool, and exit status 1 while not current.
TEST(Updater, ReportsEachToolAndFailsWhileNotCurrent) {
  TempDir data;
  const std::string tools = data.file("quilmo-rederev");
  ASSERT_EQ(::mkdir(tools.c_str(), 0700), 0);
  testing_support::writeFile(tools + "/yt-dlp", "old yt-dlp", 0755);
  const std::vector<std::string> env = {"XDG_DATA_HOME=" + data.path()};
  sys::RunResult r = sys::runCombined({QUILMO_UPDATE_BIN}, env);
  EXPECT_EQ(r.status.message(), "exit status 1");
  const std::string lines = messages(r.output);
  const std::string closed = "https://127.0.0.1:1/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS";
  const std::string yt = "yt-dlp: not updated: checksum list " + closed + ": Get \"" + closed + "\": ";
  const std::string deno = "deno: not updated: checksum list https://127.0.0.1:1/deno-x86_64-unknown-linux-gnu.zip.sha256sum: "
                           "Get \"https://127.0.0.1:1/deno-x86_64-unknown-linux-gnu.zip.sha256sum\": ";
  EXPECT_THAT(lines, testing::StartsWith(yt)) << lines;
  EXPECT_THAT(lines, testing::HasSubstr("\n" + deno)) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
  EXPECT_EQ(readFile(tools + "/yt-dlp"), "old yt-dlp");
  EXPECT_EQ(testing_support::listDir(tools), (std::vector<std::string>{".lock", "yt-dlp"}));

  sys::RunResult usage = sys::runCombined({QUILMO_UPDATE_BIN, "--now"}, env);
  EXPECT_EQ(usage.status.message(), "exit status 2");
  EXPECT_EQ(messages(usage.output),
            "usage: quilmo-rederev-update [--repair | --repair-deno]: updates yt-dlp and deno in " + tools + "\n");
}

// --version and --help print on standard output and end with status 0, the helper's and the
// updater's alike, before anything else; any other argument the helper does not look at.
TEST(Service, AnswersVersionAndHelp) {
  Install install;
  TempDir data;
  const std::string tools = data.file("quilmo-rederev");
  std::vector<std::string> env = install.env();
  env.push_back("XDG_DATA_HOME=" + data.path());
  const std::string version(base::kVersion);
  struct Case {
    const char* name;
    std::string binary, arg, output;
  } cases[] = {
      {"the helper's version", install.binary(), "--version", "quilmo-rederev " + version + "\n"},
      {"the helper's help", install.binary(), "--help",
       "usage: quilmo-rederev [--version | --help]\n"
       "Serves pages of the QUILMO web application on 127.0.0.1:" QUILMO_TEST_PORT_TEXT " and, over TLS, 127.0.0.1:"
       QUILMO_TEST_TLS_PORT_TEXT ": fetches\n"
       "a video's audio with yt-dlp (as MP3 where ffmpeg is installed) and uploads it to the server the\n"
       "page names. Runs until it is ended by a signal; logs to standard error. See quilmo-rederev(1).\n"},
      {"the updater's version", QUILMO_UPDATE_BIN, "--version", "quilmo-rederev-update " + version + "\n"},
      {"the updater's help", QUILMO_UPDATE_BIN, "--help",
       "usage: quilmo-rederev-update [--repair | --repair-deno | --version | --help]\n"
       "Brings the helper's yt-dlp and deno to their latest releases, verified, in its tool directory;\n"
       "exit status 0 when both are current. --repair: a newer stable yt-dlp, else the latest nightly\n"
       "build, and deno again where it does not answer; --repair-deno: deno alone, installed again.\n"
       "See quilmo-rederev-update(1).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess run(c.binary, env, {c.arg});
    EXPECT_EQ(run.waitExit(10000), 0) << run.log();
    EXPECT_TRUE(run.waitForLog(c.output, 5000));
    EXPECT_EQ(run.log(), c.output);
  }
  EXPECT_FALSE(testing_support::exists(tools));  // the updater made nothing

  ServiceProcess ignoring(install.binary(), env, {"--listen=1", "extra"});
  EXPECT_TRUE(ignoring.waitListening(10000)) << ignoring.log();
}

}  // namespace

namespace {

// Takes uploads slowly (32 KiB each 20 ms into a small receive buffer), or, while holding, not at
// all until the helper gives up the connection or the test ends; then answers 200.
struct SlowReceiver {
  std::atomic<bool> holding{false};
  TestServer server{[this](const SeenRequest&, int fd, TestServer& self) {
                      int small = 16 * 1024;
                      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                      char buf[32 * 1024];
                      while (!self.stopping()) {
                        if (holding) {
                          // Only to see the helper go: a closed connection reads as 0 at once.
                          if (::recv(fd, buf, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
                          std::this_thread::sleep_for(std::chrono::milliseconds(10));
                          continue;
                        }
                        pollfd p{fd, POLLIN, 0};
                        if (::poll(&p, 1, 500) <= 0) break;  // the body has ended (or stalled)
                        if (::recv(fd, buf, sizeof buf, 0) <= 0) return false;
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                      }
                      TestServer::send(fd, TestServer::reply(200, "stored"));
                      return false;
                    },
                    0, true};
  std::string url() const { return server.url("/slow"); }
};

// The progress answer for `id`, asked again (each 10 ms, at most `ms`) until `done` takes it.
Answer progressUntil(const std::string& id, const std::function<bool(const std::string& body)>& done, int ms = 10000) {
  Answer a;
  for (int waited = 0; waited <= ms; waited += 10) {
    a = parseAnswer(request("GET", "/api/job?id=" + id, ""));
    if (done(a.body)) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return a;
}

bool has(const std::string& body, const std::string& part) { return body.find(part) != std::string::npos; }

// A job's own answer, asked for on a thread of its own.
std::future<Answer> startJob(const std::string& video, const std::string& upload, const std::string& id) {
  return std::async(std::launch::async, [=] {
    return parseAnswer(request("POST", "/api/download-and-upload", job(video, upload, id)));
  });
}

}  // namespace

TEST(Service, JobProgressAndCancelAnswerAtOnce) {
  Install install;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  const std::vector<std::string> fromPage = {"Origin: http://localhost:3000"};
  const std::vector<std::string> foreign = {"Origin: https://evil.example"};
  const std::string cancel = "/api/job/cancel";
  struct Case {
    const char* name;
    std::string method, path, body;
    std::vector<std::string> headers;
    int status;
    std::string reply;
  } cases[] = {
      {"unknown id", "GET", "/api/job?id=nope", "", fromPage, 404, "{\"error\":\"No such job\",\"ok\":false}\n"},
      {"no id", "GET", "/api/job", "", fromPage, 400, "{\"error\":\"Missing id\",\"ok\":false}\n"},
      {"a malformed id", "GET", "/api/job?id=%zz", "", {}, 400, "{\"error\":\"Invalid id\",\"ok\":false}\n"},
      {"foreign origin", "GET", "/api/job?id=nope", "", foreign, 403, "{\"error\":\"Origin not allowed\",\"ok\":false}\n"},
      {"pre-flight", "OPTIONS", "/api/job?id=x", "", fromPage, 204, ""},
      {"cancel of an unknown id", "POST", cancel, "{\"jobId\":\"nope\"}", fromPage, 404, "{\"error\":\"No such job\",\"ok\":false}\n"},
      {"cancel without an id", "POST", cancel, "{}", fromPage, 400, "{\"error\":\"Missing jobId\",\"ok\":false}\n"},
      {"cancel of no JSON", "POST", cancel, "jobId", fromPage, 400, "{\"error\":\"Invalid JSON\",\"ok\":false}\n"},
      {"cancel from a foreign origin", "POST", cancel, "{\"jobId\":\"nope\"}", foreign, 403,
       "{\"error\":\"Origin not allowed\",\"ok\":false}\n"},
      {"cancel pre-flight", "OPTIONS", cancel, "", fromPage, 204, ""},
      {"progress asked under a rebound name", "GET", "/api/job?id=nope", "", {"Host: rebound.example:" QUILMO_TEST_PORT_TEXT}, 403,
       "{\"error\":\"Host not allowed\",\"ok\":false}\n"},
      {"cancel under a rebound name", "POST", cancel, "{\"jobId\":\"nope\"}", {"Host: rebound.example"}, 403,
       "{\"error\":\"Host not allowed\",\"ok\":false}\n"},
      {"tools under a rebound name", "GET", "/api/tools", "", {"Host: rebound.example"}, 403,
       "{\"error\":\"Host not allowed\",\"ok\":false}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = parseAnswer(request(c.method, c.path, c.body, c.headers));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.reply);
    const bool allowed = c.headers == fromPage;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), allowed ? "http://localhost:3000" : "");
    if (c.method == "OPTIONS") {
      EXPECT_EQ(a.header("Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
    }
  }
}

TEST(Service, JobProgressThroughEachPhase) {
  Install install;
  SlowReceiver rx;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();

  // Strategy 1 writes its file in two steps, then a large MP3 that the receiver takes slowly;
  // a second job with the same id waits for the first.
  auto first = startJob("fake:webm=3000,sleep=1,webm=6000,sleep=1,mp3=2000000|none", rx.url(), "p");
  Answer downloading = progressUntil("p", [](const std::string& b) { return has(b, "\"downloadedBytes\":3000,"); });
  EXPECT_EQ(downloading.status, 200);
  EXPECT_THAT(downloading.body, testing::MatchesRegex(
                                    "\\{\"jobs\":\\[\\{\"downloadedBytes\":3000,\"elapsedMs\":[0-9]+,\"job\":[0-9]+,\"jobId\":\"p\","
                                    "\"phase\":\"downloading\",\"strategy\":1,\"uploadTotal\":0,\"uploadedBytes\":0\\}\\],\"ok\":true\\}\n"));
  auto second = startJob("fake:exit=1|webm=4000,sleep=1,webm=7000", rx.url(), "p");
  Answer both = progressUntil("p", [](const std::string& b) { return has(b, "\"phase\":\"waiting\""); });
  EXPECT_THAT(both.body, testing::HasSubstr("\"phase\":\"downloading\",\"strategy\":1"));
  EXPECT_LT(both.body.find("\"phase\":\"downloading\""), both.body.find("\"phase\":\"waiting\""));  // in order
  EXPECT_THAT(progressUntil("p", [](const std::string& b) { return has(b, "\"downloadedBytes\":6000,"); }).body,
              testing::HasSubstr("\"downloadedBytes\":6000,"));
  Answer uploading = progressUntil("p", [](const std::string& b) { return has(b, "\"phase\":\"uploading\""); });
  EXPECT_THAT(uploading.body, testing::MatchesRegex(".*\"downloadedBytes\":[0-9]+,\"elapsedMs\":[0-9]+,\"job\":[0-9]+,\"jobId\":\"p\","
                                                    "\"phase\":\"uploading\",\"strategy\":0,\"uploadTotal\":[0-9]+,"
                                                    "\"uploadedBytes\":[0-9]+\\}.*"));
  // (The second job, waiting, shows no upload of its own.)
  const std::string sending = "\"phase\":\"uploading\",\"strategy\":0,\"uploadTotal\":2000";
  Answer moving = progressUntil("p", [&](const std::string& b) { return has(b, sending); });
  EXPECT_THAT(moving.body, testing::HasSubstr(sending));  // the file and its multipart frame
  EXPECT_EQ(first.get().body, "{\"ok\":true}\n");
  // The second job now runs its second strategy.
  EXPECT_THAT(progressUntil("p", [](const std::string& b) { return has(b, "\"strategy\":2"); }).body,
              testing::HasSubstr("\"phase\":\"downloading\",\"strategy\":2"));
  EXPECT_EQ(second.get().body, "{\"ok\":true}\n");
  // Both ended, and stay to be seen with their outcome.
  EXPECT_THAT(parseAnswer(request("GET", "/api/job?id=p", "")).body,
              testing::MatchesRegex("\\{\"jobs\":\\[\\{[^}]*\"outcome\":\"ok\",\"phase\":\"done\",[^}]*\\},"
                                    "\\{[^}]*\"outcome\":\"ok\",\"phase\":\"done\",[^}]*\\}\\],\"ok\":true\\}\n"));

  // A thousand progress requests on one connection while a job runs: each answered.
  auto slow = startJob("fake:sleep=3,mp3=5000|none", rx.url(), "many");
  progressUntil("many", [](const std::string& b) { return has(b, "\"phase\":\"downloading\""); });
  int fd = connectTo(kServicePort);
  ASSERT_GE(fd, 0);
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    if (!sendAll(fd, "GET /api/job?id=many HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) break;
    Answer a = parseAnswer(readAnswer(fd, 5000));
    answered += a.status == 200 && has(a.body, "\"jobId\":\"many\"");
  }
  ::close(fd);
  EXPECT_EQ(answered, 1000);
  EXPECT_EQ(slow.get().body, "{\"ok\":true}\n");
}

TEST(Service, JobProgressAsYtDlpTellsIt) {
  Install install;
  UploadReceiver rx;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  // Three progress lines and the finished one, a record forged as a title could forge it, the
  // conversion; each pause long enough for the page to look.
  auto first = startJob("fake:progress=3,forged,sleep=2,convert,sleep=2,mp3=5000|none", rx.url("/upload"), "q");
  Answer downloaded = progressUntil("q", [](const std::string& b) { return has(b, "\"percent\":100"); });
  EXPECT_THAT(downloaded.body, testing::MatchesRegex(".*\"downloadTotal\":3000,\"downloadedBytes\":[0-9]+,\"elapsedMs\":[0-9]+,"
                                                     "(\"etaSeconds\":0,)?\"job\":[0-9]+,\"jobId\":\"q\",\"percent\":100,"
                                                     "\"phase\":\"downloading\",\"speed\":1501,\"strategy\":1,.*"));
  Answer converting = progressUntil("q", [](const std::string& b) { return has(b, "\"phase\":\"converting\""); });
  EXPECT_THAT(converting.body, testing::HasSubstr("\"phase\":\"converting\",\"speed\":1501,\"strategy\":1,"));
  EXPECT_EQ(first.get().body, "{\"ok\":true}\n");
  // The errors quote what yt-dlp prints without progress and warnings, forged records kept.
  const Answer failed = parseAnswer(request(
      "POST", "/api/download-and-upload", job("fake:progress=2,says=nsigwarn,forged,mp3=10|progress=1,says=noformat,exit=1",
                                              rx.url("/upload"), "q2")));
  EXPECT_EQ(failed.body, "{\"error\":\"Download failed: yt-dlp failed: exit status 1\\nstrategy 2 output \\u003c\\u0026\\u003e\\n"
                         "[download] Download completed\\nERROR: [youtube] abc: Requested format is not available. Use "
                         "--list-formats for a list of available formats\\n\",\"ok\":false}\n");
  // The warning, kept out of the answer, is read for the reason.
  EXPECT_THAT(parseAnswer(request("GET", "/api/job?id=q2", "")).body, testing::HasSubstr("\"reason\":\"outdated\""));
}

TEST(Service, CancelEndsTheJobInEachPhase) {
  Install install;
  TempDir args;
  SlowReceiver rx;
  std::vector<std::string> env = install.env();
  env.push_back("FAKE_ARGS_DIR=" + args.path());
  env.push_back("FAKE_FFMPEG=pid");  // the helper's encoder tells its pid too
  ServiceProcess svc(install.binary(), env);
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  // A cancel shows the token the job was sent with (job() sends "secret-token-1").
  auto cancelWith = [](const std::string& id, const std::string& token) {
    return parseAnswer(request("POST", "/api/job/cancel", "{\"jobId\":\"" + id + "\",\"uploadToken\":\"" + token + "\"}",
                               {"Origin: http://localhost:3000"}));
  };
  auto cancelled = [&](const std::string& id) { return cancelWith(id, "secret-token-1"); };
  const std::string downloadCancelled = "{\"error\":\"Download failed: cancelled\",\"ok\":false}\n";

  // Downloading: the fake, its sleep and the encoder it feeds end at the polite signal, its files go.
  auto running = startJob("fake:pid,webm=3000,sleep=30|none", rx.url(), "d");
  progressUntil("d", [](const std::string& b) { return has(b, "\"downloadedBytes\":3000,"); });
  const pid_t fake = static_cast<pid_t>(std::atol(readFile(args.file("pid")).c_str()));
  const pid_t encoder = static_cast<pid_t>(std::atol(readFile(args.file("ffmpeg-pid")).c_str()));
  ASSERT_GT(fake, 0);
  ASSERT_GT(encoder, 0);
  // The id alone, or another token, cancels nothing: the job goes on.
  for (const std::string& token : {std::string(), std::string("secret-token-2"), std::string("secret-token-1 ")}) {
    SCOPED_TRACE("token \"" + token + "\"");
    Answer refused = cancelWith("d", token);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "{\"error\":\"Upload token does not match\",\"ok\":false}\n");
  }
  EXPECT_THAT(parseAnswer(request("GET", "/api/job?id=d", "")).body, testing::HasSubstr("\"phase\":\"downloading\""));
  EXPECT_EQ(::kill(fake, 0), 0);
  Answer ok = cancelled("d");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  Answer d = running.get();
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, downloadCancelled);
  EXPECT_NE(::kill(fake, 0), 0);  // no yt-dlp left
  EXPECT_NE(::kill(encoder, 0), 0);  // nor its ffmpeg
  EXPECT_EQ(listDir(install.tmp.path()), std::vector<std::string>{});
  EXPECT_TRUE(svc.waitForLog("[d] Download failed: cancelled\n", 5000));

  // Uploading: the receiver holds the body; the upload is aborted and the job's files, the
  // audio and what else yt-dlp left, removed.
  rx.holding = true;
  auto uploading = startJob("fake:webm=100,mp3=2000000|none", rx.url(), "u");
  progressUntil("u", [](const std::string& b) { return has(b, "\"phase\":\"uploading\""); });
  EXPECT_EQ(cancelled("u").status, 200);
  Answer u = uploading.get();
  EXPECT_EQ(u.body, "{\"error\":\"Upload failed: cancelled\",\"ok\":false}\n");
  EXPECT_EQ(listDir(install.tmp.path()), std::vector<std::string>{});
  EXPECT_TRUE(svc.waitForLog("[u] Upload failed: cancelled\n", 5000));
  rx.holding = false;

  // Waiting: of "Same" and "same" (one set of files, so the second waits), only the one named
  // is cancelled, at once; the other runs to its end.
  auto holder = startJob("fake:sleep=2,mp3=5000|none", rx.url(), "Same");
  progressUntil("Same", [](const std::string& b) { return has(b, "\"phase\":\"downloading\""); });
  auto waiter = startJob("fake:mp3=5000|none", rx.url(), "same");
  progressUntil("same", [](const std::string& b) { return has(b, "\"phase\":\"waiting\""); });
  EXPECT_EQ(cancelled("same").status, 200);
  EXPECT_EQ(waiter.get().body, downloadCancelled);
  EXPECT_EQ(holder.get().body, "{\"ok\":true}\n");

  // Two jobs with one id: both end.
  auto a = startJob("fake:sleep=30|none", rx.url(), "twice");
  progressUntil("twice", [](const std::string& b) { return has(b, "\"phase\":\"downloading\""); });
  auto b = startJob("fake:sleep=30|none", rx.url(), "twice");
  progressUntil("twice", [](const std::string& b) { return has(b, "\"phase\":\"waiting\""); });
  EXPECT_EQ(cancelled("twice").status, 200);
  EXPECT_EQ(a.get().body, downloadCancelled);
  EXPECT_EQ(b.get().body, downloadCancelled);
  const std::string ended = parseAnswer(request("GET", "/api/job?id=twice", "")).body;
  EXPECT_THAT(ended, testing::MatchesRegex("(.*\"outcome\":\"failed\",\"phase\":\"done\",\"reason\":\"cancelled\".*){2}"));
}

// A stop signal, as systemd and launchd send one when the user logs out, ends the running jobs
// first: yt-dlp and the encoder it feeds end, the job's files go; then the helper ends by that
// signal, as it would have without jobs.
TEST(Service, AStopSignalEndsTheJobsFirst) {
  Install install;
  TempDir args;
  SlowReceiver rx;
  std::vector<std::string> env = install.env();
  env.push_back("FAKE_ARGS_DIR=" + args.path());
  env.push_back("FAKE_FFMPEG=pid");
  ServiceProcess svc(install.binary(), env);
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  auto running = startJob("fake:pid,webm=3000,sleep=30|none", rx.url(), "d");
  progressUntil("d", [](const std::string& b) { return has(b, "\"downloadedBytes\":3000,"); });
  const pid_t fake = static_cast<pid_t>(std::atol(readFile(args.file("pid")).c_str()));
  const pid_t encoder = static_cast<pid_t>(std::atol(readFile(args.file("ffmpeg-pid")).c_str()));
  ASSERT_GT(fake, 0);
  ASSERT_GT(encoder, 0);
  ASSERT_NE(listDir(install.tmp.path()), std::vector<std::string>{});
  ASSERT_EQ(::kill(svc.pid(), SIGTERM), 0);
  EXPECT_EQ(svc.waitExit(15000), 128 + SIGTERM);
  for (pid_t child : {fake, encoder}) {
    EXPECT_NE(::kill(child, 0), 0) << child;
    if (::kill(child, 0) == 0) ::kill(child, SIGKILL);  // where this fails, the test leaves none running
  }
  EXPECT_EQ(listDir(install.tmp.path()), std::vector<std::string>{});
  EXPECT_THAT(messages(svc.log()), testing::HasSubstr("Ending on signal 15: 1 running jobs cancelled\n"));
  EXPECT_THAT(messages(svc.log()), testing::HasSubstr("[d] Download failed: cancelled\n"));
  (void)running.get();  // its connection ended with the helper
}

// Checking its tool: a job that must first download yt-dlp (none was to be had when the helper
// started) ends at the cancel, whether its own download is under way or it waits for another
// process's; nothing is installed.
TEST(Service, CancelEndsAJobThatFetchesItsTool) {
  if (fixedPathHasYtDlp()) GTEST_SKIP() << "/usr/local/bin/yt-dlp is installed here";
  const std::string tool = readFile(fixturesDir() + "/fake-yt-dlp");
  std::atomic<bool> serving{false}, asked{false}, release{false};
  ReleaseHost host(kReleasePort);
  host.release(kTag, tool);
  host.handle(kAssetInRelease, [&](const SeenRequest&, int fd, TestServer& self) {
    if (!serving) {
      TestServer::send(fd, TestServer::reply(404, "not yet\n"));
      return true;
    }
    asked = true;
    // The head, then a byte each 10 ms: a download that would take ten seconds.
    TestServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(tool.size() + 1000) + "\r\n\r\n");
    for (int i = 0; i < 1000 && !release && !self.stopping(); ++i) {
      TestServer::send(fd, "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  });
  Install install(false);
  ServiceProcess svc(install.binary(), install.env("/nonexistent"));
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  serving = true;
  const std::string downloadCancelled = "{\"error\":\"Download failed: cancelled\",\"ok\":false}\n";
  auto cancel = [](const std::string& id) {
    return parseAnswer(request("POST", "/api/job/cancel", "{\"jobId\":\"" + id + "\",\"uploadToken\":\"secret-token-1\"}",
                               {"Origin: http://localhost:3000"}));
  };

  // Its own download under way.
  auto downloading = startJob("fake:mp3=5000|none", "http://127.0.0.1:1/", "own");
  for (int i = 0; i < 1000 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(asked);
  EXPECT_THAT(progressUntil("own", [](const std::string& b) { return has(b, "\"phase\":\"checking\""); }).body,
              testing::HasSubstr("\"phase\":\"checking\""));
  EXPECT_EQ(cancel("own").status, 200);
  ASSERT_EQ(downloading.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the download went on";
  EXPECT_EQ(downloading.get().body, downloadCancelled);
  EXPECT_FALSE(exists(install.dir.file("yt-dlp")));

  // Another process's download: it holds the tool directory's lock.
  auto held = sys::lockDirectory(install.dir.path(), std::chrono::seconds(1));
  ASSERT_TRUE(held.ok()) << held.status().message();
  asked = false;
  auto waiting = startJob("fake:mp3=5000|none", "http://127.0.0.1:1/", "waits");
  EXPECT_THAT(progressUntil("waits", [](const std::string& b) { return has(b, "\"phase\":\"checking\""); }).body,
              testing::HasSubstr("\"phase\":\"checking\""));
  EXPECT_TRUE(svc.waitForLog("yt-dlp not found, downloading...\n", 5000));
  EXPECT_EQ(cancel("waits").status, 200);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the wait for the lock went on";
  EXPECT_EQ(waiting.get().body, downloadCancelled);
  EXPECT_FALSE(asked) << "it downloaded while another held the lock";
  EXPECT_FALSE(exists(install.dir.file("yt-dlp")));
  release = true;
}

namespace {

// yt-dlp as a repair brings it: the site's change is mended, except for videos named "broken".
const std::string kRepairedYtDlp =
    "#!/bin/sh\n"
    "[ \"$*\" = --version ] && exec echo 2026.08.19\n"
    "tmpl=; url=\n"
    "while [ $# -gt 0 ]; do case \"$1\" in -o) shift; tmpl=$1 ;; --) shift; url=$1; break ;; esac; shift; done\n"
    "case \"$url\" in *broken*) echo 'ERROR: unable to download video data: HTTP Error 403: Forbidden'; exit 1 ;; esac\n"
    "head -c 4000 /dev/zero > \"${tmpl%.%(ext)s}.mp3\"\n";

// The helper installed with its updater beside it, both aimed at the release host on its port.
struct RepairableInstall : Install {
  RepairableInstall() { EXPECT_EQ(::symlink(QUILMO_REPAIR_BIN, dir.file("quilmo-rederev-update").c_str()), 0); }
};

std::string field(const std::string& body, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = body.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return body.substr(at, body.find('"', at) - at);
}

}  // namespace

// A job that fails the way an outdated yt-dlp fails starts one repair, which installs the
// latest stable build; the next job runs it. Other causes start none.
TEST(Service, OutdatedYtDlpRepairedInTheBackground) {
  if (fixedPathHasYtDlp()) GTEST_SKIP() << "/usr/local/bin/yt-dlp is installed here";
  ReleaseHost host(kReleasePort);
  const std::string zip = makeZip({{"yt-dlp_linux", kRepairedYtDlp}});
  const std::string list = sha256Hex(zip) + "  yt-dlp_linux.zip\n";
  host.publish(kYtDlpProject, "2026.08.19",
               {{"yt-dlp_linux.zip", zip}, {"SHA2-256SUMS", list}, {"SHA2-256SUMS.sig", host.sign(list)}});
  RepairableInstall install;
  UploadReceiver rx;
  const std::string upload = rx.url("/upload");
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();

  const Answer before = parseAnswer(request("GET", "/api/tools", ""));
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.body, "{\"deno\":{\"present\":false},\"ffmpeg\":{\"present\":true},\"ok\":true,"
                         "\"repair\":{\"state\":\"idle\"},\"ytdlp\":{\"channel\":\"stable\",\"installedAt\":\"" +
                             field(before.body, "installedAt") + "\",\"present\":true,\"tag\":\"\"}}\n");
  EXPECT_EQ(parseAnswer(request("GET", "/api/tools", "", {"Origin: https://evil.example"})).status, 403);

  // Causes that a newer yt-dlp would not mend: told, and nothing repaired.
  struct Case {
    const char* id;
    std::string video, reason;
  } others[] = {
      {"bot", "fake:says=bot,exit=1|says=bot,exit=1", "bot-check"},
      {"gone", "fake:says=unavailable,exit=1|says=unavailable,exit=1", "unavailable"},
      {"offline", "fake:says=network,exit=1|says=network,exit=1", "network"},
      {"plain", "fake:exit=1|exit=2", "other"},
      {"no-audio-only", "fake:exit=1|says=noformat,exit=1", "other"},
      {"page-403", "fake:says=page403,exit=1|says=page403,exit=1", "other"},
      {"live", "fake:live|webm=5000", "live"},
  };
  for (const Case& c : others) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parseAnswer(request("POST", "/api/download-and-upload", job(c.video, upload, c.id))).status, 500);
    const Answer outcome = parseAnswer(request("GET", std::string("/api/job?id=") + c.id, ""));
    EXPECT_THAT(outcome.body, testing::HasSubstr("\"outcome\":\"failed\",\"phase\":\"done\",\"reason\":\"" + c.reason + "\","));
    EXPECT_THAT(outcome.body, testing::Not(testing::HasSubstr("repair")));
  }
  EXPECT_THAT(svc.log(), testing::Not(testing::HasSubstr("looks outdated")));

  // The outdated one: its answer the download's failure, one line more, and the repair under way
  // at once.
  const std::string video = "fake:says=outdated,exit=1|says=outdated,exit=1";
  const Answer failed = parseAnswer(request("POST", "/api/download-and-upload", job(video, upload, "r1")));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "{\"error\":\"Download failed: yt-dlp failed: exit status 1\\nstrategy 2 output \\u003c\\u0026\\u003e\\n"
                         "ERROR: unable to download video data: HTTP Error 403: Forbidden\\n\",\"ok\":false}\n");
  // The line comes before the answer; the test reads the log on a thread of its own.
  EXPECT_TRUE(svc.waitForLog("[r1] yt-dlp looks outdated (\"HTTP Error 403: Forbidden\"): repair started\n", 5000));
  EXPECT_THAT(messages(svc.log()),
              testing::HasSubstr("[r1] Download failed: yt-dlp failed: exit status 1\\nstrategy 2 output <&>\\n"
                                 "ERROR: unable to download video data: HTTP Error 403: Forbidden\n"
                                 "[r1] yt-dlp looks outdated (\"HTTP Error 403: Forbidden\"): repair started\n"));
  const Answer r1 = parseAnswer(request("GET", "/api/job?id=r1", ""));
  EXPECT_THAT(r1.body, testing::MatchesRegex(".*\"reason\":\"outdated\",\"repair\":\"(running|succeeded)\".*"));

  // The page waits for the repair, then tries again.
  Answer tools;
  for (int i = 0; i < 3000; ++i) {
    tools = parseAnswer(request("GET", "/api/tools", ""));
    if (tools.body.find("\"state\":\"running\"") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(tools.body, testing::HasSubstr("\"repair\":{\"endedAt\":\"" + field(tools.body, "endedAt") + "\",\"startedAt\":\"" +
                                             field(tools.body, "startedAt") + "\",\"state\":\"succeeded\"}"));
  EXPECT_THAT(tools.body, testing::HasSubstr("\"ytdlp\":{\"channel\":\"stable\",\"installedAt\":\"" +
                                             field(tools.body, "installedAt") + "\",\"present\":true,\"tag\":\"2026.08.19\"}"));
  EXPECT_THAT(messages(svc.log()),
              testing::HasSubstr("repair: yt-dlp: updated from sha256 " + sys::sha256File(fixturesDir() + "/fake-yt-dlp").value().substr(0, 12) +
                                 " to 2026.08.19: " + install.dir.file("yt-dlp") + "\n"));
  EXPECT_THAT(parseAnswer(request("GET", "/api/job?id=r1", "")).body, testing::HasSubstr("\"repair\":\"succeeded\""));
  EXPECT_EQ(parseAnswer(request("POST", "/api/download-and-upload", job(video, upload, "r1"))).body, "{\"ok\":true}\n");
  EXPECT_THAT(parseAnswer(request("GET", "/api/job?id=r1", "")).body, testing::HasSubstr("\"outcome\":\"ok\""));
  EXPECT_EQ(rx.files().size(), 1u);

  // A failure within ten minutes of the repair starts none.
  EXPECT_EQ(parseAnswer(request("POST", "/api/download-and-upload", job("fake:broken", upload, "r2"))).status, 500);
  EXPECT_TRUE(svc.waitForLog("[r2] yt-dlp looks outdated (\"HTTP Error 403: Forbidden\"): no repair: "
                             "one started less than 10 minutes ago\n", 5000));
  const std::string log = svc.log();
  size_t repairs = 0;
  for (size_t at = log.find("repair started"); at != std::string::npos; at = log.find("repair started", at + 1)) ++repairs;
  EXPECT_EQ(repairs, 1u);
}

// Where the tool directory cannot be written, a job that looks outdated says why nothing starts.
TEST(Service, NoRepairWhereTheToolDirectoryIsNotWritable) {
  RepairableInstall install;
  // Root writes any directory that is not on a read-only mount: the install becomes one.
  struct ReadOnly {
    std::string path;
    bool mounted = false;
    ~ReadOnly() {
      if (mounted) (void)sys::runCombined({"umount", path});
      else ::chmod(path.c_str(), 0755);
    }
  } readOnly{install.dir.path()};
  if (::geteuid() == 0) {
    auto bound = sys::runCombined({"mount", "--bind", readOnly.path, readOnly.path});
    if (!bound.status.ok()) GTEST_SKIP() << "no bind mount here: " << bound.output;
    readOnly.mounted = true;
    auto ro = sys::runCombined({"mount", "-o", "remount,bind,ro", readOnly.path});
    ASSERT_TRUE(ro.status.ok()) << ro.output;
  } else {
    ASSERT_EQ(::chmod(readOnly.path.c_str(), 0555), 0);
  }
  UploadReceiver rx;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  EXPECT_EQ(parseAnswer(request("POST", "/api/download-and-upload",
                                job("fake:says=outdated,exit=1|says=outdated,exit=1", rx.url("/upload"), "ro"))).status, 500);
  // The answer may come before the line is written.
  const std::string noRepair = "[ro] yt-dlp looks outdated (\"HTTP Error 403: Forbidden\"): no repair: the tool directory " +
                               install.dir.path() + " is not writable\n";
  EXPECT_TRUE(svc.waitForLog(noRepair, 10000)) << svc.log();
  EXPECT_THAT(parseAnswer(request("GET", "/api/tools", "")).body, testing::HasSubstr("\"repair\":{\"state\":\"idle\"}"));
}

// Four downloads at once; the jobs after them wait in the "waiting" phase, and past 64 waiting a
// job is refused with 503. Cancelled, each ends at once.
TEST(Service, DownloadsTakeTurnsAndWaitingJobsAreBounded) {
  Install install;
  UploadReceiver rx;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  const size_t running = 4, waiting = 64;
  std::vector<std::future<Answer>> jobs;
  auto id = [](size_t i) { return "turn-" + std::to_string(i); };
  for (size_t i = 0; i < running + waiting; ++i) {
    jobs.push_back(startJob("fake:sleep=30|none", rx.url("/upload"), id(i)));
    // Each admitted and registered before the next is sent, so that the order is known.
    const std::string phase = i < running ? "\"phase\":\"downloading\"" : "\"phase\":\"waiting\"";
    EXPECT_THAT(progressUntil(id(i), [&](const std::string& b) { return has(b, phase); }).body, testing::HasSubstr(phase))
        << "job " << i;
  }
  const Answer refused = parseAnswer(request("POST", "/api/download-and-upload", job("fake:none|none", rx.url("/upload"), "one-too-many")));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"Too many jobs waiting\",\"ok\":false}\n");
  EXPECT_TRUE(svc.waitForLog("[one-too-many] Refused: 64 jobs are waiting already\n", 5000)) << svc.log();
  EXPECT_EQ(parseAnswer(request("GET", "/api/job?id=one-too-many", "")).status, 404);
  // The last ones first: a waiting job's cancel must not give it a turn on the way out.
  for (size_t i = jobs.size(); i-- > 0;) {
    const Answer a = parseAnswer(request("POST", "/api/job/cancel",
                                         "{\"jobId\":\"" + id(i) + "\",\"uploadToken\":\"secret-token-1\"}"));
    EXPECT_EQ(a.status, 200) << id(i);
  }
  for (auto& j : jobs) EXPECT_EQ(j.get().body, "{\"error\":\"Download failed: cancelled\",\"ok\":false}\n");
  EXPECT_TRUE(rx.files().empty());
}

namespace {

// Entries of /proc/PID/WHAT: the process's descriptors ("fd") or threads ("task").
size_t procEntries(pid_t pid, const std::string& what) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + what, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The process's resident memory, in bytes.
size_t residentBytes(pid_t pid) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

}  // namespace

// Uploads to a server that takes the connection and never answers hold their jobs for the
// upload's whole time limit, after their page has gone too. Past 128 jobs under way a job is
// refused with 503, and the helper's threads and descriptors stay in proportion; the health
// check answers, and a place given back takes a real job.
TEST(Service, JobsUnderWayAreBoundedUploadsIncluded) {
  constexpr size_t kJobs = 128;
  Install install;
  UploadReceiver rx;
  // The kernel completes each connection into the backlog; nothing ever reads or answers.
  const LoopbackListener stalled = listenLoopback(0, 2 * kJobs, "stalled upload receiver");
  ASSERT_GE(stalled.fd, 0);
  base::ScopeGuard closeStalled([&] { ::close(stalled.fd); });
  const std::string stalledURL = "http://127.0.0.1:" + std::to_string(stalled.port) + "/upload";
  std::vector<std::future<Answer>> jobs;  // outlived by the service, whose end answers them
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  const size_t threadsBefore = procEntries(svc.pid(), "task"), fdsBefore = procEntries(svc.pid(), "fd");

  auto id = [](size_t i) { return "stalled-" + std::to_string(i); };
  // Sent in groups that the waiting jobs' limit takes whole.
  constexpr size_t kGroup = 32;
  for (size_t first = 0; first < kJobs; first += kGroup) {
    for (size_t i = first; i < first + kGroup; ++i) jobs.push_back(startJob("fake:mp3=5000|none", stalledURL, id(i)));
    for (size_t i = first; i < first + kGroup; ++i) {
      const std::string uploading = "\"phase\":\"uploading\"";
      ASSERT_THAT(progressUntil(id(i), [&](const std::string& b) { return has(b, uploading); }).body,
                  testing::HasSubstr(uploading))
          << id(i) << "\n" << svc.log();
    }
  }
  for (const std::string extra : {"one-too-many", "two-too-many"}) {
    const Answer refused = parseAnswer(request("POST", "/api/download-and-upload", job("fake:mp3=5000|none", rx.url("/upload"), extra)));
    EXPECT_EQ(refused.status, 503) << extra;
    EXPECT_EQ(refused.body, "{\"error\":\"Too many jobs under way\",\"ok\":false}\n") << extra;
    EXPECT_TRUE(svc.waitForLog("[" + extra + "] Refused: 128 jobs are under way already\n", 5000)) << svc.log();
    EXPECT_EQ(parseAnswer(request("GET", "/api/job?id=" + extra, "")).status, 404);
  }
  const Answer health = parseAnswer(request("GET", "/health", ""));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, kHealth);
  // A thread a job; a job's descriptors: its connection, its upload's, its audio file and the
  // lock of its files, with room for libcurl's own.
  const size_t threads = procEntries(svc.pid(), "task"), fds = procEntries(svc.pid(), "fd");
  std::printf("%zu stalled uploads: %zu threads (%zu before), %zu descriptors (%zu before)\n", kJobs, threads,
              threadsBefore, fds, fdsBefore);
  EXPECT_LE(threads, threadsBefore + kJobs + 4);
  EXPECT_LE(fds, fdsBefore + 6 * kJobs);

  // A cancelled upload gives its place back: a real job then runs to its end.
  const Answer cancel = parseAnswer(request("POST", "/api/job/cancel", "{\"jobId\":\"" + id(0) + "\",\"uploadToken\":\"secret-token-1\"}"));
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(jobs[0].get().body, "{\"error\":\"Upload failed: cancelled\",\"ok\":false}\n");
  const Answer real = parseAnswer(request("POST", "/api/download-and-upload", job("fake:mp3=5000|none", rx.url("/upload"), "real")));
  EXPECT_EQ(real.status, 200) << real.body;
  EXPECT_EQ(real.body, "{\"ok\":true}\n");
  EXPECT_EQ(rx.files().size(), 1u);
}

// Ids and tokens of 500 KB, each job failing at once (an argument that long cannot be run):
// the ended jobs kept and the log lines they leave stay bounded, the token kept as its digest.
TEST(Service, LongIDsAndTokensLeaveBoundedMemoryAndLog) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kJobs = 40, kBytes = 500 * 1000;  // each over a second there; memory is not measured
#else
  constexpr size_t kJobs = 150, kBytes = 500 * 1000;
#endif
  Install install;
  UploadReceiver rx;
  ServiceProcess svc(install.binary(), install.env());
  ASSERT_TRUE(svc.waitListening(10000)) << svc.log();
  const size_t before = residentBytes(svc.pid());
  auto id = [](size_t i) { return std::to_string(i % 10) + std::string(kBytes - 1, 'i'); };
  for (size_t i = 0; i < kJobs; ++i) {
    const std::string body = R"({"youtubeUrl":"fake:none|none","uploadUrl":")" + rx.url("/upload") + R"(","uploadToken":")" +
                             std::string(kBytes - 1, 't') + std::to_string(i % 10) + R"(","jobId":")" + id(i) + R"("})";
    ASSERT_EQ(parseAnswer(request("POST", "/api/download-and-upload", body)).status, 500) << i;
  }
  const std::string log = messages(svc.log());
  const size_t resident = residentBytes(svc.pid());
  std::printf("%zu jobs of 500 KB ids and tokens: %zu bytes of log, resident %zu KiB (%zu KiB before)\n", kJobs,
              log.size(), resident / 1024, before / 1024);
  // A line of the job names it by its first 4 KiB and its length.
  EXPECT_THAT(log, testing::HasSubstr("[9" + std::string(4095, 'i') + "\xe2\x80\xa6 (500000 bytes)] Downloading: fake:none|none\n"));
  EXPECT_LT(log.size(), kJobs * 16 * 1024);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The ended jobs' ids as their digests; nothing of the tokens.
  EXPECT_LT(resident, before + jobs::kFinishedKeptMax * jobs::kKeptNameBytes + (16u << 20));
#endif
  EXPECT_EQ(parseAnswer(request("GET", "/api/job?id=" + id(kJobs - 1), "")).status, 200);
}
