#include "app/dbus_controller.h"

#include <gio/gio.h>

#include <utility>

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

// Replies built once: HasTimer answers one of two values, Introspect always
// the same document.
GVariant* boolReply(bool value) {
  static GVariant* const replies[2] = {g_variant_ref_sink(g_variant_new("(b)", FALSE)),
                                       g_variant_ref_sink(g_variant_new("(b)", TRUE))};
  return replies[value ? 1 : 0];
}

GVariant* introspectReply() {
  static GVariant* const reply = g_variant_ref_sink(g_variant_new("(s)", DBusIntrospectionDocument().c_str()));
  return reply;
}

void answer(bus::MethodCall& call, const OptionalDBusError& err, GVariant* out = nullptr) {
  if (err) {
    if (out) bus::AdoptVariant(out);
    call.ReturnError(err->Name, err->Body);
    return;
  }
  call.Return(out);
}

}  // namespace

// The signals of one controller, emitted at once, or held while the
// controller serves a call and emitted right after its reply, so that the
// caller sees the reply before the events its call caused. Lives on the loop
// thread only.
class DBusSignalOutbox {
 public:
  explicit DBusSignalOutbox(std::shared_ptr<base::Logger> logger) : logger_(std::move(logger)) {
    // A call causes one or two events; no allocation on the way.
    held_.reserve(4);
  }

  void SetConnection(bus::Connection connection) { connection_ = std::move(connection); }

  // An engine hook: must not throw into the engine.
  void Post(const char* signal) noexcept {
    if (holding_) {
      try {
        held_.push_back(signal);
        return;
      } catch (...) {
        // No room to hold it: better ahead of the reply than never.
      }
    }
    emit(signal);
  }

  void Hold() { holding_ = true; }

  void Release() noexcept {
    holding_ = false;
    for (const char* signal : held_) emit(signal);
    held_.clear();
  }

 private:
  void emit(const char* signal) noexcept {
    try {
      if (base::Error err = bus::EmitSignal(connection_, kDBusObjectPath, kDBusInterface, signal)) {
        logger_->Warn("Failed to emit event", {{"event", signal}, {"err", err}});
      }
    } catch (...) {
      // Out of memory while reporting a failed signal: nothing left to tell.
    }
  }

  std::shared_ptr<base::Logger> logger_;
  bus::Connection connection_;
  bool holding_ = false;
  std::vector<const char*> held_;  // in the order the engine produced them
};

const std::string& DBusIntrospectionDocument() {
  static const std::string* const doc =
      new std::string(renderDocument(kDBusObjectPath, {introspectableDesc(), controllerDesc()}));
  return *doc;
}

DBusController::DBusController(std::shared_ptr<base::Logger> logger, std::shared_ptr<timer::Timer> timer,
                               base::Clock now)
    : logger_(logger),
      timer_(timer),
      now_(now),
      operations_(logger, timer, now, kDBusWords),
      outbox_(std::make_shared<DBusSignalOutbox>(logger)) {}

// Withdraws the objects; the callbacks left in the engine hold only the
// outbox.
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

void DBusController::dispatch(bus::MethodCall call) {
  // The call may wait in the engine behind a firing; by then the controller
  // may be gone, and an unanswered call is answered with an error when
  // dropped.
  auto parked = std::make_shared<bus::MethodCall>(std::move(call));
  std::weak_ptr<DBusController> self = weak_from_this();
  timer_->Submit([self, parked] {
    if (std::shared_ptr<DBusController> controller = self.lock()) {
      controller->serve(*parked);
    } else {
      parked->ReturnError(kUnknownObjectName, {"the controller is gone"});
    }
  });
}

// GDBus has already checked the interface, the method and the argument types.
void DBusController::serve(bus::MethodCall& call) {
  DBusSignalOutbox& outbox = *outbox_;
  outbox.Hold();
  try {
    const std::string_view method = call.Method();
    if (method == "HasTimer") {
      auto [has, err] = HasTimer();
      answer(call, err, err ? nullptr : boolReply(has));
    } else if (method == "GetTimer") {
      auto [config, err] = GetTimer();
      answer(call, err,
             g_variant_new("((bxxbx))", static_cast<gboolean>(config.Exists),
                           static_cast<gint64>(config.FireAtUnix), static_cast<gint64>(config.CreatedAtUnix),
                           static_cast<gboolean>(config.WaitForTrackFinish),
                           static_cast<gint64>(config.MaxWaitSeconds)));
    } else if (method == "CreateTimer") {
      gint64 fireInSeconds = 0;
      gboolean waitForTrackFinish = FALSE;
      gint64 maxWaitSeconds = 0;
      g_variant_get(call.Parameters(), "(xbx)", &fireInSeconds, &waitForTrackFinish, &maxWaitSeconds);
      answer(call, CreateTimer(fireInSeconds, waitForTrackFinish != FALSE, maxWaitSeconds));
    } else if (method == "CancelTimer") {
      answer(call, CancelTimer());
    }
    // Any other method is not in the interface description; GDBus answered it.
  } catch (...) {
    // Out of memory for this call alone: it gets an error reply unless its
    // answer went out already, and the daemon goes on.
    call.ReturnFailure("out of memory");
  }
  outbox.Release();
}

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

  // The exported object holds the controller weakly, so that it does not
  // keep its owner alive.
  std::weak_ptr<DBusController> self = weak_from_this();
  auto [controllerObject, exportErr] =
      bus::Export(connection, kDBusObjectPath, interfaceInfo(kDBusInterface), [self](bus::MethodCall call) {
        if (std::shared_ptr<DBusController> controller = self.lock()) {
          controller->dispatch(std::move(call));
        } else {
          call.ReturnError(kUnknownObjectName, {"the controller is gone"});
        }
      });
  if (exportErr) return base::Error::Wrap("failed to export controller to dbus", exportErr);
  controllerObject_ = std::move(controllerObject);

  auto [introspectionObject, introspectErr] = bus::Export(
      connection, kDBusObjectPath, interfaceInfo(kIntrospectableInterface),
      [](bus::MethodCall call) { call.Return(introspectReply()); });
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
  outbox_->SetConnection(connection);
  auto hook = [outbox = outbox_](const char* signal) {
    return [outbox, signal] { outbox->Post(signal); };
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
