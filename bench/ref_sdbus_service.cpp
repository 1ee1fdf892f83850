// Reference for the D-Bus, start-up, idle and socket benchmarks: a minimal
// sd-bus service on one thread. It connects to the session bus, exports
// HasTimer and GetTimer of quorvel.Dozewick.Controller at /quorvel/Dozewick
// (always "no timer"), owns a bus name, then optionally listens on a Unix
// socket and answers every line with {"ok":true,"result":false}. Everything
// runs on one sd-event loop; no other thread is ever started.
//
//   ref_sdbus_service <bus name> [socket path]      (bus: DBUS_SESSION_BUS_ADDRESS)
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int hasTimer(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "b", 0); }

int getTimer(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "(bxxbx)", 0, int64_t{0}, int64_t{0}, 0, int64_t{0});
}

const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("HasTimer", "", "b", hasTimer, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTimer", "", "(bxxbx)", getTimer, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

struct Client {
  sd_event_source* source = nullptr;
  std::string in;
};

int onClient(sd_event_source* s, int fd, uint32_t, void* data) {
  auto* c = static_cast<Client*>(data);
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n <= 0) {
    sd_event_source_unref(s);
    close(fd);
    delete c;
    return 0;
  }
  c->in.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = c->in.find('\n')) != std::string::npos) {
    c->in.erase(0, nl + 1);
    static const char answer[] = "{\"ok\":true,\"result\":false}\n";
    if (send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0) break;
  }
  return 0;
}

int onListener(sd_event_source* s, int fd, uint32_t, void*) {
  int cfd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (cfd < 0) return 0;
  auto* c = new Client;
  if (sd_event_add_io(sd_event_source_get_event(s), &c->source, cfd, EPOLLIN, onClient, c) < 0) {
    close(cfd);
    delete c;
  }
  return 0;
}

std::string errText(int err) {
  char buf[256];
  return strerror_r(err, buf, sizeof buf);
}

int fail(const char* what, int r) {
  std::fprintf(stderr, "ref_sdbus_service: %s: %s\n", what, errText(-r).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ref_sdbus_service <bus name> [socket path]\n");
    return 2;
  }
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  sd_event* event = nullptr;
  int r = sd_event_default(&event);
  if (r < 0) return fail("sd_event_default", r);
  sd_bus* bus = nullptr;
  if ((r = sd_bus_new(&bus)) < 0) return fail("sd_bus_new", r);
  if ((r = sd_bus_set_address(bus, address)) < 0) return fail("sd_bus_set_address", r);
  sd_bus_set_bus_client(bus, 1);
  if ((r = sd_bus_start(bus)) < 0) return fail("sd_bus_start", r);
  if ((r = sd_bus_add_object_vtable(bus, nullptr, "/quorvel/Dozewick", "quorvel.Dozewick.Controller", kVTable,
                                    nullptr)) < 0) {
    return fail("sd_bus_add_object_vtable", r);
  }
  // A start-up call, made before the loop runs.
  if ((r = sd_bus_request_name(bus, argv[1], 0)) < 0) return fail("sd_bus_request_name", r);
  if ((r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL)) < 0) return fail("sd_bus_attach_event", r);
  if (argc == 3) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, argv[2], sizeof sa.sun_path - 1);
    unlink(argv[2]);
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 128) != 0) {
      std::perror("ref_sdbus_service: listen");
      return 1;
    }
    if ((r = sd_event_add_io(event, nullptr, lfd, EPOLLIN, onListener, nullptr)) < 0) return fail("add_io", r);
  }
  r = sd_event_loop(event);
  return r < 0 ? fail("sd_event_loop", r) : 0;
}
