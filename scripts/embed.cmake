# cmake -DINPUT=<file> -DOUTPUT=<file.cc> -DNAME=<identifier> -P embed.cmake
# Writes a C++ unit defining `const std::string_view zandrel::global::<NAME>`
# as the exact bytes of INPUT (each byte a hex escape, so any content fits).
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
string(LENGTH "${hex}" hex_length)
math(EXPR length "${hex_length} / 2")
file(WRITE "${OUTPUT}.tmp"
     "// Generated from ${INPUT} at build time; do not edit.\n"
     "#include <string_view>\n\n"
     "namespace zandrel::global {\n"
     "extern const std::string_view ${NAME};\n"
     "const std::string_view ${NAME}(\"${escaped}\", ${length});\n"
     "}  // namespace zandrel::global\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
