#include "app/socket/server.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <cerrno>
#include <deque>
#include <exception>

#include "app/socket/commands.h"
#include "net/error.h"
#include "net/io.h"
#include "wire/json.h"

namespace hushmere::app {

// One line waiting to be written, shared with the other clients when it is an
// event.
struct SocketServer::Chunk {
  std::shared_ptr<const std::string> bytes;
  const char* event;  // the event it carries; null for a response
};

// A client's output that the socket has not taken yet. It exists only while
// something waits, so an idle client holds no queue.
struct SocketServer::Backlog {
  std::deque<Chunk> chunks;
  size_t offset = 0;  // bytes of the first chunk already written
  size_t bytes = 0;   // bytes still to write, in all chunks
  base::Source drain;  // ticks kDrainTicks times per drainTimeout while the queue waits
  size_t unread = 0;  // the socket's unread bytes at the last tick or write
  bool read = false;  // the socket took bytes since the last tick: the client read
  int idleTicks = 0;  // ticks in a row before which the client read nothing
};

// One accepted connection.
struct SocketServer::Client : std::enable_shared_from_this<Client> {
  Client(SocketServer* o, net::Fd f) : owner(o), fd(std::move(f)) {}

  SocketServer* const owner;
  net::Fd fd;
  base::Watch watch;
  wire::LineFramer input;
  std::unique_ptr<Backlog> backlog;
  size_t index = 0;         // its place in clients_
  bool busy = false;        // one of its lines is with the engine, unanswered
  bool submitting = false;  // inside Submit: an op that runs now is not parked
  bool eof = false;         // nothing more is read from the socket
  bool held = false;        // its lines wait until its queue is back at the mark
  bool inputDone = false;   // no more lines will be answered: it goes once its output is out
  bool dead = false;        // closed and forgotten
};

namespace {

// The drain limit is watched in this many ticks: the kernel tells a Unix
// socket writable only once most of its buffer is free, so a client that
// reads slowly may not be written to for a while; each tick asks the kernel
// whether it has read anything. It is dropped between one limit and a tick
// more after it last read.
constexpr int kDrainTicks = 4;

std::shared_ptr<const std::string> eventLine(Event event) {
  return std::make_shared<const std::string>(wire::EncodeJsonLine(wire::ToJson(wire::SocketEvent{EventName(event)})));
}

// A peer that left while we wrote to it: not worth a warning.
bool peerLeft(const base::Error& err) { return net::IsErrno(err, EPIPE) || net::IsErrno(err, ECONNRESET); }

}  // namespace

SocketServer::SocketServer(std::shared_ptr<base::Logger> logger, std::shared_ptr<Operations> operations,
                           base::Loop& loop, SocketServerOptions options)
    : logger_(std::move(logger)),
      ops_(std::move(operations)),
      loop_(loop),
      options_(options),
      firedLine_(eventLine(Event::kFired)),
      removedLine_(eventLine(Event::kRemoved)),
      configuredLine_(eventLine(Event::kConfigured)) {}

SocketServer::~SocketServer() {
  if (!closed_) (void)teardown();
}

std::shared_ptr<SocketServer> NewSocketServer(std::shared_ptr<base::Logger> logger,
                                              std::shared_ptr<Operations> operations, base::Loop& loop,
                                              SocketServerOptions options) {
  return std::make_shared<SocketServer>(std::move(logger), std::move(operations), loop, options);
}

size_t SocketServer::BackloggedClients() const {
  return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(), [](const std::shared_ptr<Client>& c) {
    return !c->dead && c->backlog != nullptr;
  }));
}

size_t SocketServer::QueuedBytes() const {
  size_t sum = 0;
  for (const std::shared_ptr<Client>& c : clients_) {
    if (!c->dead && c->backlog) sum += c->backlog->bytes;
  }
  return sum;
}

size_t SocketServer::ClientCount() const {
  return static_cast<size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const std::shared_ptr<Client>& c) { return !c->dead; }));
}

// --- Registering and closing -------------------------------------------------

base::Error SocketServer::Serve(std::shared_ptr<net::Listener> listener) {
  if (!listener) return base::Error::New("you must pass socket listener as one of the arguments");
  listener_ = std::move(listener);
  closed_ = false;
  if (subscription_) ops_->Events()->Unsubscribe(*subscription_);
  // Sinks run on the loop, synchronously, in the engine's order, after the
  // answer of the request that caused them.
  subscription_ = ops_->Events()->Subscribe([this](Event event) {
    if (!closed_) broadcast(event);
  });
  startAccepting();
  logger_->Info("Socket controller registered");
  return {};
}

void SocketServer::startAccepting() {
  acceptRetry_.Cancel();
  acceptFailing_ = false;
  listenerWatch_ = loop_.WatchFd(listener_->FdForWatch(), base::kReadable, [this](unsigned) {
    try {
      onListenerReady();
    } catch (const std::exception& e) {
      // The connection being set up is lost (its descriptor was closed on the
      // way out); the listener goes on.
      logger_->Warn("Failed accepting socket connection", {{"error", std::string_view(e.what())}});
    }
  });
}

base::Error SocketServer::teardown() {
  closed_ = true;
  if (subscription_) ops_->Events()->Unsubscribe(*subscription_);
  subscription_.reset();
  listenerWatch_.Cancel();
  acceptRetry_.Cancel();
  rejectWindow_.Cancel();
  listener_.reset();
  base::Error first;
  for (const std::shared_ptr<Client>& client : clients_) {
    if (client->dead) continue;
    client->dead = true;
    client->watch.Cancel();
    if (client->backlog) {
      // One last try, without waiting, for what is queued.
      flush(*client, true);
      client->backlog.reset();
    }
    if (::close(client->fd.Release()) != 0 && errno != EINTR && !first) first = net::ErrnoError("close", errno);
  }
  clients_.clear();
  return first;
}

base::Error SocketServer::Close() {
  if (closed_) return {};
  int64_t leftOut = rejectsLeftOut_;
  rejectsLeftOut_ = 0;
  base::Error err = teardown();
  // Rejections still uncounted are reported now rather than lost.
  if (leftOut > 0) logRejected(lastRejectedUid_, lastRejectedErr_, leftOut);
  logger_->Info("Socket controller closed");
  return err;
}

// --- Accepting ---------------------------------------------------------------

bool SocketServer::passes(const base::Error& err) {
  for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
    if (net::IsErrno(err, code)) return true;
  }
  return false;
}

void SocketServer::onListenerReady() {
  // A bounded batch, so a storm of connections does not starve the clients.
  for (int i = 0; i < 64 && listenerWatch_; ++i) {
    auto [fd, err] = listener_->TryAccept();
    if (err) {
      if (net::WouldBlock(err)) return;
      if (base::Is(err, net::ErrClosed)) {
        listenerWatch_.Cancel();
        return;
      }
      if (passes(err)) {
        // Out of descriptors or memory for now: the pending connection stays
        // queued, and the listener is asked again a little later rather than
        // at once, which would only spin.
        if (!acceptFailing_) logger_->Warn("Failed accepting socket connection", {{"error", err}});
        acceptFailing_ = true;
        listenerWatch_.SetEvents(0);
        acceptRetry_ = loop_.After(options_.acceptRetry, [this] {
          if (!listenerWatch_) return;
          ++acceptRetries_;
          listenerWatch_.SetEvents(base::kReadable);
          onListenerReady();
        });
        return;
      }
      logger_->Error("Failed accepting socket connection", {{"error", err}});
      listenerWatch_.Cancel();
      return;
    }
    acceptFailing_ = false;
    if (!admit(fd.Get())) continue;  // closed as fd goes
    addClient(std::move(fd));
  }
}

bool SocketServer::admit(int fd) {
  // Only this daemon's own user (or root) may drive it: the directory mode
  // does not protect an abstract address.
  auto [uid, err] = net::PeerUid(fd);
  if (err) {
    reject(0, err);
    return false;
  }
  if (uid != 0 && uid != ::getuid()) {
    reject(uid, {});
    return false;
  }
  return true;
}

void SocketServer::logRejected(uid_t uid, const base::Error& err, int64_t leftOut) {
  if (err && leftOut > 0) {
    logger_->Warn("Rejected socket connection", {{"error", err}, {"suppressed", leftOut}});
  } else if (err) {
    logger_->Warn("Rejected socket connection", {{"error", err}});
  } else if (leftOut > 0) {
    logger_->Warn("Rejected socket connection", {{"uid", static_cast<int64_t>(uid)}, {"suppressed", leftOut}});
  } else {
    logger_->Warn("Rejected socket connection", {{"uid", static_cast<int64_t>(uid)}});
  }
}

void SocketServer::reject(uid_t uid, const base::Error& err) {
  // A line for the first rejection; the ones that follow within the interval
  // are counted and reported together when it ends, naming the latest.
  if (!rejectWindow_.Pending()) {
    logRejected(uid, err, 0);
    rejectWindow_ = loop_.After(options_.rejectLogInterval, [this] { onRejectWindowEnd(); });
    return;
  }
  ++rejectsLeftOut_;
  lastRejectedUid_ = uid;
  lastRejectedErr_ = err;
}

void SocketServer::onRejectWindowEnd() {
  if (rejectsLeftOut_ == 0) return;
  logRejected(lastRejectedUid_, lastRejectedErr_, rejectsLeftOut_);
  rejectsLeftOut_ = 0;
  rejectWindow_ = loop_.After(options_.rejectLogInterval, [this] { onRejectWindowEnd(); });
}

void SocketServer::addClient(net::Fd fd) {
  auto client = std::make_shared<Client>(this, net::Fd());
  Client* raw = client.get();
  client->watch = loop_.WatchFd(fd.Get(), base::kReadable, [this, raw](unsigned ready) { onClientReady(*raw, ready); });
  client->fd = std::move(fd);
  client->index = clients_.size();
  clients_.push_back(std::move(client));
}

// --- Reading and answering ---------------------------------------------------

void SocketServer::onClientReady(Client& client, unsigned ready) {
  std::shared_ptr<Client> keep = client.shared_from_this();
  try {
    if (client.backlog && (ready & (base::kWritable | base::kFailed | base::kHungUp))) flush(client);
    // Lines that waited for the queue to go down come before anything new.
    if (!client.dead && client.held && !overMark(client)) answerLines(client);
    if (!client.dead && !client.eof && !client.busy && !client.held && !overMark(client) &&
        (ready & (base::kReadable | base::kFailed | base::kHungUp))) {
      readInput(client);
      if (!client.dead) answerLines(client);
    }
    settle(client);
  } catch (const std::exception& e) {
    // Memory for this client could not be had: it alone is given up (and
    // what was gathered for it with it).
    logger_->Warn("Failed reading socket command", {{"error", std::string_view(e.what())}});
    drop(client);
  }
}

bool SocketServer::cork(Client& client) {
  if (corked_) return false;
  corked_ = &client;
  corkEvent_ = nullptr;
  return true;
}

void SocketServer::uncork() {
  Client* client = corked_;
  if (!client) return;
  corked_ = nullptr;
  if (corkBuf_.empty()) return;
  std::string lines;
  lines.swap(corkBuf_);
  send(*client, lines, nullptr, corkEvent_);
  // Keep a buffer of ordinary size for the next time, not a burst's.
  if (lines.capacity() <= 64 * 1024) {
    lines.clear();
    corkBuf_.swap(lines);
  }
}

void SocketServer::readInput(Client& client) {
  if (scratch_.empty()) scratch_.resize(wire::kMaxLineBytes);
  auto [n, err] = net::ReadSome(client.fd.Get(), scratch_.data(), scratch_.size());
  if (err) {
    if (net::WouldBlock(err)) return;
    if (!net::IsErrno(err, ECONNRESET)) {
      logger_->Warn("Failed reading socket command", {{"error", err}});
      client.eof = client.inputDone = true;
      return;
    }
    // A client that leaves with lines of ours unread resets the connection:
    // it has simply gone, like one that closed.
    n = 0;
  }
  if (n == 0) {
    client.eof = true;
    client.input.End();
  } else {
    client.input.Append(scratch_.data(), n);
  }
}

void SocketServer::answerLines(Client& client) {
  // Once the gathered output has gone to the socket, the queue may be back
  // at the mark: then the lines that waited go on, in this same turn.
  do {
    client.held = false;
    const bool corked = cork(client);
    processLines(client);
    if (corked) uncork();
  } while (client.held && !client.dead && !overMark(client));
}

size_t SocketServer::queued(const Client& client) const {
  return (client.backlog ? client.backlog->bytes : 0) + (&client == corked_ ? corkBuf_.size() : 0);
}

void SocketServer::processLines(Client& client) {
  std::string line;
  while (!client.dead && !client.busy && !client.inputDone && !closed_) {
    if (overMark(client)) {
      client.held = true;
      return;
    }
    switch (client.input.Next(&line)) {
      case wire::LineFramer::Status::kLine:
        submit(client, std::move(line));
        break;
      case wire::LineFramer::Status::kNeedMore:
        return;
      case wire::LineFramer::Status::kEnded:
        client.inputDone = true;
        break;
      case wire::LineFramer::Status::kTooLong:
        logger_->Warn("Failed reading socket command", {{"error", wire::ErrLineTooLong}});
        client.eof = client.inputDone = true;
        break;
    }
  }
}

void SocketServer::submit(Client& client, std::string line) {
  client.busy = true;
  client.submitting = true;
  std::weak_ptr<Client> weak = client.shared_from_this();
  ops_->Submit(
      [weak, line = std::move(line)] {
        std::shared_ptr<Client> c = weak.lock();
        if (!c) return;  // gone, or the front-end closed, while the line was parked
        if (c->dead) {
          c->busy = false;
          return;
        }
        SocketServer* self = c->owner;
        try {
          self->runLine(*c, line);
        } catch (const std::exception& e) {
          self->logger_->Warn("Failed writing socket response", {{"error", std::string_view(e.what())}});
          self->drop(*c);
        }
      },
      [weak] {
        // The events the line caused are out. A line answered after a firing
        // carries on with the lines that waited behind it; one answered at
        // once leaves that to the loop that submitted it.
        std::shared_ptr<Client> c = weak.lock();
        if (!c || c->submitting || c->dead) return;
        c->owner->answerLines(*c);
        c->owner->settle(*c);
      });
  client.submitting = false;
}

// Answers the line; the events it causes go out (from the outbox) once this
// returns.
void SocketServer::runLine(Client& client, const std::string& line) {
  std::string answer;
  base::Error failed;
  try {
    answer = wire::EncodeJsonLine(wire::ToJson(handleCommand(*ops_, *logger_, line)));
  } catch (const std::exception& e) {
    failed = base::Error::New(e.what());
  }
  if (failed) {
    logger_->Warn("Failed writing socket response", {{"error", failed}});
    drop(client);
  } else {
    send(client, answer, nullptr, nullptr);
  }
  client.busy = false;
}

void SocketServer::settle(Client& client) {
  if (client.dead) return;
  if (client.inputDone && !client.busy && !client.backlog) {
    drop(client);
    return;
  }
  unsigned events = 0;
  if (!client.eof && !client.busy && !client.held && !closed_ && !overMark(client)) events |= base::kReadable;
  if (client.backlog) events |= base::kWritable;
  client.watch.SetEvents(events);
}

// --- Writing -------------------------------------------------------------------

void SocketServer::send(Client& client, std::string_view line, const std::shared_ptr<const std::string>& shared,
                            const char* event) {
  if (client.dead) return;
  if (&client == corked_) {
    if (corkBuf_.empty()) corkEvent_ = event;
    corkBuf_.append(line);
    return;
  }
  if (client.backlog) {
    enqueue(client, line, 0, shared, event);
    return;
  }
  auto [n, err] = net::WriteSome(client.fd.Get(), line);
  if (err && !net::WouldBlock(err)) {
    writeFailed(client, err, event);
    return;
  }
  if (!err && n == line.size()) return;
  enqueue(client, line, err ? 0 : n, shared, event);
}

void SocketServer::enqueue(Client& client, std::string_view line, size_t offset,
                               const std::shared_ptr<const std::string>& shared, const char* event) {
  // One cap for all that waits, whether the queue starts with this line or
  // already holds others.
  const size_t waiting = client.backlog ? client.backlog->bytes : 0;
  if (waiting + (line.size() - offset) > options_.maxQueuedBytes) {
    writeFailed(client, base::Error::Wrap("write", net::ErrWriteTimeout), event);
    return;
  }
  if (!client.backlog) {
    Client* raw = &client;
    client.backlog = std::make_unique<Backlog>();
    client.backlog->offset = offset;
    client.backlog->unread = net::UnreadBytes(client.fd.Get()).value;
    client.backlog->drain = loop_.After(drainTick(), [this, raw] { drainTick(*raw); });
    client.watch.SetEvents(client.watch.Events() | base::kWritable);
  }
  Backlog& b = *client.backlog;
  b.chunks.push_back(Chunk{shared ? shared : std::make_shared<const std::string>(line), event});
  b.bytes += line.size() - offset;
}

void SocketServer::flush(Client& client, bool quiet) {
  Backlog& b = *client.backlog;
  // The socket took bytes: the client read, and is draining.
  bool took = false;
  auto tookSome = [&] {
    if (!took) return;
    b.read = true;
    b.unread = net::UnreadBytes(client.fd.Get()).value;
  };
  while (!b.chunks.empty()) {
    // Many queued lines in one write: fewer calls, and fewer, larger buffers
    // in the kernel than one per line.
    std::array<std::string_view, 64> parts;
    size_t count = 0;
    for (auto it = b.chunks.begin(); it != b.chunks.end() && count < parts.size(); ++it) {
      std::string_view part(*it->bytes);
      if (count == 0) part.remove_prefix(b.offset);
      parts[count++] = part;
    }
    auto [n, err] = net::WriteSomeOf(client.fd.Get(), std::span(parts.data(), count));
    if (err) {
      if (!net::WouldBlock(err)) {
        if (!quiet) writeFailed(client, err, b.chunks.front().event);
        return;
      }
      tookSome();
      return;
    }
    took = true;
    b.bytes -= n;
    // Pop what went out whole; keep the offset into the first that did not.
    size_t left = n + b.offset;
    while (!b.chunks.empty() && left >= b.chunks.front().bytes->size()) {
      left -= b.chunks.front().bytes->size();
      b.chunks.pop_front();
    }
    b.offset = left;
    if (b.chunks.empty()) break;
    if (left > 0 || count < parts.size()) {
      tookSome();
      return;  // the socket is full for now
    }
  }
  client.backlog.reset();  // drained, and its alarm with it
}

void SocketServer::writeFailed(Client& client, const base::Error& err, const char* event) {
  if (!peerLeft(err)) {
    if (event) {
      logger_->Warn("Failed writing socket event", {{"event", event}, {"error", err}});
    } else {
      logger_->Warn("Failed writing socket response", {{"error", err}});
    }
  }
  drop(client);
}

std::chrono::milliseconds SocketServer::drainTick() const {
  return std::max(options_.drainTimeout / kDrainTicks, std::chrono::milliseconds(1));
}

void SocketServer::drainTick(Client& client) {
  std::shared_ptr<Client> keep = client.shared_from_this();
  Backlog& b = *client.backlog;
  auto [unread, err] = net::UnreadBytes(client.fd.Get());
  if (b.read || (!err && unread < b.unread)) {
    b.idleTicks = 0;
  } else {
    ++b.idleTicks;
  }
  b.read = false;
  if (!err) b.unread = unread;
  if (b.idleTicks < kDrainTicks) {
    Client* raw = &client;
    b.drain = loop_.After(drainTick(), [this, raw] { drainTick(*raw); });
    return;
  }
  writeFailed(client, base::Error::Wrap("write", net::ErrWriteTimeout), b.chunks.front().event);
}

void SocketServer::drop(Client& client) {
  if (client.dead) return;
  client.dead = true;
  if (corked_ == &client) {
    corked_ = nullptr;
    corkBuf_.clear();
  }
  client.watch.Cancel();
  client.backlog.reset();
  client.fd.Reset();
  if (broadcasting_ > 0) {
    needsCompact_ = true;
    return;
  }
  size_t i = client.index;
  if (i < clients_.size() && clients_[i].get() == &client) {
    if (i + 1 != clients_.size()) {
      clients_[i] = std::move(clients_.back());
      clients_[i]->index = i;
    }
    clients_.pop_back();
  }
  if (clients_.empty()) giveBackMemory();
}

void SocketServer::giveBackMemory() {
  // The last of many clients has gone: what they held is free, but the
  // allocator keeps it unless asked, and an idle daemon should be as small as
  // before they came.
  if (clients_.capacity() < 64) return;
  clients_.shrink_to_fit();
  malloc_trim(0);
}

void SocketServer::compact() {
  needsCompact_ = false;
  std::erase_if(clients_, [](const std::shared_ptr<Client>& c) { return c->dead; });
  for (size_t i = 0; i < clients_.size(); ++i) clients_[i]->index = i;
  if (clients_.empty()) giveBackMemory();
}

// --- Events ----------------------------------------------------------------------

void SocketServer::broadcast(Event event) {
  const char* name = EventName(event);
  const std::shared_ptr<const std::string>& line = event == Event::kFired     ? firedLine_
                                                   : event == Event::kRemoved ? removedLine_
                                                                              : configuredLine_;
  ++broadcasting_;
  for (size_t i = 0; i < clients_.size(); ++i) {
    Client& client = *clients_[i];
    // A client that has ended its stream only waits for its last answers.
    if (client.dead || client.inputDone) continue;
    try {
      send(client, *line, line, name);
    } catch (const std::exception& e) {
      logger_->Warn("Failed writing socket event", {{"event", name}, {"error", std::string_view(e.what())}});
      drop(client);
    }
  }
  if (--broadcasting_ == 0 && needsCompact_) compact();
}

}  // namespace hushmere::app
