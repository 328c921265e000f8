#pragma once
// A throw-away MariaDB server for a test program, run through
// scripts/mariadb.sh in a temporary directory of its own.
//
// Ownership: the MariaDb object owns the server process and the directory;
// destroying it stops the server and removes the directory. Start, Stop and
// the destructor are for one thread (the test's); Settings() may be read from
// any thread while the object lives.
#include <memory>
#include <optional>
#include <string>

#include "platform/mysql/types.h"

namespace zandrel::test {

struct MariaDbOptions {
  bool sample = true;                                  // load db/sample.sql
  std::optional<std::string> password = std::nullopt;  // random when unset
  int port = 0;                                        // 0: a free loopback port
};

class MariaDb {
 public:
  // Creates the directory and starts the server; nullptr and `error` filled
  // when that fails.
  static std::unique_ptr<MariaDb> Start(const MariaDbOptions& options, std::string& error);

  MariaDb(const MariaDb&) = delete;
  MariaDb& operator=(const MariaDb&) = delete;
  ~MariaDb();

  // Stops the server (data kept) / starts it again on the same port.
  bool Stop();
  bool Restart();

  // How the agent's user reaches the server: zandrel@127.0.0.1:<port>/zandrel.
  mysql::Settings Settings() const;
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }

 private:
  MariaDb(std::string dir, int port, bool sample, std::optional<std::string> password);
  bool RunScript(bool start);

  std::string dir_;
  int port_;
  bool sample_;
  std::optional<std::string> password_;  // as given, for restarts
  std::string effective_password_;       // as the server has it
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace zandrel::test
