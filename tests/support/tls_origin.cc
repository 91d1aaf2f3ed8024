#include "support/tls_origin.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include "support/files.h"
#include "support/zelt_process.h"

namespace zelt::test {

TlsOrigin::TlsOrigin(const std::map<std::string, Page>& pages) {
  char pattern[] = "/tmp/zelt-tls-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = pattern;
  const std::string www = dir_ + "/www";
  std::filesystem::create_directory(www);
  for (const auto& [name, page] : pages) {
    // -HTTP sends the file as it is: the file holds the whole answer.
    std::ofstream(www + "/" + name, std::ios::binary)
        << "HTTP/1.0 200 OK\r\nContent-Type: " << page.content_type
        << "\r\nContent-Length: " << page.body.size() << "\r\nConnection: close\r\n\r\n"
        << page.body;
  }

  // A key of its own for each server, so no test trusts another's.
  int status = -1;
  const std::string made =
      RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout " + dir_ +
                     "/key.pem -out " + cert_path() +
                     " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1,DNS:localhost 2>&1",
                 &status);
  if (status != 0) {
    error_ = "openssl req failed (scripts/deps.sh --test installs openssl): " + made;
    return;
  }
  spki_hash_ = RunCommand("openssl x509 -in " + cert_path() +
                          " -pubkey -noout | openssl pkey -pubin -outform der"
                          " | openssl dgst -sha256 -binary | openssl enc -base64 -A");

  log_path_ = dir_ + "/s_server.log";
  const std::string cert = cert_path();
  const std::string key = dir_ + "/key.pem";
  pid_ = ::fork();
  if (pid_ == 0) {
    // -HTTP opens the requested name relative to the working directory.
    if (::chdir(www.c_str()) != 0) ::_exit(126);
    const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // Port 0: the kernel picks a free one and s_server says which, so no
    // other test can take it between a probe and the bind.
    ::execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
             "-key", key.c_str(), "-HTTP", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid_ < 0) {
    error_ = "fork failed";
    return;
  }
  const std::regex accepting("ACCEPT 127\\.0\\.0\\.1:(\\d+)");
  std::smatch match;
  std::string log;
  if (!WaitUntil(
          [&] {
            log = ReadFile(log_path_);
            return std::regex_search(log, match, accepting);
          },
          30000)) {
    error_ = "s_server did not start: " + log;
    return;
  }
  port_ = std::stoi(match[1]);
}

TlsOrigin::~TlsOrigin() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string TlsOrigin::Log() const { return log_path_.empty() ? "" : ReadFile(log_path_); }

}  // namespace zelt::test
