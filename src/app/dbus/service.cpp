#include "app/dbus/service.h"

#include <glib.h>

#include <string_view>
#include <utility>
#include <vector>

namespace hushmere::app {
namespace {

constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";

// The introspection data format's document type declaration.
constexpr const char* kDoctype =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
    "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">";

// A description of an object, from which the served document is made and
// against which calls are checked.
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

// The interfaces served at the object path, Peer aside (the bus library's).
const std::vector<InterfaceDesc>& servedInterfaces() {
  static const auto* const interfaces = new std::vector<InterfaceDesc>{introspectableDesc(), controllerDesc()};
  return *interfaces;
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
// Peer interface, which the bus library answers, is described last.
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

// The in signature of a method, as a tuple type: "(xbx)", "()".
std::string inSignature(const MemberDesc& m) {
  std::string sig = "(";
  for (const ArgDesc& a : m.args) {
    if (a.direction == "in") sig += a.type;
  }
  return sig + ")";
}

// The document of a path that holds no object: its child nodes on the way to
// ours. The format is the one clients of this service have always been given
// there.
std::string ancestorDocument(std::string_view path) {
  std::string doc =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      "                      \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
  const std::string_view object = kDBusObjectPath;
  std::string_view prefix = path == "/" ? std::string_view() : path;
  if (object.size() > prefix.size() + 1 && object.substr(0, prefix.size()) == prefix &&
      object[prefix.size()] == '/') {
    std::string_view rest = object.substr(prefix.size() + 1);
    doc += "  <node name=\"" + std::string(rest.substr(0, rest.find('/'))) + "\"/>\n";
  }
  return doc + "</node>\n";
}

// Quoted as the standard errors quote names: “name”. Appended piece by piece:
// g++ 12 at -O3 warns falsely (-Wrestrict) about a literal + a string.
std::string curly(std::string_view text) {
  std::string out = "\u201c";
  out.append(text).append("\u201d");
  return out;
}

std::string typeMismatch(std::string_view got, const std::string& want) {
  std::string tuple = "(";
  tuple.append(got).append(")");
  std::string out = "Type of message, ";
  out.append(curly(tuple)).append(", does not match expected type ").append(curly(want));
  return out;
}

// Properties of the served interfaces, which have none: every answer is
// the standard one of an object without properties.
void answerProperties(bus::MethodCall& call) {
  const std::string_view member = call.Member();
  const std::string_view sig = call.Signature();
  // A call that fits none of the three methods is told that the interface
  // itself is unknown here.
  if (!(member == "Get" && sig == "ss") && !(member == "GetAll" && sig == "s") && !(member == "Set" && sig == "ssv")) {
    call.ReturnError(kUnknownMethod, {"No such interface " + curly(kPropertiesInterface) + " on object at path " +
                                      std::string(call.Path())});
    return;
  }
  GVariant* params = call.Parameters();
  const char* iface = nullptr;
  const char* property = "";
  if (member == "GetAll") {
    g_variant_get(params, "(&s)", &iface);
  } else {
    g_variant_get_child(params, 0, "&s", &iface);
    g_variant_get_child(params, 1, "&s", &property);
  }
  bool served = false;
  for (const InterfaceDesc& d : servedInterfaces()) served = served || d.name == iface;
  if (!served) {
    call.ReturnError(kInvalidArgs, {"No such interface " + curly(iface)});
    return;
  }
  if (member == "GetAll") {
    call.Return(g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
    return;
  }
  call.ReturnError(kInvalidArgs, {"No such property " + curly(property)});
}

// Calls to paths where no object of ours is: introspection shows the way to
// ours; anything else names the missing object.
void answerElsewhere(bus::MethodCall call) {
  if (call.Interface() == kIntrospectableInterface && call.Member() == "Introspect" && call.Signature().empty()) {
    call.Return(g_variant_new("(s)", ancestorDocument(call.Path()).c_str()));
    return;
  }
  call.ReturnError(kUnknownMethod, {"Object does not exist at path " + curly(call.Path())});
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

const std::string& DBusIntrospectionDocument() {
  static const std::string* const doc = new std::string(renderDocument(kDBusObjectPath, servedInterfaces()));
  return *doc;
}

DBusService::DBusService(std::shared_ptr<base::Logger> logger, std::shared_ptr<Operations> operations)
    : logger_(std::move(logger)), operations_(std::move(operations)) {}

DBusService::~DBusService() {
  if (subscription_) operations_->Events()->Unsubscribe(*subscription_);
}

base::Error DBusService::Register(const bus::ConnectionPtr& connection) {
  connection_ = connection;
  // The objects hold the service weakly, so that they do not keep it alive.
  std::weak_ptr<DBusService> self = weak_from_this();
  auto [object, exportErr] = bus::AddObject(connection, kDBusObjectPath, [self](bus::MethodCall call) {
    if (std::shared_ptr<DBusService> service = self.lock()) {
      service->dispatch(std::move(call));
    } else {
      call.ReturnError(kUnknownObject, {"the controller is gone"});
    }
  });
  if (exportErr) return base::Error::Wrap("failed to export controller to dbus", exportErr);
  object_ = std::move(object);
  auto [elsewhere, elsewhereErr] = bus::AddFallback(connection, "/", answerElsewhere);
  if (elsewhereErr) return base::Error::Wrap("failed to export introspection", elsewhereErr);
  elsewhere_.push_back(std::move(elsewhere));
  const std::string objectPath = kDBusObjectPath;
  for (size_t slash = objectPath.find('/', 1); slash != std::string::npos; slash = objectPath.find('/', slash + 1)) {
    auto [ancestor, ancestorErr] = bus::AddObject(connection, objectPath.substr(0, slash), answerElsewhere);
    if (ancestorErr) return base::Error::Wrap("failed to export introspection", ancestorErr);
    elsewhere_.push_back(std::move(ancestor));
  }

  auto [reply, requestErr] = bus::RequestName(connection, kDBusBusName, kDBusNameFlags);
  if (requestErr) return base::Error::Wrap("failed to request dbus name", requestErr);
  constexpr uint32_t kPrimaryOwner = 1;
  if (reply != kPrimaryOwner) {
    return base::Error::New(std::string("name already taken, another instance is running: ") + kDBusBusName);
  }
  if (subscription_) operations_->Events()->Unsubscribe(*subscription_);
  subscription_ = operations_->Events()->Subscribe([this](Event event) { emit(event); });
  registered_ = true;
  return {};
}

base::Error DBusService::Close() {
  if (subscription_) operations_->Events()->Unsubscribe(*subscription_);
  subscription_.reset();
  if (registered_) logger_->Info("D-Bus controller closed");
  return {};
}

void DBusService::emit(Event event) noexcept {
  try {
    if (base::Error err = bus::EmitSignal(connection_, kDBusObjectPath, kDBusInterface, EventName(event))) {
      logger_->Warn("Failed to emit event", {{"event", EventName(event)}, {"err", err}});
    }
  } catch (...) {
    // Out of memory while reporting a failed signal: nothing left to tell.
  }
}

void DBusService::dispatch(bus::MethodCall call) {
  // Wrong paths through the interfaces are answered at once, as the bus
  // library would; only the controller's own methods wait for a firing.
  const std::string_view iface = call.Interface();
  if (iface.empty()) {
    call.ReturnError(kUnknownMethod, {"Object does not exist at path " + curly(call.Path())});
    return;
  }
  if (iface == kPropertiesInterface) {
    answerProperties(call);
    return;
  }
  if (iface == kIntrospectableInterface) {
    if (call.Member() != "Introspect") {
      call.ReturnError(kUnknownMethod, {"No such method " + curly(call.Member())});
    } else if (!call.Signature().empty()) {
      call.ReturnError(kInvalidArgs, {typeMismatch(call.Signature(), "()")});
    } else {
      call.Return(g_variant_new("(s)", DBusIntrospectionDocument().c_str()));
    }
    return;
  }
  if (iface != kDBusInterface) {
    call.ReturnError(kUnknownMethod,
                     {"No such interface " + curly(iface) + " on object at path " + std::string(call.Path())});
    return;
  }
  const MemberDesc* method = nullptr;
  for (const InterfaceDesc& d : servedInterfaces()) {
    if (d.name != kDBusInterface) continue;
    for (const MemberDesc& m : d.members) {
      if (m.element == "method" && m.name == call.Member()) method = &m;
    }
  }
  if (!method) {
    call.ReturnError(kUnknownMethod, {"No such method " + curly(call.Member())});
    return;
  }
  const std::string want = inSignature(*method);
  if ("(" + std::string(call.Signature()) + ")" != want) {
    call.ReturnError(kInvalidArgs, {typeMismatch(call.Signature(), want)});
    return;
  }
  // The call may wait in the engine behind a firing; by then the service may
  // be gone, and an unanswered call is answered with an error when dropped.
  auto parked = std::make_shared<bus::MethodCall>(std::move(call));
  std::weak_ptr<DBusService> self = weak_from_this();
  operations_->Submit([self, parked] {
    if (std::shared_ptr<DBusService> service = self.lock()) {
      service->serve(*parked);
    } else {
      parked->ReturnError(kUnknownObject, {"the controller is gone"});
    }
  });
}

// The interface, the method and the argument types are checked already.
void DBusService::serve(bus::MethodCall& call) {
  Operations& ops = *operations_;
  try {
    const std::string_view method = call.Member();
    if (method == "HasTimer") {
      answer(call, std::nullopt, g_variant_new("(b)", static_cast<gboolean>(ops.HasTimer())));
    } else if (method == "GetTimer") {
      dto::DBusTimerConfig config = ops.GetTimer();
      answer(call, std::nullopt,
             g_variant_new("((bxxbx))", static_cast<gboolean>(config.Exists), static_cast<gint64>(config.FireAtUnix),
                           static_cast<gint64>(config.CreatedAtUnix), static_cast<gboolean>(config.WaitForTrackFinish),
                           static_cast<gint64>(config.MaxWaitSeconds)));
    } else if (method == "CreateTimer") {
      gint64 fireInSeconds = 0;
      gboolean waitForTrackFinish = FALSE;
      gint64 maxWaitSeconds = 0;
      g_variant_get(call.Parameters(), "(xbx)", &fireInSeconds, &waitForTrackFinish, &maxWaitSeconds);
      answer(call, toDBusError(ops.CreateTimer(fireInSeconds, waitForTrackFinish != FALSE, maxWaitSeconds)));
    } else if (method == "CancelTimer") {
      answer(call, toDBusError(ops.CancelTimer()));
    }
  } catch (...) {
    // Out of memory for this call alone: it gets an error reply unless its
    // answer went out already, and the daemon goes on.
    call.ReturnFailure("out of memory");
  }
}

std::shared_ptr<DBusService> NewDBusService(std::shared_ptr<base::Logger> logger,
                                            std::shared_ptr<Operations> operations) {
  return std::make_shared<DBusService>(std::move(logger), std::move(operations));
}

}  // namespace hushmere::app
