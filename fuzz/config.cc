// The YAML settings reader: any text either reads or is refused as
// unparseable with a reason; what reads can be dumped.
#include <string>

#include "check.h"
#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using zandrel::fuzz::Require;
  const zandrel::config::LoadResult r =
      zandrel::config::ParseConfig(std::string(zandrel::fuzz::AsText(data, size)));
  if (!r) {
    Require(!r.Err().unreadable, "text is read or unparseable, never unreadable");
    Require(!r.Err().message.empty(), "a reason when the text is refused");
    return 0;
  }
  Require(!zandrel::config::DumpLine(r->config).empty(), "a dump line");
  return 0;
}
