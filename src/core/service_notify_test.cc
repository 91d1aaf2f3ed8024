/*
 * Checks NotifyServiceManager against a real datagram socket bound in a temporary directory: with
 * NOTIFY_SOCKET unset nothing is sent, and with it set the exact text is delivered.
 */
#include "core/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/files.h"

namespace zelt {
namespace {

TEST(ServiceNotifyTest, SendsToTheNamedSocketOnly) {
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(NotifyServiceManager("READY=1"));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const test::TempDir dir("notify");
  const std::string path = dir.PathOf("socket");
  // A temporary path too long for sun_path would be cut short, so the test stops before binding.
  ASSERT_LT(path.size(), sizeof address.sun_path) << "$TMPDIR is too long for a socket path";
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  EXPECT_TRUE(NotifyServiceManager("STATUS=Invalid argument to time encode"));
  char buffer[128] = {};
  // Does not block, so a missing datagram fails the comparison instead of hanging the test, and a
  // negative n gives empty text.
  const ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0),
            "STATUS=Invalid argument to time encode");
  ::unsetenv("NOTIFY_SOCKET");
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace zelt
