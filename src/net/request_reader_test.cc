#include "net/request_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/zelt_process.h"

namespace zelt {
namespace {

// The client's side of a connection that ReadRequest reads, fed by a
// thread in pieces with pauses, as a browser's segments arrive.
std::string ReadPieces(const std::vector<std::string>& pieces, bool close_after,
                       int timeout_ms = 20000) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::thread client([&] {
    for (const std::string& piece : pieces) {
      ::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL);
      ::usleep(50 * 1000);
    }
    if (close_after) ::shutdown(fds[1], SHUT_WR);
  });
  SocketConnection connection(fds[0]);
  TWinSocketStream stream(&connection, timeout_ms);
  std::string request = ReadRequest(stream);
  client.join();
  ::close(fds[1]);
  return request;
}

TEST(ReadRequestTest, ReadsUntilTheHeaderBlockEnds) {
  // In three pieces, the empty line cut in two; what came with the end
  // (a body's start) is part of what was read.
  EXPECT_EQ(ReadPieces({"GET http://h/ HTTP/1.1\r\nHo", "st: h\r\n\r", "\nbody"}, false),
            "GET http://h/ HTTP/1.1\r\nHost: h\r\n\r\nbody");
  EXPECT_EQ(ReadPieces({"GET http://h/ HTTP/1.0\n", "\n"}, false), "GET http://h/ HTTP/1.0\n\n");
  // A client that stops half way: what came, without an end.
  EXPECT_EQ(ReadPieces({"GET http://h/ HTTP/1.1\r\n"}, true), "GET http://h/ HTTP/1.1\r\n");
  // The wait is for the whole block, not for each read: a client that
  // trickles a byte every 50 ms is cut off when the time is up.
  const std::vector<std::string> trickle(40, "a");
  EXPECT_LT(ReadPieces(trickle, false, 600).size(), trickle.size());
  // Never more than 10000 bytes, whatever keeps coming.
  const std::string endless(6000, 'x');
  EXPECT_EQ(ReadPieces({"GET http://h/ HTTP/1.1\r\nX: " + endless, endless, endless}, false).size(),
            10000u);
}

}  // namespace
}  // namespace zelt
