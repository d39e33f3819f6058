#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it: its file list (the binary, the systemd unit,
# the one configuration, the manual page, the examples), its maintainer scripts and, where lintian
# is installed, that lintian finds neither error nor warning. Sets the install prefix of the build directory to /usr (only the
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
            ./etc/kestrune/config.yaml ./usr/share/man/man8/kestrune.8.gz \
            ./usr/share/doc/kestrune/copyright ./usr/share/doc/kestrune/changelog.gz \
            ./usr/share/doc/kestrune/examples/config.yaml ./usr/share/doc/kestrune/examples/config.json \
            ./usr/share/doc/kestrune/examples/config.toml; do
    grep -qx -- "$want" <<< "$files" || { echo "package lacks $want" >&2; missing=1; }
done
# The loader would read a config.json or config.toml beside the file the unit names.
if grep -E '^\./etc/kestrune/.+' <<< "$files" | grep -vqx './etc/kestrune/config.yaml'; then
    echo "/etc/kestrune holds more than config.yaml" >&2
    missing=1
fi
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)
for want in ./conffiles ./postinst ./prerm ./postrm; do
    grep -qx -- "$want" <<< "$control" || { echo "package lacks $want" >&2; missing=1; }
done
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null || true)
[ "$conffiles" = /etc/kestrune/config.yaml ] || { echo "conffiles: $conffiles" >&2; missing=1; }
depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
[ -n "$depends" ] || { echo "package has no computed dependencies" >&2; missing=1; }
grep -q libjavascriptcoregtk <<< "$recommends" || { echo "JavaScriptCore not recommended" >&2; missing=1; }
grep -q libjavascriptcoregtk <<< "$depends" && { echo "JavaScriptCore must not be a hard dependency" >&2; missing=1; }
if command -v lintian > /dev/null; then
    lintian --fail-on error,warning "$deb" >&2 || { echo "lintian reports the package" >&2; missing=1; }
fi
[ "$missing" -eq 0 ] || exit 1
echo "$deb"
echo "Depends: $depends"
echo "Recommends: $recommends"
