// Tests of the lockbox tool: the command line on the built executable, the
// cipher against the real `openssl enc`, and the batch and file routines
// called in-process inside a scratch directory.
//
// One file past the usual size: the cases share the scratch directory and
// the helpers that run the tool and `openssl enc`.
#include "lockbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// Handed to posix_spawn as the child's environment, so whatever SetKey has changed in this process
// is what the spawned tool sees.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Test keys only; the two differ so that a mixed-up key shows.
constexpr char kFileKey[] = "00112233445566778899AABBCCDDEEFF";
// Has 32 digits like the file key. It uses lower-case letters where that one uses upper case, so
// ExpectNoKey has to fold case before it searches.
constexpr char kIvKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
constexpr char kFileKeyVar[] = "LOCKBOX_FILE_KEY";
constexpr char kIvKeyVar[] = "LOCKBOX_IV_KEY";

// A file that cannot be opened reads as an empty string with no failure recorded. A test that
// compares two files therefore needs a size or content check on one of them as well.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the file or replaces its contents. The ASSERT needs a void function and returns from
// this helper alone; the calling test runs on with the failure recorded.
void WriteFile(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << path;
}

// The fixed seed makes the data the same on each run, so a failing size can be replayed. The
// distribution draws int because the standard does not allow char as its type.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(byte(engine));
  return data;
}

// The padding adds 1 to 16 bytes, so a whole block is added when the plaintext already ends on a
// block boundary: 5 gives 16, 16 gives 32, 17 gives 32. Multiplying by 16 / 16 + 1 relies on
// integer division.
std::size_t CiphertextSize(std::size_t plain_size) { return 16 * (plain_size / 16 + 1); }

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Looks for the two test keys in full, whatever the case of their letters. A case that sets some
// other key has to search for that one itself, as FailedStepsChangeNoFile does.
void ExpectNoKey(const std::string& text) {
  for (const std::string key : {kFileKey, kIvKey}) {
    EXPECT_EQ(Lower(text).find(Lower(key)), std::string::npos) << text;
  }
}

// Counts newline characters, so an unfinished last line is not counted and empty text gives 0.
// Expecting 1 thus also checks that the message ends its line.
std::size_t LineCount(const std::string& text) {
  return std::count(text.begin(), text.end(), '\n');
}

struct RunResult {
  // Stays -1 when the program could not be started or did not exit normally, for example when a
  // signal ended it. No exit status equals -1, so a check for 0 or 1 then fails.
  int status = -1;
  std::string out;
  std::string err;
};

// Ties the file actions to a scope, so that the early return in RunProgram releases them too.
// Copying is deleted because two owners would destroy the same actions twice.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Runs `program` with `args` (args[0] is the name the program sees) in the
// current directory, its standard output and error captured in `capture`.
RunResult RunProgram(const char* program, const std::vector<std::string>& args,
                     const fs::path& capture) {
  // The capture directory is a sibling of the working directory, so these two files do not show up
  // in Entries().
  const std::string out_path = capture / "stdout";
  const std::string err_path = capture / "stderr";
  SpawnActions actions;
  // The child performs these opens just before it becomes the program; the descriptors of the test
  // process stay as they are. O_TRUNC drops what an earlier run in the same test wrote.
  posix_spawn_file_actions_addopen(actions.get(), 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(actions.get(), 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The pointers refer to the strings inside `args`, which must stay alive and unchanged until the
  // spawn. posix_spawn wants non-const pointers and a null pointer as the end mark.
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  RunResult result;
  pid_t pid = 0;
  // posix_spawn returns an error number rather than -1, hence the comparison with 0. It does not
  // search PATH, so `program` has to be a path.
  if (posix_spawn(&pid, program, actions.get(), nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return result;
  }
  int status = 0;
  // Waiting comes before reading: the captured files are complete only once the child has ended.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = ReadFile(out_path);
  result.err = ReadFile(err_path);
  return result;
}

// A null key removes the variable, while "" leaves it set but empty. The tests tell these two
// states apart, so they must not be merged here.
void SetKey(const char* var, const char* key) {
  if (key == nullptr) {
    unsetenv(var);
  } else {
    setenv(var, key, 1);
  }
}

// Each test runs in a fresh, empty working directory with both test keys set.
class LockboxTest : public testing::Test {
 protected:
  // Builds a private root with two directories, moves into one and sets the keys. As the working
  // directory and environment belong to the whole process, the in-process calls and the spawned
  // programs all see the same relative names and keys.
  void SetUp() override {
    std::string root = (fs::temp_directory_path() / "lockbox-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why it gets the string's writable
    // buffer and why `root` is copied to root_ only afterwards.
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    root_ = root;
    work_ = root_ / "work";
    capture_ = root_ / "capture";
    fs::create_directory(work_);
    fs::create_directory(capture_);
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    // Set again for each test, because tests change or unset these variables and TearDown does not
    // restore them.
    SetKey(kFileKeyVar, kFileKey);
    SetKey(kIvKeyVar, kIvKey);
  }

  // Steps out of the scratch directory before deleting it, so that the process is not left in a
  // directory that no longer exists.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Takes the arguments without the program name and puts that in front as argv[0]. The name can
  // be chosen because the usage text is expected to show it as "./bin/lockbox".
  RunResult Lockbox(std::vector<std::string> args, const std::string& program_name = "lockbox") {
    args.insert(args.begin(), program_name);
    return RunProgram(LOCKBOX_BINARY, args, capture_);
  }

  // `openssl enc` with the key on its command line, as the tool once did.
  void OpenSsl(bool encrypt, const char* key, const std::string& in, const std::string& out) {
    // ECB takes no initialization vector, so the key is the only secret parameter. The key goes in
    // with -K as hexadecimal digits, not as a password to derive one from.
    const RunResult run = RunProgram(OPENSSL_BINARY,
                                     {"openssl", "enc", encrypt ? "-e" : "-d", "-aes-128-ecb", "-K",
                                      key, "-nosalt", "-in", in, "-out", out},
                                     capture_);
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // Entries of the working directory, hidden ones included.
  std::set<std::string> Entries() const {
    // The listing is not recursive and includes directories and symbolic links. Comparing the
    // whole set catches a leftover temporary file as well as a missing output, and a set makes the
    // directory's own order irrelevant.
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(work_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path root_;
  fs::path work_;
  fs::path capture_;
  fs::path old_cwd_;
};

// The two replies divide by argument count: with at most one argument the tool prints its usage,
// and from two on a wrong word or count gives the error line. Both go to standard output with
// status 0, so a script cannot tell from the status that nothing was done.
TEST_F(LockboxTest, CommandLinesOutsideTheFourCommands) {
  const std::string usage =
      "Usage:\n"
      "\n"
      "#加密文件\n"
      "#原文件       \tplaintext_file\n"
      "#加密后文件    \tencrypted_file\n"
      "./bin/lockbox en plaintext_file encrypted_file\n"
      "\n"
      "#解密文件\n"
      "#加密后文件    \tencrypted_file\n"
      "#原文件       \tplaintext_file\n"
      "./bin/lockbox de encrypted_file plaintext_file\n"
      "\n";
  // Guards the literal above: a line lost or joined while editing it shows here rather than as a
  // long mismatch in the cases.
  ASSERT_EQ(LineCount(usage), 12u);
  const std::string error = "Error commands\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // A reference to one of the two local strings above, which outlive the table. It must not be
    // bound to a temporary.
    const std::string& want;
  };
  const Case cases[] = {
      {"no argument", {}, usage},
      {"only a command word", {"en"}, usage},
      {"only an unknown word", {"zz"}, usage},
      {"en with only an input", {"en", "in.txt"}, error},
      {"en with a fifth argument", {"en", "in.txt", "out", "extra"}, error},
      {"deiv with a fifth argument", {"deiv", "in.txt", "out", "extra"}, error},
      {"upper-case EN", {"EN", "in.txt", "out"}, error},
      {"word with a trailing blank", {"en ", "in.txt", "out"}, error},
      {"unknown word", {"enc", "in.txt", "out"}, error},
  };
  // The input exists, so a command line wrongly accepted would really produce an output file, and
  // the Entries() check would see it.
  WriteFile("in.txt", "hello");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = Lockbox(c.args, "./bin/lockbox");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.want);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Entries(), std::set<std::string>{"in.txt"});
  }
}

// Byte-identical output to `openssl enc` for sizes around the block and
// read-chunk boundaries, and each side reads what the other wrote.
TEST_F(LockboxTest, InteroperatesWithOpensslBothWays) {
  // 15, 16, 17 and 31, 32, 33 straddle one and two cipher blocks; 65536 and 65537 do the same for
  // a large power of two; 200003 is a long input that is not a multiple of 16, ending with 3 bytes
  // in its last block.
  for (const std::size_t size : {1u, 5u, 15u, 16u, 17u, 31u, 32u, 33u, 65536u, 65537u, 200003u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const std::string plain = RandomBytes(size, static_cast<unsigned>(size));
    WriteFile("plain.bin", plain);
    // A result of 1 means that the step was not refused, not that it succeeded:
    // NamesUpTo3901BytesTogether gets 1 for an output that is never written. The proof here is in
    // the file contents compared below.
    ASSERT_EQ(kt_ca_aes_en_file("plain.bin", kFileKey, "ours.bin"), 1);
    OpenSsl(true, kFileKey, "plain.bin", "theirs.bin");
    const std::string ours = ReadFile("ours.bin");
    // Checked before the comparison because two unreadable files would both read as empty and
    // compare equal.
    EXPECT_EQ(ours.size(), CiphertextSize(size));
    EXPECT_EQ(ours, ReadFile("theirs.bin"));

    OpenSsl(false, kFileKey, "ours.bin", "back_by_openssl.bin");
    EXPECT_EQ(ReadFile("back_by_openssl.bin"), plain);
    ASSERT_EQ(kt_ca_aes_de_file("theirs.bin", kFileKey, "back_by_us.bin"), 1);
    EXPECT_EQ(ReadFile("back_by_us.bin"), plain);

    EXPECT_EQ(Entries(), (std::set<std::string>{"plain.bin", "ours.bin", "theirs.bin",
                                                "back_by_openssl.bin", "back_by_us.bin"}));
    // Entries() returns a finished copy of the names, so removing files while walking it is
    // harmless. Clearing them keeps one size from passing on the output of the size before.
    for (const std::string& name : Entries()) fs::remove(name);
  }
}

// Pairs each command with `openssl enc` under the key expected for it. A round trip through the
// tool alone would not do: if both directions used the same wrong key, the plaintext would still
// come back.
TEST_F(LockboxTest, EachCommandUsesItsKey) {
  struct Case {
    const char* word;
    const char* key;
    bool encrypt;
  };
  const Case cases[] = {
      {"en", kFileKey, true},
      {"de", kFileKey, false},
      {"eniv", kIvKey, true},
      {"deiv", kIvKey, false},
  };
  // 100 bytes are six full blocks and 4 bytes, so the last block is padded with 12 and the
  // ciphertext has 112 bytes.
  const std::string plain = RandomBytes(100, 7);
  WriteFile("plain.bin", plain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    RunResult run;
    if (c.encrypt) {
      run = Lockbox({c.word, "plain.bin", "enc.bin"});
      OpenSsl(false, c.key, "enc.bin", "back.bin");
    } else {
      OpenSsl(true, c.key, "plain.bin", "enc.bin");
      run = Lockbox({c.word, "enc.bin", "back.bin"});
    }
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile("back.bin"), plain);
    EXPECT_EQ(Entries(), (std::set<std::string>{"plain.bin", "enc.bin", "back.bin"}));
    // Both files go before the next command, so a command that writes nothing cannot pass on a
    // leftover result.
    fs::remove("enc.bin");
    fs::remove("back.bin");
  }
}

TEST_F(LockboxTest, DecryptingWithTheOtherKeyKeepsTheExistingOutput) {
  WriteFile("plain.txt", "the plaintext of this test\n");
  // The 27 bytes become 32 with padding. Encrypted under one key and decrypted under the other,
  // the length is still right, so the failure can only show in the decrypted data. Key and text
  // are fixed, so the outcome is the same on each run.
  ASSERT_EQ(Lockbox({"en", "plain.txt", "plain.enc"}).status, 0);
  WriteFile("out.txt", "precious");

  const RunResult run = Lockbox({"deiv", "plain.enc", "out.txt"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(LineCount(run.err), 1u);
  EXPECT_NE(run.err.find("plain.enc"), std::string::npos) << run.err;
  ExpectNoKey(run.err);
  // The old contents must survive a failed decryption, which means that the output may be replaced
  // only after the whole input has proved good.
  EXPECT_EQ(ReadFile("out.txt"), "precious");
  EXPECT_EQ(Entries(), (std::set<std::string>{"plain.txt", "plain.enc", "out.txt"}));

  // The right key replaces the existing file.
  EXPECT_EQ(Lockbox({"de", "plain.enc", "out.txt"}).err, "");
  EXPECT_EQ(ReadFile("out.txt"), "the plaintext of this test\n");
}

// Steps that get past the result-code checks and then fail: one line on
// standard error naming the input, never the key; nothing written.
TEST_F(LockboxTest, FailedStepsChangeNoFile) {
  const std::string plain = RandomBytes(40, 3);
  WriteFile("plain.bin", plain);
  OpenSsl(true, kFileKey, "plain.bin", "good.enc");
  // 40 bytes of plaintext encrypt to 48; cutting one byte leaves 47, not a multiple of 16. The
  // plaintext itself, with 40 bytes, fails as ciphertext for the same reason.
  WriteFile("cut.enc", ReadFile("good.enc").substr(0, 47));
  WriteFile("out.txt", "precious");
  struct Case {
    const char* name;
    const char* file_key;
    std::vector<std::string> args;
    const char* want_in_err;
  };
  // Both bad keys have exactly 32 characters, one with a G and one with a blank inside. With
  // another length they would be refused silently with -2, as in RefusedStepsTouchNothing, and
  // never reach the digit check.
  const Case cases[] = {
      {"key digits not hexadecimal",
       "00112233445566778899AABBCCDDEEFG",
       {"en", "plain.bin", "out.txt"},
       "hexadecimal"},
      {"key digits not hexadecimal, decrypting",
       "0011223344556677 8899AABBCCDDEEF",
       {"de", "good.enc", "out.txt"},
       "hexadecimal"},
      {"ciphertext cut short", kFileKey, {"de", "cut.enc", "out.txt"}, "cannot decrypt"},
      {"plaintext given to de", kFileKey, {"de", "plain.bin", "out.txt"}, "cannot decrypt"},
      {"output directory missing", kFileKey, {"en", "plain.bin", "nodir/out.txt"}, "nodir/out.txt"},
  };
  const std::set<std::string> before = Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetKey(kFileKeyVar, c.file_key);
    const RunResult run = Lockbox(c.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(LineCount(run.err), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The input name comes first even when, as in the last case, it is the output that fails.
    EXPECT_EQ(run.err.rfind("lockbox: " + c.args[1] + ": ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.want_in_err), std::string::npos) << run.err;
    ExpectNoKey(run.err);
    // The malformed keys are not among those ExpectNoKey knows, so the key of this case is
    // searched for separately.
    EXPECT_EQ(run.err.find(c.file_key), std::string::npos) << run.err;
    EXPECT_EQ(ReadFile("out.txt"), "precious");
    EXPECT_EQ(Entries(), before);
  }
}

// -1 and -2: nothing printed, nothing created, an existing output untouched.
// On the command line an unset or empty key variable is named on standard
// error with exit status 1 (see MissingKeyVariableIsNamed); the other
// refusals stay silent with status 0.
TEST_F(LockboxTest, RefusedStepsTouchNothing) {
  WriteFile("plain.txt", "abc");
  WriteFile("empty.txt", "");
  WriteFile("out.txt", "precious");
  struct Case {
    const char* name;
    const char* in;
    const char* key;
    // -1 is for the input and -2 for the key. The input is examined first: a missing file together
    // with a short key gives -1.
    int want;
    bool variable_named;  // the command line names the missing variable
  };
  const Case cases[] = {
      {"missing input", "missing.txt", kFileKey, -1, false},
      {"empty input", "empty.txt", kFileKey, -1, false},
      {"empty input name", "", kFileKey, -1, false},
      {"missing input and short key", "missing.txt", "0011", -1, false},
      {"key unset", "plain.txt", nullptr, -2, true},
      {"empty key", "plain.txt", "", -2, true},
      {"key of 31 digits", "plain.txt", "00112233445566778899AABBCCDDEEF", -2, false},
      {"key of 33 digits", "plain.txt", "00112233445566778899AABBCCDDEEFF0", -2, false},
  };
  // The snapshot lacks "new.txt", so comparing with it later shows that no refused step created an
  // output, not even an empty one.
  const std::set<std::string> before = Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Redirects this process's own standard error for the direct calls. It ends before the tool is
    // spawned, whose output RunProgram captures by itself.
    testing::internal::CaptureStderr();
    // The result codes can be seen only through direct calls, since the command line turns these
    // refusals into status 0 or 1. Encryption and decryption must refuse alike, so one expected
    // value serves both.
    EXPECT_EQ(kt_ca_aes_en_file(c.in, c.key, "out.txt"), c.want);
    EXPECT_EQ(kt_ca_aes_de_file(c.in, c.key, "out.txt"), c.want);
    EXPECT_EQ(kt_ca_aes_en_file(c.in, c.key, "new.txt"), c.want);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    SetKey(kFileKeyVar, c.key);
    for (const char* word : {"en", "de"}) {
      const RunResult run = Lockbox({word, c.in, "new.txt"});
      // Only an unset or empty variable gives status 1. A key of 31 or 33 digits, or an unusable
      // input, ends with 0 and no message.
      EXPECT_EQ(run.status, c.variable_named ? 1 : 0);
      EXPECT_EQ(run.out, "");
      if (c.variable_named) {
        EXPECT_NE(run.err.find(kFileKeyVar), std::string::npos) << run.err;
      } else {
        EXPECT_EQ(run.err, "");
      }
    }
    EXPECT_EQ(ReadFile("out.txt"), "precious");
    EXPECT_EQ(Entries(), before);
  }
}

// A command whose key variable is unset or empty names that variable in one
// line on standard error, exits with 1 and touches no file; the variable of
// the other pair of commands is not needed.
TEST_F(LockboxTest, MissingKeyVariableIsNamed) {
  WriteFile("plain.txt", "abc");
  WriteFile("out.txt", "precious");
  struct Case {
    const char* name;
    const char* word;
    const char* missing;  // the variable left unset or empty
    const char* value;    // nullptr: unset
    const char* other;    // the variable the command does not use, unset
  };
  const Case cases[] = {
      {"en, file key unset", "en", kFileKeyVar, nullptr, kIvKeyVar},
      {"de, file key unset", "de", kFileKeyVar, nullptr, kIvKeyVar},
      {"en, file key empty", "en", kFileKeyVar, "", kIvKeyVar},
      {"eniv, iv key unset", "eniv", kIvKeyVar, nullptr, kFileKeyVar},
      {"deiv, iv key unset", "deiv", kIvKeyVar, nullptr, kFileKeyVar},
      {"deiv, iv key empty", "deiv", kIvKeyVar, "", kFileKeyVar},
  };
  // Taken before any ciphertext exists. The loop must therefore put out.txt back and remove
  // plain.enc at its end, or the next case would fail this comparison.
  const std::set<std::string> before = Entries();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both keys are restored first because the previous case ended with one of them unset. Then
    // just the variable under test is changed, so the message can be about nothing else.
    SetKey(kFileKeyVar, kFileKey);
    SetKey(kIvKeyVar, kIvKey);
    SetKey(c.missing, c.value);
    // The decrypting commands get plain.txt too, which is no ciphertext. The message must still be
    // about the variable, so the key is checked before the input is decrypted.
    const RunResult run = Lockbox({c.word, "plain.txt", "out.txt"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(LineCount(run.err), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("lockbox: " + std::string(c.missing) + " is not set", 0), 0u)
        << run.err;
    EXPECT_EQ(ReadFile("out.txt"), "precious");
    EXPECT_EQ(Entries(), before);

    // With its own key back and the other one unset, the command works.
    SetKey(c.missing, c.missing == std::string(kFileKeyVar) ? kFileKey : kIvKey);
    SetKey(c.other, nullptr);
    // True for "en" and "eniv" alike, false for "de" and "deiv".
    const bool encrypt = std::string(c.word).starts_with("en");
    if (!encrypt) {
      // A decrypting command needs real ciphertext, made here with the key just put back in the
      // variable that the command will read.
      ASSERT_EQ(kt_ca_aes_en_file("plain.txt", std::getenv(c.missing), "plain.enc"), 1);
    }
    const RunResult works = Lockbox({c.word, encrypt ? "plain.txt" : "plain.enc", "out.txt"});
    EXPECT_EQ(works.status, 0);
    EXPECT_EQ(works.err, "");
    // Three bytes of "abc" encrypt to one block of 16; decrypting gives the 3 back. Either size
    // differs from the 8 bytes of "precious", so an untouched output would show.
    EXPECT_EQ(ReadFile("out.txt").size(), encrypt ? CiphertextSize(3) : 3u);
    WriteFile("out.txt", "precious");
    // Does nothing in the encrypting cases, where the file was not made: fs::remove reports a
    // missing file by returning false, not by throwing.
    fs::remove("plain.enc");
  }
}

// Replacing an output keeps the file's permission bits (a new output is made
// 0600), and an output that is a symbolic link, or a chain of them, is
// written through: the file at its end is replaced in its own directory and
// every link stays a link. Relative links are read from their own directory.
TEST_F(LockboxTest, ReplacedOutputKeepsModeAndLinks) {
  using fs::perms;
  const std::string plain = RandomBytes(70, 5);
  WriteFile("plain.bin", plain);
  ASSERT_EQ(kt_ca_aes_en_file("plain.bin", kFileKey, "plain.enc"), 1);
  struct Case {
    const char* name;
    std::optional<perms> existing;  // the target's mode before; nullopt: no target
    // Links from the output name on, each {link, what it holds}; empty: the
    // output is the target itself.
    std::vector<std::pair<std::string, std::string>> links;
    std::string target;
    perms want;
  };
  // The three modes are 0644, 0640 and 0600.
  const perms rw_r_r =
      perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  const perms rw_r = perms::owner_read | perms::owner_write | perms::group_read;
  const perms rw = perms::owner_read | perms::owner_write;
  // Built from work_ so that the link holds a full path and must not be joined to the directory of
  // the link.
  const std::string abs_target = (work_ / "store" / "t.txt").string();
  const Case cases[] = {
      {"existing 0644 file", rw_r_r, {}, "out.txt", rw_r_r},
      {"existing 0640 file", rw_r, {}, "out.txt", rw_r},
      {"new file", std::nullopt, {}, "out.txt", rw},
      {"link into another directory", rw_r_r, {{"out.txt", "store/t.txt"}}, "store/t.txt", rw_r_r},
      {"absolute link", rw_r, {{"out.txt", abs_target}}, "store/t.txt", rw_r},
      {"chain of links, the second relative to its own directory",
       rw_r_r,
       {{"out.txt", "store/hop"}, {"store/hop", "t.txt"}},
       "store/t.txt",
       rw_r_r},
      {"dangling link", std::nullopt, {{"out.txt", "store/t.txt"}}, "store/t.txt", rw},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory("store");
    if (c.existing) {
      WriteFile(c.target, "old contents");
      // Set explicitly, since the mode of a freshly created file depends on the umask of whoever
      // runs the tests.
      fs::permissions(c.target, *c.existing);
    }
    // The link stores `to` exactly as given. In the chain, out.txt leads to store/hop, which holds
    // just "t.txt"; read from store/ that is store/t.txt, while read from the working directory it
    // would be a different file.
    for (const auto& [link, to] : c.links) fs::create_symlink(to, link);
    // The first link is the name given to the tool. The other links are reached only by following
    // it.
    const std::string output = c.links.empty() ? c.target : c.links.front().first;

    const RunResult run = Lockbox({"de", "plain.enc", output});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReadFile(c.target), plain);
    // symlink_status does not follow links, so this shows that the target itself is a plain file
    // and was not turned into a link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.target)));
    EXPECT_EQ(fs::status(c.target).permissions(), c.want);
    for (const auto& link : c.links) {
      // Renaming straight onto the output name would replace the link with a regular file; this is
      // where that would show.
      EXPECT_TRUE(fs::is_symlink(link.first)) << link.first;
    }
    // Nothing staged is left beside the target or beside the output name.
    std::set<std::string> stored;
    for (const fs::directory_entry& e : fs::directory_iterator("store")) {
      stored.insert(e.path().filename().string());
    }
    std::set<std::string> want_stored;
    for (const auto& [link, to] : c.links) {
      // Dropping the six characters of "store/" leaves the bare name. For the chain the expected
      // set is "hop" and "t.txt".
      if (link.starts_with("store/")) want_stored.insert(link.substr(6));
    }
    if (c.target.starts_with("store/")) want_stored.insert(c.target.substr(6));
    EXPECT_EQ(stored, want_stored);
    std::set<std::string> want_work{"plain.bin", "plain.enc", "store"};
    if (!output.starts_with("store/")) want_work.insert(output);
    EXPECT_EQ(Entries(), want_work);

    fs::remove_all("store");
    // Removes the name itself and not what it points to, so it also clears a link left dangling by
    // the removal of store/.
    fs::remove("out.txt");
  }
}

// The limit applies to the input and output names added together. Repeating "./" makes a name long
// without needing any directories: the 3895 bytes still mean the file "o" here.
TEST_F(LockboxTest, NamesUpTo3901BytesTogether) {
  WriteFile("in.txt", "abc");
  std::string relative;
  // 1947 times two bytes is 3894, so one letter more gives 3895 and two give 3896, a total of 3902
  // with the input name.
  for (int i = 0; i < 1947; ++i) relative += "./";
  const std::string fits = relative + "o";  // 3895 + 6 = 3901 with "in.txt"
  const std::string too_long = relative + "oo";
  ASSERT_EQ(fits.size() + 6, 3901u);

  EXPECT_EQ(kt_ca_aes_en_file("in.txt", kFileKey, fits.c_str()), 1);
  EXPECT_EQ(ReadFile("o").size(), 16u);

  testing::internal::CaptureStderr();
  // The result is 1 here as well, so a caller cannot learn from it that nothing was written. The
  // message with the limit and the absence of "oo" are the evidence.
  EXPECT_EQ(kt_ca_aes_en_file("in.txt", kFileKey, too_long.c_str()), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("3901"), std::string::npos) << err;
  EXPECT_EQ(Entries(), (std::set<std::string>{"in.txt", "o"}));
}

// The output is built beside the name and only then renamed onto it, so a
// file can be encrypted and decrypted in place.
TEST_F(LockboxTest, OutputMayBeTheInput) {
  const std::string plain = RandomBytes(50, 11);
  WriteFile("f.bin", plain);
  // Opening the output for writing first would empty the very file still to be read. 50 bytes
  // become 64 and then 50 again, so a step that did nothing would fail the checks in between.
  ASSERT_EQ(kt_ca_aes_en_file("f.bin", kFileKey, "f.bin"), 1);
  EXPECT_EQ(ReadFile("f.bin").size(), CiphertextSize(plain.size()));
  ASSERT_EQ(kt_ca_aes_de_file("f.bin", kFileKey, "f.bin"), 1);
  EXPECT_EQ(ReadFile("f.bin"), plain);
  EXPECT_EQ(Entries(), std::set<std::string>{"f.bin"});
}

TEST_F(LockboxTest, FileRoutines) {
  WriteFile("five", "12345");
  fs::create_directory("dir");
  // Sparse, so they take no room: sizes a signed 32-bit count cannot hold.
  WriteFile("big", "");
  // 3 GiB is 3221225472, above the largest int32 value 2147483647, and would turn negative if cut
  // to 32 bits. 4 GiB is exactly 2 to the 32nd and would turn into 0, the result for a missing
  // file. Both must give the maximum instead.
  fs::resize_file("big", 3ull << 30);
  WriteFile("huge", "");
  fs::resize_file("huge", 4ull << 30);
  struct Case {
    const char* name;
    // The three routines share one signature, so one table can hold them all. The order of its
    // rows matters: "five" must still exist for the length and existence checks and is unlinked
    // last.
    int (*routine)(const char*);
    const char* file;
    int want;
  };
  const Case cases[] = {
      {"length: no name", kt_get_file_length, nullptr, -1},
      {"length: empty name", kt_get_file_length, "", -2},
      {"length: missing file", kt_get_file_length, "missing", 0},
      {"length: five bytes", kt_get_file_length, "five", 5},
      {"length: 3 GiB", kt_get_file_length, "big", INT32_MAX},
      {"length: 4 GiB", kt_get_file_length, "huge", INT32_MAX},
      {"exists: no name", kt_is_file_ok_unix, nullptr, 0},
      {"exists: empty name", kt_is_file_ok_unix, "", 0},
      {"exists: missing file", kt_is_file_ok_unix, "missing", 0},
      {"exists: file", kt_is_file_ok_unix, "five", 1},
      {"exists: directory", kt_is_file_ok_unix, "dir", 1},
      {"unlink: no name", kt_unlink, nullptr, -1},
      {"unlink: empty name", kt_unlink, "", -1},
      {"unlink: missing file", kt_unlink, "missing", 1},
      {"unlink: directory stays", kt_unlink, "dir", 1},
      {"unlink: file", kt_unlink, "five", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.routine(c.file), c.want);
  }
  // kt_unlink gives 1 for a missing file and for a directory that stays, so its result does not
  // show what was removed. This listing does: "five" is gone and "dir" remains.
  EXPECT_EQ(Entries(), (std::set<std::string>{"dir", "big", "huge"}));

  const char text[] = "abc";
  // The result points at the terminating zero byte, so for an empty string it is the start itself.
  // A null pointer comes back as null.
  EXPECT_EQ(kt_strend(text), text + 3);
  const char empty[] = "";
  EXPECT_EQ(kt_strend(empty), empty);
  EXPECT_EQ(kt_strend(nullptr), nullptr);
}

TEST_F(LockboxTest, GetLine) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: a directory, whose reads fail
    int size;
    std::vector<std::string> want;
  };
  // The call that runs into the end of the file still returns 1 with what it has, perhaps nothing,
  // and the next one returns 0. That is why "abc\n" with size 2 gives "a" and then "": one byte
  // goes to the terminator, and the rest of the line is dropped, not returned as a second piece.
  const Case cases[] = {
      {"CR LF, last line without LF", "ab\r\ncd", 200, {"ab", "cd"}},
      {"line longer than the buffer", "abc\n", 2, {"a", ""}},
      {"empty file", "", 200, {""}},
      {"CR inside a line", "a\rb\nc\n", 200, {"ab", "c", ""}},
      {"size one keeps nothing", "abc\nd", 1, {"", ""}},
      {"size zero", "abc\n", 0, {}},
      {"read error ends the file", std::nullopt, 200, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "dir";
    if (c.content) {
      name = "lines.txt";
      WriteFile(name, *c.content);
    } else {
      fs::create_directory(name);
    }
    std::FILE* file = std::fopen(name.c_str(), "r");
    ASSERT_NE(file, nullptr);
    std::vector<std::string> got;
    // The leftover text would turn up in `got` if a call returned 1 without writing the buffer, as
    // might happen on an empty line.
    char buffer[200] = "stale";
    int result = 0;
    // Bounded, so a routine that never reports the end fails instead of hanging.
    while (got.size() < 10 && (result = kt_get_line(file, buffer, c.size)) == 1)
      got.emplace_back(buffer);
    std::fclose(file);
    EXPECT_EQ(got, c.want);
    // Tells a real end of file from the bound: a loop stopped after ten lines leaves the result at
    // 1.
    EXPECT_EQ(result, 0);
  }

  char buffer[8] = "stale";
  // Without a stream the call fails but still empties the buffer, so a caller that ignores the
  // result does not reuse an old line.
  EXPECT_EQ(kt_get_line(nullptr, buffer, 8), -1);
  EXPECT_STREQ(buffer, "");
  // Still there from the cases above, so here the null buffer is the only thing wrong with the
  // call.
  std::FILE* file = std::fopen("lines.txt", "r");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(kt_get_line(file, nullptr, 8), -1);
  std::fclose(file);
}

TEST_F(LockboxTest, Output) {
  // The result is the number of bytes written: "a=1\n" is 4 and "more\n" is 5. The second call
  // must append, as the contents checked next show.
  EXPECT_EQ(kt_output("log.txt", "%s=%d\n", "a", 1), 4);
  EXPECT_EQ(kt_output("log.txt", "%s\n", "more"), 5);
  EXPECT_EQ(ReadFile("log.txt"), "a=1\nmore\n");
  EXPECT_EQ(kt_output("nodir/log.txt", "x"), -1);
  // The write fails only when the stream is flushed at close.
  EXPECT_LT(kt_output("/dev/full", "%s", "lost"), 0);
}

TEST_F(LockboxTest, SystemRunsCommandsThatFitItsBuffer) {
  // The colon is the shell's do-nothing command and swallows the filler as its argument. The head
  // has 13 characters, so 1010 of filler bring the command to exactly 1023.
  const std::string head = "touch ran; : ";
  const std::string fits = head + std::string(1023 - head.size(), 'x');
  EXPECT_EQ(kt_system("%s", fits.c_str()), 1);
  EXPECT_TRUE(fs::exists("ran"));
  fs::remove("ran");

  testing::internal::CaptureStderr();
  // One character more makes 1024. A command merely cut to fit would still start with "touch ran"
  // and create the file, so the file's absence shows that it was refused as a whole. The result is
  // 1 either way.
  EXPECT_EQ(kt_system("%sx", fits.c_str()), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("1023"), std::string::npos);
  EXPECT_FALSE(fs::exists("ran"));

  // The result does not carry the command's own exit status: a command that ends with 3 still
  // gives 1.
  EXPECT_EQ(kt_system("exit %d", 3), 1);
}

struct BatchOutput {
  std::string out;
  std::string err;
};

// Runs a routine in this process and collects what it prints. Both captures must be ended even if
// the text is not wanted, because googletest does not allow a second capture of a stream while one
// is active.
template <typename Routine>
BatchOutput RunBatch(Routine routine) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  routine();
  BatchOutput output;
  output.out = testing::internal::GetCapturedStdout();
  output.err = testing::internal::GetCapturedStderr();
  return output;
}

TEST_F(LockboxTest, BatchEncryptsPrivateFilesThenDecryptsThem) {
  // 32 bytes fill two blocks exactly, so this file also takes the batch through the case with a
  // whole block of padding.
  const std::string bravo = RandomBytes(32, 5);
  WriteFile("a_pri.txt", "alpha");
  WriteFile("b_pri.bin", bravo);
  WriteFile("c_pri.txt", "");
  WriteFile("d_pri.aes_de", "delta");
  WriteFile("e_pri.x.aes_en", "echo");
  WriteFile("other.txt", "other");

  // The batch picks names containing "_pri." and passes over those already ending in .aes_en or
  // .aes_de. The line is printed before the outcome is known: c_pri.txt is announced, but being
  // empty it is not encrypted and stays.
  const BatchOutput en = RunBatch(kt_en_test);
  EXPECT_EQ(en.out,
            "en  a_pri.txt ==> a_pri.txt.aes_en\n"
            "en  b_pri.bin ==> b_pri.bin.aes_en\n"
            "en  c_pri.txt ==> c_pri.txt.aes_en\n");
  EXPECT_EQ(en.err, "");
  // A plaintext is gone once its encrypted file stands, so a_pri.txt and b_pri.bin are missing
  // here. Losing this order would lose data whenever an encryption fails.
  EXPECT_EQ(Entries(), (std::set<std::string>{"a_pri.txt.aes_en", "b_pri.bin.aes_en", "c_pri.txt",
                                              "d_pri.aes_de", "e_pri.x.aes_en", "other.txt"}));
  // Shows that the batch uses the IV key, not the file key. The check file is removed again so
  // that the listing after the decryption stays exact.
  OpenSsl(false, kIvKey, "a_pri.txt.aes_en", "check");
  EXPECT_EQ(ReadFile("check"), "alpha");
  fs::remove("check");
  EXPECT_EQ(ReadFile("e_pri.x.aes_en"), "echo");

  // e_pri.x.aes_en is no ciphertext: its step fails with a line and the
  // others go on.
  const BatchOutput de = RunBatch(kt_de_test);
  EXPECT_EQ(de.out, "");
  EXPECT_EQ(LineCount(de.err), 1u);
  EXPECT_NE(de.err.find("e_pri.x.aes_en"), std::string::npos) << de.err;
  EXPECT_EQ(ReadFile("a_pri.txt"), "alpha");
  EXPECT_EQ(ReadFile("b_pri.bin"), bravo);
  // Unlike encryption, decryption keeps its input: the .aes_en files are still there beside the
  // restored plaintexts.
  EXPECT_EQ(Entries(),
            (std::set<std::string>{"a_pri.txt", "a_pri.txt.aes_en", "b_pri.bin", "b_pri.bin.aes_en",
                                   "c_pri.txt", "d_pri.aes_de", "e_pri.x.aes_en", "other.txt"}));
}

// A plaintext beside an existing encrypted file goes only when that file has
// the length of its encryption.
TEST_F(LockboxTest, BatchEncryptionWithExistingEncryptedFiles) {
  WriteFile("a_pri.txt", "alpha");
  OpenSsl(true, kIvKey, "a_pri.txt", "a_pri.txt.aes_en");
  const std::string a_encrypted = ReadFile("a_pri.txt.aes_en");
  WriteFile("b_pri.txt", "bravo");
  // "bravo" has 5 bytes and would encrypt to 16, so a file of 32 cannot be its encryption and the
  // plaintext must stay. For "alpha" the existing file has the expected 16, so that plaintext is
  // removed without a message.
  WriteFile("b_pri.txt.aes_en", std::string(32, 'z'));

  const BatchOutput en = RunBatch(kt_en_test);
  // Shows that nothing was encrypted again. The unchanged contents of a_pri.txt.aes_en could not
  // show it, since the same key and plaintext give the same bytes in ECB.
  EXPECT_EQ(en.out, "");
  EXPECT_EQ(LineCount(en.err), 1u);
  EXPECT_NE(en.err.find("b_pri.txt kept"), std::string::npos) << en.err;
  EXPECT_EQ(ReadFile("a_pri.txt.aes_en"), a_encrypted);
  EXPECT_EQ(ReadFile("b_pri.txt"), "bravo");
  EXPECT_EQ(Entries(),
            (std::set<std::string>{"a_pri.txt.aes_en", "b_pri.txt", "b_pri.txt.aes_en"}));
}

TEST_F(LockboxTest, BatchEncryptionThatFailsKeepsThePlaintext) {
  struct Case {
    const char* name;
    const char* iv_key;
    // A malformed key of the right length fails with a message, while an unset key is refused
    // silently, so the two cases differ here. In both the plaintext must survive.
    std::size_t err_lines;
  };
  const Case cases[] = {
      {"key digits not hexadecimal", "0f1e2d3c4b5a69788796a5b4c3d2e1fx", 1},
      {"key unset", nullptr, 0},
  };
  WriteFile("a_pri.txt", "alpha");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetKey(kIvKeyVar, c.iv_key);
    const BatchOutput en = RunBatch(kt_en_test);
    // The step is announced even though it then fails, so this line on standard output is no sign
    // of success.
    EXPECT_EQ(en.out, "en  a_pri.txt ==> a_pri.txt.aes_en\n");
    EXPECT_EQ(LineCount(en.err), c.err_lines) << en.err;
    ExpectNoKey(en.err);
    EXPECT_EQ(ReadFile("a_pri.txt"), "alpha");
    EXPECT_EQ(Entries(), std::set<std::string>{"a_pri.txt"});
  }
}

// Listed names are file names of this directory only: an option-like name
// is no option, and a matching directory is not listed by its contents.
TEST_F(LockboxTest, BatchListingTakesNamesAsTheyStand) {
  WriteFile("-n_pri.txt", "dash");
  WriteFile("a_pri.txt", "alpha");
  WriteFile("notes.txt", "notes");
  // Its name matches the pattern. If its contents were listed instead, the name "notes.txt" would
  // come up and be taken for the file of that name in the working directory, which is why both
  // exist.
  fs::create_directory("d_pri.dir");
  WriteFile("d_pri.dir/notes.txt", "inner");

  RunBatch(kt_en_test);
  EXPECT_EQ(Entries(), (std::set<std::string>{"-n_pri.txt.aes_en", "a_pri.txt.aes_en", "notes.txt",
                                              "d_pri.dir"}));
  EXPECT_EQ(ReadFile("notes.txt"), "notes");
  EXPECT_EQ(ReadFile("d_pri.dir/notes.txt"), "inner");
}

TEST_F(LockboxTest, BatchEncryptionRefusesNamesLongerThan199Bytes) {
  // 191 letters and the 8 of "_pri.txt" make 199, and 192 make 200. The limit is on the source
  // name: the output, with 7 more for ".aes_en", may be longer.
  const std::string fits = std::string(191, 'a') + "_pri.txt";
  const std::string too_long = std::string(192, 'b') + "_pri.txt";
  ASSERT_EQ(fits.size(), 199u);
  WriteFile(fits, "fits");
  WriteFile(too_long, "too long");

  const BatchOutput en = RunBatch(kt_en_test);
  EXPECT_EQ(en.out, "en  " + fits + " ==> " + fits + ".aes_en\n");
  EXPECT_NE(en.err.find("longer than 199 bytes"), std::string::npos) << en.err;
  EXPECT_EQ(Entries(), (std::set<std::string>{fits + ".aes_en", too_long}));
}

TEST_F(LockboxTest, BatchDecryption) {
  WriteFile("plain", "alpha");
  OpenSsl(true, kIvKey, "plain", "a_pri.txt.aes_en");
  // Reuses the name "plain" for each plaintext. The doubled suffix must come off completely,
  // giving "x" and not "x.aes_en".
  WriteFile("plain", "xray");
  OpenSsl(true, kIvKey, "plain", "x.aes_en.aes_en");
  WriteFile("plain", "the plaintext of this test\n");
  // Encrypted under the file key while the batch decrypts with the IV key, so this step fails and
  // the "bad" written below must keep its contents.
  OpenSsl(true, kFileKey, "plain", "bad.aes_en");
  fs::remove("plain");
  WriteFile("bad", "precious");
  // An empty encrypted file is passed over in silence: it adds no error line to the one for
  // bad.aes_en, and no "d" appears.
  WriteFile("d.aes_en", "");

  const BatchOutput de = RunBatch(kt_de_test);
  EXPECT_EQ(de.out, "");
  EXPECT_EQ(LineCount(de.err), 1u);
  EXPECT_NE(de.err.find("bad.aes_en"), std::string::npos) << de.err;
  ExpectNoKey(de.err);
  EXPECT_EQ(ReadFile("a_pri.txt"), "alpha");
  EXPECT_EQ(ReadFile("x"), "xray");
  EXPECT_EQ(ReadFile("bad"), "precious");
  EXPECT_EQ(Entries(), (std::set<std::string>{"a_pri.txt", "a_pri.txt.aes_en", "x",
                                              "x.aes_en.aes_en", "bad", "bad.aes_en", "d.aes_en"}));
}

// The listing file never takes over, and is never removed in place of, a
// file it did not create. srand(1) replays the unseeded rand() sequence, so
// the test knows which numbers the tool will draw.
TEST_F(LockboxTest, BatchListingFileIsItsOwn) {
  // The routines run in this process and so share its rand() state. That is why this test calls
  // them directly: seeding here would have no effect on a spawned tool.
  std::srand(1);
  const std::string first = "tmp-" + std::to_string(std::rand() % 10000) + ".txt";
  const std::string second = "tmp-" + std::to_string(std::rand() % 10000) + ".txt";
  // If the first two draws were equal, the batch would meet the occupied name twice and the test
  // would no longer show a move to a free one.
  ASSERT_NE(first, second);

  // Starts the sequence over, so that the batch's first draw is the name about to be occupied.
  std::srand(1);
  WriteFile(first, "someone else's");
  WriteFile("a_pri.txt", "alpha");
  RunBatch(kt_en_test);
  EXPECT_EQ(ReadFile(first), "someone else's");
  // Besides the foreign file, only the encryption result is left, so the batch has removed the
  // listing file it did create.
  EXPECT_EQ(Entries(), (std::set<std::string>{first, "a_pri.txt.aes_en"}));

  // The drawn name is free now, but a decryption writes a file of that name.
  std::srand(1);
  fs::remove(first);
  WriteFile("plain", "payload");
  // Decrypting this file writes to the very name that the batch would draw first for its listing.
  // If the listing used that name, the two would overwrite each other, or the final clean-up would
  // delete the decrypted data.
  OpenSsl(true, kIvKey, "plain", first + ".aes_en");
  fs::remove("plain");
  RunBatch(kt_de_test);
  EXPECT_EQ(ReadFile(first), "payload");
  // Comes from the encrypted file of the first batch, which shows that the rest of the list was
  // still worked through.
  EXPECT_EQ(ReadFile("a_pri.txt"), "alpha");
}

}  // namespace
