#include "main/access_log.h"

#include <charconv>
#include <ctime>

#include "log/logger.h"

namespace zandrel::app {
namespace {

// Longest method written as it came; a longer one is cut (the line stays
// short whatever a client sends).
constexpr std::size_t kMethodLimit = 16;

void AppendNumber(std::string& out, std::uint64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// `v` as exactly `width` decimal digits.
void AppendDigits(std::string& out, long v, int width) {
  char digits[8];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// "2026-12-16T19:08:09.123456+01:00" in local time.
void AppendTime(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto us = duration_cast<microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  long frac = static_cast<long>(us % 1'000'000);
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long offset = tm.tm_gmtoff / 60;  // minutes east of UTC
  const long abs_offset = offset < 0 ? -offset : offset;
  AppendDigits(out, tm.tm_year + 1900L, 4);
  out += '-';
  AppendDigits(out, tm.tm_mon + 1L, 2);
  out += '-';
  AppendDigits(out, tm.tm_mday, 2);
  out += 'T';
  AppendDigits(out, tm.tm_hour, 2);
  out += ':';
  AppendDigits(out, tm.tm_min, 2);
  out += ':';
  AppendDigits(out, tm.tm_sec, 2);
  out += '.';
  AppendDigits(out, frac, 6);
  out += offset < 0 ? '-' : '+';
  AppendDigits(out, abs_offset / 60, 2);
  out += ':';
  AppendDigits(out, abs_offset % 60, 2);
}

}  // namespace

AccessLog::AccessLog(const http::Mux& mux) {
  for (std::size_t i = 0; i < mux.RouteCount(); ++i) routes_.push_back(mux.RoutePattern(i));
}

void AccessLog::Observe(const http::Completion& c) const {
  if (!log::detail::Enabled(log::kInfoLevel)) return;
  const std::string_view route = c.route >= 0 && static_cast<std::size_t>(c.route) < routes_.size()
                                     ? std::string_view(routes_[c.route])
                                     : std::string_view("-");
  log::Info("access", Line(c, route, std::chrono::system_clock::now()));
}

std::string AccessLog::Line(const http::Completion& c, std::string_view route,
                            std::chrono::system_clock::time_point now) {
  std::string line;
  line.reserve(128 + route.size());
  AppendTime(line, now);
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
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(c.elapsed).count();
  AppendNumber(line, us > 0 ? static_cast<std::uint64_t>(us) : 0);
  line += "us id=";
  line += c.request_id.empty() ? std::string_view("-") : c.request_id;
  return line;
}

}  // namespace zandrel::app
