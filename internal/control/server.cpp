/*
 * Gathers one request from however many pieces it arrives in, up to a byte limit, and turns the
 * finished buffer into the reply text.
 */
#include "internal/control/server.h"

namespace horolin::control {

RequestBuffer::State RequestBuffer::Feed(std::string_view bytes) {
  if (state_ != State::NeedMore) return state_;
  const std::size_t room = kMaxRequestBytes - buf_.size();
  const std::size_t take = bytes.size() < room ? bytes.size() : room;
  // Only the bytes that still fit are searched: a line feed as byte 4096 completes the request,
  // one as byte 4097 comes too late.
  const std::size_t nl = bytes.substr(0, take).find('\n');
  if (nl != std::string_view::npos) {
    buf_.append(bytes.substr(0, nl));
    state_ = State::Complete;
  } else {
    buf_.append(bytes.substr(0, take));
    if (buf_.size() >= kMaxRequestBytes) state_ = State::TooLong;
  }
  return state_;
}

std::string_view RequestBuffer::Line() const {
  std::string_view l = buf_;
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

std::string ReplyFor(const RequestBuffer& req, Access access, const Handler& handler) {
  if (req.Current() == RequestBuffer::State::TooLong) {
    return ErrorReply("bad request: longer than " + std::to_string(kMaxRequestBytes) + " bytes");
  }
  return Answer(req.Line(), access, handler);
}

}  // namespace horolin::control
