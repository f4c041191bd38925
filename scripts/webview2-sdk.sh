#!/usr/bin/env bash
# Fetches the WebView2 SDK (the NuGet package Microsoft.Web.WebView2, pinned with the SHA-512 that
# NuGet records for it) with the machine's NuGet client (dotnet) and keeps what the Windows build
# needs, the headers and the x64 loader DLL with its licence, in a cache folder outside the clone
# that every clone on the machine shares. Safe to run again: a cached SDK is not fetched again.
#
#   scripts/webview2-sdk.sh         fetch it when missing (progress on stderr)
#   scripts/webview2-sdk.sh --path  print the SDK folder; when it is not in the cache, fail (exit
#                                   code 2 where there is no NuGet client to fetch it with)
#
# The cache root is $QWISP_WEBVIEW2_CACHE, else /var/cache/qwisp-webview2-sdk where writable,
# else ${XDG_CACHE_HOME:-$HOME/.cache}/qwisp/webview2-sdk.
set -euo pipefail

PACKAGE=Microsoft.Web.WebView2
VERSION=1.0.2903.40
SHA512=pDLSrpyma3xyOGXlw3Aowy7XceBdeJbukZzKLVdPCFvyfnn8PrCLylMn6c456ja0TcOOal8IdQCVONDRU2OGkw==

if [ -n "${QWISP_WEBVIEW2_CACHE:-}" ]; then
  CACHE=$QWISP_WEBVIEW2_CACHE
elif mkdir -p /var/cache/qwisp-webview2-sdk 2>/dev/null && [ -w /var/cache/qwisp-webview2-sdk ]; then
  CACHE=/var/cache/qwisp-webview2-sdk
else
  CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/qwisp/webview2-sdk
fi
SDK=$CACHE/${PACKAGE,,}-$VERSION

say() { echo "webview2-sdk: $*" >&2; }
die() { say "error: $*"; exit 1; }

if [ "${1:-}" = --path ]; then
  if [ ! -f "$SDK/.complete" ]; then
    command -v dotnet >/dev/null 2>&1 || { say "no NuGet client (dotnet) on this machine"; exit 2; }
    die "no WebView2 SDK in $CACHE, though this machine has dotnet: run scripts/setup.sh windows"
  fi
  echo "$SDK"
  exit 0
fi

if [ -f "$SDK/.complete" ]; then
  say "$PACKAGE $VERSION: cached in $SDK"
  exit 0
fi
if ! command -v dotnet >/dev/null 2>&1; then
  say "no NuGet client (dotnet) on this machine: the Windows build leaves qwisp.exe out"
  exit 0
fi

mkdir -p "$CACHE"
# Two set-ups at once: the second waits, then finds the SDK cached.
exec 9>"$CACHE/.lock"
flock 9
if [ -f "$SDK/.complete" ]; then
  say "$PACKAGE $VERSION: cached in $SDK"
  exit 0
fi
work=$(mktemp -d "$CACHE/.fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A throw-away project whose only reference is the package; restoring it fetches the package.
cat >"$work/fetch.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net$(dotnet --version | cut -d. -f1).0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="$PACKAGE" Version="[$VERSION]" /></ItemGroup>
</Project>
EOF
say "[1/3] $PACKAGE $VERSION: fetching with dotnet restore"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$work/fetch.csproj" --packages "$work/packages" >"$work/restore.log" 2>&1 ||
  { cat "$work/restore.log" >&2; die "dotnet restore of $PACKAGE $VERSION failed (output above)"; }

pkg=$work/packages/${PACKAGE,,}/$VERSION
nupkg=$pkg/${PACKAGE,,}.$VERSION.nupkg
say "[2/3] $PACKAGE $VERSION: checking its SHA-512"
[ -f "$nupkg" ] || die "the restore left no $nupkg"
recorded=$(cat "$nupkg.sha512" 2>/dev/null || true)
actual=$(openssl dgst -sha512 -binary "$nupkg" | base64 -w0)
if [ "$actual" != "$SHA512" ] || [ "$recorded" != "$SHA512" ]; then
  die "$PACKAGE $VERSION does not match its pinned SHA-512: expected $SHA512, the package has $actual (NuGet recorded ${recorded:-nothing}); nothing was cached"
fi

say "[3/3] $PACKAGE $VERSION: keeping the headers and the x64 loader in $SDK"
keep=$work/sdk
mkdir -p "$keep/include" "$keep/x64"
cp "$pkg/build/native/include/WebView2.h" "$pkg/build/native/include/WebView2EnvironmentOptions.h" \
  "$keep/include/"
cp "$pkg/build/native/x64/WebView2Loader.dll" "$keep/x64/"
cp "$pkg/LICENSE.txt" "$keep/"
echo "$PACKAGE $VERSION $SHA512" >"$keep/.complete"
rm -rf "$SDK"
mv "$keep" "$SDK"
say "$PACKAGE $VERSION: done"
