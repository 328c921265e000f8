#pragma once
// A blocking raw-socket HTTP/1.1 client for tests: the request goes out as the
// exact bytes given, and replies are read back framed by Content-Length (the
// agent always sends one), so a test sees precisely what the server wrote.
//
// Ownership: a Client owns its socket and closes it when destroyed. One
// Client belongs to one thread; separate Clients may run on separate threads.
// Every receive is bounded (kReceiveBound) so that a server that never
// answers fails the test instead of hanging it.
#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace zandrel::test {

inline constexpr std::chrono::seconds kReceiveBound{60};

struct Reply {
  std::string status_line;                          // "HTTP/1.1 200 OK"; empty when nothing came
  std::multimap<std::string, std::string> headers;  // names lower-cased, in arrival order
  std::string body;

  // First value of the lower-case `name`, or empty text.
  std::string Header(const std::string& name) const;
  // The status code of the status line, 0 when there is none.
  int Status() const;
};

class Client {
 public:
  // Connects to `host` ("127.0.0.1", "::1", or another numeric address) on
  // `port`, from the numeric address `source` when it is not empty (on
  // loopback, any of 127.0.0.0/8); Connected() tells whether that worked.
  explicit Client(unsigned short port, const std::string& host = "127.0.0.1",
                  const std::string& source = "");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // Sends every byte, stopping quietly if the peer closes (its reply tells).
  void Send(std::string_view bytes);

  // Ends the sending side: the server reads the end of the stream.
  void ShutdownSend();

  // Reads one reply (a reply to HEAD has no body: pass no_body). False when
  // the connection closed or the receive bound passed first.
  bool Read(Reply& out, bool no_body = false);

  // True when the server closed the connection after what was buffered.
  bool Closed();

  // True when reply bytes (or the end of the connection) are there to read,
  // waiting at most `within` for them. Reads nothing.
  bool Readable(std::chrono::milliseconds within);

 private:
  bool Fill();

  int fd_ = -1;
  std::string buf_;
};

// Opens a connection, sends `request`, reads one reply and closes. On any
// failure the reply's status_line is empty. `source` as for Client.
Reply Exchange(unsigned short port, std::string_view request, const std::string& host = "127.0.0.1",
               const std::string& source = "");

// A request with Host, Content-Length (when `body` is not empty or the method
// is POST/PUT) and `extra_headers` (each "Name: value\r\n").
std::string MakeRequest(std::string_view method, std::string_view target,
                        std::string_view body = {}, std::string_view extra_headers = {});

}  // namespace zandrel::test
