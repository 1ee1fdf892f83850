// The D-Bus start-up hook in this process: the switch, the name, the closer.
#include "daemon/dbus_hook.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bus/object.h"
#include "support/dbus_client.h"
#include "support/fake_timer.h"
#include "support/log_capture.h"
#include "support/loop.h"
#include "support/private_bus.h"
#include "support/scoped_env.h"

namespace hushmere::testing {
namespace {

// Switch variable read by registerDBusHandler; per the cases below, only unset, "1" or "true" in
// the three spellings tried turns the controller on, while "yes", "on", an empty value or a
// leading space turn it off.
constexpr const char* kSwitch = "ENABLE_DBUS_CONTROLLER";

class DBusHookTest : public ::testing::Test {
 protected:
  // Runs whatever work is still pending before the fixture's client, loop and bus are destroyed.
  void TearDown() override { PumpPending(); }

  // Asks the bus itself who owns quorvel.Dozewick; a failed call, as when nobody owns the name,
  // gives the empty string.
  std::string nameOwner() {
    Reply r = CallMethod(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", g_variant_new("(s)", "quorvel.Dozewick"));
    if (!r.ok) return "";
    const gchar* owner = nullptr;
    // "(&s)" borrows the string from the reply body, so it is copied into the returned std::string
    // while r is still alive.
    g_variant_get(r.body.get(), "(&s)", &owner);
    return owner;
  }

  // Declared before client, which is built from it: members are initialised in declaration order.
  PrivateBus bus;
  TestLoop loop;
  GConnection client = bus.Connect();
};

TEST_F(DBusHookTest, SwitchDecidesWhetherTheFrontEndComesUp) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, true}, {"1", true},   {"true", true}, {"TRUE", true},   {"True", true}, {"0", false},
      {"false", false},     {"no", false}, {"yes", false}, {" true", false}, {"on", false},  {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : std::string("unset"));
    ScopedEnv env(kSwitch, c.value);
    LogCapture log;
    auto engine = std::make_shared<FakeTimer>();
    auto outbox = std::make_shared<app::Outbox>(engine);
    // A new service connection for each case, closed again at the end of the loop.
    bus::ConnectionPtr service = loop.Connect(bus.Address());

    // Neither setting of the switch is an error: both give a closer and no error.
    auto [closer, err] = daemon::registerDBusHandler(log.Logger(), engine, outbox, service);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(closer);
    if (c.on) {
      EXPECT_EQ(log.Records(), std::vector<std::string>{
                                   "INFO D-Bus controller registered name=quorvel.Dozewick path=/quorvel/Dozewick"});
      EXPECT_EQ(nameOwner(), service->UniqueName());
      EXPECT_EQ(outbox->Subscribers(), 1u);
    } else {
      EXPECT_EQ(log.Records(), std::vector<std::string>{"INFO D-Bus controller disabled"});
      EXPECT_EQ(nameOwner(), "");
      EXPECT_EQ(outbox->Subscribers(), 0u);
    }

    log.Clear();
    // The closer returns an error, and false means none; switched off, it succeeds without
    // logging.
    EXPECT_FALSE(closer());
    if (c.on) {
      EXPECT_EQ(log.Records(), std::vector<std::string>{"INFO D-Bus controller closed"});
    } else {
      EXPECT_TRUE(log.Records().empty());
    }
    EXPECT_EQ(outbox->Subscribers(), 0u);

    // Give the name back before the next case asks for it.
    closer = nullptr;
    // Closing the service connection gives up the name, and PumpUntil waits until the bus reports
    // no owner, so the next case is not refused as "already taken".
    service->Close();
    ASSERT_TRUE(PumpUntil([&] { return nameOwner().empty(); }));
  }
}

TEST_F(DBusHookTest, TakenNameFailsTheStartWithoutCloser) {
  ScopedEnv env(kSwitch, std::nullopt);
  bus::ConnectionPtr first = loop.Connect(bus.Address());
  // Another connection holds the name before the hook runs, with the switch unset, meaning on.
  auto [code, reqErr] = bus::RequestName(first, "quorvel.Dozewick", 4);
  ASSERT_FALSE(reqErr);
  ASSERT_EQ(code, 1u);

  LogCapture log;
  auto engine = std::make_shared<FakeTimer>();
  auto outbox = std::make_shared<app::Outbox>(engine);
  auto [closer, err] = daemon::registerDBusHandler(log.Logger(), engine, outbox, loop.Connect(bus.Address()));
  // The error wraps its cause and adds the "failed to start dbus: " prefix.
  EXPECT_EQ(err.Message(), "failed to start dbus: name already taken, another instance is running: quorvel.Dozewick");
  EXPECT_EQ(err.Cause().Message(), "name already taken, another instance is running: quorvel.Dozewick");
  EXPECT_FALSE(closer);
  EXPECT_TRUE(log.Records().empty());
  EXPECT_EQ(outbox->Subscribers(), 0u);
  // The failed start leaves the name with its first owner.
  EXPECT_EQ(nameOwner(), first->UniqueName());
}

}  // namespace
}  // namespace hushmere::testing
