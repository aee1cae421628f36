/*
 * Translates between the channel's JSON text and the typed requests, replies and access levels
 * used at both ends. A client builds its line with RequestLine and reads the answer with
 * ReadReply; the daemon checks the line with ParseRequest and reports failures through ErrorReply.
 * One name table serves both directions, and nothing here keeps state between calls.
 */
#include "internal/control/protocol.h"

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace horolin::control {

namespace {

// A new command needs a row here: without one CommandByName rejects its name, and CommandName
// calls it "tracking", so RequestLine would ask for the wrong command.
constexpr struct {
  Command command;
  const char* name;
} kCommands[] = {
    {Command::Tracking, "tracking"}, {Command::Sources, "sources"},
    {Command::SourceStats, "sourcestats"}, {Command::Burst, "burst"},
    {Command::MakeStep, "makestep"}, {Command::Reload, "reload"},
};

// A request is one flat object: nothing deeper is ever needed.
constexpr int kRequestDepth = 1;

}  // namespace

const char* CommandName(Command c) {
  for (const auto& k : kCommands) {
    if (k.command == c) return k.name;
  }
  return "tracking";
}

// The match is exact, case included: "Burst" is not found.
std::optional<Command> CommandByName(std::string_view name) {
  for (const auto& k : kCommands) {
    if (name == k.name) return k.command;
  }
  return std::nullopt;
}

bool ChangesState(Command c) {
  return c == Command::Burst || c == Command::MakeStep || c == Command::Reload;
}

base::Result<Request> ParseRequest(std::string_view line) {
  // The line comes without its line feed, which counts towards the limit: 4095 bytes plus the feed
  // make 4096 and pass, 4096 bytes do not.
  if (line.size() >= kMaxRequestBytes) return base::Errorf("request too long");
  auto doc = base::ParseJSON(line, kRequestDepth);
  if (!doc) return doc.error();
  if (!doc->IsObject()) return base::Errorf("a request is a JSON object");
  Request r;
  // Request starts out as tracking, so without this flag an empty object would pass for a tracking
  // request.
  bool named = false;
  for (const auto& [key, value] : doc->Object()) {
    if (key != "command") return base::Errorf("unknown member %s", base::Quote(key).c_str());
    if (!value.IsString()) return base::Errorf("command is not a string");
    const auto c = CommandByName(value.String());
    if (!c) return base::Errorf("unknown command %s", base::Quote(value.String()).c_str());
    r.command = *c;
    named = true;
  }
  if (!named) return base::Errorf("no command");
  return r;
}

std::string RequestLine(Command c) {
  return std::string("{\"command\": ") + base::JSONQuote(CommandName(c)) + "}\n";
}

// The order decides when several flags are set: an administrator logged on over the network gets
// None, a local one who is also authenticated gets Full.
Access AccessFor(const Caller& c) {
  if (c.anonymous || c.network) return Access::None;
  if (c.system || c.admin) return Access::Full;
  if (c.authenticated) return Access::ReadOnly;
  return Access::None;
}

std::string ErrorReply(std::string_view message, bool refused) {
  return "{\"error\": " + base::JSONQuote(message) + ", \"refused\": " + (refused ? "true" : "false") +
         "}\n";
}

base::Result<Reply> ReadReply(std::string_view text) {
  auto doc = base::ParseJSON(text, 8);
  if (!doc) return base::Wrap(doc.error(), "reply: ");
  if (!doc->IsObject()) return base::Errorf("reply: not a JSON object");
  Reply r;
  r.document = std::string(text);
  if (const base::JSONValue* e = doc->Find("error")) {
    // An empty error means success to the client, so an error member that is empty or not a string
    // becomes "failed".
    r.error = e->IsString() && !e->String().empty() ? e->String() : "failed";
    const base::JSONValue* refused = doc->Find("refused");
    r.refused = refused != nullptr && refused->Bool();
  }
  return r;
}

std::string ChannelPath(std::string_view configured) {
#if defined(_WIN32)
  // Either kind of slash marks a full path, which is kept: horolin becomes \\.\pipe\horolin, while
  // a/b stays a/b.
  if (configured.find('\\') == std::string_view::npos && configured.find('/') == std::string_view::npos) {
    return "\\\\.\\pipe\\" + std::string(configured);
  }
#endif
  return std::string(configured);
}

}  // namespace horolin::control
