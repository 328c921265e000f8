/*
 * Talks HTTP/1.1 over a blocking socket: request bytes go out exactly as given, and replies are
 * parsed into status line, header fields and a body of Content-Length bytes. Fill is the one place
 * that receives, appending to buf_; Read cuts a reply off its front, so the bytes of a following
 * reply wait for the next Read. After a failed connect fd_ is -1: sending does nothing and
 * receiving gets no data. Exchange wraps one request and reply on a connection of its own.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>

namespace zandrel::test {
namespace {

// Binds `fd` to the numeric `source` address (of `family`) on a port the
// kernel picks; true when that worked.
bool BindSource(int fd, int family, const std::string& source) {
  if (family == AF_INET) {
    // The zeroed port makes the kernel choose one. A source of another family than the target
    // fails in inet_pton.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    return ::inet_pton(AF_INET, source.c_str(), &v4.sin_addr) == 1 &&
           ::bind(fd, reinterpret_cast<sockaddr*>(&v4), sizeof v4) == 0;
  }
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  return ::inet_pton(AF_INET6, source.c_str(), &v6.sin6_addr) == 1 &&
         ::bind(fd, reinterpret_cast<sockaddr*>(&v6), sizeof v6) == 0;
}

// A socket connected to host:port, from `source` when it is not empty, or -1.
int Connect(const std::string& host, unsigned short port, const std::string& source) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  sockaddr* addr = nullptr;
  socklen_t len = 0;
  // Whichever parser accepts the text decides the family. Names are not resolved, so "localhost"
  // gives -1.
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    addr = reinterpret_cast<sockaddr*>(&v4);
    len = sizeof v4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    addr = reinterpret_cast<sockaddr*>(&v6);
    len = sizeof v6;
  } else {
    return -1;
  }
  int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval bound{};
  // Bounds each recv, so a silent server makes Fill return false instead of hanging the test.
  bound.tv_sec = static_cast<time_t>(kReceiveBound.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  // The source must be bound before connect, which would otherwise choose one itself.
  if ((!source.empty() && !BindSource(fd, addr->sa_family, source)) ||
      ::connect(fd, addr, len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Lower(std::string text) {
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string Reply::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

int Reply::Status() const {
  // "HTTP/1.1 200 OK"
  auto space = status_line.find(' ');
  if (space == std::string::npos) return 0;
  int code = 0;
  // Parsing stops at the first non-digit: "HTTP/1.1 200 OK" gives 200. Without digits the code
  // stays 0.
  std::from_chars(status_line.data() + space + 1, status_line.data() + status_line.size(), code);
  return code;
}

Client::Client(unsigned short port, const std::string& host, const std::string& source)
    : fd_(Connect(host, port, source)) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::Send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the server may close early; the reply tells
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void Client::ShutdownSend() {
  // Only the sending side closes: the server sees the end of input, and its reply can still be
  // read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool Client::Read(Reply& out, bool no_body) {
  out = Reply{};
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return false;
  }
  const std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  out.status_line = head.substr(0, line_end);
  while (line_end != std::string::npos) {
    // line_end is the break before the field. In "S\r\nA: b\r\nC: d" it is 1 and next is 7, so the
    // field is 7 - 1 - 2 = 4 characters, "A: b".
    size_t next = head.find("\r\n", line_end + 2);
    std::string line = head.substr(
        line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    auto colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    out.headers.emplace(Lower(line.substr(0, colon)), value);
    line_end = next;
  }
  size_t length = 0;
  // A reply to HEAD may declare a length without sending a body; no_body keeps Read from waiting
  // for it.
  if (const std::string declared = out.Header("content-length"); !no_body && !declared.empty()) {
    std::from_chars(declared.data(), declared.data() + declared.size(), length);
  }
  while (buf_.size() < length) {
    if (!Fill()) return false;
  }
  out.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return true;
}

// Bytes that arrive during this check stay in buf_ for the next Read.
bool Client::Closed() { return buf_.empty() && !Fill(); }

bool Client::Readable(std::chrono::milliseconds within) {
  // poll cannot see bytes already received, so the buffer is asked first.
  if (!buf_.empty()) return true;
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n;
  while ((n = ::poll(&p, 1, static_cast<int>(within.count()))) < 0 && errno == EINTR) {
  }
  // A hang-up also counts: true means recv will not block, not that data came.
  return n > 0;
}

bool Client::Fill() {
  if (fd_ < 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

Reply Exchange(unsigned short port, std::string_view request, const std::string& host,
               const std::string& source) {
  Client client(port, host, source);
  Reply reply;
  if (!client.Connected()) return reply;
  client.Send(request);
  // A reply cut short is replaced by an empty one, so failure shows as Status() 0.
  if (!client.Read(reply, request.starts_with("HEAD "))) return Reply{};
  return reply;
}

std::string MakeRequest(std::string_view method, std::string_view target, std::string_view body,
                        std::string_view extra_headers) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: agent\r\n");
  // POST and PUT declare their length even without a body, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT") {
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  // Each extra header must bring its own line end, as in "Token: x\r\n"; the break added here
  // closes the head.
  request.append(extra_headers).append("\r\n").append(body);
  return request;
}

}  // namespace zandrel::test
