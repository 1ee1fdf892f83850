// Reference for the D-Bus, start-up and idle benchmarks: a minimal GIO
// daemon. It connects to the session bus, exports HasTimer and GetTimer of
// quorvel.Dozewick.Controller at /quorvel/Dozewick (always "no timer"), owns
// a bus name, then optionally listens on a Unix socket and answers every line
// with {"ok":true,"result":false}. Everything runs on the main loop.
//
//   ref_gio_service <bus name> [socket path]      (bus: DBUS_SESSION_BUS_ADDRESS)
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The single interface here is the one registered below as node->interfaces[0]; GetTimer's out
// tuple is (bxxbx).
const char kIntrospection[] = R"xml(<node>
  <interface name="quorvel.Dozewick.Controller">
    <method name="GetTimer"><arg type="(bxxbx)" direction="out"/></method>
    <method name="HasTimer"><arg type="b" direction="out"/></method>
  </interface>
</node>)xml";

// Only the method name is looked at: HasTimer returns false, and any other method gets a GetTimer
// tuple of false and zeros, which is the "no timer" answer.
void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                GDBusMethodInvocation* invocation, gpointer) {
  if (g_str_equal(method, "HasTimer")) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("((bxxbx))", FALSE, static_cast<gint64>(0), static_cast<gint64>(0), FALSE,
                                  static_cast<gint64>(0)));
  }
}

const GDBusInterfaceVTable kVTable = {methodCall, nullptr, nullptr, {nullptr}};

// The in buffer holds the bytes of an incomplete line between reads, so a line split across reads
// is answered once.
struct Client {
  int fd;
  std::string in;
};

// Line contents are ignored: each complete line is erased and answered with the same fixed reply.
// On end of stream or a read error the fd is closed, the Client freed and the source removed. A
// failed send stops answering the rest of this read, but the source stays in place.
gboolean onClient(gint fd, GIOCondition, gpointer data) {
  auto* c = static_cast<Client*>(data);
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n <= 0) {
    close(fd);
    delete c;
    return G_SOURCE_REMOVE;
  }
  c->in.append(buf, static_cast<size_t>(n));
  size_t nl;
  while ((nl = c->in.find('\n')) != std::string::npos) {
    c->in.erase(0, nl + 1);
    static const char answer[] = "{\"ok\":true,\"result\":false}\n";
    if (send(fd, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0) break;
  }
  return G_SOURCE_CONTINUE;
}

// A failed accept is ignored and the listener keeps watching; each accepted client gets its own fd
// source, which owns its Client.
gboolean onListener(gint fd, GIOCondition, gpointer) {
  int cfd = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (cfd >= 0) g_unix_fd_add(cfd, G_IO_IN, onClient, new Client{cfd, {}});
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: ref_gio_service <bus name> [socket path]\n");
    return 2;
  }
  GError* err = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) {
    std::fprintf(stderr, "ref_gio_service: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  if (!g_dbus_connection_register_object(conn, "/quorvel/Dozewick", node->interfaces[0], &kVTable, nullptr, nullptr,
                                         &err)) {
    std::fprintf(stderr, "ref_gio_service: %s\n", err->message);
    return 1;
  }
  // Flag 4 is DO_NOT_QUEUE, so the call fails fast instead of waiting in line when another
  // connection already owns the name.
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", argv[1], 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  guint32 code = 0;
  if (reply) g_variant_get(reply, "(u)", &code);
  // Reply code 1 is primary owner; a failed call leaves code at 0 and ends the same way.
  if (code != 1) {
    std::fprintf(stderr, "ref_gio_service: cannot own %s\n", argv[1]);
    return 1;
  }
  g_variant_unref(reply);
  if (argc == 3) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, argv[2], sizeof sa.sun_path - 1);
    // Removes a socket left by an earlier run, which would otherwise make bind fail.
    unlink(argv[2]);
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(lfd, 128) != 0) {
      std::perror("ref_gio_service: listen");
      return 1;
    }
    g_unix_fd_add(lfd, G_IO_IN, onListener, nullptr);
  }
  // The loop never quits, so the process runs until a signal ends it.
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
