#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "log/console.h"

namespace zandrel::config {
namespace {

YamlConfig settings;  // written once by ReadConfig, read-only afterwards

bool Fail(const YAML::Node& n, std::string_view want, std::string& err) {
  std::ostringstream os;
  os << "line " << n.Mark().line + 1 << ": cannot read ";
  os << (n.IsMap() ? "a mapping" : n.IsSequence() ? "a list" : "`" + n.Scalar() + "`");
  os << " into " << want;
  err = os.str();
  return false;
}

template <class T>
bool Decode(const YAML::Node& n, T& out, std::string& err);

template <record::Described R>
bool DecodeRecord(const YAML::Node& n, R& out, std::string& err) {
  if (!n.IsMap()) return Fail(n, "a section", err);
  for (const auto& kv : n) {
    const std::string key = kv.first.Scalar();
    bool ok = true;
    record::ForEachField<R>([&](const auto& f) {
      if (ok && f.key == key) ok = Decode(kv.second, out.*(f.member), err);
    });
    if (!ok) return false;
  }
  return true;
}

template <class T>
bool Decode(const YAML::Node& n, T& out, std::string& err) {
  if (n.IsNull()) return true;  // null leaves the field as it is
  if constexpr (std::is_same_v<T, std::string>) {
    if (!n.IsScalar()) return Fail(n, "a text", err);
    out = n.Scalar();
    return true;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    // Only a plain scalar is a number: "7" in quotes is a text, the wrong kind.
    std::int64_t v = 0;
    if (!n.IsScalar() || n.Tag() != "?" || !YAML::convert<std::int64_t>::decode(n, v)) {
      return Fail(n, "an integer", err);
    }
    out = v;
    return true;
  } else if constexpr (record::IsVector<T>::value) {
    if (!n.IsSequence()) return Fail(n, "a list", err);
    T list(n.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!Decode(n[i], list[i], err)) return false;
    }
    out = std::move(list);
    return true;
  } else {
    return DecodeRecord(n, out, err);
  }
}

std::string SystemError(const std::string& op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return op + " " + path + ": " + text;
}

}  // namespace

const YamlConfig& Get() { return settings; }

LoadResult ParseConfig(const std::string& text) {
  LoadResult r;
  std::string err;
  try {
    YAML::Node root = YAML::Load(text);
    if (!Decode(root, r.config, err)) {
      r.status = 3;
      r.message = "Unmarshal error: " + err;
    } else if (const std::string& store = r.config.Auth.TokenStore;
               !store.empty() && store != kTokenStoreMemory && store != kTokenStoreDatabase) {
      r.status = 3;
      r.message = "Unmarshal error: auth.tokenStore must be \"memory\" or \"database\", not \"" +
                  log::Printable(store) + "\"";
    }
  } catch (const YAML::Exception& e) {
    r.status = 3;
    r.message = std::string("Unmarshal error: ") + e.what();
  }
  return r;
}

LoadResult LoadConfig(const std::string& path) {
  LoadResult r;
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.status = 2;
    r.message = "Read yaml config file error: " + SystemError("open", path, errno);
    return r;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.status = 2;
      r.message = "Read yaml config file error: " + SystemError("read", path, errno);
      ::close(fd);
      return r;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ParseConfig(text);
}

std::string DumpLine(const YamlConfig& c) {
  return "读取的yaml文件为 :" + record::TextWithNames(c);
}

void ReadConfig(const std::string& configFile) {
  LoadResult r = LoadConfig(configFile);
  if (r.status != 0) {
    log::PrintLine(r.message);
    std::exit(r.status);
  }
  settings = std::move(r.config);
  log::PrintLine(DumpLine(settings));
}

std::int64_t EffectiveLockWait(const DbSection& db) {
  const std::int64_t read = Effective(db.ReadTimeout, kDefaultDbReadTimeout);
  const std::int64_t wait = Effective(db.LockWaitTimeout, kDefaultDbLockWaitTimeout);
  return std::max<std::int64_t>(1, std::min(wait, read - 1));
}

int LevelNumber(const std::string& name) {
  std::string lower = name;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn",
                                                "error", "fatal", "off"};
  for (int i = 0; i < 7; ++i) {
    if (lower == kNames[i]) return i;
  }
  return 1;
}

int GetLogLevel() { return LevelNumber(settings.Logger.Level); }

}  // namespace zandrel::config
