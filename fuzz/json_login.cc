// Request bodies read into function::LoginInfo, then written and read again.
#include "function/login.h"
#include "json_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zandrel::fuzz::RoundTrip<zandrel::function::LoginInfo>(data, size);
}
