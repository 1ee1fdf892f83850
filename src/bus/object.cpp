/*
 * Serves objects on sd-bus: add registers an object or fallback whose callback hands each incoming
 * call, wrapped in a MethodCall, to the handler, and the handler's state lives as long as the
 * slot. MethodCall moves its call reference out before any reply, so it answers at most once and
 * its destructor sends Failed only for an unanswered call. RequestName waits by running the loop.
 */
#include "bus/object.h"

#include <exception>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "bus/call.h"
#include "bus/message.h"

namespace hushmere::bus {
namespace {

constexpr const char* kFailedName = "org.freedesktop.DBus.Error.Failed";

std::string_view orEmpty(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Owned by the registration slot and freed by its destroy callback.
struct handlerState {
  base::Loop* loop;
  MethodHandler handler;
};

int dispatch(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* state = static_cast<handlerState*>(userdata);
  try {
    // The by-value MethodCall dies when the handler returns unless the handler moved it on, so a
    // call left unanswered gets Failed at that point.
    state->handler(MethodCall(m));
  } catch (const std::exception& e) {
    // A call that could not be served for want of memory was answered with
    // an error when it was dropped.
    state->loop->ReportFailure(e.what());
  }
  return 1;  // answered (or to be answered) by us, never by sd-bus
}

base::Result<ObjectSlot> add(const ConnectionPtr& connection, const std::string& path, MethodHandler handler,
                             bool fallback) {
  auto state = std::make_unique<handlerState>(handlerState{&connection->Loop(), std::move(handler)});
  sd_bus_slot* slot = nullptr;
  int r = fallback ? sd_bus_add_fallback(connection->Raw(), &slot, path.c_str(), dispatch, state.get())
                   : sd_bus_add_object(connection->Raw(), &slot, path.c_str(), dispatch, state.get());
  // On failure the state is still held by the unique_ptr and freed here.
  if (r < 0) return {ObjectSlot(), SdError(fallback ? "add fallback " + path : "add object " + path, -r)};
  // From here sd-bus frees the state when the slot is freed, so the unique_ptr lets go.
  sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<handlerState*>(userdata); });
  state.release();
  return {ObjectSlot(base::SlotPtr(slot)), {}};
}

}  // namespace

MethodCall::MethodCall(sd_bus_message* call) : call_(sd_bus_message_ref(call)) {}

MethodCall::~MethodCall() { ReturnFailure("method call dropped without a reply"); }

std::string_view MethodCall::Path() const { return orEmpty(sd_bus_message_get_path(call_.get())); }
std::string_view MethodCall::Interface() const { return orEmpty(sd_bus_message_get_interface(call_.get())); }
std::string_view MethodCall::Member() const { return orEmpty(sd_bus_message_get_member(call_.get())); }
std::string_view MethodCall::Signature() const { return orEmpty(sd_bus_message_get_signature(call_.get(), true)); }

GVariant* MethodCall::Parameters() {
  // Read once and cached; a read error leaves it null, so a later call tries again.
  if (!parameters_ && call_) parameters_ = BodyOf(call_.get()).value;
  return parameters_.get();
}

void MethodCall::send(sd_bus_message* reply) noexcept {
  // The reply is unreferenced after the send; a null bus sends on the message's own bus.
  base::MessagePtr owned(reply);
  // A failed send means the caller's connection is gone: nobody is left to tell.
  (void)sd_bus_send(nullptr, reply, nullptr);
}

void MethodCall::Return(GVariant* out) {
  // Adopted first so out is freed on every early return, including after an earlier reply.
  GUniquePtr<GVariant> owned = AdoptVariant(out);
  if (!call_) return;
  base::MessagePtr call = std::move(call_);
  // With no reply expected nothing is sent, yet the call counts as answered.
  if (sd_bus_message_get_expect_reply(call.get()) == 0) return;
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_new_method_return(call.get(), &reply) < 0) return;
  base::MessagePtr owner(reply);
  if (AppendTuple(reply, owned.release())) {
    // Putting the call back lets ReturnFailure answer instead; owner frees the partial reply.
    call_ = std::move(call);
    ReturnFailure("the reply could not be built");
    return;
  }
  send(owner.release());
}

void MethodCall::ReturnError(const std::string& name, const std::vector<std::string>& body) {
  if (!call_) return;
  base::MessagePtr call = std::move(call_);
  if (sd_bus_message_get_expect_reply(call.get()) == 0) return;
  // sd-bus puts a message into the body only when there is one, so an error
  // without words goes out without body and signature.
  const sd_bus_error error{name.c_str(), body.empty() ? nullptr : body[0].c_str(), 0};
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_new_method_error(call.get(), &reply, &error) < 0) return;
  base::MessagePtr owner(reply);
  for (size_t i = 1; i < body.size(); ++i) {
    if (sd_bus_message_append_basic(reply, 's', body[i].c_str()) < 0) return;
  }
  send(owner.release());
}

void MethodCall::ReturnFailure(const char* message) noexcept {
  if (!call_) return;
  // Moving call_ out makes every later reply and the destructor do nothing.
  base::MessagePtr call = std::move(call_);
  if (sd_bus_message_get_expect_reply(call.get()) == 0) return;
  const sd_bus_error error{kFailedName, message, 0};
  sd_bus_message* reply = nullptr;
  if (sd_bus_message_new_method_error(call.get(), &reply, &error) < 0) return;
  send(reply);
}

base::Result<ObjectSlot> AddObject(const ConnectionPtr& connection, const std::string& path, MethodHandler handler) {
  return add(connection, path, std::move(handler), false);
}

base::Result<ObjectSlot> AddFallback(const ConnectionPtr& connection, const std::string& prefix,
                                     MethodHandler handler) {
  return add(connection, prefix, std::move(handler), true);
}

base::Result<uint32_t> RequestName(const ConnectionPtr& connection, const std::string& name, uint32_t flags) {
  // Start-up only: the daemon cannot serve before it knows whether it owns
  // its name. The wait runs the loop, which a signal does not cut short
  // (sd-bus's own blocking call would end with EINTR).
  std::optional<base::Result<uint32_t>> out;
  PendingCall call = RemoteObject{connection, "org.freedesktop.DBus", "/org/freedesktop/DBus"}.Call(
      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), flags), kDefaultTimeout,
      [&out](Reply reply) {
        if (reply.err) {
          out = base::Result<uint32_t>{0, reply.err};
        } else if (!g_variant_is_of_type(reply.body.get(), G_VARIANT_TYPE("(u)"))) {
          // A body other than one uint32 is refused before g_variant_get reads it.
          out = base::Result<uint32_t>{0, base::Error::New("the bus's reply to RequestName is not (u)")};
        } else {
          guint32 code = 0;
          g_variant_get(reply.body.get(), "(u)", &code);
          out = base::Result<uint32_t>{code, {}};
        }
      });
  while (!out) connection->Loop().RunOnce(std::chrono::seconds(1));
  return std::move(*out);
}

base::Error EmitSignal(const ConnectionPtr& connection, const char* path, const char* interface,
                       const char* member) {
  // A closed or lost connection gives a plain error before sd-bus is touched.
  if (!connection->Connected()) return base::Error::New("the connection is closed");
  int r = sd_bus_emit_signal(connection->Raw(), path, interface, member, nullptr);
  if (r < 0) return SdError("emit signal", -r);
  return {};
}

}  // namespace hushmere::bus
