/*
 * Fills the function tables of libcurl and libarchive with dlopen and dlsym. curl() and archive()
 * each go through loadOnce(), which runs load() a single time and keeps the table or the error; a
 * replacement table, when set, bypasses this for curl().
 */
#include "sys/libraries.hpp"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "port/port.hpp"
#include "sys/libraries_testing.hpp"

namespace sys::libraries {
namespace {

// Opens `soname` and hands `fill` the symbol lookup; yields what failed, or "" on success.
template <typename Fill>
std::string load(const char* soname, Fill fill) {
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call. The handle is not
  // closed, since the table's pointers lead into the library.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return ::dlerror();
  std::string missing;
  // Casts to the slot's own pointer type; only the first missing name is kept for the message.
  auto sym = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
    if (!slot && missing.empty()) missing = std::string(soname) + ": no symbol " + name;
  };
  fill(sym);
  return missing;
}
// Needs `sym` and `t` in scope. #fn takes the name unexpanded, so a curl.h macro called
// curl_easy_setopt does not alter the symbol looked up.
#define QUILMO_SYM(slot, fn) sym(t.slot, #fn)

// The table of `Table`, filled by `fill` on the first call only; later calls yield the same.
template <typename Table, typename Fill>
base::Result<const Table*> loadOnce(std::string_view label, Fill fill) {
  // Each instantiation has its own three statics. A failure is kept as well: a library installed
  // later is not found until the process restarts.
  static Table table{};
  static std::string error;
  static std::once_flag once;
  std::call_once(once, [&] { error = fill(table); });
  if (!error.empty()) return base::errorf("{}: {}", label, error);
  return &table;
}

std::atomic<const Curl*> replacement{nullptr};

}  // namespace

void replaceCurlForTesting(const Curl* table) { replacement = table; }

base::Result<const Curl*> curl() {
  if (const Curl* table = replacement.load()) return table;
  return loadOnce<Curl>("libcurl", [](Curl& t) {
    std::string error = load(port::kCurlLibrary, [&](auto sym) {
      QUILMO_SYM(global_init, curl_global_init);
      QUILMO_SYM(easy_init, curl_easy_init);
      QUILMO_SYM(easy_cleanup, curl_easy_cleanup);
      QUILMO_SYM(easy_setopt, curl_easy_setopt);
      QUILMO_SYM(easy_perform, curl_easy_perform);
      QUILMO_SYM(easy_getinfo, curl_easy_getinfo);
      QUILMO_SYM(easy_strerror, curl_easy_strerror);
      QUILMO_SYM(slist_append, curl_slist_append);
      QUILMO_SYM(slist_free_all, curl_slist_free_all);
      QUILMO_SYM(url, curl_url);
      QUILMO_SYM(url_cleanup, curl_url_cleanup);
      QUILMO_SYM(url_set, curl_url_set);
      QUILMO_SYM(url_get, curl_url_get);
      QUILMO_SYM(url_strerror, curl_url_strerror);
      QUILMO_SYM(free, curl_free);
    });
    // Runs inside the call_once, before any caller gets the table, and only if every symbol was
    // found; otherwise global_init itself might be null.
    if (error.empty() && t.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) error = "curl_global_init failed";
    return error;
  });
}

base::Result<const Archive*> archive() {
  return loadOnce<Archive>("libarchive", [](Archive& t) {
    return load(port::kArchiveLibrary, [&](auto sym) {
      QUILMO_SYM(read_new, archive_read_new);
      QUILMO_SYM(read_support_format_zip_seekable, archive_read_support_format_zip_seekable);
      QUILMO_SYM(read_open_fd, archive_read_open_fd);
      QUILMO_SYM(read_next_header, archive_read_next_header);
      QUILMO_SYM(read_data, archive_read_data);
      QUILMO_SYM(read_free, archive_read_free);
      QUILMO_SYM(error_string, archive_error_string);
      QUILMO_SYM(entry_pathname, archive_entry_pathname);
      QUILMO_SYM(entry_mode, archive_entry_mode);
      QUILMO_SYM(entry_hardlink, archive_entry_hardlink);
      QUILMO_SYM(entry_is_encrypted, archive_entry_is_encrypted);
    });
  });
}

}  // namespace sys::libraries
