#pragma once
// Build strings, fixed when the program is built (empty when the build gives
// none). Never changed at run time.
#include <string_view>

namespace zandrel::global {
extern const std::string_view Version;
extern const std::string_view BuildTime;
extern const std::string_view CompilerVer;
// The API document api/openapi.yaml, embedded when the program is built.
extern const std::string_view OpenApiYaml;
}  // namespace zandrel::global
