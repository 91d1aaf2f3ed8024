#pragma once
// A TLS origin server on 127.0.0.1 for the tests of HTTPS through the
// proxy: `openssl s_server -HTTP` over a directory of its own, with a
// throw-away self-signed certificate for IP 127.0.0.1 and localhost made
// when it starts. A client checks the server against cert_path() (curl's
// --cacert) or spki_hash() (Chromium's certificate pin), so nothing but this
// server's own key passes.
//
// s_server answers one connection at a time, in the order they came: each
// connection gets one answer and is closed. A client that opens a
// connection and sends nothing holds up the ones behind it.

#include <sys/types.h>

#include <map>
#include <string>

namespace zelt::test {

class TlsOrigin {
 public:
  struct Page {
    std::string content_type;
    std::string body;
  };
  // Serves each page as "GET /<name>" with 200, its type and its length;
  // names are plain file names (no slashes). Any other name gets s_server's
  // own "200 ok" text naming the error, which is no page of these.
  explicit TlsOrigin(const std::map<std::string, Page>& pages);
  ~TlsOrigin();  // ends the server, removes the directory and the key
  TlsOrigin(const TlsOrigin&) = delete;
  TlsOrigin& operator=(const TlsOrigin&) = delete;

  // Whether the server listens; `error()` says why not.
  bool ready() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The certificate in PEM, to trust and nothing else.
  std::string cert_path() const { return dir_ + "/cert.pem"; }
  // base64 of the SHA-256 of the certificate's public key: what Chromium's
  // --ignore-certificate-errors-spki-list takes.
  const std::string& spki_hash() const { return spki_hash_; }
  // What s_server wrote so far (it names each file it sent, "FILE:page"),
  // for failure messages.
  std::string Log() const;

 private:
  std::string dir_;
  std::string log_path_;
  std::string spki_hash_;
  std::string error_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zelt::test
