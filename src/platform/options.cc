/*
 * Registers command-line options, fills them from the arguments and renders the usage text. Text
 * and Flag must run before Parse, which finds each option by name and writes into it; callers read
 * the outcome through the references they got at registration. Only a successful Parse sets rest_,
 * but options parsed before an error keep their new values.
 */
#include "platform/options.h"

#include <algorithm>

namespace zandrel::platform {
namespace {

// Matches exact spellings only, so "tRUE" fails; on failure `out` keeps its value.
bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

const std::string& OptionSet::Text(std::string name, std::string def, std::string usage) {
  auto o = std::make_unique<Option>();
  o->name = std::move(name);
  o->usage = std::move(usage);
  // Copied before the move below, so Usage can still show the default after Parse overwrites text.
  o->def = def;
  o->text = std::move(def);
  options_.push_back(std::move(o));
  // Each Option is its own heap object: growing options_ moves only pointers, which keeps this
  // reference valid.
  return options_.back()->text;
}

const bool& OptionSet::Flag(std::string name, std::string usage) {
  auto o = std::make_unique<Option>();
  o->name = std::move(name);
  o->usage = std::move(usage);
  o->is_flag = true;
  options_.push_back(std::move(o));
  return options_.back()->flag;
}

OptionSet::Option* OptionSet::Find(std::string_view name) {
  for (auto& o : options_) {
    if (o->name == name) return o.get();
  }
  return nullptr;
}

OptionSet::Outcome OptionSet::Parse(const std::vector<std::string>& args, std::string& error) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or an empty argument also stops the loop and stays in rest_.
    if (a.size() < 2 || a[0] != '-') break;  // not an option: stop here
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error = "bad flag syntax: " + std::string(a);
      return Outcome::kError;
    }
    std::string_view value;
    bool has_value = false;
    // Splits at the first '=': "--c=a=b" gives name "c" and value "a=b". "-c=" gives an empty
    // value, yet has_value keeps the next argument from being consumed.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Option* o = Find(name);
    if (o == nullptr) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      error = "flag provided but not defined: -" + std::string(name);
      return Outcome::kError;
    }
    if (o->is_flag) {
      // A flag never takes the next argument: "-v false" turns v on and leaves "false" in rest_.
      if (!has_value) {
        o->flag = true;
      } else if (!ParseBool(value, o->flag)) {
        error = "invalid boolean value \"" + std::string(value) + "\" for -" + o->name +
                ": parse error";
        return Outcome::kError;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error = "flag needs an argument: -" + std::string(name);
        return Outcome::kError;
      }
      // Taken whatever it looks like: "-c -v" sets c to "-v".
      value = args[++i];
    }
    o->text = std::string(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string OptionSet::Usage() const {
  std::vector<const Option*> sorted;
  for (const auto& o : options_) sorted.push_back(o.get());
  // Sorts pointers, so options_ keeps its registration order.
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* o : sorted) {
    out += "  -" + o->name;
    if (o->is_flag && o->name.size() == 1) {
      out += "\t";  // a one-letter flag keeps its words on the same line
    } else {
      if (!o->is_flag) out += " string";
      out += "\n    \t";
    }
    out += o->usage;
    if (!o->is_flag && !o->def.empty()) out += " (default \"" + o->def + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace zandrel::platform
