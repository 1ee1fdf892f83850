// What a D-Bus client sees of the daemon, byte for byte: the reply to every
// method of its object, to the standard interfaces, to ancestor and unknown
// paths, and to calls with wrong arguments, compared with a recorded file.
// Whatever bus library the daemon is built on, these answers must not change.
//
// HUSHMERE_RECORD_REPLIES=1 writes the file anew instead of comparing.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_runner.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace hushmere::testing {
namespace {

// The macro must expand to a string literal so the two literals join into one path. The record
// therefore sits in the source tree, and recording overwrites it there rather than in the build
// directory.
const char* const kRecordFile = HUSHMERE_SOURCE_DIR "/tests/daemon/wire_replies.txt";

// One call per row. The label starts the row's output line, so a difference in the record names
// the call that caused it.
struct Exchange {
  std::string label;
  std::string path;
  std::string interface;  // empty: the call carries no interface
  std::string member;
  std::string args;  // GVariant text of the argument tuple; empty: no body
};

// Sends one call and describes its reply: kind, error name, signature and
// body in GVariant text with types, on one line.
std::string exchange(GDBusConnection* conn, const Exchange& e) {
  // An empty interface becomes nullptr, so the message carries no interface field at all. The "no
  // interface" rows depend on this.
  GDBusMessage* call = g_dbus_message_new_method_call("quorvel.Dozewick", e.path.c_str(),
                                                      e.interface.empty() ? nullptr : e.interface.c_str(),
                                                      e.member.c_str());
  // An empty args string sends no body, which is not the same as sending an empty tuple "()".
  if (!e.args.empty()) {
    GError* parseErr = nullptr;
    // No type is given, so GVariant infers the types from the text. For example, "(600, true, 0)"
    // parses as (int32, boolean, int32), which is the "wrong types" row, while the other rows
    // spell out int64.
    GVariant* body = g_variant_parse(nullptr, e.args.c_str(), nullptr, nullptr, &parseErr);
    // A parse failure becomes that row's output line instead of aborting, so the comparison fails
    // at the faulty label. The call and the error are freed first.
    if (!body) {
      std::string msg = parseErr->message;
      g_error_free(parseErr);
      g_object_unref(call);
      return "bad test arguments: " + msg;
    }
    // The message sinks the floating reference from g_variant_parse, so body is not unreffed here.
    g_dbus_message_set_body(call, body);
  }
  GError* err = nullptr;
  // This blocks for up to 10000 ms with no main loop. D-Bus error replies come back as messages of
  // error type, so err is set only when no reply arrives at all.
  GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(conn, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                                       10000, nullptr, nullptr, &err);
  g_object_unref(call);
  if (!reply) {
    std::string msg = err->message;
    g_error_free(err);
    return "no reply: " + msg;
  }
  std::ostringstream out;
  // Each reply is summed up as "error <name>" or "return".
  if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
    out << "error " << g_dbus_message_get_error_name(reply);
  } else {
    out << "return";
  }
  // A reply without a body has no signature, and prints as "sig=" with nothing after it.
  const char* signature = g_dbus_message_get_signature(reply);
  out << " sig=" << (signature ? signature : "");
  // The body is printed with type annotations, so a change from int32 to int64 in a reply still
  // differs from the record.
  if (GVariant* body = g_dbus_message_get_body(reply)) {
    gchar* text = g_variant_print(body, TRUE);
    out << " body=" << text;
    g_free(text);
  }
  // The body belongs to the reply and goes with it, which is why it is printed before this unref.
  g_object_unref(reply);
  // The machine's id is not the daemon's to choose.
  static const std::regex kMachineId("'[0-9a-f]{32}'");
  // Every quoted run of 32 lowercase hex digits is masked, not only the GetMachineId reply. That
  // lets the record match on any machine.
  return std::regex_replace(out.str(), kMachineId, "'<machine-id>'");
}

// The rows run in order against one daemon, so the timer state carries over between them. "has,
// none" comes before any create, "has, armed" follows "create", "create again" finds a timer
// already armed, and every row after "cancel" sees no timer.
const std::vector<Exchange>& exchanges() {
  static const std::vector<Exchange> table = {
      {"introspect object", "/quorvel/Dozewick", "org.freedesktop.DBus.Introspectable", "Introspect", ""},
      {"introspect root", "/", "org.freedesktop.DBus.Introspectable", "Introspect", ""},
      {"introspect parent", "/quorvel", "org.freedesktop.DBus.Introspectable", "Introspect", ""},
      {"introspect child", "/quorvel/Dozewick/child", "org.freedesktop.DBus.Introspectable", "Introspect", ""},
      {"introspect elsewhere", "/elsewhere", "org.freedesktop.DBus.Introspectable", "Introspect", ""},
      {"introspect with an argument", "/quorvel/Dozewick", "org.freedesktop.DBus.Introspectable", "Introspect",
       "('x',)"},
      {"ping object", "/quorvel/Dozewick", "org.freedesktop.DBus.Peer", "Ping", ""},
      {"ping elsewhere", "/elsewhere", "org.freedesktop.DBus.Peer", "Ping", ""},
      {"machine id", "/quorvel/Dozewick", "org.freedesktop.DBus.Peer", "GetMachineId", ""},
      {"has, none", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "HasTimer", ""},
      {"get, none", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "GetTimer", ""},
      {"cancel, none", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CancelTimer", ""},
      {"create in the past", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CreateTimer",
       "(int64 -10, false, int64 0)"},
      {"create, two arguments", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CreateTimer",
       "(int64 600, true)"},
      {"create, wrong types", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CreateTimer",
       "(600, true, 0)"},
      {"create, no arguments", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CreateTimer", ""},
      {"create", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CreateTimer", "(int64 600, true, int64 0)"},
      {"has, armed", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "HasTimer", ""},
      {"create again", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CreateTimer",
       "(int64 600, true, int64 0)"},
      {"cancel", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "CancelTimer", ""},
      {"has with an argument", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "HasTimer", "('x',)"},
      {"get with an argument", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "GetTimer", "(true,)"},
      {"unknown method", "/quorvel/Dozewick", "quorvel.Dozewick.Controller", "Close", ""},
      {"unknown interface", "/quorvel/Dozewick", "org.example.Nothing", "HasTimer", ""},
      {"no interface", "/quorvel/Dozewick", "", "HasTimer", ""},
      {"no interface, unknown method", "/quorvel/Dozewick", "", "Register", ""},
      {"controller method elsewhere", "/elsewhere", "quorvel.Dozewick.Controller", "HasTimer", ""},
      {"controller method at root", "/", "quorvel.Dozewick.Controller", "HasTimer", ""},
      {"property get", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "Get",
       "('quorvel.Dozewick.Controller', 'Timer')"},
      {"property get all", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "GetAll",
       "('quorvel.Dozewick.Controller',)"},
      {"property get all, other interface", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "GetAll",
       "('org.example.Nothing',)"},
      {"property set", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "Set",
       "('quorvel.Dozewick.Controller', 'Timer', <1>)"},
      {"object manager", "/quorvel/Dozewick", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", ""},
      {"property get, wrong arguments", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "Get",
       "('quorvel.Dozewick.Controller',)"},
      {"property get, introspection interface", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "Get",
       "('org.freedesktop.DBus.Introspectable', 'x')"},
      {"property get all, introspection interface", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties",
       "GetAll", "('org.freedesktop.DBus.Introspectable',)"},
      {"property get all, peer interface", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "GetAll",
       "('org.freedesktop.DBus.Peer',)"},
      {"property get, other interface", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "Get",
       "('org.example.Nothing', 'x')"},
      {"property set, wrong arguments", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "Set",
       "('quorvel.Dozewick.Controller', 'Timer')"},
      {"unknown property method", "/quorvel/Dozewick", "org.freedesktop.DBus.Properties", "Frob", ""},
      {"unknown introspection method", "/quorvel/Dozewick", "org.freedesktop.DBus.Introspectable", "Frob", ""},
      {"property get all elsewhere", "/elsewhere", "org.freedesktop.DBus.Properties", "GetAll",
       "('quorvel.Dozewick.Controller',)"},
      {"introspect root with an argument", "/", "org.freedesktop.DBus.Introspectable", "Introspect", "('x',)"},
  };
  return table;
}

// Start-up, the calls and the shutdown all happen before comparing, so a recording run also checks
// the daemon's exit status.
TEST(DBusWire, EveryReplyIsAsRecorded) {
  PrivateBus bus;
  TempDir dir;
  EnvChanges env = DaemonEnv(bus.Address(), dir, dir.File("hushmere.sock"));
  // The socket front-end is switched off, so only the D-Bus object answers. A socket path is still
  // passed to the daemon.
  env["ENABLE_SOCKET_CONTROLLER"] = "0";
  auto daemon = StartDaemon(env);
  // Waiting for this line means the object is exported before the first call, so no row sees an
  // unregistered object. The daemon's stderr is shown if the wait fails.
  ASSERT_TRUE(daemon->WaitForStderr("INFO D-Bus controller registered")) << daemon->Stderr();

  GError* err = nullptr;
  // A message-bus connection registers with the bus as it connects, so calls can be routed to the
  // daemon by its bus name.
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      bus.Address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  ASSERT_NE(conn, nullptr) << err->message;

  std::ostringstream got;
  // Each exchange goes on its own line, "label: summary", in table order.
  for (const Exchange& e : exchanges()) got << e.label << ": " << exchange(conn, e) << "\n";
  g_object_unref(conn);
  EXPECT_EQ(StopDaemon(*daemon), 0);

  const char* record = std::getenv("HUSHMERE_RECORD_REPLIES");
  // Only the exact value "1" records. The test is then skipped rather than passed, so a recording
  // run never counts as a comparison.
  if (record && std::string(record) == "1") {
    std::ofstream(kRecordFile) << got.str();
    GTEST_SKIP() << "recorded " << kRecordFile;
  }
  std::ifstream in(kRecordFile);
  // A missing record is fatal rather than being treated as empty.
  ASSERT_TRUE(in) << "no record at " << kRecordFile;
  std::stringstream want;
  want << in.rdbuf();
  // Line by line, so a difference names its exchange. The record was made
  // when the daemon was built on GDBus, which signed the documents of the
  // paths on the way to the object with its name and version; the documents
  // are the same without that signature.
  static const std::regex kLibrarySignature(R"(<!-- GDBus [0-9.]+ -->\\n)");
  std::istringstream wantLines(want.str()), gotLines(got.str());
  std::string w, g;
  // The loop is driven by the recorded lines: a shorter run fails with "missing", and extra lines
  // are caught after the loop.
  while (std::getline(wantLines, w)) {
    ASSERT_TRUE(std::getline(gotLines, g)) << "missing: " << w;
    // Only the recorded line is stripped of the marker. Since g_variant_print writes a newline
    // inside a string as backslash and n, the pattern matches those two characters and the whole
    // XML reply stays on one line.
    EXPECT_EQ(g, std::regex_replace(w, kLibrarySignature, ""));
  }
  // A line produced by this run that has no recorded counterpart fails here, and the message shows
  // that line.
  EXPECT_FALSE(std::getline(gotLines, g)) << "not recorded: " << g;
}

}  // namespace
}  // namespace hushmere::testing
