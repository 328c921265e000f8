// Request bodies read into function::RecMsg, then written and read again.
#include "function/ticket.h"
#include "json_roundtrip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return zandrel::fuzz::RoundTrip<zandrel::function::RecMsg>(data, size);
}
