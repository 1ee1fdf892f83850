#include "bus/export.h"

#include <future>
#include <utility>

#include "base/task.h"
#include "bus/gerror.h"

namespace hushmere::bus {
namespace {

constexpr const char* kFailedName = "org.freedesktop.DBus.Error.Failed";

// Runs fn once on context's thread, whatever thread posts it.
void post(GMainContext* context, std::function<void()> fn) {
  GUniquePtr<GSource> source(g_idle_source_new());
  g_source_set_callback(
      source.get(),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source.get(), context);
}

// The registration's user data: the handler, shared with the tasks that run it
// so that a withdrawn object's last calls can still finish.
using HandlerRef = std::shared_ptr<const MethodHandler>;

void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer userData) {
  HandlerRef handler = *static_cast<HandlerRef*>(userData);
  // The invocation comes with a reference of ours; the call owns it from here.
  auto call = std::make_shared<MethodCall>(invocation);
  base::Go([handler, call] { (*handler)(std::move(*call)); });
}

const GDBusInterfaceVTable kVTable = {onMethodCall, nullptr, nullptr, {}};

}  // namespace

MethodCall::MethodCall(GDBusMethodInvocation* invocation) : invocation_(invocation) {}

MethodCall::~MethodCall() {
  if (invocation_) ReturnError(kFailedName, {"method call dropped without a reply"});
}

std::string MethodCall::Interface() const {
  const gchar* name = g_dbus_method_invocation_get_interface_name(invocation_.get());
  return name ? name : "";
}

std::string MethodCall::Method() const { return g_dbus_method_invocation_get_method_name(invocation_.get()); }

GVariant* MethodCall::Parameters() const { return g_dbus_method_invocation_get_parameters(invocation_.get()); }

void MethodCall::Return(GVariant* out) {
  if (!invocation_) {
    if (out) AdoptVariant(out);  // frees a floating value nobody will send
    return;
  }
  // Consumes the invocation's reference and a floating out.
  g_dbus_method_invocation_return_value(invocation_.release(), out);
}

void MethodCall::ReturnError(const std::string& name, const std::vector<std::string>& body) {
  if (!invocation_) return;
  GUniquePtr<GDBusMethodInvocation> invocation = std::move(invocation_);
  GDBusMessage* request = g_dbus_method_invocation_get_message(invocation.get());
  if (g_dbus_message_get_flags(request) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) return;
  // GDBus's own error replies always carry one string; ours carry exactly the
  // given body, which may be empty, so the reply is built here.
  GUniquePtr<GDBusMessage> reply(g_dbus_message_new_method_error_literal(request, name.c_str(), ""));
  GVariant* tuple = nullptr;
  if (!body.empty()) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
    for (const std::string& s : body) g_variant_builder_add(&builder, "s", s.c_str());
    tuple = g_variant_builder_end(&builder);
  }
  g_dbus_message_set_body(reply.get(), tuple);
  // A failed send means the caller's connection is gone; nobody is left to tell.
  g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(invocation.get()), reply.get(),
                                 G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

Dispatcher::Dispatcher() : context_(g_main_context_new()), loop_(g_main_loop_new(context_.get(), FALSE)) {}

std::shared_ptr<Dispatcher> Dispatcher::Start() {
  std::shared_ptr<Dispatcher> d(new Dispatcher());
  // The thread holds references of its own, so that it may outlive the
  // Dispatcher when that is dropped from one of its own callbacks.
  GUniquePtr<GMainContext> context(g_main_context_ref(d->context_.get()));
  GUniquePtr<GMainLoop> loop(g_main_loop_ref(d->loop_.get()));
  d->thread_ = std::thread([context = std::move(context), loop = std::move(loop)] {
    g_main_context_push_thread_default(context.get());
    g_main_loop_run(loop.get());
    // Withdrawn registrations free their user data from idle sources on this
    // context: run what is still pending so nothing is left behind.
    while (g_main_context_iteration(context.get(), FALSE)) {
    }
    g_main_context_pop_thread_default(context.get());
  });
  return d;
}

Dispatcher::~Dispatcher() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Dropped from one of its own callbacks: the loop holds its own
    // references and ends once this callback returns.
    g_main_loop_quit(loop_.get());
    thread_.detach();
    return;
  }
  // Quitting from a source, not directly, so that a loop that has not started
  // running yet still sees it.
  GMainLoop* loop = loop_.get();
  post(context_.get(), [loop] { g_main_loop_quit(loop); });
  thread_.join();
}

void Dispatcher::Invoke(const std::function<void()>& fn) {
  if (thread_.get_id() == std::this_thread::get_id()) {
    fn();
    return;
  }
  std::promise<void> done;
  post(context_.get(), [&fn, &done] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

ExportedObject::ExportedObject(Connection connection, std::shared_ptr<Dispatcher> dispatcher, unsigned id)
    : connection_(std::move(connection)), dispatcher_(std::move(dispatcher)), id_(id) {}

ExportedObject::~ExportedObject() { g_dbus_connection_unregister_object(connection_.get(), id_); }

base::Result<std::unique_ptr<ExportedObject>> Export(const Connection& connection,
                                                     const std::shared_ptr<Dispatcher>& dispatcher,
                                                     const std::string& path, GDBusInterfaceInfo* interface,
                                                     MethodHandler handler) {
  auto* userData = new HandlerRef(std::make_shared<const MethodHandler>(std::move(handler)));
  unsigned id = 0;
  GUniquePtr<GError> error;
  // Calls are dispatched on the context that is thread-default while
  // registering, so register on the dispatcher's thread.
  dispatcher->Invoke([&] {
    GError* raw = nullptr;
    id = g_dbus_connection_register_object(connection.get(), path.c_str(), interface, &kVTable, userData,
                                           [](gpointer data) { delete static_cast<HandlerRef*>(data); }, &raw);
    error.reset(raw);
  });
  if (id == 0) {
    // A failed registration does not call the free function.
    delete userData;
    return {nullptr, FromGError(error.get())};
  }
  return {std::unique_ptr<ExportedObject>(new ExportedObject(connection, dispatcher, id)), {}};
}

base::Result<uint32_t> RequestName(const Connection& connection, const std::string& name, uint32_t flags) {
  GError* raw = nullptr;
  GUniquePtr<GVariant> reply(g_dbus_connection_call_sync(
      connection.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), flags), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw));
  GUniquePtr<GError> error(raw);
  if (!reply) return {0, FromGError(error.get())};
  guint32 code = 0;
  g_variant_get(reply.get(), "(u)", &code);
  return {code, {}};
}

base::Error EmitSignal(const Connection& connection, const std::string& path, const std::string& interface,
                       const std::string& member) {
  GError* raw = nullptr;
  gboolean ok = g_dbus_connection_emit_signal(connection.get(), nullptr, path.c_str(), interface.c_str(),
                                              member.c_str(), nullptr, &raw);
  GUniquePtr<GError> error(raw);
  if (!ok) return FromGError(error.get());
  return {};
}

}  // namespace hushmere::bus
