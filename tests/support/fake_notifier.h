// A notification server in memory, behind the wind-down's Notifier: it keeps
// what it was asked to show and close, answers Show through the scheduler
// (never from within the call) with increasing ids, an error, or not until
// the test says so, and passes actions the test invokes on to the
// notification's handler while it is on screen.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/loop.h"
#include "winddown/notifier.h"

namespace hushmere::testing {

class FakeNotifier final : public winddown::Notifier {
 public:
  // scheduler must outlive the notifier.
  explicit FakeNotifier(base::Scheduler& scheduler) : scheduler_(scheduler) {}

  // From now on Show is answered with err (success: with a new id again).
  void FailWith(base::Error err) { fail_ = std::move(err); }
  // From now on Show waits for Answer.
  void Hold() { hold_ = true; }
  // Answers the held Shows, oldest first; later ones are answered as usual.
  void Answer() {
    hold_ = false;
    std::deque<std::function<void()>> held = std::move(held_);
    held_.clear();
    for (auto& answer : held) answer();
  }

  const std::vector<winddown::Notification>& Shown() const { return shown_; }
  // Ids taken off the screen by Close, in order.
  const std::vector<winddown::NotificationID>& Closed() const { return closed_; }
  // Every Close call, also for ids not on screen.
  int CloseCalls() const { return closeCalls_; }
  winddown::NotificationID LastID() const { return lastID_; }
  bool OnScreen(winddown::NotificationID id) const { return onScreen_.count(id) > 0; }

  // The user picks action key on notification id: its handler hears it while
  // it is on screen.
  void Invoke(winddown::NotificationID id, const std::string& key) {
    auto it = onScreen_.find(id);
    if (it == onScreen_.end()) return;
    auto fn = it->second;  // the handler may close it
    if (fn) fn(key);
  }

  void Show(const winddown::Notification& n, std::function<void(const std::string&)> onAction,
            std::function<void(base::Result<winddown::NotificationID>)> shown) override {
    shown_.push_back(n);
    auto answer = [this, onAction = std::move(onAction), shown = std::move(shown)] {
      if (fail_) {
        shown({0, fail_});
        return;
      }
      winddown::NotificationID id = ++lastID_;
      onScreen_[id] = onAction;
      shown({id, {}});
    };
    if (hold_) {
      held_.push_back(std::move(answer));
      return;
    }
    sources_.emplace_back(scheduler_.After({}, std::move(answer)));
  }

  void Close(winddown::NotificationID id) override {
    closeCalls_++;
    if (onScreen_.erase(id) > 0) closed_.push_back(id);
  }

 private:
  base::Scheduler& scheduler_;
  base::Error fail_;
  bool hold_ = false;
  std::deque<std::function<void()>> held_;
  std::vector<winddown::Notification> shown_;
  std::vector<winddown::NotificationID> closed_;
  int closeCalls_ = 0;
  winddown::NotificationID lastID_ = 0;
  std::map<winddown::NotificationID, std::function<void(const std::string&)>> onScreen_;
  std::vector<base::Source> sources_;  // ours: no answer comes after the fake is gone
};

}  // namespace hushmere::testing
