#include "app/dbus_controller.h"

#include <gio/gio.h>

#include <utility>

#include "base/task.h"
#include "bus/export.h"
#include "bus/gptr.h"

namespace hushmere::app {
namespace {

constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* kUnknownObjectName = "org.freedesktop.DBus.Error.UnknownObject";

// The introspection data format's document type declaration.
constexpr const char* kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

// A description of an object, from which both the served document and the
// interface descriptions GDBus checks calls against are made.
struct ArgDesc {
  std::string name;  // empty: no name attribute
  std::string type;
  std::string direction;
};
struct MemberDesc {
  std::string element;  // "method" or "signal"
  std::string name;
  std::vector<ArgDesc> args;
};
struct InterfaceDesc {
  std::string name;
  std::vector<MemberDesc> members;
};

InterfaceDesc introspectableDesc() {
  return {kIntrospectableInterface, {{"method", "Introspect", {{"out", "s", "out"}}}}};
}

InterfaceDesc peerDesc() {
  return {"org.freedesktop.DBus.Peer",
          {{"method", "Ping", {}}, {"method", "GetMachineId", {{"machine_uuid", "s", "out"}}}}};
}

// The bus methods in order of their names, then the signals in the order of
// the engine's hooks. Arguments carry no names.
InterfaceDesc controllerDesc() {
  return {kDBusInterface,
          {
              {"method", "CancelTimer", {}},
              {"method", "CreateTimer", {{"", "x", "in"}, {"", "b", "in"}, {"", "x", "in"}}},
              {"method", "GetTimer", {{"", "(bxxbx)", "out"}}},
              {"method", "HasTimer", {{"", "b", "out"}}},
              {"signal", "TimerFired", {}},
              {"signal", "TimerRemoved", {}},
              {"signal", "TimerConfigured", {}},
          }};
}

std::string attr(const std::string& key, const std::string& value) {
  std::string out = " " + key + "=\"";
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// No XML declaration, no white space between elements, every element closed
// by an explicit end tag, attributes in the order name, type, direction. The
// Peer interface, which GDBus answers itself, is described last.
std::string renderDocument(const std::string& path, const std::vector<InterfaceDesc>& interfaces) {
  std::string doc = kDoctype;
  doc += "<node" + attr("name", path) + ">";
  std::vector<InterfaceDesc> all = interfaces;
  all.push_back(peerDesc());
  for (const InterfaceDesc& iface : all) {
    doc += "<interface" + attr("name", iface.name) + ">";
    for (const MemberDesc& m : iface.members) {
      doc += "<" + m.element + attr("name", m.name) + ">";
      for (const ArgDesc& a : m.args) {
        doc += "<arg";
        if (!a.name.empty()) doc += attr("name", a.name);
        doc += attr("type", a.type) + attr("direction", a.direction) + "></arg>";
      }
      doc += "</" + m.element + ">";
    }
    doc += "</interface>";
  }
  return doc + "</node>";
}

// Parsed once from the document and kept for the life of the process:
// exported objects refer to its interface descriptions.
GDBusNodeInfo* nodeInfo() {
  static GDBusNodeInfo* const info = [] {
    GError* raw = nullptr;
    GDBusNodeInfo* parsed = g_dbus_node_info_new_for_xml(DBusIntrospectionDocument().c_str(), &raw);
    bus::GUniquePtr<GError> error(raw);
    if (!parsed) g_error("introspection document does not parse: %s", error->message);
    return parsed;
  }();
  return info;
}

GDBusInterfaceInfo* interfaceInfo(const char* name) {
  return g_dbus_node_info_lookup_interface(nodeInfo(), name);
}

void answer(bus::MethodCall& call, const OptionalDBusError& err, GVariant* out = nullptr) {
  if (err) {
    if (out) bus::AdoptVariant(out);
    call.ReturnError(err->Name, err->Body);
    return;
  }
  call.Return(out);
}

// Runs on the call's own task. GDBus has already checked the interface, the
// method and the argument types.
void serve(DBusController& controller, bus::MethodCall call) {
  const std::string method = call.Method();
  if (method == "CancelTimer") {
    answer(call, controller.CancelTimer());
  } else if (method == "CreateTimer") {
    gint64 fireInSeconds = 0;
    gboolean waitForTrackFinish = FALSE;
    gint64 maxWaitSeconds = 0;
    g_variant_get(call.Parameters(), "(xbx)", &fireInSeconds, &waitForTrackFinish, &maxWaitSeconds);
    answer(call, controller.CreateTimer(fireInSeconds, waitForTrackFinish != FALSE, maxWaitSeconds));
  } else if (method == "GetTimer") {
    auto [config, err] = controller.GetTimer();
    answer(call, err,
           g_variant_new("((bxxbx))", static_cast<gboolean>(config.Exists), static_cast<gint64>(config.FireAtUnix),
                         static_cast<gint64>(config.CreatedAtUnix), static_cast<gboolean>(config.WaitForTrackFinish),
                         static_cast<gint64>(config.MaxWaitSeconds)));
  } else if (method == "HasTimer") {
    auto [has, err] = controller.HasTimer();
    answer(call, err, g_variant_new("(b)", static_cast<gboolean>(has)));
  }
  // Any other method is not in the interface description; GDBus answered it.
}

void emitOnTask(std::shared_ptr<base::Logger> logger, bus::Connection connection, const char* signal) {
  base::Go([logger = std::move(logger), connection = std::move(connection), signal] {
    if (base::Error err = bus::EmitSignal(connection, kDBusObjectPath, kDBusInterface, signal)) {
      logger->Warn("Failed to emit event", {{"event", signal}, {"err", err}});
    }
  });
}

}  // namespace

const std::string& DBusIntrospectionDocument() {
  static const std::string* const doc =
      new std::string(renderDocument(kDBusObjectPath, {introspectableDesc(), controllerDesc()}));
  return *doc;
}

DBusController::DBusController(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                               base::Clock now)
    : logger_(logger), timer_(timer), now_(now), operations_(logger, timer, now, kDBusWords) {}

// Withdraws the objects and stops the dispatcher; the callbacks left in the
// engine hold nothing of the controller.
DBusController::~DBusController() = default;

OptionalDBusError DBusController::CancelTimer() { return toDBusError(operations_.CancelTimer()); }

OptionalDBusError DBusController::CreateTimer(int64_t fireInSeconds, bool waitForTrackFinish,
                                              int64_t maxWaitSeconds) {
  return toDBusError(operations_.CreateTimer(fireInSeconds, waitForTrackFinish, maxWaitSeconds));
}

base::Result<dto::DBusTimerConfig, OptionalDBusError> DBusController::GetTimer() {
  return {operations_.GetTimer(), std::nullopt};
}

base::Result<bool, OptionalDBusError> DBusController::HasTimer() { return {operations_.HasTimer(), std::nullopt}; }

base::Error DBusController::Register(const std::vector<std::any>& arguments) {
  bus::Connection connection;
  for (const std::any& argument : arguments) {
    const auto* candidate = std::any_cast<bus::Connection>(&argument);
    if (candidate && *candidate) {
      connection = *candidate;
      break;
    }
  }
  if (!connection) return base::Error::New("you must pass D-Bus connection as one of the arguments");

  if (!dispatcher_) dispatcher_ = bus::Dispatcher::Start();
  // Calls hold the controller only while they run, on their own task: a weak
  // reference here keeps the exported object from keeping its owner alive.
  std::weak_ptr<DBusController> self = weak_from_this();
  auto [controllerObject, exportErr] =
      bus::Export(connection, dispatcher_, kDBusObjectPath, interfaceInfo(kDBusInterface), [self](bus::MethodCall call) {
        if (std::shared_ptr<DBusController> controller = self.lock()) {
          serve(*controller, std::move(call));
        } else {
          call.ReturnError(kUnknownObjectName, {"the controller is gone"});
        }
      });
  if (exportErr) return base::Error::Wrap("failed to export controller to dbus", exportErr);
  controllerObject_ = std::move(controllerObject);

  auto [introspectionObject, introspectErr] =
      bus::Export(connection, dispatcher_, kDBusObjectPath, interfaceInfo(kIntrospectableInterface),
                  [](bus::MethodCall call) {
                    call.Return(g_variant_new("(s)", DBusIntrospectionDocument().c_str()));
                  });
  if (introspectErr) return base::Error::Wrap("failed to export introspection", introspectErr);
  introspectionObject_ = std::move(introspectionObject);

  auto [reply, requestErr] = bus::RequestName(connection, kDBusBusName, kDBusNameFlags);
  if (requestErr) return base::Error::Wrap("failed to request dbus name", requestErr);
  constexpr uint32_t kPrimaryOwner = 1;
  if (reply != kPrimaryOwner) {
    return base::Error::New(std::string("name already taken, another instance is running: ") + kDBusBusName);
  }

  if (callbacks_) timer_->RemoveCallbacks(callbacks_);
  callbacks_ = createCallbacks(connection);
  timer_->AddCallbacks(callbacks_);
  return {};
}

base::Error DBusController::Close() {
  if (callbacks_ && timer_) {
    timer_->RemoveCallbacks(callbacks_);
    logger_->Info("D-Bus controller closed");
  }
  return {};
}

std::shared_ptr<timer::Callbacks> DBusController::createCallbacks(const bus::Connection& connection) {
  auto hook = [logger = logger_, connection](const char* signal) {
    return [logger, connection, signal] { emitOnTask(logger, connection, signal); };
  };
  auto callbacks = std::make_shared<timer::Callbacks>();
  callbacks->OnFired = hook("TimerFired");
  callbacks->OnTimerRemoved = hook("TimerRemoved");
  callbacks->OnConfigured = hook("TimerConfigured");
  return callbacks;
}

std::shared_ptr<Controller<OptionalDBusError>> NewDBusController(std::shared_ptr<base::Logger> logger,
                                                                 std::shared_ptr<timer::Timer> timer,
                                                                 base::Clock now) {
  return std::make_shared<DBusController>(std::move(logger), std::move(timer), std::move(now));
}

}  // namespace hushmere::app
