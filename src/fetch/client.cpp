#include "fetch/client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <mutex>
#include <optional>
#include <vector>

#include "base/ascii.hpp"
#include "port/port.hpp"
#include "sys/libraries.hpp"

namespace fetch {
namespace {

using Curl = sys::libraries::Curl;
using Clock = std::chrono::steady_clock;

// The tenth redirect in a row fails the exchange.
constexpr int kMaxRedirects = 10;

struct CurlDeleter {
  const Curl* lib;
  void operator()(CURL* h) const { lib->easy_cleanup(h); }
  void operator()(curl_slist* l) const { lib->slist_free_all(l); }
  void operator()(CURLU* u) const { lib->url_cleanup(u); }
};

std::string envValue(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value && *value) return value;
  }
  return "";
}

struct UrlParts {
  std::string scheme, host, port;  // the port as given, or the scheme's default
  bool sameOrigin(const UrlParts& o) const {
    return base::equalsNoCase(scheme, o.scheme) && base::equalsNoCase(host, o.host) && port == o.port;
  }
};

UrlParts urlParts(const Curl& lib, const std::string& url) {
  UrlParts parts;
  std::unique_ptr<CURLU, CurlDeleter> u(lib.url(), CurlDeleter{&lib});
  if (!u || lib.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return parts;
  for (auto [which, into] : {std::pair{CURLUPART_SCHEME, &parts.scheme}, std::pair{CURLUPART_HOST, &parts.host},
                             std::pair{CURLUPART_PORT, &parts.port}}) {
    char* part = nullptr;
    if (lib.url_get(u.get(), which, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) *into = part;
    lib.free(part);
  }
  return parts;
}

// What a C++ exception caught in a callback says, after `where` ("response body").
std::string exceptionText(const char* where) {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return fmt::format("{}: out of memory", where);
  } catch (const std::exception& e) {
    return fmt::format("{}: {}", where, e.what());
  } catch (...) {
    return fmt::format("{}: unknown exception", where);
  }
}

// A callback's own failure. No exception may pass through libcurl's C frames: each callback
// catches all and aborts the exchange, which then fails with what is kept here.
struct CallbackFailure {
  const char* where = nullptr;  // set first: what failed, should its text not be made
  std::string text;

  explicit operator bool() const { return where != nullptr; }
  // Called from a catch block.
  void note(const char* in) noexcept {
    if (where) return;  // the first failure is the cause
    where = in;
    try {
      text = exceptionText(in);
    } catch (...) {
      text.clear();
    }
  }
  std::string message() const { return text.empty() ? fmt::format("{}: out of memory", where) : text; }
};

// The state of one request of the exchange (the first or a redirect's), shared with libcurl's
// callbacks.
struct RequestState {
  const OnHead* onHead = nullptr;
  const OnData* onData = nullptr;
  const Body* body = nullptr;
  const std::function<bool(int64_t, int64_t)>* onProgress = nullptr;
  const port::StopToken* stop = nullptr;
  int64_t bodyRead = 0;     // of the request body, handed to libcurl so far
  bool aborted = false;     // onProgress said to stop
  base::Status readStatus;  // of the request body's source
  int status = 0;
  bool sawLocation = false;
  bool headDone = false;  // a final (non-1xx) head has ended
  bool redirect = false;  // that head is a redirect this client follows
  bool readBody = true;
  bool stopped = false;  // the body was stopped on purpose
  CallbackFailure failure;
};

bool followedStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t readHeader(RequestState& state, char* data, size_t size, size_t count) {
  std::string_view line(data, size * count);
  if (base::startsWithNoCase(line, "HTTP/")) {
    size_t space = line.find(' ');
    state.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    state.sawLocation = false;
  } else if (base::startsWithNoCase(line, "location:")) {
    state.sawLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    if (state.status >= 100 && state.status < 200) return size * count;
    state.headDone = true;
    state.redirect = followedStatus(state.status) && state.sawLocation;
    if (!state.redirect) state.readBody = (*state.onHead)(state.status);
  }
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  RequestState& state = *static_cast<RequestState*>(user);
  try {
    return readHeader(state, data, size, count);
  } catch (...) {
    state.failure.note("response head");
    return 0;  // fewer bytes than given: libcurl aborts
  }
}

size_t readBody(RequestState& state, char* data, size_t size, size_t count) {
  if (state.redirect) return size * count;  // a redirect's own body is dropped
  if (!state.readBody || !(*state.onData)(std::string_view(data, size * count))) {
    state.stopped = true;
    return 0;
  }
  return size * count;
}

size_t onWrite(char* data, size_t size, size_t count, void* user) noexcept {
  RequestState& state = *static_cast<RequestState*>(user);
  try {
    return readBody(state, data, size, count);
  } catch (...) {
    state.failure.note("response body");
    return 0;
  }
}

// Tells the progress, and whether to go on.
bool progressed(RequestState& state) noexcept {
  if (state.aborted) return false;
  try {
    state.aborted = (state.stop && state.stop->stop_requested()) ||
                    (state.onProgress && !(*state.onProgress)(state.bodyRead, state.body ? state.body->size : 0));
  } catch (...) {
    state.failure.note("progress");
    state.aborted = true;
  }
  return !state.aborted;
}

size_t onRead(char* buf, size_t size, size_t count, void* user) noexcept {
  RequestState& state = *static_cast<RequestState*>(user);
  size_t got = 0;
  try {
    auto n = state.body->read(buf, size * count);
    if (!n.ok()) {
      state.readStatus = n.status();
      return CURL_READFUNC_ABORT;
    }
    got = n.value();
  } catch (...) {
    state.failure.note("request body");
    return CURL_READFUNC_ABORT;
  }
  state.bodyRead += static_cast<int64_t>(got);
  return progressed(state) ? got : CURL_READFUNC_ABORT;
}

int onSeek(void* user, curl_off_t offset, int origin) noexcept {
  RequestState& state = *static_cast<RequestState*>(user);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  try {
    state.body->rewind();
    return CURL_SEEKFUNC_OK;
  } catch (...) {
    state.failure.note("request body");
    return CURL_SEEKFUNC_FAIL;
  }
}

// Called by libcurl at least once a second while a request runs, stalled or not.
int onTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  return progressed(*static_cast<RequestState*>(user)) ? 0 : 1;
}

// The sockets of an exchange. libcurl looks at a stop request only in its progress callback,
// about once a second while a connection stalls; a stop shuts the sockets down instead, which
// ends every wait on them at once. A socket is closed under the same lock, so that no number
// the system has given to another file is ever shut down.
struct Sockets {
  std::mutex mutex;
  std::vector<curl_socket_t> open;  // under mutex
  bool stopped = false;             // under mutex
  CallbackFailure failure;          // the exchange's thread's alone

  void stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    for (curl_socket_t fd : open) ::shutdown(fd, SHUT_RDWR);
  }
};

struct StopSockets {
  Sockets* sockets;
  void operator()() const { sockets->stop(); }
};

// libcurl's own sockets are inheritable: a child started meanwhile would hold the connection.
curl_socket_t openSocket(void* user, curlsocktype, struct curl_sockaddr* address) noexcept {
  Sockets& sockets = *static_cast<Sockets*>(user);
  try {
    std::lock_guard<std::mutex> lock(sockets.mutex);
    if (sockets.stopped) return CURL_SOCKET_BAD;
    sockets.open.reserve(sockets.open.size() + 1);  // before the socket, which is then always listed
    int fd = port::openSocket(address->family, address->socktype, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    sockets.open.push_back(fd);
    return fd;
  } catch (...) {
    sockets.failure.note("open socket");
    return CURL_SOCKET_BAD;
  }
}

int closeSocket(void* user, curl_socket_t fd) noexcept {
  Sockets& sockets = *static_cast<Sockets*>(user);
  try {
    std::lock_guard<std::mutex> lock(sockets.mutex);
    sockets.open.erase(std::remove(sockets.open.begin(), sockets.open.end(), fd), sockets.open.end());
    return ::close(fd);
  } catch (...) {
    sockets.failure.note("close socket");
    return ::close(fd);
  }
}

bool isWebScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// "Get", "Post": the method as the messages name it.
std::string methodWord(std::string_view method) {
  std::string word = base::lowerASCII(method);
  if (!word.empty()) word[0] = method[0];
  return word;
}

// One libcurl handle set up for the whole exchange: the rules, the callbacks, the headers.
struct Session {
  explicit Session(const Curl& lib)
      : lib(lib),
        sockets(std::make_unique<Sockets>()),
        handle(lib.easy_init(), CurlDeleter{&lib}),
        headers(nullptr, CurlDeleter{&lib}),
        originHeaders(nullptr, CurlDeleter{&lib}) {}

  const Curl& lib;
  std::unique_ptr<Sockets> sockets;  // outlives the handle, which closes the ones it keeps
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<curl_slist, CurlDeleter> headers;        // for a request to another origin
  std::unique_ptr<curl_slist, CurlDeleter> originHeaders;  // for one to the first URL's origin
  UrlParts origin;                                         // the first URL's
  const std::function<bool(int64_t, int64_t)>* onProgress = nullptr;  // the options', if set
  const port::StopToken* stop = nullptr;                               // the options', if it can stop
  char errbuf[CURL_ERROR_SIZE] = {};
  RequestState current;  // of the request under way, filled afresh for each
};

// The options that the client's rules rest on: a libcurl that refuses one cannot be used.
base::Status setRules(Session& s, const OutgoingRequest& request) {
  CURL* h = s.handle.get();
  const std::pair<const char*, CURLcode> rules[] = {
      {"restrict protocols to http and https", s.lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https")},
      {"restrict redirect protocols to http and https",
       s.lib.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")},
      {"follow redirects itself", s.lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L)},
      {"open close-on-exec sockets", s.lib.easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket)},
      {"open close-on-exec sockets", s.lib.easy_setopt(h, CURLOPT_OPENSOCKETDATA, s.sockets.get())},
      {"close its sockets by callback", s.lib.easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeSocket)},
      {"close its sockets by callback", s.lib.easy_setopt(h, CURLOPT_CLOSESOCKETDATA, s.sockets.get())},
      {"work without signals", s.lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L)},
  };
  for (const auto& [rule, code] : rules) {
    if (code != CURLE_OK)
      return base::errorf("{} \"{}\": this libcurl cannot {}: {}", methodWord(request.method), request.url, rule,
                          s.lib.easy_strerror(code));
  }
  return {};
}

void setCallbacks(Session& s, const OutgoingRequest& request, const Options& options) {
  const Curl& lib = s.lib;
  CURL* h = s.handle.get();
  auto append = [&](std::unique_ptr<curl_slist, CurlDeleter>& list, const std::string& header) {
    list.reset(lib.slist_append(list.release(), header.c_str()));
  };
  std::vector<std::string> all = request.headers;
  if (request.body) all.push_back("Expect:");
  for (const std::string& header : all) append(s.headers, header);
  all.insert(all.end(), request.originHeaders.begin(), request.originHeaders.end());
  for (const std::string& header : all) append(s.originHeaders, header);
  lib.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  lib.easy_setopt(h, CURLOPT_ERRORBUFFER, s.errbuf);
  lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  lib.easy_setopt(h, CURLOPT_HEADERDATA, &s.current);
  lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  lib.easy_setopt(h, CURLOPT_WRITEDATA, &s.current);
  lib.easy_setopt(h, CURLOPT_READFUNCTION, onRead);
  lib.easy_setopt(h, CURLOPT_READDATA, &s.current);
  lib.easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
  lib.easy_setopt(h, CURLOPT_SEEKDATA, &s.current);
  if (!options.caFile.empty()) lib.easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
  if (options.onProgress) s.onProgress = &options.onProgress;
  if (options.stop.stop_possible()) s.stop = &options.stop;
  if (s.onProgress || s.stop) {
    lib.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onTick);
    lib.easy_setopt(h, CURLOPT_XFERINFODATA, &s.current);
    lib.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
}

// What one request of the exchange goes out as.
struct RequestTarget {
  std::string method, url;
  const Body* body = nullptr;
  UrlParts parts;
};

// "Post \"URL\": reason", the form of every failure of a request.
base::Status requestError(const RequestTarget& target, std::string_view reason) {
  return base::errorf("{} \"{}\": {}", methodWord(target.method), target.url, reason);
}

// Aims the handle at the request: its proxy (none for loopback), URL, method and time left. The
// time limit is a rule too: a libcurl that refuses it cannot be used.
base::Status aim(Session& s, const RequestTarget& target, std::chrono::milliseconds left) {
  const Curl& lib = s.lib;
  CURL* h = s.handle.get();
  std::string proxy;
  if (!isLoopbackHost(target.parts.host)) {
    if (target.parts.scheme == "https") proxy = envValue("HTTPS_PROXY", "https_proxy");
    if (target.parts.scheme == "http") proxy = envValue("HTTP_PROXY", "http_proxy");
  }
  std::string noProxy = envValue("NO_PROXY", "no_proxy");
  lib.easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  lib.easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  lib.easy_setopt(h, CURLOPT_URL, target.url.c_str());
  lib.easy_setopt(h, CURLOPT_HTTPHEADER, (target.parts.sameOrigin(s.origin) ? s.originHeaders : s.headers).get());
  if (CURLcode code = lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count())); code != CURLE_OK)
    return requestError(target, fmt::format("this libcurl cannot limit the time: {}", lib.easy_strerror(code)));
  if (target.body) {
    target.body->rewind();
    lib.easy_setopt(h, CURLOPT_POST, 1L);
    lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(target.body->size));
  } else {
    lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  return {};
}

// Runs one request. A failure of the request body's source is its own, as it is; a failure
// before a final head is the request's; one after it is the response body's.
base::Status perform(Session& s, const RequestTarget& target, const OnHead& onHead, const OnData& onData,
                     FinalResponse& response) {
  s.current = RequestState();
  s.current.onHead = &onHead;
  s.current.onData = &onData;
  s.current.body = target.body;
  s.current.onProgress = s.onProgress;
  s.current.stop = s.stop;
  s.errbuf[0] = '\0';
  CURLcode code = s.lib.easy_perform(s.handle.get());
  if (s.current.failure) return requestError(target, s.current.failure.message());
  if (s.sockets->failure) return requestError(target, s.sockets->failure.message());
  if (!s.current.readStatus.ok()) return s.current.readStatus;
  if (code != CURLE_OK) {
    // Whatever a stop's shut-down sockets made of the request, it was cancelled.
    const bool cancelled = s.stop && s.stop->stop_requested();
    std::string reason = cancelled ? "cancelled" : s.errbuf[0] ? s.errbuf : s.lib.easy_strerror(code);
    if (!s.current.headDone || s.current.redirect) return requestError(target, reason);
    if (!s.current.stopped) response.body = base::Status(reason);
  }
  response.status = s.current.status;
  return {};
}

// Where the redirect just answered leads, as the next request; an error where it must not be followed.
base::Result<RequestTarget> follow(Session& s, const OutgoingRequest& request, const RequestTarget& from) {
  char* location = nullptr;
  s.lib.easy_getinfo(s.handle.get(), CURLINFO_REDIRECT_URL, &location);
  if (!location || !*location) return base::Status("unusable Location header in redirect");
  RequestTarget next{from.method, location, from.body, urlParts(s.lib, location)};
  if (request.keepHTTPS && from.parts.scheme == "https" && next.parts.scheme != "https")
    return base::errorf("refused to follow redirect from https to \"{}\"", next.url);
  if (s.current.status == 301 || s.current.status == 302 || s.current.status == 303) {
    next.method = "GET";
    next.body = nullptr;
  }
  return next;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  if (base::equalsNoCase(host, "localhost") || host == "[::1]" || host == "::1") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!base::isDigit(c)) return false;
  }
  return dots == 3;
}

base::Result<FinalResponse> exchange(const OutgoingRequest& request, const Options& options,
                                     const OnHead& onHead, const OnData& onData) {
  auto loaded = sys::libraries::curl();
  if (!loaded.ok()) return loaded.status();
  const Curl& lib = *loaded.value();
  const auto deadline = Clock::now() + options.timeout;
  Session s(lib);
  if (!s.handle) return base::Status("curl_easy_init failed");
  if (base::Status rules = setRules(s, request); !rules.ok()) return rules;
  setCallbacks(s, request, options);
  // Ended before the session, whose sockets it shuts down.
  std::optional<port::StopCallback<StopSockets>> onStop;
  if (options.stop.stop_possible()) onStop.emplace(options.stop, StopSockets{s.sockets.get()});

  FinalResponse response;
  RequestTarget target{request.method, request.url, request.body, urlParts(lib, request.url)};
  s.origin = target.parts;
  for (int redirects = 0;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return requestError(target, "timeout reached");
    // Checked here as well as by libcurl, so that the rule holds whatever libcurl allows.
    if (!isWebScheme(target.parts.scheme))
      return requestError(target, fmt::format("Protocol \"{}\" not supported", target.parts.scheme));
    if (options.httpsOnly && target.parts.scheme != "https")
      return requestError(target, "refused: only https is allowed");
    if (base::Status aimed = aim(s, target, left); !aimed.ok()) return aimed;
    if (base::Status sent = perform(s, target, onHead, onData, response); !sent.ok()) return sent;
    if (!s.current.redirect) return response;
    auto next = follow(s, request, target);
    if (!next.ok()) return requestError(target, next.status().message());
    if (++redirects == 1) response.firstRedirect = next.value().url;
    target = std::move(next).value();
    if (redirects == kMaxRedirects)
      return requestError(target, fmt::format("stopped after {} redirects", kMaxRedirects));
  }
}

bool isNetworkFailure(std::string_view message) {
  // The reason follows the quoted URL; a host's redirect chose the URL, libcurl the reason.
  const size_t quote = message.rfind("\": ");
  if (quote == std::string_view::npos) return false;
  const std::string_view reason = message.substr(quote + 3);
  // libcurl's texts for CURLE_COULDNT_RESOLVE_*, CURLE_COULDNT_CONNECT, CURLE_OPERATION_TIMEDOUT,
  // CURLE_SEND_ERROR and CURLE_RECV_ERROR.
  for (std::string_view sign : {"Could not resolve", "Couldn't resolve", "Failed to connect", "Couldn't connect",
                                "timed out", "Timeout was reached", "Send failure", "Recv failure",
                                "Network is unreachable", "Connection reset", "Connection refused"})
    if (reason.find(sign) != std::string_view::npos) return true;
  return false;
}

base::Status parseURL(const std::string& url) {
  auto loaded = sys::libraries::curl();
  if (!loaded.ok()) return loaded.status();
  const Curl& lib = *loaded.value();
  std::unique_ptr<CURLU, CurlDeleter> u(lib.url(), CurlDeleter{&lib});
  if (!u) return base::Status("parse: out of memory");
  CURLUcode rc = lib.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::errorf("parse \"{}\": {}", url, lib.url_strerror(rc));
  return {};
}

}  // namespace fetch
