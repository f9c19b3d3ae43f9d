// libcurl and libarchive, reached through tables of their functions. The libraries are the system's,
// loaded on first use, so that a service that is only waiting does not carry them (and the many
// libraries they pull in) in memory, and so that the executable links the C library alone.
// Thread-safe: each table is filled once.
#pragma once

#include <curl/curl.h>
#include <archive.h>
#include <archive_entry.h>

#include "base/status.hpp"

namespace sys::libraries {

struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;
};

struct Archive {
  decltype(&archive_read_new) read_new;
  decltype(&archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
  decltype(&archive_read_open_fd) read_open_fd;
  decltype(&archive_read_next_header) read_next_header;
  decltype(&archive_read_data) read_data;
  decltype(&archive_read_free) read_free;
  decltype(&archive_error_string) error_string;
  decltype(&archive_entry_pathname) entry_pathname;
  decltype(&archive_entry_mode) entry_mode;
  decltype(&archive_entry_hardlink) entry_hardlink;
  decltype(&archive_entry_is_encrypted) entry_is_encrypted;
};

// The table, with libcurl initialised; an error when the library cannot be loaded.
base::Result<const Curl*> curl();
base::Result<const Archive*> archive();

}  // namespace sys::libraries
