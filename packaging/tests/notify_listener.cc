// Test helper: stands in for systemd's side of NOTIFY_SOCKET. Binds a Unix
// datagram socket at the path given, prints "ready" once bound, then one
// line per notice received, with "\n" inside a notice written as "\\n" (and
// "\\" as "\\\\"). Exits when its standard input closes, or after 120 s so
// that it always ends by itself.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH\n", argv[0]);
    return 2;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof(address.sun_path)) {
    std::fprintf(stderr, "socket path too long\n");
    return 2;
  }
  std::strcpy(address.sun_path, argv[1]);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    std::perror("bind");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pollfd fds[2] = {{fd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) < 0) break;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char sink[256];
      if (::read(STDIN_FILENO, sink, sizeof sink) <= 0) break;
    }
    if (fds[0].revents & POLLIN) {
      char buffer[4096];
      ssize_t size = ::recv(fd, buffer, sizeof buffer, 0);
      if (size < 0) break;
      std::string line;
      for (ssize_t i = 0; i < size; ++i) {
        if (buffer[i] == '\n')
          line += "\\n";
        else if (buffer[i] == '\\')
          line += "\\\\";
        else
          line += buffer[i];
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
    }
  }
  ::close(fd);
  ::unlink(argv[1]);
  return 0;
}
