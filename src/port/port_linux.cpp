// Linux (glibc 2.34 or later).
#include "port/port.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace port {

const std::string_view kOSName = "linux";

int openSocket(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int acceptConnection(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }

bool openPipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

const int kSendFlags = MSG_NOSIGNAL;

void inheritOnlyNamedDescriptors(posix_spawn_file_actions_t* actions, short*) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
#error "no way to keep a spawned child from inheriting descriptors: glibc 2.34 or later is needed"
#endif
}

std::string executablePath() {
  const char* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  return execfn ? execfn : "";
}

int syncFile(int fd) { return ::fsync(fd); }

void raiseDescriptorLimit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

std::string userDataDir() {
  // Relative values of the XDG variables are to be ignored.
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  return home && home[0] == '/' ? std::string(home) + "/.local/share" : "";
}
const std::string_view kToolDirName = "quilmo-rederev";

const char* const kCurlLibrary = "libcurl.so.4";
const char* const kZlibLibrary = "libz.so.1";

namespace {

// libcrypto's few functions, loaded on first use like libcurl: an idle service does not carry it.
struct Crypto {
  void* (*md_ctx_new)();
  void (*md_ctx_free)(void*);
  int (*digest_init)(void*, const void*, void*);
  int (*digest_update)(void*, const void*, size_t);
  int (*digest_final)(void*, unsigned char*, unsigned*);
  const void* (*sha256)();
  int (*rand_bytes)(unsigned char*, int);
};

const Crypto* crypto() {
  static Crypto table{};
  static bool loaded = false;
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    bool all = true;
    auto sym = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
      all = all && slot;
    };
    sym(table.md_ctx_new, "EVP_MD_CTX_new");
    sym(table.md_ctx_free, "EVP_MD_CTX_free");
    sym(table.digest_init, "EVP_DigestInit_ex");
    sym(table.digest_update, "EVP_DigestUpdate");
    sym(table.digest_final, "EVP_DigestFinal_ex");
    sym(table.sha256, "EVP_sha256");
    sym(table.rand_bytes, "RAND_bytes");
    loaded = all;
  });
  return loaded ? &table : nullptr;
}

}  // namespace

bool secureRandom(void* out, size_t n) {
  const Crypto* c = crypto();
  return c && c->rand_bytes(static_cast<unsigned char*>(out), static_cast<int>(n)) == 1;
}

Sha256::Sha256() : state_(nullptr) {
  const Crypto* c = crypto();
  if (!c) return;
  void* ctx = c->md_ctx_new();
  if (ctx && c->digest_init(ctx, c->sha256(), nullptr) == 1) state_ = ctx;
  else if (ctx) c->md_ctx_free(ctx);
}

Sha256::~Sha256() {
  if (state_) crypto()->md_ctx_free(state_);
}

Sha256::Sha256(Sha256&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

void Sha256::update(const void* data, size_t len) { crypto()->digest_update(state_, data, len); }

void Sha256::finish(unsigned char out[32]) {
  unsigned len = 0;
  crypto()->digest_final(state_, out, &len);
}

}  // namespace port
