#!/usr/bin/env bash
# Installs the project into a temporary prefix and builds this outside project
# against it with find_package(pavo): it includes only the mid entry header,
# links pavo::pavo_codegen, prints a layout's structural text and a layout
# error's display text. Also checks that the installed package carries no
# scenario harness. Not part of ctest: it builds the project once more.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
project="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cmake -S "$project" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DPAVO_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null

if find "$work/prefix" -path '*/include/*' -o -path '*/lib/*' | grep -Ei 'harness|scenario'; then
  echo "error: the installed package contains the scenario harness" >&2
  exit 1
fi

cmake -S "$here" -B "$work/outside" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/outside" >/dev/null
"$work/outside/outside"
echo "install check passed"
