/*
 * Uploads small files with jobs::uploadFile to servers started by the tests, then checks both
 * ends: the status it returns and the requests that arrived. A test writes a file into a TempDir,
 * sets a receiver's answers, uploads, and reads the recorded requests back. The boundary is new
 * for each upload, so boundaryOf takes it from the request's own header, expectedBody rebuilds the
 * body around it, and problems compares the two byte for byte. Servers have to be running before
 * URLs and expected errors are built, because those texts contain the server's address. Success
 * shows as an empty message.
 */
#include "jobs/upload.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "helpers.hpp"
#include "test_server.hpp"
#include "tls_server.hpp"
#include "upload_receiver.hpp"

namespace {

using testing_support::SeenRequest;
using testing_support::TempDir;
using testing_support::TestServer;
using testing_support::UploadReceiver;
using testing_support::writeFile;

// The exact body the receiver must get for `content`, given the boundary it was sent with.
std::string expectedBody(const std::string& boundary, const std::string& content) {
  // The file name in the part header is fixed: an upload of a.mp3 is still expected to arrive as
  // audio.mp3, so the local path does not reach the server.
  return "--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.mp3\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + boundary + "--\r\n";
}

// Gives "" unless the whole header has the expected form with exactly 60 lowercase hex digits. The
// header is copied into a named string because the match results point into it, so it has to
// outlive them.
std::string boundaryOf(const SeenRequest& req) {
  std::smatch m;
  std::string type = req.header("Content-Type");
  static const std::regex form("multipart/form-data; boundary=([0-9a-f]{60})");
  return std::regex_match(type, m, form) ? m[1].str() : "";
}

// What differs from the upload of `content` in each upload the receiver took, byte for byte.
std::vector<std::string> problems(const UploadReceiver& rx, const std::string& content) {
  // Collects every mismatch instead of stopping at the first, so a failed comparison prints them
  // all. With no uploads the result is empty too, so a caller must also check which requests
  // arrived.
  std::vector<std::string> found;
  for (const UploadReceiver::Upload& u : rx.uploads()) {
    const SeenRequest& req = u.request;
    std::string b = boundaryOf(req);
    if (b.empty()) found.push_back("bad Content-Type: " + req.header("Content-Type"));
    // If no boundary was found, b is empty and the body is compared with a frame that has none, so
    // a bad Content-Type normally reports a differing body as well.
    if (req.body != expectedBody(b, content)) found.push_back("body differs");
    // Framing of 173 bytes before the file and 68 after it, with a 60-digit boundary.
    if (req.header("Content-Length") != std::to_string(content.size() + 241)) found.push_back("length");
    if (u.token != "tok-123") found.push_back("token");
    // A client that sends Expect: 100-continue may hold the body back until the server answers, so
    // the upload has to go out without that header.
    if (!req.header("Expect").empty()) found.push_back("Expect sent");
  }
  return found;
}

TEST(UploadFile, StatusesAndRedirects) {
  // A path with no entry in answers gets the receiver's default, which counts as success: the 301
  // case sets nothing for /done and expects no error. Just the 2xx range succeeds, so 299 passes
  // and 300 is a rejection. After a redirect, the last answer in the chain decides.
  struct Case {
    const char* name;
    std::map<std::string, std::string> answers;
    std::string error;  // "" for success
    std::vector<std::string> methods;  // requests seen, in order
  } cases[] = {
      {"200", {}, "", {"POST /up"}},
      {"299", {{"/up", TestServer::reply(299, "x")}}, "", {"POST /up"}},
      {"300", {{"/up", TestServer::reply(300, "choices")}}, "server rejected (HTTP 300): choices", {"POST /up"}},
      {"304", {{"/up", "HTTP/1.1 304 Not Modified\r\n\r\n"}}, "server rejected (HTTP 304): ", {"POST /up"}},
      {"empty rejection body", {{"/up", TestServer::reply(403, "")}}, "server rejected (HTTP 403): ", {"POST /up"}},
      {"rejection body passed on unchanged", {{"/up", TestServer::reply(500, "line1\nline2 \xff")}},
       "server rejected (HTTP 500): line1\nline2 \xff", {"POST /up"}},
      {"303 turns into a GET that decides", {{"/up", TestServer::reply(303, "", {"Location: /done"})}, {"/done", TestServer::reply(404, "gone")}},
       "server rejected (HTTP 404): gone", {"POST /up", "GET /done"}},
      {"301 turns into a GET", {{"/up", TestServer::reply(301, "", {"Location: /done"})}}, "", {"POST /up", "GET /done"}},
      {"307 repeats the POST", {{"/up", TestServer::reply(307, "", {"Location: /again"})}}, "", {"POST /up", "POST /again"}},
      {"308 repeats the POST", {{"/up", TestServer::reply(308, "", {"Location: /again"})}}, "", {"POST /up", "POST /again"}},
      {"302 without Location is the answer", {{"/up", TestServer::reply(302, "moved?")}}, "server rejected (HTTP 302): moved?", {"POST /up"}},
  };
  // The middle line looks like a delimiter but lacks the real boundary, so it must travel as plain
  // content. The length is 3000 + 20 + 2097152 = 2100172 bytes, which makes the expected
  // Content-Length 2100413. The 307 and 308 cases must send all of it a second time from its first
  // byte.
  const std::string content = std::string(3000, 'a') + "\r\n--not-a-boundary\r\n" + std::string(2 << 20, 'z');
  TempDir dir;
  writeFile(dir.file("audio.mp3"), content);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new receiver for each case, so neither answers nor recorded requests carry over from the
    // one before.
    UploadReceiver rx;
    for (const auto& [path, raw] : c.answers) rx.answer(path, raw);
    base::Status err = jobs::uploadFile(dir.file("audio.mp3"), rx.url("/up"), "tok-123");
    EXPECT_EQ(err.message(), c.error);
    std::vector<std::string> seen;
    for (const SeenRequest& r : rx.requests()) {
      seen.push_back(r.method + " " + r.target);
      // Both headers go to every request, the GET after a 303 included.
      EXPECT_EQ(r.header("X-Upload-Token"), "tok-123");
      EXPECT_FALSE(boundaryOf(r).empty());
      // A 301 or 303 turns the POST into a GET, which must drop the body although the upload's
      // headers stay.
      if (r.method == "GET") {
        EXPECT_EQ(r.body, "");
      }
    }
    EXPECT_EQ(seen, c.methods);
    EXPECT_EQ(problems(rx, content), std::vector<std::string>{});
  }
}

// The token is the upload server's: a redirect elsewhere takes the audio on without it, and
// where the chain comes back to the upload URL's origin, the token is sent there again.
TEST(UploadFile, TokenStaysWithItsOrigin) {
  struct Case {
    const char* name;
    // A function and not a string, because the receivers are created per case and their ports are
    // unknown while this table is built.
    std::function<std::string(const UploadReceiver& rx, const UploadReceiver& other)> location;
    bool otherSendsBack;  // the other server redirects to the upload URL's /back
    std::vector<std::string> originSees, otherSees;  // "METHOD PATH TOKEN"
  } cases[] = {
      {"same origin", [](const UploadReceiver& rx, const UploadReceiver&) { return rx.url("/again"); }, false,
       {"POST /up tok-123", "POST /again tok-123"}, {}},
      {"another port", [](const UploadReceiver&, const UploadReceiver& other) { return other.url("/there"); }, false,
       {"POST /up tok-123"}, {"POST /there "}},
      {"another name for the same address",
       [](const UploadReceiver& rx, const UploadReceiver&) {
         const std::string url = rx.url("/there");
         return "http://localhost" + url.substr(url.rfind(':'));
       },
       false, {"POST /up tok-123", "POST /there "}, {}},
      {"elsewhere and back", [](const UploadReceiver&, const UploadReceiver& other) { return other.url("/bounce"); },
       true, {"POST /up tok-123", "POST /back tok-123"}, {"POST /bounce "}},
  };
  TempDir dir;
  writeFile(dir.file("audio.mp3"), std::string(5000, 'a'));
  auto seen = [](const UploadReceiver& r) {
    std::vector<std::string> out;
    // Where the token header reads as empty, the entry ends in the space after the path, which is
    // why the table has "POST /there ".
    for (const SeenRequest& req : r.requests()) out.push_back(req.method + " " + req.target + " " + req.header("X-Upload-Token"));
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadReceiver rx, other;
    rx.answer("/up", TestServer::reply(307, "", {"Location: " + c.location(rx, other)}));
    // The chain is then /up, /bounce on the other server and /back on the first. 307 keeps the
    // method, so all three are POSTs, and the token is judged anew at each hop.
    if (c.otherSendsBack) other.answer("", TestServer::reply(307, "", {"Location: " + rx.url("/back")}));
    EXPECT_EQ(jobs::uploadFile(dir.file("audio.mp3"), rx.url("/up"), "tok-123").message(), "");
    EXPECT_EQ(seen(rx), c.originSees);
    EXPECT_EQ(seen(other), c.otherSees);
  }
}

// Both uploads send the same file to the same URL, so a boundary derived from the path, the
// content or the URL would come out equal and fail here.
TEST(UploadFile, FreshBoundaryEachTime) {
  UploadReceiver rx;
  TempDir dir;
  writeFile(dir.file("a.mp3"), "tiny");
  EXPECT_TRUE(jobs::uploadFile(dir.file("a.mp3"), rx.url("/up"), "tok-123").ok());
  EXPECT_TRUE(jobs::uploadFile(dir.file("a.mp3"), rx.url("/up"), "tok-123").ok());
  auto reqs = rx.requests();
  // Stops the test here if a request is missing, since the lines below index both.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(boundaryOf(reqs[0]), boundaryOf(reqs[1]));
  EXPECT_EQ(reqs[0].header("Content-Length"), "245");  // "tiny" and the framing
  EXPECT_EQ(problems(rx, "tiny"), std::vector<std::string>{});
}

TEST(UploadFile, FailuresBeforeAndDuringTheExchange) {
  TempDir dir;
  writeFile(dir.file("a.mp3"), "data");
  // One receiver serves all the cases, so its request list keeps growing and the loop below works
  // with differences.
  UploadReceiver rx;
  // The chain is longer than the limit: /loop0 to /loop9 take ten requests, and the tenth answer
  // points to /loop10, which must be named in the error but not requested.
  for (int i = 0; i < 12; ++i)
    rx.answer("/loop" + std::to_string(i), TestServer::reply(307, "", {"Location: /loop" + std::to_string(i + 1)}));
  // 307 keeps the POST and 302 turns it into a GET, so the expected errors begin with Post and
  // Get. In both cases the first request does arrive, hence a count of 1.
  rx.answer("/to-file", TestServer::reply(307, "", {"Location: file:///etc/passwd"}));
  rx.answer("/to-ftp", TestServer::reply(302, "", {"Location: ftp://127.0.0.1/x"}));
  struct Case {
    const char* name;
    std::string path;
    std::string url;
    std::string token;
    // A prefix, because some messages go on with text that the table does not pin down, such as
    // the reason a connection failed.
    std::string prefix;  // the error begins with it
    size_t requests;     // how many reached the receiver
  } cases[] = {
      {"missing file", dir.file("none.mp3"), rx.url("/up"), "tok-123",
       "open audio: open " + dir.file("none.mp3") + ": no such file or directory", 0},
      {"unparsable URL", dir.file("a.mp3"), "::not a url", "tok-123", "parse \"::not a url\": ", 0},
      {"file scheme", dir.file("a.mp3"), "file:///tmp/x", "tok-123", "upload request failed: Post \"file:///tmp/x\": Protocol \"file\"", 0},
      {"gopher scheme", dir.file("a.mp3"), "gopher://127.0.0.1/x", "tok-123", "upload request failed: Post \"gopher://127.0.0.1/x\": Protocol \"gopher\"", 0},
      {"ftp scheme", dir.file("a.mp3"), "ftp://127.0.0.1/x", "tok-123", "upload request failed: Post \"ftp://127.0.0.1/x\": Protocol \"ftp\"", 0},
      {"dict scheme", dir.file("a.mp3"), "dict://127.0.0.1/x", "tok-123", "upload request failed: Post \"dict://127.0.0.1/x\": Protocol \"dict\"", 0},
      {"smtp scheme", dir.file("a.mp3"), "smtp://127.0.0.1/x", "tok-123", "upload request failed: Post \"smtp://127.0.0.1/x\": Protocol \"smtp\"", 0},
      {"redirect to file", dir.file("a.mp3"), rx.url("/to-file"), "tok-123", "upload request failed: Post \"file:///etc/passwd\": Protocol \"file\"", 1},
      {"redirect to ftp", dir.file("a.mp3"), rx.url("/to-ftp"), "tok-123", "upload request failed: Get \"ftp://127.0.0.1/x\": Protocol \"ftp\"", 1},
      {"too many redirects", dir.file("a.mp3"), rx.url("/loop0"), "tok-123",
       "upload request failed: Post \"" + rx.url("/loop10") + "\": stopped after 10 redirects", 10},
      {"token with a line break", dir.file("a.mp3"), rx.url("/up"), "tok\r\nX-Evil: 1",
       "upload request failed: Post \"" + rx.url("/up") + "\": invalid header field value for \"X-Upload-Token\"", 0},
      {"connection refused", dir.file("a.mp3"), "http://127.0.0.1:1/up", "tok-123", "upload request failed: Post \"http://127.0.0.1:1/up\": ", 0},
  };
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status err = jobs::uploadFile(c.path, c.url, c.token);
    ASSERT_FALSE(err.ok());
    EXPECT_THAT(err.message(), testing::StartsWith(c.prefix)) << err.message();
    // Each token in the table starts with "tok", so this catches a token leaking into an error.
    // The match is case-sensitive, so the header name X-Upload-Token in the line break case does
    // not trip it.
    EXPECT_THAT(err.message(), testing::Not(testing::HasSubstr("tok")));
    size_t now = rx.requests().size();
    EXPECT_EQ(now - before, c.requests);
    before = now;
  }
}

TEST(UploadFile, TimeLimit) {
  TempDir dir;
  writeFile(dir.file("a.mp3"), "data");
  // Far shorter than the 5000 ms the servers below hold the connection, so it is the client that
  // gives up first.
  const fetch::Options quick{std::chrono::milliseconds(400), ""};
  TestServer silent([](const SeenRequest&, int, TestServer& self) {
    self.waitStop(5000);
    return false;
  });
  base::Status err = jobs::uploadFile(dir.file("a.mp3"), silent.url("/up"), "t", quick);
  EXPECT_THAT(err.message(), testing::StartsWith("upload request failed: Post \"" + silent.url("/up") + "\": Operation timed out")) << err.message();

  // Sends the status and 7 of the 100 promised bytes, then goes silent. The rejection is already
  // known when the time runs out, so the error must give the status and the bytes received, not
  // the timeout.
  TestServer slowReject([](const SeenRequest&, int fd, TestServer& self) {
    TestServer::send(fd, "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\npartial");
    self.waitStop(5000);
    return false;
  });
  err = jobs::uploadFile(dir.file("a.mp3"), slowReject.url("/up"), "t", quick);
  EXPECT_EQ(err.message(), "server rejected (HTTP 500): partial");
}

// A rejection's body is read up to a bound, then the connection closed: the answer names the
// status and the first bytes, and a body of any length costs no memory of its own.
TEST(UploadFile, ARejectionAtLengthIsCut) {
  TempDir dir, results;
  writeFile(dir.file("a.mp3"), "data");
  // Repeats a 10-character phrase and cuts it to n: text(65536) is 6553 whole phrases and then
  // "reject". It has to match what rejectAtLength sends, byte for byte.
  const auto text = [](size_t n) {
    std::string out;
    while (out.size() < n) out += "rejected; ";
    return out.substr(0, n);
  };
  // The bound is inclusive: 65536 bytes come through whole with no note, and one more byte adds
  // the note while the text before it stays the same. The largest body is far above the memory
  // allowed below.
  struct Case {
    const char* name;
    uint64_t size;
    std::string want;
  } cases[] = {
      {"within the bound, all of it", 65536, "server rejected (HTTP 400): " + text(65536)},
      {"a byte beyond it", 65537,
       "server rejected (HTTP 400): " + text(65536) + " [answer cut after its first 65536 bytes]"},
      {"256 MiB", uint64_t{256} << 20,
       "server rejected (HTTP 400): " + text(65536) + " [answer cut after its first 65536 bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadReceiver rx;
    rx.rejectAtLength("/up", 400, c.size);
    const long grew = testing_support::peakGrowthKiB([&] {
      base::Status err = jobs::uploadFile(dir.file("a.mp3"), rx.url("/up"), "tok", fetch::Options{});
      // The message leaves the measured function through a file, so reading it back and comparing
      // it stay outside the measurement.
      writeFile(results.file("answer"), err.message());
    });
    // Compares inside EXPECT_TRUE, so that a failure prints the size and not two texts of 64 KiB.
    EXPECT_TRUE(testing_support::readFile(results.file("answer")) == c.want)
        << testing_support::readFile(results.file("answer")).size() << " bytes";
    if (testing_support::peakMemoryMeasurable()) {
      // A negative figure must fail here, or it would pass the upper bound as if little memory had
      // been used.
      EXPECT_GE(grew, 0);
      // 16 MiB leaves room for ordinary buffers, while holding the 256 MiB body would go far past
      // it.
      EXPECT_LT(grew, 16 * 1024) << "KiB";
    }
  }
}

TEST(UploadFile, ProxiesFromTheEnvironmentButNeverForLoopback) {
  TempDir dir;
  writeFile(dir.file("a.mp3"), "data");
  TestServer proxy([](const SeenRequest&, int fd, TestServer&) {
    TestServer::send(fd, TestServer::reply(201, "via proxy"));
    return true;
  });
  UploadReceiver rx;
  testing_support::ScopedEnv http("HTTP_PROXY", proxy.url("").c_str());
  // A NO_PROXY from the surrounding environment could change which hosts go direct, so the test
  // takes over both spellings.
  testing_support::ScopedEnv noProxy("NO_PROXY", nullptr);
  testing_support::ScopedEnv noProxyLower("no_proxy", nullptr);
  EXPECT_TRUE(jobs::uploadFile(dir.file("a.mp3"), rx.url("/up"), "tok-123").ok());
  EXPECT_EQ(rx.requests().size(), 1u);
  // HTTP_PROXY is set during this upload too, so an empty list shows that the loopback address
  // bypassed the proxy.
  EXPECT_TRUE(proxy.requests().empty());

  // A remote host goes through the proxy, which answers for it: nothing leaves this machine.
  EXPECT_TRUE(jobs::uploadFile(dir.file("a.mp3"), "http://upload.example.invalid/up", "tok-123").ok());
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A plain HTTP request to a proxy carries the full URL in its request line, where a direct one
  // has just the path. Names under .invalid never resolve, so the upload could not have succeeded
  // by a direct connection.
  EXPECT_EQ(seen[0].target, "http://upload.example.invalid/up");
}

}  // namespace

namespace {

// Job files lie in a shared directory: whatever another user left under the name is not sent.
TEST(UploadFile, SendsOnlyItsOwnRegularFile) {
  TempDir dir;
  writeFile(dir.file("real.mp3"), std::string(2000, 'r'));
  ASSERT_EQ(::symlink(dir.file("real.mp3").c_str(), dir.file("link.mp3").c_str()), 0);
  // A plain blocking open of a FIFO for reading waits until a writer appears, and none does here,
  // so the upload has to reject it without hanging.
  ASSERT_EQ(::mkfifo(dir.file("fifo.mp3").c_str(), 0644), 0);
  writeFile(dir.file("private"), "planted");
  // Both names now lead to the same file, whose link count is 2. It is a regular file of the same
  // user, so the count alone gives it away.
  ASSERT_EQ(::link(dir.file("private").c_str(), dir.file("linked.mp3").c_str()), 0);
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"symbolic link", dir.file("link.mp3"),
       "open audio: open " + dir.file("link.mp3") + ": too many levels of symbolic links"},
      {"FIFO", dir.file("fifo.mp3"), "open audio: " + dir.file("fifo.mp3") + " is not a regular file"},
      {"a second hard link", dir.file("linked.mp3"), "open audio: " + dir.file("linked.mp3") + " has 2 hard links, not one"},
  };
  UploadReceiver rx;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jobs::uploadFile(c.path, rx.url("/up"), "tok-123").message(), c.error);
  }
  // The file is checked before anything is sent: none of the cases may reach the server, not even
  // with an empty body.
  EXPECT_TRUE(rx.requests().empty());
}

TEST(UploadFile, SendsNoOtherUsersFile) {
  // Changing the owner needs root, which also fixes the "user 0" in the expected message.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  TempDir dir;
  // A regular file with a single link, so it passes the other checks and its owner is the one
  // reason left to refuse it.
  writeFile(dir.file("theirs.mp3"), "planted");
  ASSERT_EQ(::chown(dir.file("theirs.mp3").c_str(), 65534, 65534), 0);
  UploadReceiver rx;
  EXPECT_EQ(jobs::uploadFile(dir.file("theirs.mp3"), rx.url("/up"), "tok-123").message(),
            "open audio: " + dir.file("theirs.mp3") + " belongs to user 65534, not to this service's user 0");
  EXPECT_TRUE(rx.requests().empty());
}

// After TLS, a redirect to plain http would carry the token and the audio in clear text.
TEST(UploadFile, RefusesARedirectFromHTTPSToHTTP) {
  TempDir dir;
  writeFile(dir.file("a.mp3"), "data");
  UploadReceiver plain;
  // The plain server has to be up first, since its address goes into the redirect that the TLS
  // server is built with.
  const std::string target = plain.url("/plain");
  testing_support::TLSServer tls(TestServer::reply(307, "", {"Location: " + target}));
  // The client is given the test server's own CA file so that the handshake succeeds; otherwise
  // the upload would fail there and the redirect would not be reached.
  const fetch::Options trusting{std::chrono::seconds(30), tls.caFile()};
  base::Status err = jobs::uploadFile(dir.file("a.mp3"), tls.url("/up"), "tok-123", trusting);
  // The URL after Post is the one that sent the redirect, and the refused target comes at the end.
  // A redirect to an unsupported scheme is reported the other way, with the target after Post or
  // Get.
  EXPECT_EQ(err.message(), "upload request failed: Post \"" + tls.url("/up") +
                            "\": refused to follow redirect from https to \"" + target + "\"");
  // One request over TLS and none in clear text: the upload got its answer and stopped there.
  EXPECT_EQ(tls.requests(), 1);
  EXPECT_TRUE(plain.requests().empty());
}

}  // namespace
