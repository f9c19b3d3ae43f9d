#include "media/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sys/crypto.hpp"
#include "sys/files.hpp"

namespace media {
namespace {

struct FileGuard {
  int fd = -1;
  ~FileGuard() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

base::Error uploadFile(const std::string& audioPath, const std::string& uploadURL,
                       const std::string& uploadToken, const sys::http::Options& options) {
  // The file lies in a shared directory under a name others can guess: it must be our own
  // regular file, not a link or a FIFO planted there (opened without blocking, then checked).
  FileGuard file{::open(audioPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) return base::errorf("open audio: {}", sys::pathError("open", audioPath, errno).message());
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return sys::pathError("stat", audioPath, errno);
  if (S_ISDIR(st.st_mode)) return sys::pathError("read", audioPath, EISDIR);
  if (!S_ISREG(st.st_mode)) return base::errorf("open audio: {} is not a regular file", audioPath);
  if (st.st_uid != ::geteuid())
    return base::errorf("open audio: {} belongs to user {}, not to this service's user {}", audioPath,
                        st.st_uid, ::geteuid());
  auto boundaryHex = sys::secureRandomHex(30);
  if (!boundaryHex.ok()) return base::errorf("multipart boundary: {}", boundaryHex.error().message());
  const std::string& boundary = boundaryHex.value();
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.mp3\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const int64_t fileSize = st.st_size;

  if (base::Error err = sys::http::parseURL(uploadURL)) return err;
  // A token with line breaks or other controls would forge further headers: refuse it unsent.
  for (unsigned char c : uploadToken) {
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return base::errorf("upload request failed: Post \"{}\": invalid header field value for \"X-Upload-Token\"",
                          uploadURL);
  }

  // The body streams head, file, tail; 307 and 308 read it again from the start.
  int64_t offset = 0;
  base::Error copyError;
  sys::http::Body body;
  body.size = static_cast<int64_t>(head.size()) + fileSize + static_cast<int64_t>(tail.size());
  body.rewind = [&] { offset = 0; };
  body.read = [&](char* buf, size_t len) -> base::Result<size_t> {
    size_t done = 0;
    auto copy = [&](const std::string& part, int64_t start) {
      if (offset < start || offset >= start + static_cast<int64_t>(part.size())) return;
      size_t n = std::min(len - done, part.size() - static_cast<size_t>(offset - start));
      std::memcpy(buf + done, part.data() + (offset - start), n);
      done += n;
      offset += static_cast<int64_t>(n);
    };
    copy(head, 0);
    const int64_t fileStart = static_cast<int64_t>(head.size());
    while (done < len && offset >= fileStart && offset < fileStart + fileSize) {
      size_t want = static_cast<size_t>(std::min<int64_t>(len - done, fileStart + fileSize - offset));
      ssize_t n = ::pread(file.fd, buf + done, want, offset - fileStart);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        copyError = n < 0 ? sys::pathError("read", audioPath, errno)
                          : base::errorf("read {}: file shrank during upload", audioPath);
        return copyError;
      }
      done += static_cast<size_t>(n);
      offset += n;
    }
    if (done < len) copy(tail, fileStart + fileSize);
    return done;
  };

  sys::http::Request request;
  request.method = "POST";
  request.url = uploadURL;
  request.headers = {"Content-Type: multipart/form-data; boundary=" + boundary,
                     "X-Upload-Token: " + uploadToken};
  request.body = &body;
  request.keepHTTPS = true;  // the token and the audio never travel in clear text after TLS

  std::string rejection;
  int status = 0;
  auto response = sys::http::exchange(
      request, options,
      [&](int s) {
        status = s;
        return s < 200 || s > 299;  // a success's body is not read
      },
      [&](std::string_view piece) {
        rejection.append(piece);
        return true;
      });
  if (copyError) return copyError;  // the file's own failure, not the exchange's
  if (!response.ok()) return base::errorf("upload request failed: {}", response.error().message());
  if (status >= 200 && status <= 299) return {};
  return base::errorf("server rejected (HTTP {}): {}", status, rejection);
}

}  // namespace media
