// The socket front-end's transport: accepts on a listening Unix socket, reads
// each client's lines and hands them to the commands, writes the answers and
// pushes the timer's events to every client, all on the daemon's loop: the
// listener and every client are non-blocking descriptors the loop watches,
// and no call waits for a client.
//
// Order: each client's lines are answered one after another, each through the
// operations' Submit, so a line that arrives during a firing is answered when
// the firing ends and the client's later lines wait behind it. Events reach every
// client in the order the engine produced them; the events a command causes
// reach every client (its sender included) right after that command's answer
// was queued.
//
// Output: each client has a queue. A line is written at once when the queue is
// empty and the socket takes it; what the socket does not take waits in the
// queue, and the loop writes it as the client reads. Nobody else ever waits
// for a client:
// - Backpressure: while a client's queue holds more than highWaterBytes, its
//   further lines wait, framed or still in the socket, and nothing more is
//   read from it; they are answered once the queue is back at or below the
//   mark. So a client that pipelines commands faster than it reads its answers
//   is slowed down, never dropped for it.
// - A client that reads nothing for drainTimeout while its queue waits is
//   dropped: the deadline starts when the queue fills and starts again
//   whenever the client reads from its socket, so a client that keeps
//   reading is never dropped, however long its queue stays non-empty.
// - A queue that would pass maxQueuedBytes drops the client at once. Answers
//   stop at the mark, so in practice only events reach this cap: those of a
//   client that stopped reading, which are never held back or lost for others.
// Either drop writes one WARN line.
//
// A client that has ended its input gets the answers to its lines and the
// events those lines caused, and then its connection is closed: events that
// arise after its last line was answered are not sent to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/operations.h"
#include "base/error.h"
#include "base/log.h"
#include "base/loop.h"
#include "base/time.h"
#include "net/listener.h"
#include "wire/line.h"

namespace hushmere::app {

struct SocketServerOptions {
  // A client that reads nothing for this long while its output waits in
  // its queue is dropped (within a quarter more).
  std::chrono::milliseconds drainTimeout = std::chrono::seconds(5);
  // While a client's output queue holds more than this many bytes, nothing
  // more is read from it and its lines wait.
  size_t highWaterBytes = size_t{64} << 10;
  // A client whose output queue would pass this many bytes is dropped.
  size_t maxQueuedBytes = size_t{1} << 20;
  // The wait before accepting again after a failure that passes (out of
  // descriptors or memory, an aborted connection).
  std::chrono::milliseconds acceptRetry = std::chrono::milliseconds(100);
  // At most one "Rejected socket connection" line per this interval; the
  // rejections left out are counted on the next line.
  std::chrono::milliseconds rejectLogInterval = std::chrono::seconds(1);
};

class SocketServer {
 public:
  // Use NewSocketServer. operations carry the socket's words (kSocketWords).
  SocketServer(std::shared_ptr<base::Logger> logger, std::shared_ptr<Operations> operations, base::Loop& loop,
               SocketServerOptions options);
  // Removes what Close removes, without a log line, when Close did not run.
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Starts accepting on listener (the loop watches it) and lets the engine's
  // events out to the clients; logs "Socket controller registered".
  base::Error Serve(std::shared_ptr<net::Listener> listener);
  // Stops accepting, closes every client (pending output gets one last
  // non-blocking try), and lets no more events out. Once it has returned
  // nothing of the server runs any more; a line still parked in the engine
  // finds its client gone and does nothing. The listener stays open: it is
  // the caller's to close.
  base::Error Close();

  // For tests and diagnostics: the connections being served, those whose
  // output waits in a queue, the bytes waiting in all queues, the client
  // records held (a dropped client's record goes at once, or at the end of the
  // broadcast that dropped it: outside one, the same as ClientCount), and how
  // often accepting was tried again after a failure that passes.
  size_t ClientCount() const;
  size_t BackloggedClients() const;
  size_t QueuedBytes() const;
  size_t ClientRecords() const { return clients_.size(); }
  uint64_t AcceptRetries() const { return acceptRetries_; }

 private:
  struct Client;
  struct Backlog;
  struct Chunk;

  void onListenerReady();
  void startAccepting();
  // Temporary accept failures: EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED.
  static bool passes(const base::Error& err);
  bool admit(int fd);
  // One refused connection: its peer's uid, or the error that kept us from
  // learning it.
  void reject(uid_t uid, const base::Error& err);
  void logRejected(uid_t uid, const base::Error& err, int64_t leftOut);
  void onRejectWindowEnd();
  void addClient(net::Fd fd);

  void onClientReady(Client& client, unsigned ready);
  // Reads what the socket has into the client's framer.
  void readInput(Client& client);
  // Answers the client's framed lines, its output gathered (cork), until none
  // is left, one is with the engine, or its queue passes the mark.
  void answerLines(Client& client);
  void processLines(Client& client);
  // What waits for the client: its queue and what is gathered for it.
  size_t queued(const Client& client) const;
  bool overMark(const Client& client) const { return queued(client) > options_.highWaterBytes; }
  void submit(Client& client, std::string line);
  void runLine(Client& client, const std::string& line);
  // What the client's watch asks for, and whether it is done with.
  void settle(Client& client);

  // Queues one line for the client: written at once when nothing waits.
  // event names the event a line carries; null for a response.
  void send(Client& client, std::string_view line, const std::shared_ptr<const std::string>& shared,
            const char* event);
  // Puts line, from offset on, at the end of the client's queue, or drops the
  // client when the queue would pass maxQueuedBytes.
  void enqueue(Client& client, std::string_view line, size_t offset, const std::shared_ptr<const std::string>& shared,
               const char* event);
  // Writes what the socket takes of the queue; a failure drops the client
  // (with its line unless quiet).
  void flush(Client& client, bool quiet = false);
  // While a client's lines are being answered, what goes to it is gathered
  // and written with one call at the end (or queued as one piece behind what
  // waits): its answers and the events they caused leave together.
  // False when another client's output is being gathered: then lines go
  // their usual way.
  bool cork(Client& client);
  void uncork();
  void writeFailed(Client& client, const base::Error& err, const char* event);
  // One tick of the drain limit: drops the client once it has read nothing
  // for kDrainTicks ticks in a row.
  void drainTick(Client& client);
  std::chrono::milliseconds drainTick() const;
  // Closes the client's connection and forgets it; logs nothing.
  void drop(Client& client);
  void compact();
  void giveBackMemory();

  void broadcast(Event event);
  // Close without its log line.
  base::Error teardown();

  const std::shared_ptr<base::Logger> logger_;
  const std::shared_ptr<Operations> ops_;
  base::Loop& loop_;  // outlives the server
  const SocketServerOptions options_;
  // The three event lines, encoded once.
  const std::shared_ptr<const std::string> firedLine_, removedLine_, configuredLine_;

  std::shared_ptr<net::Listener> listener_;
  base::Watch listenerWatch_;
  base::Source acceptRetry_;
  bool acceptFailing_ = false;  // in an episode of temporary accept failures, already logged
  uint64_t acceptRetries_ = 0;
  base::Source rejectWindow_;   // pending for rejectLogInterval after a rejection line
  int64_t rejectsLeftOut_ = 0;  // rejections without a line of their own since the last line
  uid_t lastRejectedUid_ = 0;   // the latest rejection left out
  base::Error lastRejectedErr_;

  std::optional<uint64_t> subscription_;  // to the operations' outbox
  bool closed_ = false;
  std::vector<std::shared_ptr<Client>> clients_;  // live ones; dropped ones go at the next compact()
  int broadcasting_ = 0;                          // clients_ is being walked: erase later
  bool needsCompact_ = false;
  std::vector<char> scratch_;       // one read buffer for every client
  Client* corked_ = nullptr;        // the client whose output is being gathered
  std::string corkBuf_;             // its gathered lines
  const char* corkEvent_ = nullptr;  // the event the first of them carries; null for an answer
};

// Builds the front-end; starts nothing.
std::shared_ptr<SocketServer> NewSocketServer(std::shared_ptr<base::Logger> logger,
                                              std::shared_ptr<Operations> operations, base::Loop& loop,
                                              SocketServerOptions options = {});

}  // namespace hushmere::app
