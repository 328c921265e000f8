// The YAML settings reader: any text either reads or is refused with status 3
// and a reason; what reads can be dumped.
#include <string>

#include "check.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zandrel::fuzz::Require;
  const zandrel::config::LoadResult r =
      zandrel::config::ParseConfig(std::string(zandrel::fuzz::AsText(data, size)));
  Require(r.status == 0 || r.status == 3, "text is read (0) or unparseable (3)");
  Require((r.status == 0) == r.message.empty(), "a reason exactly when the text is refused");
  if (r.status == 0) Require(!zandrel::config::DumpLine(r.config).empty(), "a dump line");
  return 0;
}
