/*
 * Runs one HTTP exchange through libcurl's easy interface, following redirects itself rather than
 * leaving them to libcurl. exchange() sets up one handle and performs it once per hop; during a
 * perform libcurl calls the callbacks, which share the Hop and pass the final head and its body on
 * to the caller's onHead and onData. A redirect's head and body never reach the caller. One
 * deadline covers the whole chain.
 */
#include "sys/http_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "sys/netlib.hpp"

namespace sys::http {
namespace {

constexpr int kMaxRequests = 10;

// The overloads let one deleter serve all three handle types; it carries the table because the
// libcurl functions are reached only through it.
struct CurlDeleter {
  const netlib::Curl* lib;
  void operator()(CURL* h) const { lib->easy_cleanup(h); }
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
  void operator()(CURLU* u) const { lib->url_cleanup(u); }
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

// The upper-case name wins, and a variable set to nothing counts as unset.
std::string envValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

struct UrlParts {
  std::string scheme, host;
};

// Yields empty parts when the URL does not parse, so an empty scheme then fails isWebScheme().
// Unsupported schemes are let through the parser so that the caller's message can name them. Each
// string from url_get is the caller's to free.
UrlParts urlParts(const netlib::Curl& lib, const std::string& url) {
  UrlParts parts;
  std::unique_ptr<CURLU, CurlDeleter> u(lib.url(), CurlDeleter{&lib});
  if (!u || lib.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return parts;
  char* part = nullptr;
  if (lib.url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK) parts.scheme = part;
  lib.free(part);
  part = nullptr;
  if (lib.url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) parts.host = part;
  lib.free(part);
  return parts;
}

// The state of one hop, shared with libcurl's callbacks.
struct Hop {
  const OnHead* onHead = nullptr;
  const OnData* onData = nullptr;
  const Body* body = nullptr;
  // Keeps the body's own error, since libcurl reports no more than an aborted read.
  base::Error readError;
  int status = 0;
  bool sawLocation = false;
  bool headDone = false;   // a final (non-1xx) head has ended
  bool redirect = false;   // that head is a redirect this client follows
  bool readBody = true;
  bool stopped = false;    // the body was stopped on purpose
};

bool followedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Called once per header line. "HTTP/1.1 302 Found" sets status 302 and forgets any Location of an
// earlier head; a "Location:" line then sets sawLocation, and the blank line makes the hop a
// redirect. A 302 without Location is a final answer and goes to onHead.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  if (startsWithNoCase(line, "HTTP/")) {
    size_t space = line.find(' ');
    hop.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    hop.sawLocation = false;
  } else if (startsWithNoCase(line, "location:")) {
    hop.sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    // An interim head ends in a blank line too, but the final one is still to come, so onHead must
    // wait.
    if (hop.status >= 100 && hop.status < 200) return size * count;
    hop.headDone = true;
    hop.redirect = followedStatus(hop.status) && hop.sawLocation;
    if (!hop.redirect) hop.readBody = (*hop.onHead)(hop.status);
  }
  return size * count;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  if (hop.redirect) return size * count;  // a redirect's own body is dropped
  // Taking 0 bytes makes libcurl fail the transfer; `stopped` lets exchange() tell this wanted end
  // from a broken body.
  if (!hop.readBody || !(*hop.onData)(std::string_view(data, size * count))) {
    hop.stopped = true;
    return 0;
  }
  return size * count;
}

size_t onRead(char* buf, size_t size, size_t count, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  auto n = hop.body->read(buf, size * count);
  if (!n.ok()) {
    hop.readError = n.error();
    return CURL_READFUNC_ABORT;
  }
  return n.value();
}

int onSeek(void* user, curl_off_t offset, int origin) {
  Hop& hop = *static_cast<Hop*>(user);
  // libcurl seeks when it has to send the body again, so going back to the start is enough.
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  hop.body->rewind();
  return CURL_SEEKFUNC_OK;
}

// libcurl's own sockets are inheritable: a child started meanwhile would hold the connection.
curl_socket_t openSocket(void*, curlsocktype, struct curl_sockaddr* address) {
#ifdef SOCK_CLOEXEC
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd != CURL_SOCKET_BAD && ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
#endif
}

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

std::string methodWord(const std::string& method) {
  std::string word = method;
  for (size_t i = 1; i < word.size(); ++i)
    if (word[i] >= 'A' && word[i] <= 'Z') word[i] = static_cast<char>(word[i] + 32);
  return word;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (startsWithNoCase(host, "localhost") && host.size() == 9) return true;
  if (host == "[::1]" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

base::Result<Response> exchange(const Request& request, const Options& options,
                                const OnHead& onHead, const OnData& onData) {
  auto loaded = netlib::curl();
  if (!loaded.ok()) return loaded.error();
  const netlib::Curl& lib = *loaded.value();

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  std::unique_ptr<CURL, CurlDeleter> handle(lib.easy_init(), CurlDeleter{&lib});
  CURL* h = handle.get();
  if (!h) return base::Error("curl_easy_init failed");

  std::unique_ptr<curl_slist, CurlDeleter> headers(nullptr, CurlDeleter{&lib});
  for (const std::string& header : request.headers)
    headers.reset(lib.slist_append(headers.release(), header.c_str()));
  // A header with no value removes libcurl's own, which could hold the body back to wait for a 100
  // Continue.
  if (request.body) headers.reset(lib.slist_append(headers.release(), "Expect:"));

  char errbuf[CURL_ERROR_SIZE];
  Hop hop;  // filled afresh for every request below
  // The options that the client's rules rest on: a libcurl that refuses one cannot be used.
  const std::pair<const char*, CURLcode> rules[] = {
      {"restrict protocols to http and https", lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https")},
      {"restrict redirect protocols to http and https", lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")},
      {"follow redirects itself", lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L)},
      {"open close-on-exec sockets", lib.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket)},
  };
  for (const auto& [rule, code] : rules) {
    if (code != CURLE_OK)
      return base::errorf("{} \"{}\": this libcurl cannot {}: {}", methodWord(request.method), request.url, rule,
                          lib.easy_strerror(code));
  }
  lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Without this, a proxy's "200" answer to CONNECT would reach onHeader and be passed to onHead
  // as the final status.
  lib.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  lib.easy_setopt(h, CURLOPT_READFUNCTION, onRead);
  lib.easy_setopt(h, CURLOPT_READDATA, &hop);
  lib.easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
  lib.easy_setopt(h, CURLOPT_SEEKDATA, &hop);
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (!options.caFile.empty()) lib.easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());

  Response response;
  std::string url = request.url;
  std::string method = request.method;
  const Body* body = request.body;
  for (int requests = 1;; ++requests) {
    // Captures by reference, so the message names the method and URL of the current hop, not those
    // of the request.
    auto fail = [&](std::string_view reason) {
      return base::errorf("{} \"{}\": {}", methodWord(method), url, reason);
    };
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each hop gets what the earlier ones left: with a 30 s timeout and 12 s spent, 18000 ms. Zero
    // must not go on to CURLOPT_TIMEOUT_MS, where it means no limit.
    if (left.count() <= 0) return fail("timeout reached");

    // Checked here as well as by libcurl, so that the rule holds whatever libcurl allows.
    UrlParts parts = urlParts(lib, url);
    if (!isWebScheme(parts.scheme)) return fail(fmt::format("Protocol \"{}\" not supported", parts.scheme));
    std::string proxy;
    // Worked out per hop, as a redirect may change scheme or host. For a loopback host the proxy
    // stays empty, which libcurl takes as no proxy, whatever the environment says.
    if (!isLoopbackHost(parts.host)) {
      if (parts.scheme == "https") proxy = envValue("HTTPS_PROXY", "https_proxy");
      if (parts.scheme == "http") proxy = envValue("HTTP_PROXY", "http_proxy");
    }
    std::string noProxy = envValue("NO_PROXY", "no_proxy");
    lib.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    lib.easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    lib.easy_setopt(h, CURLOPT_URL, url.c_str());
    lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    // The body alone decides between POST and GET here; `method` only feeds messages. Rewinding
    // matters after a 307 or 308, when an earlier hop has already read the body.
    if (body) {
      body->rewind();
      lib.easy_setopt(h, CURLOPT_POST, 1L);
      lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size));
    } else {
      lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    Hop fresh;
    fresh.onHead = &onHead;
    fresh.onData = &onData;
    fresh.body = body;
    // Assigned in place because libcurl holds the address of `hop` from the options set above.
    hop = fresh;
    errbuf[0] = '\0';
    CURLcode code = lib.easy_perform(h);
    if (hop.readError) return hop.readError;
    if (code != CURLE_OK) {
      std::string reason = errbuf[0] ? errbuf : lib.easy_strerror(code);
      // A failure before the final head, or within a redirect, fails the exchange. Once onHead has
      // been called, the status is returned instead, with bodyError set unless the body was
      // stopped on purpose.
      if (!hop.headDone || hop.redirect) return fail(reason);
      response.status = hop.status;
      if (!hop.stopped) response.bodyError = base::Error(reason);
      return response;
    }
    if (!hop.redirect) {
      response.status = hop.status;
      return response;
    }

    char* target = nullptr;
    // The Location already resolved to an absolute URL. The string belongs to the handle, so it is
    // copied before the next perform.
    lib.easy_getinfo(h, CURLINFO_REDIRECT_URL, &target);
    if (!target || !*target) return fail("unusable Location header in redirect");
    std::string next = target;
    if (request.keepHTTPS && parts.scheme == "https" && urlParts(lib, next).scheme != "https")
      return fail(fmt::format("refused to follow redirect from https to \"{}\"", next));
    if (requests == 1) response.firstRedirect = next;
    // These go on as a GET without the body; 307 and 308 repeat the request unchanged.
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      method = "GET";
      body = nullptr;
    }
    url = next;
    // The tenth answer being a redirect ends the chain; `url` then names the target that was not
    // requested.
    if (requests == kMaxRequests) return fail("stopped after 10 redirects");
  }
}

base::Error parseURL(const std::string& url) {
  auto loaded = netlib::curl();
  if (!loaded.ok()) return loaded.error();
  const netlib::Curl& lib = *loaded.value();
  std::unique_ptr<CURLU, CurlDeleter> u(lib.url(), CurlDeleter{&lib});
  if (!u) return base::Error("parse: out of memory");
  // Checks syntax alone: a well-formed ftp URL passes here, and exchange() refuses it later.
  CURLUcode rc = lib.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::errorf("parse \"{}\": {}", url, lib.url_strerror(rc));
  return {};
}

}  // namespace sys::http
