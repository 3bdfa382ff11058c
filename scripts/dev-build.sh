#!/usr/bin/env bash
# Development build: compiles the native core into build/dev and copies the
# extension next to the sources, so ".venv/bin/python -m pytest" run from the
# repository root tests the working tree without reinstalling.
set -euo pipefail
cd "$(dirname "$0")/.."
py=.venv/bin/python
[ -x "$py" ] || ./bootstrap.sh setup
# CMake and Ninja are the pinned ones the set-up installed into .venv, not
# whatever the PATH offers.
cmake=.venv/bin/cmake
"$cmake" -S . -B build/dev -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PWD/$py" \
      -DCMAKE_MAKE_PROGRAM="$PWD/.venv/bin/ninja" >/dev/null
"$cmake" --build build/dev
# Copy then rename: replacing the file in one step keeps a running test
# process that already mapped the old extension intact.
for so in build/dev/_native*.so; do
    cp "$so" "vexo_lanthor/.$(basename "$so").tmp"
    mv -f "vexo_lanthor/.$(basename "$so").tmp" "vexo_lanthor/$(basename "$so")"
done
