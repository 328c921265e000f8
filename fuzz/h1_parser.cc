// The server's own request parser against the library's on the same bytes of
// one connection (tests/http/h1_differential.h): both read each request alike
// or both refuse it, up to the differences listed there; anything else aborts.
// The first byte of the input chooses how H1Parser gets the rest: all at once
// (0) or in pieces of that many bytes, which must read the same as all at
// once. A header limit of 8 KiB and a body limit of 8 KiB (a login's) keep
// both limits within reach of the inputs.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "check.h"
#include "http/h1_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0];
  const std::string_view input = zandrel::fuzz::AsText(data + 1, size - 1);
  const std::string diff = zandrel::http::differential::Compare(input, {8 * 1024, 8 * 1024}, piece);
  if (!diff.empty()) std::fprintf(stderr, "fuzz: %s\n", diff.c_str());
  zandrel::fuzz::Require(diff.empty(), "both parsers read the connection alike");
  return 0;
}
