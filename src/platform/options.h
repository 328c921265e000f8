#pragma once
// Command-line options in the usual single-program convention: one or two
// leading dashes, "-c x" or "-c=x" for a text option, a bare name (or
// "=true"/"=false") for a flag; parsing stops at the first argument that is
// not an option, and "--" ends the options. "-help"/"--help", when no option
// of that name exists, asks for the usage text.
//
// Filled and parsed once during start-up, on the main thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::platform {

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Registers a text option with its default; the returned reference stays
  // valid for the life of the set.
  const std::string& Text(std::string name, std::string def, std::string usage);
  // Registers a flag, off by default.
  const bool& Flag(std::string name, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses the arguments after the program name. On kError, `error` holds the
  // line to print before the usage text.
  Outcome Parse(const std::vector<std::string>& args, std::string& error);

  // "Usage of <program>:" and one entry per option in alphabetical order.
  std::string Usage() const;

  // Arguments left after the options.
  const std::vector<std::string>& Rest() const { return rest_; }

 private:
  struct Option {
    std::string name, usage, def;
    bool is_flag = false;
    std::string text;
    bool flag = false;
  };
  Option* Find(std::string_view name);

  std::string program_;
  std::vector<std::unique_ptr<Option>> options_;
  std::vector<std::string> rest_;
};

}  // namespace zandrel::platform
