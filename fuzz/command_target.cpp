#include "command_target.h"

#include <algorithm>
#include <mutex>

#include "app/operations.h"
#include "app/socket/commands.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/quote.h"
#include "media/control_service.h"
#include "timer/timer.h"
#include "wire/json.h"
#include "wire/line.h"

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

// A scheduler whose clock stands still and whose work never comes due.
class stillClock final : public base::Scheduler {
 public:
  base::TimePoint Now() override;
  base::Source At(base::TimePoint, std::function<void()>) override { return base::Source(); }
};

base::TimePoint fixedNow() {
  return base::TimePoint(base::WallTime(std::chrono::seconds(kFixedUnixSeconds)),
                         base::MonoTime(std::chrono::hours(1000)));
}

base::TimePoint stillClock::Now() { return fixedNow(); }

class target final : public CommandTarget {
 public:
  target() {
    logger_ =
        std::make_shared<base::Logger>([this](std::string_view line) { reply_.logs.emplace_back(line); }, fixedNow);
    engine_ = timer::New(std::make_shared<noPlayers>(), logger_, clock_);
    outbox_ = std::make_shared<app::Outbox>(engine_);
    operations_ = std::make_unique<app::Operations>(logger_, engine_, outbox_, fixedNow, app::kSocketWords);
    // The events the server would broadcast after the answer.
    outbox_->Subscribe([this](app::Event event) {
      reply_.events.push_back(wire::EncodeJsonLine(wire::ToJson(wire::SocketEvent{app::EventName(event)})));
    });
  }

  ~target() override {
    operations_.reset();
    outbox_.reset();
    (void)engine_->Close();
  }

  Reply Answer(std::string_view line) override {
    reply_ = Reply{};
    // As the server answers a line: through the outbox, which lets the
    // events out after the answer.
    operations_->Events()->Answer([&] {
      reply_.line = wire::EncodeJsonLine(wire::ToJson(app::handleCommand(*operations_, *logger_, line)));
    });
    return std::move(reply_);
  }

 private:
  Reply reply_;  // filled by the sink and the hooks during one Answer
  stillClock clock_;
  std::shared_ptr<base::Logger> logger_;
  std::shared_ptr<timer::Timer> engine_;
  std::shared_ptr<app::Outbox> outbox_;
  std::unique_ptr<app::Operations> operations_;
};

}  // namespace

std::unique_ptr<CommandTarget> NewCommandTarget() { return std::make_unique<target>(); }

Framed FrameLines(std::string_view stream, const std::vector<size_t>& readSizes) {
  // As the server does: each read's bytes are appended, and the lines they
  // complete are taken before the next read.
  wire::LineFramer framer;
  Framed out;
  auto take = [&]() {
    std::string line;
    for (;;) {
      switch (framer.Next(&line)) {
        case wire::LineFramer::Status::kLine: out.lines.push_back(std::move(line)); break;
        case wire::LineFramer::Status::kTooLong: out.tooLong = true; return false;
        case wire::LineFramer::Status::kNeedMore:
        case wire::LineFramer::Status::kEnded: return true;
      }
    }
  };
  size_t pos = 0;
  for (size_t nth = 0; pos < stream.size(); ++nth) {
    size_t want = readSizes.empty() ? wire::kMaxLineBytes : std::max<size_t>(1, readSizes[nth % readSizes.size()]);
    size_t n = std::min({want, wire::kMaxLineBytes, stream.size() - pos});
    framer.Append(stream.data() + pos, n);
    pos += n;
    if (!take()) return out;
  }
  framer.End();
  take();
  return out;
}

size_t MaxLineBytes() { return wire::kMaxLineBytes; }

std::string QuoteWord(std::string_view word) { return base::Quote(word); }

}  // namespace hushmere::fuzz
