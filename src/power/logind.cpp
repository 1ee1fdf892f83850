/*
 * Sends one logind Manager call per Run (Suspend, Hibernate, PowerOff or LockSession) over a
 * system bus connection that is opened on first use and opened again once it has dropped. Run
 * cancels whatever is pending, picks the method and its arguments, and hands the reply's error to
 * done. A failure found before any call is made goes through a zero-delay loop source instead, so
 * done never runs inside Run. call_ and failure_ hold the one outstanding answer, and Cancel drops
 * both.
 */
#include "power/logind.h"

#include <glib.h>

#include <string>
#include <utility>

#include "bus/call.h"
#include "bus/connection.h"

namespace hushmere::power {
namespace {

constexpr const char* kLogindName = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

class busLogind final : public Logind {
 public:
  busLogind(base::Loop& loop, std::chrono::milliseconds callTimeout) : loop_(loop), callTimeout_(callTimeout) {}

  ~busLogind() override {
    // The call's slot goes before its connection.
    call_.Cancel();
  }

  void Run(dto::AfterAction action, std::function<void(base::Error)> done) override {
    // Drops a pending call or queued failure so that only this Run's done can still run.
    Cancel();
    // Suspend and the others take "interactive" (no password prompt: nobody
    // is there to answer it); LockSession an empty id, the caller's session.
    const char* member = nullptr;
    GVariant* args = nullptr;
    switch (action) {
      case dto::AfterAction::kSuspend:
        member = "Suspend";
        break;
      case dto::AfterAction::kHibernate:
        member = "Hibernate";
        break;
      case dto::AfterAction::kPowerOff:
        member = "PowerOff";
        break;
      case dto::AfterAction::kLock:
        member = "LockSession";
        args = g_variant_new("(s)", "");
        break;
      case dto::AfterAction::kNone:
        break;
    }
    if (!member) {
      failLater(base::Error::New("no action"), std::move(done));
      return;
    }
    // The three power methods take one boolean, sent as false for the no-prompt case above.
    if (!args) args = g_variant_new("(b)", FALSE);
    // A connection that the system bus dropped (a restart of it) is opened
    // again.
    if (!connection_ || !connection_->Connected()) {
      // The pending call goes before the connection it was made on, as in the destructor.
      call_.Cancel();
      connection_.reset();
      auto [connection, err] = bus::Connection::OpenSystem(loop_);
      if (err) {
        // args is still a floating reference that no call took; sinking and then unreffing it
        // releases it.
        g_variant_unref(g_variant_ref_sink(args));
        failLater(base::Error::Wrap("connect to the system bus", err), std::move(done));
        return;
      }
      connection_ = connection;
    }
    bus::RemoteObject manager{connection_, kLogindName, kLogindPath};
    call_ = manager.Call(kManager, member, args, callTimeout_, [done = std::move(done)](bus::Reply reply) {
      if (done) done(reply.err);
    });
  }

  void Cancel() override {
    call_.Cancel();
    failure_.Cancel();
  }

 private:
  void failLater(base::Error err, std::function<void(base::Error)> done) {
    failure_ = loop_.After(base::Duration::zero(), [err, done = std::move(done)] {
      if (done) done(err);
    });
  }

  base::Loop& loop_;
  const std::chrono::milliseconds callTimeout_;
  bus::ConnectionPtr connection_;  // opened at the first Run
  bus::PendingCall call_;
  base::Source failure_;
};

}  // namespace

std::shared_ptr<Logind> NewLogind(base::Loop& loop, std::chrono::milliseconds callTimeout) {
  return std::make_shared<busLogind>(loop, callTimeout);
}

}  // namespace hushmere::power
