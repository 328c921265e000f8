// Request bodies read into function::RoleRecMsg, then written and read again.
#include "function/role.h"
#include "json_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zandrel::fuzz::RoundTrip<zandrel::function::RoleRecMsg>(data, size);
}
