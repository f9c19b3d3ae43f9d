#include "jobs/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/unique_fd.hpp"
#include "sys/crypto.hpp"

namespace jobs {
namespace {

// The most of a rejection's body read and quoted: what a server says of why it is short.
constexpr size_t kRejectionBytes = 64 * 1024;

struct AudioFile {
  base::UniqueFd fd;
  int64_t size = 0;
};

// The file lies in a shared directory under a name others can guess: it must be our own regular
// file with no other name, not a link or a FIFO planted there (opened without blocking, then
// checked).
base::Result<AudioFile> openAudio(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return base::errorf("open audio: {}", base::pathError("open", path, errno).message());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::pathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return base::pathError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::errorf("open audio: {} is not a regular file", path);
  if (st.st_uid != ::geteuid())
    return base::errorf("open audio: {} belongs to user {}, not to this service's user {}", path, st.st_uid,
                        ::geteuid());
  // A second name means the file may be another of our files, linked there by someone else.
  if (st.st_nlink != 1)
    return base::errorf("open audio: {} has {} hard links, not one", path, static_cast<uint64_t>(st.st_nlink));
  return AudioFile{std::move(fd), static_cast<int64_t>(st.st_size)};
}

// A token with line breaks or other controls would forge further headers: refused unsent.
base::Status checkToken(const std::string& uploadURL, const std::string& uploadToken) {
  for (unsigned char c : uploadToken) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return base::errorf("upload request failed: Post \"{}\": invalid header field value for \"X-Upload-Token\"",
                          uploadURL);
  }
  return {};
}

// The multipart body: head, the file's bytes read from disk as they are sent, tail. 307 and
// 308 read it again from the start.
class MultipartBody {
 public:
  MultipartBody(const AudioFile& file, const std::string& path, const std::string& boundary)
      : file_(file), path_(path),
        head_("--" + boundary +
              "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.mp3\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n"),
        tail_("\r\n--" + boundary + "--\r\n") {}

  fetch::Body body() {
    return {static_cast<int64_t>(head_.size() + tail_.size()) + file_.size, [this] { offset_ = 0; },
            [this](char* buf, size_t len) { return read(buf, len); }};
  }
  // Success, or why the file could not be read to its end.
  const base::Status& fileStatus() const { return fileStatus_; }

 private:
  int64_t fileStart() const { return static_cast<int64_t>(head_.size()); }
  int64_t fileEnd() const { return fileStart() + file_.size; }

  base::Result<size_t> read(char* buf, size_t len) {
    size_t done = copy(head_, 0, buf, len);
    while (done < len && offset_ >= fileStart() && offset_ < fileEnd()) {
      size_t want = static_cast<size_t>(std::min<int64_t>(len - done, fileEnd() - offset_));
      ssize_t n = ::pread(file_.fd.get(), buf + done, want, offset_ - fileStart());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fileStatus_ = n < 0 ? base::pathError("read", path_, errno)
                            : base::errorf("read {}: file shrank during upload", path_);
        return fileStatus_;
      }
      done += static_cast<size_t>(n);
      offset_ += n;
    }
    return done + copy(tail_, fileEnd(), buf + done, len - done);
  }

  // Copies what of `part` (which starts at body offset `start`) is due next; yields how much.
  size_t copy(const std::string& part, int64_t start, char* buf, size_t len) {
    if (offset_ < start || offset_ >= start + static_cast<int64_t>(part.size())) return 0;
    size_t n = std::min(len, part.size() - static_cast<size_t>(offset_ - start));
    std::memcpy(buf, part.data() + (offset_ - start), n);
    offset_ += static_cast<int64_t>(n);
    return n;
  }

  const AudioFile& file_;
  const std::string& path_;
  const std::string head_, tail_;
  int64_t offset_ = 0;
  base::Status fileStatus_;
};

}  // namespace

base::Status uploadFile(const std::string& audioPath, const std::string& uploadURL, const std::string& uploadToken,
                        const fetch::Options& options) {
  auto file = openAudio(audioPath);
  if (!file.ok()) return file.status();
  auto boundary = sys::secureRandomHex(30);
  if (!boundary.ok()) return base::errorf("multipart boundary: {}", boundary.status().message());
  if (base::Status parsed = fetch::parseURL(uploadURL); !parsed.ok()) return parsed;
  if (base::Status token = checkToken(uploadURL, uploadToken); !token.ok()) return token;

  MultipartBody multipart(file.value(), audioPath, boundary.value());
  const fetch::Body body = multipart.body();
  fetch::OutgoingRequest request;
  request.method = "POST";
  request.url = uploadURL;
  request.headers = {"Content-Type: multipart/form-data; boundary=" + boundary.value()};
  request.originHeaders = {"X-Upload-Token: " + uploadToken};  // for the upload URL's server only
  request.body = &body;
  request.keepHTTPS = true;  // the token and the audio never travel in clear text after TLS

  std::string rejection;
  bool cut = false;  // the rejection's body went on beyond the bound
  int status = 0;
  auto response = fetch::exchange(
      request, options,
      [&](int s) {
        status = s;
        return s < 200 || s > 299;  // a success's body is not read
      },
      [&](std::string_view piece) {
        // Beyond the bound reading stops, and the connection closes with the exchange.
        if (piece.size() > kRejectionBytes - rejection.size()) {
          rejection.append(piece.substr(0, kRejectionBytes - rejection.size()));
          cut = true;
          return false;
        }
        rejection.append(piece);
        return true;
      });
  if (!multipart.fileStatus().ok()) return multipart.fileStatus();  // the file's own failure, not the exchange's
  if (!response.ok()) return base::errorf("upload request failed: {}", response.status().message());
  if (status >= 200 && status <= 299) return {};
  if (cut) return base::errorf("server rejected (HTTP {}): {} [answer cut after its first {} bytes]", status, rejection, kRejectionBytes);
  return base::errorf("server rejected (HTTP {}): {}", status, rejection);
}

}  // namespace jobs
