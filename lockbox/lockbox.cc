// lockbox: the file encryption tool. One unit: the command line, the
// encryption step, the batch routines and their small file helpers.
//
// The cipher runs in-process through libcrypto, so a key never appears on a
// command line or in the process list; the files stay byte-compatible with
// `openssl enc -aes-128-ecb -K <hex> -nosalt`.
//
// One file past the usual size: the tool is built as one unit, and its
// fuzz target and tests compile this file alone (LOCKBOX_NO_MAIN).
#include "lockbox.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace {

constexpr const char* kFileKeyVar = "LOCKBOX_FILE_KEY";
constexpr const char* kIvKeyVar = "LOCKBOX_IV_KEY";
// The exit status of a command whose key variable is unset or empty.
constexpr int kMissingKeyStatus = 1;
constexpr std::size_t kKeyHexDigits = 32;
constexpr std::size_t kKeyBytes = 16;
constexpr off_t kBlockBytes = 16;
constexpr std::size_t kChunkBytes = 64 * 1024;
// Longest input and output names of one step, added together.
constexpr std::size_t kNamesMax = 3901;
// Longest listed names the batch routines take.
constexpr std::size_t kEnListedMax = 199;
constexpr std::size_t kDeListedMax = 999;
constexpr std::size_t kCommandMax = 1023;
constexpr int kListingNumbers = 10000;
constexpr int kListingTries = 100;
constexpr std::string_view kEncryptedSuffix = ".aes_en";
constexpr std::string_view kDecryptedMark = ".aes_de";

struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileClose>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  // False when close reports an error (for a written file: data may be lost).
  bool Close() {
    const int fd = std::exchange(fd_, -1);
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

std::string WithErrno(std::string what) {
  what += ": ";
  what += std::strerror(errno);
  return what;
}

// The file a step writes. The destination name is followed through any
// symbolic links to the file they lead to (the target may not exist yet);
// the data is written under a hidden name beside that target (so batch
// listings never pick it up) and renamed onto it by Commit, so a link used
// as the output stays a link and its target is replaced whole. The staged
// file is created with mode 0600 and, when the target exists, takes the
// target's permission bits before the rename. Until Commit the target is
// untouched; the destructor removes a staged file that was not committed.
class StagedOutput {
 public:
  StagedOutput() = default;
  ~StagedOutput() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  bool Open(const char* destination, std::string& error);
  bool Write(const unsigned char* data, std::size_t size, std::string& error);
  bool Commit(std::string& error);

 private:
  std::string destination_;  // as given, for messages
  std::string target_;       // the file the destination leads to
  std::string path_;         // empty before Open and after Commit
  UniqueFd fd_;
};

// Links followed at most, as the kernel does for one path.
constexpr int kMaxLinks = 40;

// The file `name` leads to: `name` itself unless it is a symbolic link, else
// the end of its chain of links (a relative link is read from the link's own
// directory). False, with `error` set, for a chain that does not end.
bool LinkTarget(const std::string& name, std::string& target, std::string& error) {
  std::filesystem::path at(name);
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
      target = at.string();
      return true;
    }
    std::error_code ec;
    const std::filesystem::path link = std::filesystem::read_symlink(at, ec);
    if (ec) {
      error = "cannot read the link " + at.string() + ": " + ec.message();
      return false;
    }
    at = link.is_absolute() ? link : at.parent_path() / link;
  }
  error = "too many levels of symbolic links in " + name;
  return false;
}

bool StagedOutput::Open(const char* destination, std::string& error) {
  destination_ = destination;
  if (!LinkTarget(destination_, target_, error)) return false;
  const std::filesystem::path dir = std::filesystem::path(target_).parent_path();
  std::string pattern = (dir.empty() ? std::string(".") : dir.string()) + "/.lockbox-XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    error = WithErrno(std::string("cannot create a file beside ") + destination);
    return false;
  }
  fd_.Reset(fd);
  path_ = std::move(pattern);
  return true;
}

bool StagedOutput::Write(const unsigned char* data, std::size_t size, std::string& error) {
  while (size > 0) {
    const ssize_t written = ::write(fd_.get(), data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = WithErrno("cannot write beside " + destination_);
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool StagedOutput::Commit(std::string& error) {
  // A file being replaced keeps its permissions; a new one stays 0600.
  struct stat existing {};
  if (::stat(target_.c_str(), &existing) == 0 &&
      ::fchmod(fd_.get(), existing.st_mode & 07777) != 0) {
    error = WithErrno("cannot give the new " + destination_ + " the mode of the old");
    return false;
  }
  // On disk before the rename, so the destination is never replaced by a
  // file whose data a crash could still lose.
  if (::fsync(fd_.get()) != 0 || !fd_.Close()) {
    error = WithErrno("cannot write beside " + destination_);
    return false;
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    error = WithErrno("cannot replace " + destination_);
    return false;
  }
  path_.clear();
  return true;
}

// The raw bytes of a key, wiped when the step that decoded them ends.
class RawKey {
 public:
  RawKey() = default;
  ~RawKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  RawKey(const RawKey&) = delete;
  RawKey& operator=(const RawKey&) = delete;

  // False unless `hex` is exactly 32 hexadecimal digits.
  bool Decode(std::string_view hex);
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeyBytes> bytes_{};
};

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  return -1;
}

bool RawKey::Decode(std::string_view hex) {
  if (hex.size() != kKeyHexDigits) return false;
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes_[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

enum class Direction { kEncrypt, kDecrypt };

// How a step ended; the kt_ca_aes_* routines fold kFailed and kDone into 1,
// the batch encryption needs them apart.
enum class StepResult { kNoInput, kBadKeyLength, kFailed, kDone };

// Runs all of `input` through `ctx` into `output`, final (padding) block
// included.
bool Pump(EVP_CIPHER_CTX* ctx, Direction direction, std::FILE* input, StagedOutput& output,
          std::string& error) {
  std::vector<unsigned char> in(kChunkBytes);
  std::vector<unsigned char> out(kChunkBytes + kBlockBytes);
  int out_size = 0;
  std::size_t got = 0;
  do {
    got = std::fread(in.data(), 1, in.size(), input);
    if (got == 0) break;
    if (EVP_CipherUpdate(ctx, out.data(), &out_size, in.data(), static_cast<int>(got)) != 1) {
      error = "AES-128-ECB failed";
      return false;
    }
    if (!output.Write(out.data(), static_cast<std::size_t>(out_size), error)) return false;
  } while (got == in.size());
  if (std::ferror(input)) {
    error = WithErrno("cannot read");
    return false;
  }
  if (EVP_CipherFinal_ex(ctx, out.data(), &out_size) != 1) {
    error = direction == Direction::kDecrypt
                ? "cannot decrypt: wrong key, damaged file or bad padding"
                : "AES-128-ECB failed";
    return false;
  }
  return output.Write(out.data(), static_cast<std::size_t>(out_size), error);
}

// The part of a step after its result-code checks; any failure is described
// in `error` and leaves the output name as it was.
bool Transform(Direction direction, const char* in, const char* key_hex, const char* out,
               std::string& error) {
  if (out == nullptr || *out == '\0') {
    error = "no output file name";
    return false;
  }
  if (std::strlen(in) + std::strlen(out) > kNamesMax) {
    error = "input and output names are longer than 3901 bytes together";
    return false;
  }
  RawKey key;
  if (!key.Decode(key_hex)) {
    error = "the key is not 32 hexadecimal digits";
    return false;
  }
  const UniqueFile input(std::fopen(in, "rb"));
  if (!input) {
    error = WithErrno("cannot open");
    return false;
  }
  const CipherCtx ctx(EVP_CIPHER_CTX_new());
  const int encrypt = direction == Direction::kEncrypt ? 1 : 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt) != 1) {
    error = "cannot set up AES-128-ECB";
    return false;
  }
  StagedOutput output;
  return output.Open(out, error) && Pump(ctx.get(), direction, input.get(), output, error) &&
         output.Commit(error);
}

StepResult CipherStep(Direction direction, const char* in, const char* key, const char* out) {
  if (kt_get_file_length(in) <= 0) return StepResult::kNoInput;
  if (key == nullptr || std::strlen(key) != kKeyHexDigits) return StepResult::kBadKeyLength;
  std::string error;
  if (!Transform(direction, in, key, out, error)) {
    std::fprintf(stderr, "lockbox: %s: %s\n", in, error.c_str());
    return StepResult::kFailed;
  }
  return StepResult::kDone;
}

int ResultCode(StepResult result) {
  switch (result) {
    case StepResult::kNoInput:
      return -1;
    case StepResult::kBadKeyLength:
      return -2;
    case StepResult::kFailed:
    case StepResult::kDone:
      break;
  }
  return 1;
}

void PrintUsage(const char* program) {
  std::printf(
      "Usage:\n"
      "\n"
      "#加密文件\n"
      "#原文件       \tplaintext_file\n"
      "#加密后文件    \tencrypted_file\n"
      "%s en plaintext_file encrypted_file\n"
      "\n"
      "#解密文件\n"
      "#加密后文件    \tencrypted_file\n"
      "#原文件       \tplaintext_file\n"
      "%s de encrypted_file plaintext_file\n"
      "\n",
      program, program);
}

// The "tmp-N.txt" file a batch routine lists the directory into. It is
// created here exclusively, so it is ours to truncate and to remove; the
// number comes from the unseeded rand() sequence, the next one whenever a
// file of the drawn name already exists. The destructor removes the file
// only while the name still refers to the file created here.
class ListingFile {
 public:
  ListingFile();
  ~ListingFile();
  ListingFile(const ListingFile&) = delete;
  ListingFile& operator=(const ListingFile&) = delete;

  // Empty when no file could be created.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

ListingFile::ListingFile() {
  for (int i = 0; i < kListingTries; ++i) {
    std::string name = "tmp-" + std::to_string(std::rand() % kListingNumbers) + ".txt";
    const UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno == EEXIST) continue;
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
      std::fprintf(stderr, "lockbox: cannot create the listing file %s: %s\n", name.c_str(),
                   std::strerror(errno));
      if (fd.get() >= 0) ::unlink(name.c_str());
      return;
    }
    name_ = std::move(name);
    device_ = info.st_dev;
    inode_ = info.st_ino;
    return;
  }
  std::fprintf(stderr, "lockbox: no free listing file name after %d tries\n", kListingTries);
}

ListingFile::~ListingFile() {
  struct stat info {};
  if (name_.empty() || ::stat(name_.c_str(), &info) != 0) return;
  if (info.st_dev == device_ && info.st_ino == inode_) kt_unlink(name_.c_str());
}

// Lists `pattern` in the current directory with the shell's `ls` and hands
// each listed name of at most `name_max` bytes to `handle`; longer names are
// refused with a line on standard error. "-d" keeps a matching directory from
// being listed by its contents, "--" keeps a name that starts with "-" from
// being taken as an option.
template <typename Handle>
void ForEachListedName(const char* pattern, std::size_t name_max, Handle handle) {
  const ListingFile listing;
  if (listing.name().empty()) return;
  kt_system("ls -d -- %s > %s 2>&1", pattern, listing.name().c_str());
  if (kt_get_file_length(listing.name().c_str()) <= 0) return;
  const UniqueFile file(std::fopen(listing.name().c_str(), "r"));
  if (!file) return;
  // One byte more than the longest name taken, so a longer line shows as one.
  std::vector<char> line(name_max + 2);
  while (kt_get_line(file.get(), line.data(), static_cast<int>(line.size())) > 0) {
    const std::string_view name(line.data());
    if (name.size() > name_max) {
      std::fprintf(stderr, "lockbox: skipped a listed name longer than %zu bytes: %s...\n",
                   name_max, line.data());
      continue;
    }
    handle(std::string(name));
  }
}

std::optional<off_t> RegularFileSize(const std::string& name) {
  struct stat info {};
  if (::stat(name.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_size;
}

// PKCS#7 padding adds 1 to 16 bytes to every plaintext.
off_t CiphertextSize(off_t plain_size) { return kBlockBytes * (plain_size / kBlockBytes + 1); }

void EncryptListed(const std::string& name, const char* key) {
  if (name.find(kEncryptedSuffix) != std::string::npos ||
      name.find(kDecryptedMark) != std::string::npos) {
    return;
  }
  if (kt_is_file_ok_unix(name.c_str()) != 1) return;
  const std::string encrypted = name + std::string(kEncryptedSuffix);
  const std::optional<off_t> plain_size = RegularFileSize(name);
  if (kt_is_file_ok_unix(encrypted.c_str()) != 1) {
    std::printf("en  %s ==> %s\n", name.c_str(), encrypted.c_str());
    std::fflush(stdout);
    if (CipherStep(Direction::kEncrypt, name.c_str(), key, encrypted.c_str()) !=
        StepResult::kDone) {
      return;  // the step has said why, if there was anything to say
    }
  }
  // The plaintext goes only when an encrypted file of its full length stands
  // beside it, whether this run wrote it or found it.
  if (!plain_size || RegularFileSize(encrypted) != CiphertextSize(*plain_size)) {
    std::fprintf(stderr, "lockbox: %s kept: %s does not have the length of its encryption\n",
                 name.c_str(), encrypted.c_str());
    return;
  }
  kt_unlink(name.c_str());
}

void DecryptListed(const std::string& name, const char* key) {
  if (kt_get_file_length(name.c_str()) <= 0) return;
  const std::size_t cut = name.find(kEncryptedSuffix);
  if (cut == std::string::npos) return;
  const std::string plain = name.substr(0, cut);
  CipherStep(Direction::kDecrypt, name.c_str(), key, plain.c_str());
}

}  // namespace

int kt_ca_aes_en_file(const char* in, const char* key, const char* out) {
  return ResultCode(CipherStep(Direction::kEncrypt, in, key, out));
}

int kt_ca_aes_de_file(const char* in, const char* key, const char* out) {
  return ResultCode(CipherStep(Direction::kDecrypt, in, key, out));
}

int kt_get_file_length(const char* name) {
  if (name == nullptr) return -1;
  if (*name == '\0') return -2;
  const UniqueFile file(std::fopen(name, "rb"));
  if (!file || std::fseek(file.get(), 0, SEEK_END) != 0) return 0;
  const off_t end = ::ftello(file.get());
  if (end < 0) return 0;
  return static_cast<int>(std::min<off_t>(end, INT32_MAX));
}

int kt_is_file_ok_unix(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  return ::access(name, F_OK) == 0 ? 1 : 0;
}

int kt_unlink(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  if (kt_is_file_ok_unix(name) == 1) ::unlink(name);
  return 1;
}

void kt_en_test() {
  const char* key = std::getenv(kIvKeyVar);
  ForEachListedName("*_pri.*", kEnListedMax,
                    [key](const std::string& name) { EncryptListed(name, key); });
}

void kt_de_test() {
  const char* key = std::getenv(kIvKeyVar);
  ForEachListedName("*.aes_en", kDeListedMax,
                    [key](const std::string& name) { DecryptListed(name, key); });
}

int kt_get_line(std::FILE* file, char* buffer, int size) {
  if (buffer == nullptr) return -1;
  if (size >= 1) buffer[0] = '\0';
  if (file == nullptr) return -1;
  // A read error counts as the end too: the stream would fail the same way
  // on every later call, and a caller looping to the end would never stop.
  if (std::feof(file) || std::ferror(file) || size < 1) return 0;
  int stored = 0;
  for (int c = std::fgetc(file); c != EOF && c != '\n'; c = std::fgetc(file)) {
    if (c != '\r' && stored < size - 1) buffer[stored++] = static_cast<char>(c);
  }
  buffer[stored] = '\0';
  return 1;
}

int kt_output(const char* name, const char* format, ...) {
  if (name == nullptr || format == nullptr) return -1;
  UniqueFile file(std::fopen(name, "a"));
  if (!file) return -1;
  std::va_list args;
  va_start(args, format);
  int written = std::vfprintf(file.get(), format, args);
  va_end(args);
  // The text reaches the file only when the stream is flushed at close.
  if (std::fclose(file.release()) != 0 && written >= 0) written = -1;
  return written;
}

int kt_system(const char* format, ...) {
  if (format == nullptr) return 1;
  std::array<char, kCommandMax + 1> command{};
  std::va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(command.data(), command.size(), format, args);
  va_end(args);
  if (length < 0 || static_cast<std::size_t>(length) > kCommandMax) {
    std::fprintf(stderr, "lockbox: not run: the command is longer than %zu bytes\n", kCommandMax);
    return 1;
  }
  std::fflush(nullptr);  // our buffered lines go out before the shell's
  const int status = std::system(command.data());
  static_cast<void>(status);  // the command's outcome is not ours to judge
  return 1;
}

const char* kt_strend(const char* text) {
  return text == nullptr ? nullptr : text + std::strlen(text);
}

int RunLockbox(int argc, char* argv[]) {
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (argc < 3) {
    PrintUsage(program);
    return 0;
  }
  struct Command {
    std::string_view word;
    int (*step)(const char* in, const char* key, const char* out);
    const char* key_var;
  };
  static constexpr Command kCommands[] = {
      {"en", kt_ca_aes_en_file, kFileKeyVar},
      {"de", kt_ca_aes_de_file, kFileKeyVar},
      {"eniv", kt_ca_aes_en_file, kIvKeyVar},
      {"deiv", kt_ca_aes_de_file, kIvKeyVar},
  };
  const std::string_view word = argv[1];
  for (const Command& command : kCommands) {
    if (argc == 4 && word == command.word) {
      // Without its key a command could do nothing at all; say so rather
      // than end as if it had worked.
      const char* key = std::getenv(command.key_var);
      if (key == nullptr || *key == '\0') {
        std::fprintf(stderr, "lockbox: %s is not set: %s needs its key\n", command.key_var,
                     argv[1]);
        return kMissingKeyStatus;
      }
      command.step(argv[2], key, argv[3]);  // results print nothing
      return 0;
    }
  }
  std::printf("Error commands\n");
  return 0;
}

#ifndef LOCKBOX_NO_MAIN
int main(int argc, char* argv[]) { return RunLockbox(argc, argv); }
#endif
