/*
 * Turns each completed request into one access entry, as a text line or as JSON fields. The
 * constructor takes the route patterns from the mux once, so Observe needs only the route index in
 * the completion to find a pattern. Both forms share the method cut and the duration rule, but
 * only the text form writes "-" for an empty client, method or request id, which keeps its columns
 * in place.
 */
#include "main/access_log.h"

#include <charconv>

#include "log/logger.h"

namespace zandrel::app {
namespace {

// Longest method written as it came; a longer one is cut (the line stays
// short whatever a client sends).
constexpr std::size_t kMethodLimit = 16;

void AppendNumber(std::string& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits and its error code needs
  // no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

std::uint64_t ElapsedMicroseconds(const http::Completion& c) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(c.elapsed).count();
  // A negative count would wrap to a huge unsigned number, so it becomes 0; 1999 ns gives 1.
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

}  // namespace

AccessLog::AccessLog(const http::Mux& mux) {
  for (std::size_t i = 0; i < mux.RouteCount(); ++i) routes_.push_back(mux.RoutePattern(i));
}

void AccessLog::Observe(const http::Completion& c) const {
  // Checked first, so a disabled level costs no clock read or formatting.
  if (!log::detail::Enabled(log::kInfoLevel)) return;
  // With three routes, 0 to 2 pick a pattern, while -1 or 3 gives "-".
  const std::string_view route = c.route >= 0 && static_cast<std::size_t>(c.route) < routes_.size()
                                     ? std::string_view(routes_[c.route])
                                     : std::string_view("-");
  if (!log::JsonLines()) {
    log::Info("access", Line(c, route, std::chrono::system_clock::now()));
    return;
  }
  log::LineFields fields{
      {"client", c.client},
      {"method", c.method.substr(0, kMethodLimit)},
      {"route", route},
      {"status", static_cast<std::uint64_t>(c.status)},
      {"bytes", c.bytes},
      {"duration_us", ElapsedMicroseconds(c)},
      {"request_id", c.request_id},
  };
  if (!c.client_subject.empty()) fields.push_back({"client_subject", c.client_subject});
  log::Fields(log::kInfoLevel, fields);
}

std::string AccessLog::Line(const http::Completion& c, std::string_view route,
                            std::chrono::system_clock::time_point now) {
  std::string line;
  line.reserve(128 + route.size());
  log::AppendRfc3339(line, now);
  line += ' ';
  line += c.client.empty() ? std::string_view("-") : c.client;
  line += ' ';
  line += c.method.empty() ? std::string_view("-") : c.method.substr(0, kMethodLimit);
  line += ' ';
  line += route;
  line += ' ';
  AppendNumber(line, static_cast<std::uint64_t>(c.status));
  line += ' ';
  AppendNumber(line, c.bytes);
  line += "B ";
  AppendNumber(line, ElapsedMicroseconds(c));
  line += "us id=";
  line += c.request_id.empty() ? std::string_view("-") : c.request_id;
  if (!c.client_subject.empty()) {
    // The subject in its RFC 2253 form holds only printable ASCII, with '"'
    // and '\\' escaped by a backslash, so the quotes end it unambiguously.
    line += " subject=\"";
    line += c.client_subject;
    line += '"';
  }
  return line;
}

}  // namespace zandrel::app
