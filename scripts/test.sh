#!/usr/bin/env bash
# Installs what is missing, builds the host side and the EFI images, and runs
# every test: unit and scenario tests, the image header checks, the boot in
# OVMF, the host tests again under AddressSanitizer and UBSan, and a short run
# of every fuzz target from its seeds (clang++, libFuzzer with both sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DFW_SANITIZE=ON -DFW_BUILD_IMAGES=OFF
cmake --build build-sanitize -j"$jobs"
ctest --test-dir build-sanitize --output-on-failure -j"$jobs" -LE qemu

# The fuzz smoke: each target of tests/fuzz a fixed number of executions from
# its seed corpus; any finding fails (scripts/fuzz.sh runs them long).
CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFW_BUILD_IMAGES=OFF -DFW_FUZZ=ON
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
ctest --test-dir build-fuzz --output-on-failure -j"$jobs" -L fuzz

# The drivers' footprint in one line, so that a growth shows in every run.
python3 - build/images/HotPlugPaddingDxe.efi build/images/BoardConfigDxe.efi build/images/KelvaneBootDxe.efi <<'EOF'
import os, struct, sys
cells = []
for path in sys.argv[1:]:
    with open(path, "rb") as image:
        data = image.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    size_of_image = struct.unpack_from("<I", data, pe + 24 + 56)[0]
    cells.append("%s %d bytes (%d in memory)" % (os.path.splitext(os.path.basename(path))[0], len(data), size_of_image))
print("images: " + ", ".join(cells))
EOF
