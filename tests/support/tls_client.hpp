// A blocking TLS client for tests of the server's TLS listener: connects to 127.0.0.1, shakes
// hands with the versions asked for (the server's certificate is not checked: the tests are of
// the server), sends bytes and reads answers. Every read gives up after a few seconds. One
// thread at a time.
#pragma once

#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace testing_support {

class TLSClient {
 public:
  // `minVersion`/`maxVersion` are OpenSSL's version numbers (TLS1_2_VERSION), 0 for its
  // defaults; `alpn` the protocols offered in wire format ("\x08http/1.1"), "" for none.
  explicit TLSClient(int port, int minVersion = 0, int maxVersion = 0, const std::string& alpn = "");
  // Over `fd`, a socket connected already (owned from now on), with OpenSSL's default versions.
  struct Connected {
    int fd;
  };
  explicit TLSClient(Connected connected);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  bool connected() const { return connected_; }
  const std::string& error() const { return error_; }  // why the handshake failed
  std::string version() const;                          // "TLSv1.3"
  std::string protocol() const;                         // the ALPN protocol chosen, "" for none

  bool send(const std::string& bytes);
  // Reads until `marker` has arrived, the server closes, or reading times out.
  std::string readUntil(const std::string& marker);
  // Whether the server has closed the connection (a read yields its end) within `ms`.
  bool closedWithin(int ms);

 private:
  void handshake(int minVersion, int maxVersion, const std::string& alpn);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string error_;
};

}  // namespace testing_support
