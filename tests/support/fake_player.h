// A fake MPRIS player on a private bus: it owns org.mpris.MediaPlayer2.<name>
// on a connection of its own and answers org.freedesktop.DBus.Properties.Get
// (Identity on org.mpris.MediaPlayer2, every other property on the player
// interface), org.mpris.MediaPlayer2.Player.Pause and Seek at
// /org/mpris/MediaPlayer2 from a
// GMainContext running on a thread of its own.
//
// Every answer is configurable per property: any GVariant value, an error
// reply (with or without a text argument), a raw reply body (e.g. two values),
// and a delay before the answer, or holding every answer until the test
// releases them. It counts the Get calls per property and the Pause calls. Safe to destroy at any time: pending answers are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gio.h"
#include "private_bus.h"
#include "wait.h"

namespace hushmere::testing {

class FakePlayer {
 public:
  // Starts as a playing player: PlaybackStatus "Playing", Position 0 (int64),
  // CanPause true, Rate 1.0, Metadata {"mpris:trackid": object path
  // /org/mpris/MediaPlayer2/Track/1, "mpris:length": int64 300000000}.
  // Throws when the name cannot be owned.
  FakePlayer(const PrivateBus& bus, const std::string& name);
  ~FakePlayer();
  FakePlayer(const FakePlayer&) = delete;
  FakePlayer& operator=(const FakePlayer&) = delete;

  // "org.mpris.MediaPlayer2.<name>".
  const std::string& BusName() const { return busName_; }

  // --- Properties.Get; property is the short name ("Position") ---
  // Answers with value (a floating reference is sunk and kept).
  void Set(const std::string& property, GVariant* value);
  // Shorthands for the common properties.
  void SetStatus(const std::string& status);           // PlaybackStatus as a string
  void SetPosition(int64_t micros);                    // Position as int64
  void SetLength(int64_t micros);                      // Metadata with one track of this length
  // Answers with an error reply named errorName, whose body is the one string
  // text, or empty when text is nullopt.
  void SetError(const std::string& property, const std::string& errorName, std::optional<std::string> text);
  // Answers with this reply body as it stands (a tuple, e.g. two values).
  void SetRawReply(const std::string& property, GVariant* body);
  // Answers this property only after delay.
  void SetDelay(const std::string& property, std::chrono::milliseconds delay);
  // From now on every Get is held unanswered (whatever its delay) until
  // ReleaseReplies, which sends the held answers in arrival order.
  void HoldReplies();
  void ReleaseReplies();
  // How many Get calls are held now.
  int HeldReplies() const;
  // Runs fn(property) on the player's thread before each Get is answered.
  void OnGet(std::function<void(const std::string& property)> fn);
  // How many Get calls asked for property so far.
  int GetCount(const std::string& property) const;
  // The (interface, property) arguments of every Get, in order.
  std::vector<std::pair<std::string, std::string>> GetCalls() const;

  // --- Pause ---
  enum class PauseMode { Answer, Fail, Never };
  // Answer: an empty reply. Fail: the error reply
  // "org.mpris.MediaPlayer2.Player.Error.Failed" "pause refused". Never: no
  // reply at all (the call is held until the player is destroyed).
  void SetPauseMode(PauseMode mode);
  int PauseCount() const;
  // Waits until at least n Pause calls arrived.
  bool WaitForPauses(int n, std::chrono::milliseconds timeout = kDefaultWait) const;

  // --- Volume (Properties.Set) and PropertiesChanged ---
  // Gives the player a readable, writable Volume; without it a Get of Volume
  // fails as for any unknown property.
  void SetVolume(double volume);
  // Writes of Volume fail with an error reply from now on.
  void FailVolumeWrites();
  // Writes of Volume are taken (and announced) when they arrive but answered
  // only after delay, as by a player slow to confirm.
  void DelayVolumeWrites(std::chrono::milliseconds delay);
  // Every Volume written through Properties.Set, in order of arrival.
  std::vector<double> VolumeWrites() const;
  // How many Properties.Set calls have been answered so far.
  int VolumeWritesAnswered() const;
  // Sets property and emits PropertiesChanged for it, as a real player does
  // when the user changes something.
  void Change(const std::string& property, GVariant* value);

  // Goes on to the track trackID (an object path) of this length, from its
  // start, and announces the new Metadata as a real player does.
  void ChangeTrack(const std::string& trackID, int64_t lengthMicros);

  // --- Seek ---
  // The offset of every Seek call, in order; each is answered at once.
  std::vector<int64_t> Seeks() const;

  // Releases the name and closes the connection; the player is gone from the
  // bus when this returns. Callable from any thread, also from OnGet.
  void Leave();

 private:
  struct Answer {
    bus::GUniquePtr<GVariant> value;     // the property's value, or
    bus::GUniquePtr<GVariant> rawBody;   // a reply body as it stands, or
    std::string errorName;               // an error reply
    std::optional<std::string> errorText;
    std::chrono::milliseconds delay{0};
  };
  struct State;  // shared with callbacks on the player's thread

  std::string busName_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace hushmere::testing
