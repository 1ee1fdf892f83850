/*
 * Turns socket protocol records and timer records into JSON and back, and writes a JSON value as
 * one line for the socket. Encoders add members in a fixed order and leave out absent optionals.
 * Decoders check the kind of each member and return a Result whose error names the first bad
 * member.
 */
#include "wire/json.h"

namespace hushmere::wire {

std::string EncodeJsonLine(const Json& value) {
  // Compact output; with the replace handler, invalid UTF-8 in strings becomes U+FFFD instead of
  // throwing.
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 8);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  // The line feed ends the frame that the socket reader splits on.
  out += '\n';
  return out;
}

Json ToJson(const SocketError& error) {
  Json j = Json::object();
  j["name"] = error.Name;
  if (!error.Message.empty()) j["message"] = error.Message;
  return j;
}

Json ToJson(const SocketResponse& response) {
  Json j = Json::object();
  j["ok"] = response.OK;
  // An engaged Result is written even when it holds null or false.
  if (response.Result) j["result"] = *response.Result;
  if (response.Error) j["error"] = ToJson(*response.Error);
  return j;
}

Json ToJson(const SocketEvent& event) {
  Json j = Json::object();
  j["event"] = event.Event;
  return j;
}

base::Result<SocketResponse> SocketResponseFromJson(const Json& j) {
  auto bad = [](const char* what) {
    return base::Result<SocketResponse>{{}, base::Error::New(std::string("invalid socket response: ") + what)};
  };
  if (!j.is_object()) return bad("not an object");
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean()) return bad("\"ok\" missing or not a boolean");
  SocketResponse r;
  r.OK = ok->get<bool>();
  // result is taken as any JSON value, null included; members other than ok, result and error are
  // ignored.
  if (auto it = j.find("result"); it != j.end()) r.Result = *it;
  if (auto it = j.find("error"); it != j.end()) {
    if (!it->is_object()) return bad("\"error\" is not an object");
    auto name = it->find("name");
    if (name == it->end() || !name->is_string()) return bad("\"error.name\" missing or not a string");
    SocketError e{name->get<std::string>(), ""};
    if (auto msg = it->find("message"); msg != it->end()) {
      if (!msg->is_string()) return bad("\"error.message\" is not a string");
      e.Message = msg->get<std::string>();
    }
    r.Error = std::move(e);
  }
  return {std::move(r), {}};
}

Json ToJson(const dto::DBusTimerConfig& c) {
  Json j = Json::object();
  j["exists"] = c.Exists;
  j["fireAtUnix"] = c.FireAtUnix;
  j["createdAtUnix"] = c.CreatedAtUnix;
  j["waitForTrackFinish"] = c.WaitForTrackFinish;
  j["maxWaitSeconds"] = c.MaxWaitSeconds;
  return j;
}

base::Result<dto::DBusTimerConfig> DBusTimerConfigFromJson(const Json& j) {
  auto bad = [](const char* what) {
    return base::Result<dto::DBusTimerConfig>{{}, base::Error::New(std::string("invalid timer record: ") + what)};
  };
  if (!j.is_object()) return bad("not an object");
  dto::DBusTimerConfig c;
  auto boolean = [&](const char* key, bool* out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return false;
    *out = it->get<bool>();
    return true;
  };
  auto integer = [&](const char* key, int64_t* out) {
    auto it = j.find(key);
    // Accepts signed and unsigned integers only, so 1.0 or "1" is rejected.
    if (it == j.end() || !it->is_number_integer()) return false;
    *out = it->get<int64_t>();
    return true;
  };
  // Checked in member order, so the error names the first member that is missing or of the wrong
  // kind.
  if (!boolean("exists", &c.Exists)) return bad("\"exists\" missing or not a boolean");
  if (!integer("fireAtUnix", &c.FireAtUnix)) return bad("\"fireAtUnix\" missing or not an integer");
  if (!integer("createdAtUnix", &c.CreatedAtUnix)) return bad("\"createdAtUnix\" missing or not an integer");
  if (!boolean("waitForTrackFinish", &c.WaitForTrackFinish)) {
    return bad("\"waitForTrackFinish\" missing or not a boolean");
  }
  if (!integer("maxWaitSeconds", &c.MaxWaitSeconds)) return bad("\"maxWaitSeconds\" missing or not an integer");
  return {c, {}};
}

}  // namespace hushmere::wire
