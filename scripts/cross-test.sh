#!/usr/bin/env bash
# Cross-builds the project for another Debian architecture and runs the
# whole CTest suite under qemu-user, the programs the tests start included;
# then checks that CPack labels the packages with the target's architecture.
#   scripts/cross-test.sh arm64     64-bit ARM, little-endian
#   scripts/cross-test.sh s390x     IBM Z, big-endian
#
# Compiler and emulator come from Debian (g++-TRIPLET, qemu-user-static).
# The target's libraries are not installed: the -dev packages of everything
# the project links, and the libraries they need, are downloaded with
# apt-get download and unpacked with dpkg -x into a private sysroot, since
# the foreign libc6 often cannot be installed beside the build machine's
# (Debian's security suite has no s390x packages).  The build compiles
# against the cross compiler's own C library and runs each program with the
# sysroot as qemu's loader prefix (cmake/CrossToolchain.cmake).  The
# benchmarks are built, not run (CTest runs none).
#
# Everything lives in BUILD_DIR-cross-ARCH: the build, the sysroot and the
# downloaded packages, which later runs reuse.  Settings from the
# environment: PWD_BUILD_DIR (default build), PWD_JOBS (parallel compile
# jobs and tests, default 2), PWD_WERROR (ON: warnings are errors).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case $arch in
    arm64) triplet=aarch64-linux-gnu ;;
    s390x) triplet=s390x-linux-gnu ;;
    *)
        echo "usage: scripts/cross-test.sh arm64|s390x" >&2
        exit 2
        ;;
esac
build_dir=${PWD_BUILD_DIR:-build}-cross-$arch
jobs=${PWD_JOBS:-2}

# The -dev packages of every library the project links, for the target;
# their dependencies follow.  A new library's -dev package goes here.
sysroot_packages=(
    libboost-dev libboost-program-options-dev
    zlib1g-dev libpugixml-dev libsodium-dev libsqlite3-dev
    libssl-dev libsystemd-dev
    libgtest-dev libgmock-dev libbenchmark-dev
)
# What the cross compiler brings itself (its C library, the C++ library's
# development files, its runtimes) stays out of the sysroot.
compiler_own='^(libc6-dev|libc-dev-bin|linux-libc-dev|libcrypt-dev|libnsl-dev|libtirpc-dev|rpcsvc-proto|libstdc\+\+-[0-9]+-dev|libgcc-[0-9]+-dev|gcc-[0-9]+-base|lib(asan|ubsan|tsan|lsan|hwasan|itm|gomp|quadmath|atomic)[0-9]+)$'

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

# retry COMMAND...: up to three tries, waiting longer after each failure.
retry() {
    local try
    for try in 1 2 3; do
        "$@" && return 0
        echo "failed (try $try of 3): $*" >&2
        sleep $((try * 10))
    done
    return 1
}

scripts/deps.sh --cross "$triplet"

# The target's package lists, once.
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
fi
if ! apt-cache show "libc6:$arch" >/dev/null 2>&1; then
    retry "${sudo_cmd[@]}" apt-get update -q
fi

# The packages, their dependencies included, as they are now in the lists.
mapfile -t packages < <(
    apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances "${sysroot_packages[@]/%/:$arch}" |
        sed -n "s/^\([a-z0-9][a-z0-9.+-]*\):$arch\$/\1/p" | grep -vE "$compiler_own" | sort -u
)

# Downloads what the cache lacks.
downloads=$build_dir/downloads
mkdir -p "$downloads"
mapfile -t wanted < <(apt-get download --print-uris "${packages[@]/%/:$arch}" | awk '{print $2}')
missing=()
for deb in "${wanted[@]}"; do
    [[ -f $downloads/$deb ]] || missing+=("${deb%%_*}:$arch")
done
if ((${#missing[@]})); then
    echo "Downloading ${#missing[@]} packages for $arch"
    (cd "$downloads" && retry apt-get download -q "${missing[@]}")
fi
# Versions no longer wanted leave the cache.
comm -23 <(cd "$downloads" && ls) <(printf '%s\n' "${wanted[@]}" | sort) |
    (cd "$downloads" && xargs -r rm -f --)

# A fresh sysroot whenever the set of packages changed.  Links that point
# to an absolute path are made to point inside the sysroot.
sysroot=$(realpath -m "$build_dir/sysroot")
printf '%s\n' "${wanted[@]}" >"$build_dir/sysroot.wanted"
if ! cmp -s "$build_dir/sysroot.wanted" "$sysroot/.packages" 2>/dev/null; then
    rm -rf "$sysroot"
    mkdir -p "$sysroot"
    for deb in "${wanted[@]}"; do
        dpkg-deb -x "$downloads/$deb" "$sysroot"
    done
    find "$sysroot" -type l -lname '/*' -print0 |
        while IFS= read -r -d '' link; do
            ln -sfnr "$sysroot$(readlink "$link")" "$link"
        done
    cp "$build_dir/sysroot.wanted" "$sysroot/.packages"
fi

cmake -S . -B "$build_dir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/CrossToolchain.cmake" \
    -DPWD_CROSS_ARCH="$arch" -DPWD_CROSS_SYSROOT="$sysroot" -DPWD_WERROR="${PWD_WERROR:-OFF}"
cmake --build "$build_dir/build" -j "$jobs"
ctest --test-dir "$build_dir/build" --output-on-failure --timeout 300 -j "$jobs"

# The packages' architecture.  The sysroot has no dpkg records for
# dpkg-shlibdeps, so these packages name no library they need: they are
# for this check only.
packages_dir=$(realpath -m "$build_dir/packages")
rm -rf "$packages_dir"
(cd "$build_dir/build" && cpack -G DEB -D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF -B "$packages_dir" >/dev/null)
for deb in "$packages_dir"/*.deb; do
    label=$(dpkg-deb -f "$deb" Architecture)
    if [[ $label != "$arch" ]]; then
        echo "FAIL: $(basename "$deb") is labelled $label, not $arch" >&2
        exit 1
    fi
done
echo "cross-test $arch: suite passed; packages labelled $arch"
