#!/usr/bin/env bash
# Fails when a C++ file is not in the form the checked-in .clang-format gives.
# Fix with: clang-format -i <file> (or every file, as below without the check).
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -- 'src/*.cc' 'src/*.h' 'tests/*.cc' 'tests/*.h' 'bench/*.cc' 'fuzz/*.cc' 'fuzz/*.h' 'lockbox/*.cc' 'lockbox/*.h' |
  xargs clang-format --dry-run --Werror
