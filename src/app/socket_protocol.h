// The socket's line protocol: framing of command lines, turning one line into
// a timer operation and a response, and the JSON form of the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller.h"
#include "app/types.h"
#include "base/error.h"
#include "base/log.h"
#include "wire/names.h"

namespace hushmere::app {

using wire::kMaxLineBytes;

// The client ended its side of the stream after its last line.
inline const base::Error ErrEndOfStream = base::Error::New("end of stream");
// A line did not fit, with its line feed, in kMaxLineBytes.
inline const base::Error ErrLineTooLong = base::Error::New("command line too long");

// Short names of the protocol's own errors; clients see them after kErrorPrefix.
inline constexpr const char* kEmptyCommand = "EmptyCommand";
inline constexpr const char* kUnknownCommand = "UnknownCommand";
inline constexpr const char* kInvalidArguments = "InvalidArguments";

// Compact objects, members in field order, absent members left out.
Json ToJson(const SocketError& error);
Json ToJson(const SocketResponse& response);
Json ToJson(const SocketEvent& event);
// The reverse, for clients: "ok" must be a boolean, "error" (when present) an
// object with a string "name" and an optional string "message".
base::Result<SocketResponse> SocketResponseFromJson(const Json& value);

// Words split at runs of Unicode white space; bytes that are not valid UTF-8
// belong to words.
std::vector<std::string> SplitWords(std::string_view line);
// An optional sign and decimal digits only, within int64.
std::optional<int64_t> ParseInteger(std::string_view word);
// 1 t T TRUE true True / 0 f F FALSE false False, exactly.
std::optional<bool> ParseBool(std::string_view word);

// One line to one response. Rejections of the protocol itself are logged
// through commandError; engine refusals are logged by the timer operations.
SocketResponse handleCommand(Controller<base::Error>& controller, base::Logger& logger, std::string_view line);
// words includes the command word.
SocketResponse handleCreateCommand(Controller<base::Error>& controller, base::Logger& logger,
                                   const std::vector<std::string>& words);
// Logs WARN "Rejected socket command" and gives the failed response with the
// full error name.
SocketResponse commandError(base::Logger& logger, std::string_view name, std::string message);

// Cuts bytes into command lines as they arrive: at each LF, a CR before it
// dropped; once the stream has ended, the bytes after the last LF form one
// more line. A line that cannot fit, with its LF, in kMaxLineBytes is an
// error however the bytes were split. For a reader that is handed bytes
// (the server's loop) rather than one that asks for them.
class LineFramer {
 public:
  enum class Status {
    kLine,      // *line holds the next line
    kNeedMore,  // no complete line yet: append more bytes, or End
    kEnded,     // the stream ended and every line was taken
    kTooLong,   // the pending line does not fit; nothing more comes out
  };

  void Append(const char* data, size_t size);
  // The stream has ended: no more bytes will be appended.
  void End() { ended_ = true; }
  Status Next(std::string* line);
  // Bytes held that no line has taken yet.
  size_t Pending() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  size_t start_ = 0;  // first byte of the pending line
  size_t scan_ = 0;   // bytes before this hold no LF
  bool ended_ = false;
  bool tooLong_ = false;
};

// Cuts a byte stream into command lines (LineFramer), asking read for bytes.
class LineReader {
 public:
  // Reads up to size bytes into buf; 0 bytes and no error is the end.
  using ReadFn = std::function<base::Result<size_t>(char* buf, size_t size)>;

  explicit LineReader(ReadFn read);

  // The next line, ErrEndOfStream after the last one, ErrLineTooLong, or the
  // read error (a partial line before a read error is dropped, never run).
  base::Result<std::string> ReadLine();

 private:
  ReadFn read_;
  LineFramer framer_;
  base::Error err_;  // sticky once a read failed or a line was too long
};

}  // namespace hushmere::app
