// A blocking TLS client for tests of the server's TLS listener: connects to 127.0.0.1, shakes
// hands with the versions asked for (the server's certificate is not checked: the tests are of
// the server), sends bytes and reads answers. Every read gives up after a few seconds. One
// thread at a time.
#pragma once

#include <string>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;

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

// A TLS client whose records the test cuts as it likes: OpenSSL writes them into memory, and
// the test sends their bytes when and how it chooses (a record cut in two, two requests in one
// record), reads its answers slowly, ends TCP without a close_notify or asks for a
// renegotiation. Every wait gives up after a few seconds. One thread at a time.
class TLSRecordClient {
 public:
  // `version` fixes the protocol (TLS1_2_VERSION), 0 for OpenSSL's defaults. `readChunk` is
  // the most a read of the socket takes, `receiveBuffer` the socket's (0: the system's): small
  // ones make a slow reader.
  explicit TLSRecordClient(int port, int version = 0, size_t readChunk = 16384, int receiveBuffer = 0);
  ~TLSRecordClient();
  TLSRecordClient(const TLSRecordClient&) = delete;
  TLSRecordClient& operator=(const TLSRecordClient&) = delete;

  bool connected() const { return connected_; }
  const std::string& error() const { return error_; }
  // The bytes of one TLS record that holds `plain` (at most 16 KiB), not sent.
  std::string seal(const std::string& plain);
  bool sendRaw(const std::string& wire);
  // What the server sends until `marker` has arrived, it closes, or nothing comes for 5 s.
  std::string readUntil(const std::string& marker);
  // Whether the server has closed the connection within `ms`.
  bool closedWithin(int ms);
  // Ends the sending side of TCP, with no close_notify before it.
  bool endWithoutNotify();
  // Asks for a new handshake on the connection; OpenSSL's reason for its failure, "" where the
  // server took part in it.
  std::string renegotiate();

 private:
  bool flush();
  // Feeds what the socket brings within `ms` to OpenSSL; false on its end or silence.
  bool fill(int ms);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  size_t readChunk_;
  bool connected_ = false;
  bool ended_ = false;  // the server's end of the stream has come
  std::string error_;
};

}  // namespace testing_support
