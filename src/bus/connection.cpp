/*
 * Opens sd-bus client connections on the program's loop and tracks who owns bus names. open builds
 * the bus and attaches it to the loop, optionally runs the loop until the bus answers Hello, and
 * then subscribes to the local Disconnected signal, whose callback calls lost. Follow keeps a
 * per-name use count; the first user installs a NameOwnerChanged match and then a GetNameOwner
 * query, and both write the owner into the followed_ entry. Unfollow erases the entry when its
 * count reaches zero, which drops both slots. Close and the destructor release slots before the
 * bus.
 */
#include "bus/connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <utility>

#include "base/errno.h"

namespace hushmere::bus {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// OwnerOf returns a reference, so the answer for an untracked name must be an object that outlives
// the call.
const std::string kNoOwner;

}  // namespace

base::Error SdError(const std::string& op, int code) { return base::ErrnoError(op, code); }

base::Result<std::string> Connection::SessionAddress() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string address = env ? env : "";
  // "autolaunch:" is treated like an unset variable and falls through to the runtime-directory
  // socket.
  if (!address.empty() && address != "autolaunch:") return {address, {}};
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string path = runtime && *runtime ? std::string(runtime) + "/bus" : "";
  struct stat st {};
  // This fails when XDG_RUNTIME_DIR is unset or empty, when the path does not exist, or when it is
  // not a socket.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return {"", base::Error::New("no session bus address: DBUS_SESSION_BUS_ADDRESS is not set "
                                 "and $XDG_RUNTIME_DIR/bus is not a socket")};
  }
  return {"unix:path=" + path, {}};
}

base::Result<ConnectionPtr> Connection::OpenSession(base::Loop& loop) {
  auto [address, err] = SessionAddress();
  if (err) return {nullptr, err};
  return Open(loop, address);
}

std::string Connection::SystemAddress() {
  const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // An unset or empty variable selects the fixed system socket path.
  return env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
}

// With wait false the loop is not run for Hello, and uniqueName_ stays empty.
base::Result<ConnectionPtr> Connection::OpenSystem(base::Loop& loop) { return open(loop, SystemAddress(), false); }

base::Result<ConnectionPtr> Connection::Open(base::Loop& loop, const std::string& address) {
  return open(loop, address, true);
}

base::Result<ConnectionPtr> Connection::open(base::Loop& loop, const std::string& address, bool wait) {
  sd_bus* raw = nullptr;
  int r = sd_bus_new(&raw);
  if (r < 0) return {nullptr, SdError("sd_bus_new", -r)};
  // From here bus owns raw, so each early return flushes, closes and releases it through
  // SdDeleter.
  base::BusPtr bus(raw);
  if ((r = sd_bus_set_address(raw, address.c_str())) < 0) return {nullptr, SdError("sd_bus_set_address", -r)};
  if ((r = sd_bus_set_bus_client(raw, 1)) < 0) return {nullptr, SdError("sd_bus_set_bus_client", -r)};
  if ((r = sd_bus_start(raw)) < 0) return {nullptr, SdError("connect", -r)};
  if ((r = sd_bus_attach_event(raw, loop.Event(), SD_EVENT_PRIORITY_NORMAL)) < 0) {
    return {nullptr, SdError("sd_bus_attach_event", -r)};
  }
  // Waits for the bus's answer to Hello on the loop, not in sd-bus's own
  // poll, which a signal arriving meanwhile would cut short. Nothing else is
  // on the loop during start-up.
  while (wait && (r = sd_bus_is_ready(raw)) == 0) {
    // The connection closed before becoming ready, so no code comes from sd-bus and ECONNRESET is
    // reported.
    if (sd_bus_is_open(raw) <= 0) return {nullptr, SdError("register with the bus", ECONNRESET)};
    // Each turn is capped at one second, so the ready and open checks run again even when nothing
    // arrives.
    loop.RunOnce(std::chrono::seconds(1));
  }
  // Without wait, r still holds the non-negative result of sd_bus_attach_event, so this check
  // passes.
  if (r < 0) return {nullptr, SdError("register with the bus", -r)};
  const char* unique = nullptr;
  if (wait && (r = sd_bus_get_unique_name(raw, &unique)) < 0) return {nullptr, SdError("register with the bus", -r)};
  ConnectionPtr conn(new Connection(loop, std::move(bus)));
  if (unique) conn->uniqueName_ = unique;

  // sd-bus reports the loss of the connection as a local signal.
  sd_bus_slot* slot = nullptr;
  r = sd_bus_match_signal_async(
      raw, &slot, "org.freedesktop.DBus.Local", "/org/freedesktop/DBus/Local", "org.freedesktop.DBus.Local",
      "Disconnected",
      [](sd_bus_message*, void* userdata, sd_bus_error*) -> int {
        // This runs on each Disconnected signal, but lost acts at most once and never after Close.
        static_cast<Connection*>(userdata)->lost(base::Error::New("the connection to the bus is closed"));
        return 0;
      },
      nullptr, conn.get());
  if (r < 0) return {nullptr, SdError("watch the connection", -r)};
  // The connection holds this slot and drops it in Close and the destructor, so the callback's raw
  // pointer never outlives the Connection.
  conn->disconnected_.reset(slot);
  return {conn, {}};
}

Connection::Connection(base::Loop& loop, base::BusPtr bus) : loop_(loop), bus_(std::move(bus)) {}

Connection::~Connection() {
  // Slots go before the bus they belong to.
  followed_.clear();
  // Members are destroyed after this body, so both kinds of slot are gone before bus_ is released.
  disconnected_.reset();
}

bool Connection::Connected() const { return !closed_ && sd_bus_is_open(bus_.get()) > 0; }

void Connection::OnLost(std::function<void(const base::Error&)> fn) { onLost_ = std::move(fn); }

void Connection::lost(const base::Error& err) {
  // The handler is moved out and cleared before it runs, so it runs at most once; an exception is
  // reported to the loop rather than thrown back into sd-bus.
  if (closed_ || !onLost_) return;
  auto fn = std::move(onLost_);
  onLost_ = nullptr;
  try {
    fn(err);
  } catch (const std::exception& e) {
    loop_.ReportFailure(e.what());
  }
}

void Connection::Close() {
  if (closed_) return;
  // This is set first so that lost ignores the Disconnected signal that closing may raise and
  // Follow installs nothing more.
  closed_ = true;
  followed_.clear();
  disconnected_.reset();
  // A signal during the flush cuts its poll short; it has only to go on.
  while (sd_bus_flush(bus_.get()) == -EINTR) {
  }
  sd_bus_close(bus_.get());
}

const std::string& Connection::OwnerOf(const std::string& name) const {
  auto it = followed_.find(name);
  return it == followed_.end() ? kNoOwner : it->second.owner;
}

void Connection::Follow(const std::string& name) {
  followed& f = followed_[name];
  // Only the first user installs watches. After Close an entry is still counted but gets no slots,
  // so its owner stays empty.
  if (f.users++ > 0 || closed_) return;
  struct ctx {
    Connection* conn;
    std::string name;
  };
  // Changes first, then the query: an answer to the query that is older than
  // a change seen meanwhile must not overwrite it.
  std::string rule = std::string("type='signal',sender='") + kBusName + "',path='" + kBusPath +
                     "',interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name + "'";
  sd_bus_slot* slot = nullptr;
  // Each slot carries its own context, with the name copied, and the slot's destroy callback
  // deletes it; if installing fails, the unique_ptr frees it.
  auto changesCtx = std::make_unique<ctx>(ctx{this, name});
  int r = sd_bus_add_match_async(
      bus_.get(), &slot, rule.c_str(),
      [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* c = static_cast<ctx*>(userdata);
        const char* changed = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        // The arguments are the name, the old owner and the new owner; an empty new owner means
        // the name was released.
        if (sd_bus_message_read(m, "sss", &changed, &oldOwner, &newOwner) < 0) return 0;
        auto it = c->conn->followed_.find(c->name);
        if (it == c->conn->followed_.end()) return 0;
        it->second.owner = newOwner ? newOwner : "";
        // Dropping the query's slot discards a GetNameOwner answer that would be older than this
        // change.
        it->second.query.reset();  // whatever it answers is older
        return 0;
      },
      nullptr, changesCtx.get());
  if (r >= 0) {
    sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<ctx*>(userdata); });
    changesCtx.release();
    f.changes.reset(slot);
  }
  sd_bus_message* call = nullptr;
  // If the query cannot be built, the owner stays empty until a change signal arrives.
  if (sd_bus_message_new_method_call(bus_.get(), &call, kBusName, kBusPath, kBusName, "GetNameOwner") < 0) return;
  base::MessagePtr owned(call);
  if (sd_bus_message_append(call, "s", name.c_str()) < 0) return;
  slot = nullptr;
  auto queryCtx = std::make_unique<ctx>(ctx{this, name});
  r = sd_bus_call_async(
      bus_.get(), &slot, call,
      [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* c = static_cast<ctx*>(userdata);
        auto it = c->conn->followed_.find(c->name);
        if (it == c->conn->followed_.end()) return 0;
        const char* owner = nullptr;
        // An error reply: nobody owns the name now.
        if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "s", &owner) >= 0) {
          it->second.owner = owner;
        }
        it->second.query.reset();
        return 0;
      },
      queryCtx.get(), 25 * 1000 * 1000);
  if (r >= 0) {
    sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<ctx*>(userdata); });
    queryCtx.release();
    f.query.reset(slot);
  }
}

void Connection::Unfollow(const std::string& name) {
  auto it = followed_.find(name);
  if (it == followed_.end()) return;
  // Erasing destroys the entry's slots, which ends both the match and any pending query; a name
  // that was never followed is ignored.
  if (--it->second.users <= 0) followed_.erase(it);
}

}  // namespace hushmere::bus
