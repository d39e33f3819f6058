#!/usr/bin/env bash
# Builds the Debian package with CPack and checks its file list: the binary, the systemd unit and
# the sample configurations. Sets the install prefix of the build directory to /usr (only the
# install rules change; nothing is recompiled but the binary if it is out of date).
#   scripts/package_deb.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
cmake -S . -B "$BUILD" -DCMAKE_INSTALL_PREFIX=/usr > /dev/null
ninja -C "$BUILD" -j2 kestrune
rm -f "$BUILD"/kestrune_*.deb
(cd "$BUILD" && cpack -G DEB > cpack.log) || { cat "$BUILD/cpack.log" >&2; exit 1; }
deb=$(ls "$BUILD"/kestrune_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
missing=0
for want in ./usr/bin/kestrune ./usr/lib/systemd/system/kestrune.service \
            ./etc/kestrune/config.yaml ./etc/kestrune/config.json ./etc/kestrune/config.toml; do
    grep -qx -- "$want" <<< "$files" || { echo "package lacks $want" >&2; missing=1; }
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null || true)
for want in /etc/kestrune/config.yaml /etc/kestrune/config.json /etc/kestrune/config.toml; do
    grep -qx -- "$want" <<< "$conffiles" || { echo "$want is not a conffile" >&2; missing=1; }
done
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
[ -n "$depends" ] || { echo "package has no computed dependencies" >&2; missing=1; }
grep -q libjavascriptcoregtk <<< "$recommends" || { echo "JavaScriptCore not recommended" >&2; missing=1; }
grep -q libjavascriptcoregtk <<< "$depends" && { echo "JavaScriptCore must not be a hard dependency" >&2; missing=1; }
[ "$missing" -eq 0 ] || exit 1
echo "$deb"
echo "Depends: $depends"
echo "Recommends: $recommends"
