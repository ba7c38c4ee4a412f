// The yardstick of the load benchmark: sends a file through a plain loopback TCP connection to a
// sink that discards it, as fast as the plain path goes (8 MiB reads of the file, each written
// whole; the sink reads 8 MiB at a time), and prints the bytes and the seconds from the first
// read to the sink's end of stream:
//
//   vorn-tcp-copy FILE   ->   "BYTES SECONDS"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

constexpr size_t CHUNK = 8u << 20;

bool send_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vorn-tcp-copy FILE\n");
    return 2;
  }
  int file = ::open(argv[1], O_RDONLY);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (file < 0 || listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    std::perror("vorn-tcp-copy");
    return 1;
  }
  size_t sunk = 0;
  std::thread sink([&] {
    int s = ::accept(listener, nullptr, nullptr);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[CHUNK]);
    for (ssize_t r; (r = ::recv(s, buf.get(), CHUNK, 0)) > 0;) sunk += static_cast<size_t>(r);
    ::close(s);
  });
  int out = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(out, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::perror("vorn-tcp-copy: connect");
    return 1;
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[CHUNK]);
  auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  for (ssize_t r; (r = ::read(file, buf.get(), CHUNK)) > 0; sent += static_cast<size_t>(r))
    if (!send_all(out, buf.get(), static_cast<size_t>(r))) return 1;
  ::shutdown(out, SHUT_WR);
  sink.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(out);
  if (sunk != sent) return 1;
  std::printf("%zu %.6f\n", sent, secs);
  return 0;
}
