// Reference for the socket benchmarks: a bare line server on a Unix stream
// socket, one thread, one epoll, non-blocking sockets.
//
//   ref_line_server <socket path> [--slot]
//
// Lines are framed as the daemon frames them (line feed, an optional carriage
// return before it, at most 64 KiB). Every line is answered by writing it back
// to its sender. A line "broadcast <text>" is also followed by "<text>" written
// to every connected client (the sender included), as an event is.
// With --slot, lines that begin with "create" and "cancel" share one slot, as
// clients racing for one timer do: a "create" into the empty slot (a "cancel"
// of the full one) is answered {"ok":true} and followed by an event line to
// every client; otherwise it is refused with an error answer and no event.
// Each client has an output queue: the server never waits for a client, reads
// no more from a client whose queue is not empty, and drops a client whose
// queue passes 1 MiB.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

constexpr size_t kMaxLine = size_t{64} * 1024;
constexpr size_t kMaxQueue = size_t{1024} * 1024;

struct Client {
  std::string in;
  std::string out;
  bool reading = true;
};

int epfd;
std::unordered_map<int, Client> clients;
bool slotMode = false;
bool slotFull = false;

void drop(int fd) {
  epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  clients.erase(fd);
}

// Writes what the queue holds; watches for writability while some is left.
// False when the client was dropped.
bool flush(int fd, Client& c) {
  while (!c.out.empty()) {
    ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) {
      drop(fd);
      return false;
    }
    c.out.erase(0, static_cast<size_t>(n));
  }
  if (c.out.size() > kMaxQueue) {
    drop(fd);
    return false;
  }
  bool reading = c.out.empty();
  if (reading != c.reading || !c.out.empty()) {
    epoll_event ev{};
    ev.events = reading ? EPOLLIN : EPOLLOUT;
    ev.data.fd = fd;
    epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
    c.reading = reading;
  }
  return true;
}

void broadcast(const std::string& text) {
  // Queue to all first, then write, so a slow client delays nobody.
  for (auto& [fd, c] : clients) c.out += text;
  for (auto it = clients.begin(); it != clients.end();) {
    int fd = it->first;
    ++it;
    flush(fd, clients[fd]);
  }
}

void readable(int fd) {
  Client& c = clients[fd];
  char buf[16384];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    drop(fd);
    return;
  }
  c.in.append(buf, static_cast<size_t>(n));
  size_t start = 0;
  std::string events;
  for (;;) {
    size_t nl = c.in.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = c.in.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = nl + 1;
    const bool create = line.rfind("create", 0) == 0;
    if (slotMode && (create || line.rfind("cancel", 0) == 0)) {
      if (create != slotFull) {
        slotFull = create;
        c.out += "{\"ok\":true}\n";
        events += create ? "{\"event\":\"TimerConfigured\"}\n" : "{\"event\":\"TimerRemoved\"}\n";
      } else {
        c.out += create ? "{\"ok\":false,\"error\":{\"name\":\"quorvel.Dozewick.Error.TimerAlreadyExists\"}}\n"
                        : "{\"ok\":false,\"error\":{\"name\":\"quorvel.Dozewick.Error.TimerNotFound\"}}\n";
      }
      continue;
    }
    c.out += line;
    c.out += '\n';
    if (line.rfind("broadcast ", 0) == 0) events += line.substr(10) + "\n";
  }
  c.in.erase(0, start);
  if (c.in.size() >= kMaxLine) {
    drop(fd);
    return;
  }
  if (!flush(fd, c)) return;
  if (!events.empty()) broadcast(events);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[2], "--slot") == 0) slotMode = true;
  if (argc != 2 && !slotMode) {
    std::fprintf(stderr, "usage: ref_line_server <socket path> [--slot]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, argv[1], sizeof sa.sun_path - 1);
  unlink(argv[1]);
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 4096) != 0) {
    std::perror("ref_line_server: listen");
    return 1;
  }
  epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = lfd;
  epoll_ctl(epfd, EPOLL_CTL_ADD, lfd, &lev);
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(epfd, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return 1;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (cfd < 0) break;  // EAGAIN, or a passing EMFILE: tried again on the next wake-up
          clients[cfd] = Client{};
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = cfd;
          epoll_ctl(epfd, EPOLL_CTL_ADD, cfd, &ev);
        }
        continue;
      }
      if (!clients.count(fd)) continue;
      if (events[i].events & (EPOLLERR | EPOLLHUP)) {
        drop(fd);
        continue;
      }
      if (events[i].events & EPOLLOUT) {
        flush(fd, clients[fd]);
      } else if (events[i].events & EPOLLIN) {
        readable(fd);
      }
    }
  }
}
