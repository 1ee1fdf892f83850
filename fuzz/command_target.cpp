#include "command_target.h"

#include <algorithm>
#include <mutex>

#include "wire/json.h"
#include "app/socket_controller.h"
#include "app/socket_protocol.h"
#include "app/types.h"
#include "base/log.h"
#include "base/quote.h"
#include "media/control_service.h"
#include "timer/timer.h"

namespace hushmere::fuzz {
namespace {

// No players: the engine never fires here, so neither is ever asked.
class noPlayers final : public media::ControlService {
 public:
  base::Result<std::vector<std::shared_ptr<dto::PlayerState>>> GetPlayers() override { return {}; }
  base::Error Pause(const std::string&) override { return {}; }
};

class neverFires final : public timer::OneShot {
 public:
  bool Stop() override { return true; }
};

base::TimePoint fixedNow() {
  return base::TimePoint(base::WallTime(std::chrono::seconds(kFixedUnixSeconds)),
                         base::MonoTime(std::chrono::hours(1000)));
}

class target final : public CommandTarget {
 public:
  target() {
    logger_ = std::make_shared<base::Logger>(
        [this](std::string_view line) { reply_.logs.emplace_back(line); }, fixedNow);
    engine_ = timer::New(std::make_shared<noPlayers>(), logger_, fixedNow,
                         [](base::Duration, std::function<void()>) { return std::make_shared<neverFires>(); });
    app::SocketControllerOptions options;
    options.now = fixedNow;
    controller_ = app::NewSocketController(logger_, engine_, options);
    // The hooks the server would turn into broadcasts; they run under the
    // engine lock, so they only record.
    callbacks_ = std::make_shared<timer::Callbacks>();
    auto record = [this](const char* name) {
      return [this, name] { reply_.events.push_back(wire::EncodeJsonLine(app::ToJson(app::SocketEvent{name}))); };
    };
    callbacks_->OnFired = record(wire::kEventTimerFired);
    callbacks_->OnTimerRemoved = record(wire::kEventTimerRemoved);
    callbacks_->OnConfigured = record(wire::kEventTimerConfigured);
    engine_->AddCallbacks(callbacks_);
  }

  ~target() override {
    engine_->RemoveCallbacks(callbacks_);
    (void)engine_->Close();
  }

  Reply Answer(std::string_view line) override {
    reply_ = Reply{};
    app::SocketResponse response = app::handleCommand(*controller_, *logger_, line);
    reply_.line = wire::EncodeJsonLine(app::ToJson(response));
    return std::move(reply_);
  }

 private:
  Reply reply_;  // filled by the sink and the hooks during one Answer
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<timer::Timer> engine_;
  std::shared_ptr<app::SocketController> controller_;
  std::shared_ptr<timer::Callbacks> callbacks_;
};

}  // namespace

std::unique_ptr<CommandTarget> NewCommandTarget() { return std::make_unique<target>(); }

Framed FrameLines(std::string_view stream, const std::vector<size_t>& readSizes) {
  size_t pos = 0;
  size_t nth = 0;
  app::LineReader reader([&](char* buf, size_t size) {
    size_t want = readSizes.empty() ? size : std::max<size_t>(1, readSizes[nth++ % readSizes.size()]);
    size_t n = std::min({want, size, stream.size() - pos});
    std::copy_n(stream.data() + pos, n, buf);
    pos += n;
    return base::Result<size_t>{n, {}};
  });
  Framed out;
  for (;;) {
    auto [line, err] = reader.ReadLine();
    if (base::Is(err, app::ErrEndOfStream)) break;
    if (err) {
      out.tooLong = base::Is(err, app::ErrLineTooLong);
      break;
    }
    out.lines.push_back(std::move(line));
  }
  return out;
}

size_t MaxLineBytes() { return app::kMaxLineBytes; }

std::string QuoteWord(std::string_view word) { return base::Quote(word); }

}  // namespace hushmere::fuzz
