/*
 * Checks command-line parsing and the usage text. Options are registered on a fresh OptionSet
 * first, then Parse fills the values they are bound to, and what follows the options is read back
 * through Rest. A second test pins the usage text to the byte, tabs included.
 */
#include "platform/options.h"

#include <gtest/gtest.h>

namespace zandrel::platform {
namespace {

TEST(OptionSet, Parse) {
  using O = OptionSet::Outcome;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    O want;
    // These defaults are what an empty command line gives, so a row spells out just what its
    // arguments change.
    std::string want_c = "./etc/zandrel.yaml";
    bool want_v = false, want_h = false;
    std::vector<std::string> want_rest = {};
  };
  const Case cases[] = {
      {"no arguments", {}, O::kOk},
      {"text after blank", {"-c", "x.yaml"}, O::kOk, "x.yaml"},
      {"text after equals", {"-c=x.yaml"}, O::kOk, "x.yaml"},
      {"two dashes", {"--c", "x.yaml"}, O::kOk, "x.yaml"},
      {"flag bare", {"-v"}, O::kOk, "./etc/zandrel.yaml", true},
      {"flag =true", {"-v=true"}, O::kOk, "./etc/zandrel.yaml", true},
      {"flag =false", {"-v=false"}, O::kOk},
      {"both flags", {"-v", "-h"}, O::kOk, "./etc/zandrel.yaml", true, true},
      {"stops at first non-option",
       {"x", "-v"},
       O::kOk,
       "./etc/zandrel.yaml",
       false,
       false,
       {"x", "-v"}},
      {"double dash ends options",
       {"--", "-v"},
       O::kOk,
       "./etc/zandrel.yaml",
       false,
       false,
       {"-v"}},
      {"lone dash is not an option",
       {"-", "-v"},
       O::kOk,
       "./etc/zandrel.yaml",
       false,
       false,
       {"-", "-v"}},
      {"unknown option", {"-x"}, O::kError},
      {"missing value", {"-c"}, O::kError},
      {"bad flag value", {"-v=maybe"}, O::kError},
      {"three dashes", {"---v"}, O::kError},
      {"help", {"-help"}, O::kHelp},
      {"help with two dashes", {"--help"}, O::kHelp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionSet set("zandrel");
    // Held by reference on purpose: the calls return before Parse runs, so a copy would still hold
    // the default when it is compared below.
    const auto& cfg = set.Text("c", "./etc/zandrel.yaml", "config file");
    const auto& v = set.Flag("v", "print version");
    const auto& h = set.Flag("h", "print help");
    std::string err;
    ASSERT_EQ(set.Parse(c.args, err), c.want) << err;
    if (c.want == O::kError) {
      EXPECT_FALSE(err.empty());
      continue;
    }
    // Help ends the row here with values and rest unchecked. The registered option is "h"; "-help"
    // is a name no call registers, yet it yields kHelp and not the error of "-x".
    if (c.want != O::kOk) continue;
    EXPECT_EQ(cfg, c.want_c);
    EXPECT_EQ(v, c.want_v);
    EXPECT_EQ(h, c.want_h);
    EXPECT_EQ(set.Rest(), c.want_rest);
  }
}

TEST(OptionSet, UsageListsOptionsAlphabetically) {
  OptionSet set("./zandrel");
  // Registered as c, v, h but expected as c, h, v, so the listing cannot simply follow the order
  // of the calls.
  set.Text("c", "./etc/zandrel.yaml", "config file");
  set.Flag("v", "print version");
  set.Flag("h", "print help");
  EXPECT_EQ(set.Usage(),
            "Usage of ./zandrel:\n"
            "  -c string\n"
            "    \tconfig file (default \"./etc/zandrel.yaml\")\n"
            "  -h\tprint help\n"
            "  -v\tprint version\n");
}

}  // namespace
}  // namespace zandrel::platform
