#include "bus/call.h"

#include <exception>
#include <memory>
#include <utility>

#include "bus/message.h"

namespace hushmere::bus {
namespace {

uint64_t timeoutMicros(Timeout timeout) {
  if (timeout.count() < 0) return 0;  // sd-bus's default (25 s)
  if (timeout.count() == 0) return 1;  // at once, not "the default"
  return static_cast<uint64_t>(timeout.count()) * 1000;
}

Reply replyFrom(sd_bus_message* m) {
  Reply out;
  // A reply the library made up itself (the time limit, a lost connection)
  // has no sender.
  if (const char* sender = sd_bus_message_get_sender(m)) out.sender = sender;
  if (const sd_bus_error* e = sd_bus_message_get_error(m)) {
    out.errorName = e->name ? e->name : "";
    // The reply's first argument when it is a string, be it empty.
    out.err = base::Error::New(e->message ? e->message : out.errorName);
    return out;
  }
  auto [body, err] = BodyOf(m);
  if (err) {
    out.err = base::Error::Wrap("decode reply", err);
    return out;
  }
  out.body = std::move(body);
  return out;
}

// What a call's slot holds: the handler, until the reply comes.
struct pending {
  base::Loop* loop;
  ReplyHandler done;
};

// Delivers at the loop's C boundary, which nothing may cross by throwing.
void deliver(base::Loop& loop, const ReplyHandler& done, Reply reply) {
  try {
    done(std::move(reply));
  } catch (const std::exception& e) {
    loop.ReportFailure(e.what());
  }
}

}  // namespace

PendingCall RemoteObject::Call(const std::string& iface, const std::string& member, GVariant* args, Timeout timeout,
                               ReplyHandler done, CallOptions options) const {
  GUniquePtr<GVariant> owned = AdoptVariant(args);
  base::Loop& loop = connection->Loop();
  base::Error err;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(connection->Raw(), &raw, destination.c_str(), path.c_str(), iface.c_str(),
                                         member.c_str());
  base::MessagePtr message(raw);
  if (!connection->Connected()) {
    err = base::Error::New("the connection is closed");
  } else if (r < 0 || (!options.autoStart && (r = sd_bus_message_set_auto_start(raw, 0)) < 0)) {
    err = SdError("call " + member, -r);
  }
  if (!err) err = AppendTuple(raw, owned.release());
  if (!err) {
    auto state = std::make_unique<pending>(pending{&loop, std::move(done)});
    sd_bus_slot* slot = nullptr;
    r = sd_bus_call_async(
        connection->Raw(), &slot, raw,
        [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
          auto* p = static_cast<pending*>(userdata);
          // Taken out first: the handler may drop the call's handle, which
          // frees this state once the callback has returned.
          ReplyHandler fn = std::move(p->done);
          if (fn) deliver(*p->loop, fn, replyFrom(m));
          return 0;
        },
        state.get(), timeoutMicros(timeout));
    if (r >= 0) {
      sd_bus_slot_set_destroy_callback(slot, [](void* userdata) { delete static_cast<pending*>(userdata); });
      state.release();
      return PendingCall(base::SlotPtr(slot));
    }
    done = std::move(state->done);
    err = SdError("call " + member, -r);
  }
  // Never from within Call: the caller's state may not be ready yet.
  return PendingCall(loop.Defer([&loop, done = std::move(done), err]() {
    Reply out;
    out.err = err;
    deliver(loop, done, std::move(out));
  }));
}

void CallSet::Call(const RemoteObject& object, const std::string& iface, const std::string& member, GVariant* args,
                   Timeout timeout, ReplyHandler done) {
  const uint64_t id = next_++;
  PendingCall call = object.Call(iface, member, args, timeout, [this, id, done = std::move(done)](Reply reply) {
    // Forgotten before the handler runs, which may add calls of its own;
    // this closure itself lives on until it returns.
    calls_.erase(id);
    done(std::move(reply));
  });
  calls_.emplace(id, std::move(call));
}

}  // namespace hushmere::bus
