/*
 * Turns YAML text into one YamlConfig and keeps the process-wide copy. LoadConfig reads the file
 * and passes its text to ParseConfig, which walks the YAML tree with Decode and DecodeRecord,
 * matching keys against each record's Fields list, and then checks values the types alone cannot
 * restrict. Problems come back as a LoadFailure, while ignorable oddities are gathered as
 * warnings. Neither function touches the shared settings: only Install does, so Get and
 * GetLogLevel see defaults until it has run.
 */
#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "log/console.h"
#include "platform/text.h"
#include "platform/url.h"

namespace zandrel::config {
namespace {

YamlConfig settings;  // written once by Install, read-only afterwards

// Where the decoder is: the key path of the value being read ("http.port",
// "auth.accounts[0].userName") and the warnings gathered so far.
struct Context {
  std::string path;
  // Shared by every Context derived from this one, so the vector must outlive the whole decode;
  // ParseConfig points it at its own result.
  std::vector<std::string>* warnings;

  Context At(std::string_view key) const {
    return Context{path.empty() ? std::string(key) : path + "." + std::string(key), warnings};
  }
  Context Item(std::size_t i) const {
    return Context{path + "[" + std::to_string(i) + "]", warnings};
  }
};

bool Fail(const YAML::Node& n, std::string_view want, const Context& at, std::string& err) {
  std::ostringstream os;
  if (!at.path.empty()) os << at.path << ": ";
  os << "line " << n.Mark().line + 1 << ": cannot read ";
  os << (n.IsMap() ? "a mapping" : n.IsSequence() ? "a list" : "`" + n.Scalar() + "`");
  os << " into " << want;
  err = os.str();
  return false;
}

// Declared ahead because the two functions recurse into each other: a record decodes its fields
// through Decode, which hands nested records back to DecodeRecord.
template <class T>
bool Decode(const YAML::Node& n, T& out, const Context& at, std::string& err);

// A key no field has is ignored, with one warning naming its path: a typo
// ("prot") must not pass unnoticed.
template <record::Described R>
bool DecodeRecord(const YAML::Node& n, R& out, const Context& at, std::string& err) {
  if (!n.IsMap()) return Fail(n, "a section", at, err);
  for (const auto& kv : n) {
    const std::string key = kv.first.Scalar();
    bool ok = true, known = false;
    record::ForEachField<R>([&](const auto& f) {
      // Keys match exactly, case included, so "Port" does not set "port". Once a field has failed,
      // `ok` stays false and `err` keeps that first reason.
      if (ok && f.key == key) {
        known = true;
        ok = Decode(kv.second, out.*(f.member), at.At(key), err);
      }
    });
    if (!ok) return false;
    if (!known) at.warnings->push_back("unknown setting " + at.At(key).path + " is ignored");
  }
  return true;
}

template <class T>
bool Decode(const YAML::Node& n, T& out, const Context& at, std::string& err) {
  // An empty file is a null root, so it decodes successfully into all defaults.
  if (n.IsNull()) return true;  // null leaves the field as it is
  if constexpr (std::is_same_v<T, std::string>) {
    // Any scalar will do, quoted or not, so `port: 8080` gives the text "8080".
    if (!n.IsScalar()) return Fail(n, "a text", at, err);
    out = n.Scalar();
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Only a plain scalar is a number: "7" in quotes is a text, the wrong kind.
    std::int64_t v = 0;
    // yaml-cpp tags a plain scalar "?", so an explicit tag is refused as well as quotes. Decoding
    // into `v` first leaves `out` untouched on failure.
    if (!n.IsScalar() || n.Tag() != "?" || !YAML::convert<std::int64_t>::decode(n, v)) {
      return Fail(n, "an integer", at, err);
    }
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    bool v = false;
    if (!n.IsScalar() || n.Tag() != "?" || !YAML::convert<bool>::decode(n, v)) {
      return Fail(n, "true or false", at, err);
    }
    out = v;
    return true;
  } else if constexpr (record::IsVector<T>::value) {
    if (!n.IsSequence()) return Fail(n, "a list", at, err);
    // Items start default-constructed, and a null item stays so: an empty entry in
    // scim.bearerTokens becomes "", which ParseConfig then refuses as a digest.
    T list(n.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!Decode(n[i], list[i], at.Item(i), err)) return false;
    }
    // Reached only when every item decoded, so a failed list never replaces the field in part.
    out = std::move(list);
    return true;
  } else {
    return DecodeRecord(n, out, at, err);
  }
}

// The position is the level number, so the order matters, and KnownLevel's loop bound of 7 must
// follow any change in length.
constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn",
                                            "error", "fatal", "off"};

// The level's number, or -1 for a name that is none of kLevelNames.
int KnownLevel(const std::string& name) {
  // Case does not matter: "WARN" gives 3.
  const std::string lower = text::AsciiLowered(name);
  for (int i = 0; i < 7; ++i) {
    if (lower == kLevelNames[i]) return i;
  }
  return -1;
}

// A lowercase hexadecimal SHA-256 digest.
bool IsSha256Hex(const std::string& text) {
  // Uppercase digits are refused too; 64 digits spell the 32 bytes of the digest.
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string SystemError(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // Lowers the first letter so the reason reads on after the path, as in "open a.yaml: no such
  // file or directory".
  if (!text.empty()) text[0] = text::AsciiLower(text[0]);
  return op + " " + path + ": " + text;
}

}  // namespace

const YamlConfig& Get() { return settings; }

LoadResult ParseConfig(const std::string& text) {
  Loaded loaded;
  std::string err;
  try {
    YAML::Node root = YAML::Load(text);
    if (!Decode(root, loaded.config, Context{"", &loaded.warnings}, err)) {
      return LoadFailure{false, "Unmarshal error: " + err, std::move(loaded.warnings)};
    }
  } catch (const YAML::Exception& e) {
    // Malformed YAML arrives here as an exception, whereas a value of the wrong kind comes back
    // through `err` above.
    return LoadFailure{false, std::string("Unmarshal error: ") + e.what(),
                       std::move(loaded.warnings)};
  }
  // Empty passes here and in the format and base URL checks below, because it means the setting
  // was not given.
  if (const std::string& store = loaded.config.Auth.TokenStore;
      !store.empty() && store != kTokenStoreMemory && store != kTokenStoreDatabase) {
    return LoadFailure{false,
                       "Unmarshal error: auth.tokenStore must be \"memory\" or \"database\", "
                       "not \"" +
                           log::Printable(store) + "\"",
                       std::move(loaded.warnings)};
  }
  if (const std::string& format = loaded.config.Logger.Format;
      !format.empty() && format != kLogFormatText && format != kLogFormatJson) {
    return LoadFailure{false,
                       "Unmarshal error: logger.format must be \"text\" or \"json\", not \"" +
                           log::Printable(format) + "\"",
                       std::move(loaded.warnings)};
  }
  for (std::size_t i = 0; i < loaded.config.Scim.BearerTokens.size(); ++i) {
    if (!IsSha256Hex(loaded.config.Scim.BearerTokens[i])) {
      return LoadFailure{false,
                         "Unmarshal error: scim.bearerTokens[" + std::to_string(i) +
                             "] must be 64 lowercase hexadecimal characters (a SHA-256 digest)",
                         std::move(loaded.warnings)};
    }
  }
  if (const std::string& base = loaded.config.Scim.BaseUrl;
      !base.empty() && !url::IsBaseUrl(base)) {
    return LoadFailure{false,
                       "Unmarshal error: scim.baseUrl must be an absolute http or https URL "
                       "(scheme, host, optional port and path; no user, query or fragment; at "
                       "most " +
                           std::to_string(url::kMaxBaseUrl) + " bytes), not \"" +
                           log::Printable(base) + "\"",
                       std::move(loaded.warnings)};
  }
  // Only a warning, unlike the checks above, since LevelNumber has a fallback for unknown names.
  if (!loaded.config.Logger.Level.empty() && KnownLevel(loaded.config.Logger.Level) < 0) {
    loaded.warnings.push_back("unknown logger.level \"" +
                              log::Printable(loaded.config.Logger.Level) +
                              "\": the level debug is used");
  }
  return loaded;
}

LoadResult LoadConfig(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return LoadFailure{
        true, "Read yaml config file error: " + SystemError("open", path, errno), {}};
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return LoadFailure{
          true, "Read yaml config file error: " + SystemError("read", path, error), {}};
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  LoadResult r = ParseConfig(text);
  if (r.Ok()) return r;
  // The file's name goes before the reason.
  LoadFailure failure = r.Err();
  constexpr std::string_view kPrefix = "Unmarshal error: ";
  if (failure.message.starts_with(kPrefix)) failure.message.insert(kPrefix.size(), path + ": ");
  return failure;
}

// Kept apart from parsing: ParseConfig accepts settings without a port, so a caller has to ask
// here before starting.
std::string StartProblem(const YamlConfig& c) {
  if (c.Http.Port.empty()) {
    return "http.port is missing or empty: set the port the agent listens on";
  }
  return "";
}

std::string DumpLine(const YamlConfig& c) {
  return "读取的yaml文件为 :" + record::TextWithNames(c);
}

void Install(YamlConfig config) {
  // A plain assignment without a lock, which also changes what references already obtained from
  // Get show. The dump below reads `settings` because `config` has been moved from.
  settings = std::move(config);
  log::PrintLine(DumpLine(settings));
}

int LevelNumber(const std::string& name) {
  const int level = KnownLevel(name);
  // Turns KnownLevel's -1, which an empty name also gives, into debug, so callers always get 0 to
  // 6.
  return level < 0 ? 1 : level;
}

int GetLogLevel() { return LevelNumber(settings.Logger.Level); }

}  // namespace zandrel::config
