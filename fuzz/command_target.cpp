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
  void GetPlayers(std::function<void(const std::string&)>,
                  std::function<void(base::Result<media::PlayerList>)> done) override {
    done({});
  }
  void Pause(const std::string&, std::function<void(base::Error)> done) override { done({}); }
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
    logger_ =
        std::make_shared<base::Logger>([this](std::string_view line) { reply_.logs.emplace_back(line); }, fixedNow);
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
  // As the server does: each read's bytes are appended, and the lines they
  // complete are taken before the next read.
  app::LineFramer framer;
  Framed out;
  auto take = [&]() {
    std::string line;
    for (;;) {
      switch (framer.Next(&line)) {
        case app::LineFramer::Status::kLine: out.lines.push_back(std::move(line)); break;
        case app::LineFramer::Status::kTooLong: out.tooLong = true; return false;
        case app::LineFramer::Status::kNeedMore:
        case app::LineFramer::Status::kEnded: return true;
      }
    }
  };
  size_t pos = 0;
  for (size_t nth = 0; pos < stream.size(); ++nth) {
    size_t want = readSizes.empty() ? app::kMaxLineBytes : std::max<size_t>(1, readSizes[nth % readSizes.size()]);
    size_t n = std::min({want, app::kMaxLineBytes, stream.size() - pos});
    framer.Append(stream.data() + pos, n);
    pos += n;
    if (!take()) return out;
  }
  framer.End();
  take();
  return out;
}

size_t MaxLineBytes() { return app::kMaxLineBytes; }

std::string QuoteWord(std::string_view word) { return base::Quote(word); }

}  // namespace hushmere::fuzz
