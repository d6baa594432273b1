#!/usr/bin/env bash
# The main job: builds and installs Kiv into ./_install, then builds the
# embedding example against the installed library with pkg-config and runs
# it.  Arguments are passed to the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
prefix="$PWD/_install"

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
cmake --install build --prefix "$prefix" >/dev/null

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
mkdir -p build/example
cc -o build/example/embed examples/embed.c $(pkg-config --cflags --libs kiv)
exec build/example/embed "$@"
