#!/usr/bin/env bash
# Builds the libraries the Windows target needs and Debian ships no mingw build of (PCRE2,
# libsodium, Brotli, curl, ICU), from Debian's own source packages, as static libraries for
# x86_64-w64-mingw32. Each goes into a cache folder outside the clone whose name carries its pinned
# version and a digest of the tool chain and of its build steps, so every clone and CI run on the
# machine reuses it and a changed pin or recipe builds that library again. Safe to run again.
#
#   scripts/windows-libs.sh            build what is missing, the libraries side by side, each with
#                                      $QWISP_WINDOWS_LIBS_JOBS, else $JOBS, else all CPUs' jobs
#                                      (progress on stderr, each build's output in its own log)
#   scripts/windows-libs.sh --prefixes print the install folders, ';'-separated; fail if one is missing
#
# The cache root is $QWISP_WINDOWS_LIBS_CACHE, else /var/cache/qwisp-windows-libs where writable,
# else ${XDG_CACHE_HOME:-$HOME/.cache}/qwisp/windows-libs.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TRIPLE=x86_64-w64-mingw32
TOOLCHAIN_FILE=$ROOT/cmake/toolchains/mingw-w64.cmake
JOBS=${QWISP_WINDOWS_LIBS_JOBS:-${JOBS:-$(nproc)}}

# name  source package  Debian version  files of the source package with their SHA-256
PINS=(
  "pcre2 pcre2 10.42-1
    pcre2_10.42-1.dsc 726dafe7a8d07332d4df61edf23f384ddb158b2b263846273d1103b6b9a7c176
    pcre2_10.42.orig.tar.gz c33b418e3b936ee3153de2c61cc638e7e4fe3156022a5c77d0711bcbb9d64f1f
    pcre2_10.42-1.diff.gz 8267c3acacb04e8a077235f676187393e295443fc16ff46ddbe5f6476879c8cb"
  "libsodium libsodium 1.0.18-1+deb12u1
    libsodium_1.0.18-1+deb12u1.dsc 2c23c57b5a9385dab5a1916014c9b5f2cdd7dadeb8a35b28c1bfb603ce7095c4
    libsodium_1.0.18.orig.tar.gz d59323c6b712a1519a5daf710b68f5e7fde57040845ffec53850911f10a5d4f4
    libsodium_1.0.18-1+deb12u1.debian.tar.xz f410474e46346b06b162defa05b1be26906aeed6cf309e3d4ebe30b4d1350733"
  "brotli brotli 1.0.9-2
    brotli_1.0.9-2.dsc 8c4c86748ec9770e08b60233d658593650444b04a452dc5b607ed5b5537b683e
    brotli_1.0.9.orig.tar.gz f9e8d81d0405ba66d181529af42a3354f838c939095ff99930da6aa9cdf6fe46
    brotli_1.0.9-2.debian.tar.xz ab81b1db852c8d01e0fa5b0b650bb486f32a232b35336828423af50af6fecca0"
  "curl curl 7.88.1-10+deb12u15
    curl_7.88.1-10+deb12u15.dsc 2744f12e3aef161c0361743fa1b318296b122e566e47f381e4a63320fbcc23f4
    curl_7.88.1.orig.tar.gz cdb38b72e36bc5d33d5b8810f8018ece1baa29a8f215b4495e495ded82bbf3c7
    curl_7.88.1.orig.tar.gz.asc 7a5a55d7123149a1b357f298cf895bd0a601e3a2807005ef6c95f3752803485f
    curl_7.88.1-10+deb12u15.debian.tar.xz 961b78bc48492c5693e4decb352ddd176f343260a8956f48b2887874048ef23b"
  "icu icu 72.1-3+deb12u1
    icu_72.1-3+deb12u1.dsc 8fd50a21664422b2dd5df4e20175dce3396c89a3a85363db26dd4529bba62a92
    icu_72.1.orig.tar.gz a2d2d38217092a7ed56635e34467f92f976b370e20182ad325edea6681a71d68
    icu_72.1.orig.tar.gz.asc 87b6ff610d587292cec0444fa8cbbfb12994cb89bade40578f5ba6470de245c7
    icu_72.1-3+deb12u1.debian.tar.xz bd6b27fc0a18f6044a47cd96c7d687720b95e4f592718bf8e34c6391b7753a1d"
)

if [ -n "${QWISP_WINDOWS_LIBS_CACHE:-}" ]; then
  CACHE=$QWISP_WINDOWS_LIBS_CACHE
elif mkdir -p /var/cache/qwisp-windows-libs 2>/dev/null && [ -w /var/cache/qwisp-windows-libs ]; then
  CACHE=/var/cache/qwisp-windows-libs
else
  CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/qwisp/windows-libs
fi

say() { echo "windows-libs: $*" >&2; }
die() { say "error: $*"; exit 1; }

cmake_cross() {  # source dir, build dir, prefix, cmake args...
  local src=$1 bld=$2 prefix=$3
  shift 3
  cmake -S "$src" -B "$bld" -G Ninja --toolchain "$TOOLCHAIN_FILE" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  cmake --build "$bld" -j "$JOBS"
  cmake --install "$bld"
}

autotools_env() {
  export CC=$TRIPLE-gcc-posix CXX=$TRIPLE-g++-posix AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib
  export CFLAGS="-O2" CXXFLAGS="-O2"
}

build_pcre2() {  # source dir, work dir, prefix
  cmake_cross "$1" "$2/build" "$3" -DPCRE2_SUPPORT_JIT=ON -DPCRE2_SUPPORT_UNICODE=ON \
    -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DBUILD_STATIC_LIBS=ON
}

build_libsodium() {
  # Debian's source carries no generated configure script.
  (cd "$1" && autoreconf -fi)
  mkdir -p "$2/build"
  (cd "$2/build" && autotools_env &&
    "$1/configure" --host=$TRIPLE --prefix="$3" --enable-static --disable-shared &&
    make -j "$JOBS" && make install)
}

build_brotli() {
  cmake_cross "$1" "$2/build" "$3" -DBROTLI_DISABLE_TESTS=ON
}

build_curl() {
  # Schannel does TLS with the Windows certificate store: the CA bundle and path detection is off,
  # or the build machine's /etc/ssl paths end up inside the Windows library.
  cmake_cross "$1" "$2/build" "$3" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DENABLE_UNICODE=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
    -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_USE_GSSAPI=OFF -DCURL_DISABLE_LDAP=ON
}

build_icu() {
  # The program uses ICU's case mapping and character properties, which live in the common library
  # with their data compiled in; only that library and the stub data are built. configure insists
  # on a native build for the tools that package ICU's data, which is not built here: an empty
  # stand-in satisfies its check.
  mkdir -p "$2/no-native/config" "$2/cross"
  touch "$2/no-native/config/icucross.mk" "$2/no-native/config/icucross.inc"
  (cd "$2/cross" && autotools_env &&
    "$1/source/configure" --host=$TRIPLE --prefix="$3" --enable-static --disable-shared \
      --disable-tools --disable-tests --disable-samples --disable-extras --disable-layoutex \
      --disable-icuio --disable-icu-config --with-cross-build="$2/no-native" \
      --with-data-packaging=static &&
    mkdir -p lib bin && make -j "$JOBS" -C stubdata && make -j "$JOBS" -C common &&
    make -C stubdata install && make -C common install)
}

toolchain_id() {
  {
    $TRIPLE-g++-posix --version | head -1
    $TRIPLE-gcc-posix --version | head -1
    dpkg-query -W -f='${Version}\n' mingw-w64-x86-64-dev 2>/dev/null || true
    cat "$TOOLCHAIN_FILE"
  } | sha256sum | cut -c1-12
}

# The install folder of one pin: its version and a digest of the tool chain and its build steps.
prefix_of() {  # name, version, toolchain id
  local recipe
  recipe=$( { declare -f "build_$1" cmake_cross autotools_env; echo "$3"; } | sha256sum | cut -c1-12)
  echo "$CACHE/$1-$2-$recipe"
}

# A private apt configuration that knows Debian's source packages; the system's lists stay as
# they are. Only the release's own suites: the security suite's pool does not serve every source
# whose index it lists.
apt_private() {
  local dir=$1
  mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
  local src
  for src in /etc/apt/sources.list.d/*.sources; do
    [ -f "$src" ] || continue
    awk 'BEGIN { RS=""; ORS="\n\n" } /debian-security|-security/ { next } { print }' "$src" |
      sed -E 's/^Types:.*/Types: deb-src/' >"$dir/sources.list.d/$(basename "$src")"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | grep -v -- '-security' | sed 's/^deb /deb-src /' \
      >"$dir/sources.list.d/sources.list.list" || true
  fi
  cat >"$dir/apt.conf" <<EOF
Dir::Etc::sourcelist "/dev/null";
Dir::Etc::sourceparts "$dir/sources.list.d";
Dir::State::Lists "$dir/lists";
Dir::Cache "$dir/cache";
APT::Sandbox::User "root";
EOF
  APT_CONFIG="$dir/apt.conf" apt-get update -q >"$dir/update.log" 2>&1 ||
    { cat "$dir/update.log" >&2; die "apt-get update for Debian's source packages failed"; }
}

fetch_source() {  # apt dir, download dir, package, version, "file sha256"...
  local aptdir=$1 dl=$2 pkg=$3 ver=$4
  shift 4
  mkdir -p "$dl"
  if ! (cd "$dl" && APT_CONFIG="$aptdir/apt.conf" apt-get source --download-only -q "$pkg=$ver" \
      >"$dl/fetch.log" 2>&1); then
    cat "$dl/fetch.log" >&2
    die "could not fetch Debian's source package $pkg $ver (is it still served? a new pin in scripts/windows-libs.sh may be needed)"
  fi
  while [ $# -gt 0 ]; do
    echo "$2  $dl/$1" | sha256sum -c --quiet - ||
      die "$pkg $ver: $1 does not have the pinned SHA-256 digest"
    shift 2
  done
}

# Builds one library into the cache under a lock of its own, so that two set-ups at once build it
# once and other libraries meanwhile. Prints one line when it starts and one when it ends.
build_one() {  # apt dir, toolchain id, pin words...
  local aptdir=$1 tool=$2
  shift 2
  local name=$1 pkg=$2 ver=$3
  shift 3
  local prefix start=$SECONDS
  prefix=$(prefix_of "$name" "$ver" "$tool")
  exec 8>"$CACHE/.lock-$name"
  if ! flock -n 8; then
    say "$name $ver: waiting for another build of it to finish"
    flock 8
  fi
  if [ -f "$prefix/.complete" ]; then
    say "$name $ver: built meanwhile by another run"
    return
  fi
  # Under the lock nothing else builds this library: what a stopped run left is removed.
  local work=$CACHE/.work-$name log=$CACHE/$name-$ver.log
  rm -rf "$work" "$prefix.tmp"
  mkdir -p "$work"
  say "$name $ver: started (log: $log)"
  # apt-get source runs one at a time over the shared private configuration.
  {
    flock 7
    fetch_source "$aptdir" "$work/dl" "$pkg" "$ver" "$@"
  } 7>"$aptdir/.fetch-lock"
  if ! dpkg-source -x "$work/dl/${pkg}_${ver#*:}.dsc" "$work/src" >"$log" 2>&1; then
    cat "$log" >&2
    die "$name: could not unpack the source package"
  fi
  if ! ("build_$name" "$work/src" "$work" "$prefix.tmp") >>"$log" 2>&1; then
    tail -40 "$log" >&2
    die "$name $ver: build failed after $((SECONDS - start)) s (full log: $log)"
  fi
  touch "$prefix.tmp/.complete"
  rm -rf "$prefix"
  mv "$prefix.tmp" "$prefix"
  rm -rf "$work"
  # times runs in this shell: a command substitution's shell has no children of its own.
  local t
  t=$(mktemp)
  times >"$t"
  say "$name $ver: done in $((SECONDS - start)) s ($(awk 'NR == 2 { for (i = 1; i <= 2; i++) {
    split($i, a, /[ms]/); n += a[1] * 60 + a[2] } } END { printf "%d", n }' "$t") CPU s)"
  rm -f "$t"
}

main() {
  local mode=${1:-build}
  local tool missing=() prefixes=()
  tool=$(toolchain_id)
  for pin in "${PINS[@]}"; do
    read -r -a f <<<"$(echo $pin)"
    local prefix
    prefix=$(prefix_of "${f[0]}" "${f[2]}" "$tool")
    prefixes+=("$prefix")
    [ -f "$prefix/.complete" ] || missing+=("$pin")
  done
  if [ "$mode" = --prefixes ]; then
    [ ${#missing[@]} -eq 0 ] || die "not built yet in $CACHE: run scripts/setup.sh windows"
    (IFS=';'; echo "${prefixes[*]}")
    return
  fi
  if [ ${#missing[@]} -eq 0 ]; then
    say "all ${#PINS[@]} libraries present in $CACHE"
    return
  fi
  mkdir -p "$CACHE"
  # Global: the exit trap runs after main has returned.
  APTDIR=$(mktemp -d)
  trap 'rm -rf "$APTDIR"' EXIT
  say "reading Debian's source package lists"
  apt_private "$APTDIR"
  # The libraries do not depend on each other: each builds beside the others, with $JOBS jobs.
  local pids=() names=() failed=() i
  for pin in "${missing[@]}"; do
    read -r -a f <<<"$(echo $pin)"
    build_one "$APTDIR" "$tool" "${f[@]}" &
    pids+=($!)
    names+=("${f[0]}")
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${names[$i]}")
  done
  [ ${#failed[@]} -eq 0 ] || die "not built: ${failed[*]}"
}

main "$@"
