#!/usr/bin/env bash
# systemd-analyze verify over deploy/kestrune.service. The unit names /usr/bin/kestrune, which a
# build machine lacks, so a copy naming the built binary is verified instead; a copy with a bad
# directive must be reported, or the check proves nothing. Exit 77 (skipped) without systemd.
#   verify_unit.sh <unit> <binary>
set -euo pipefail
UNIT=$1
BINARY=$2
if ! command -v systemd-analyze > /dev/null; then
    echo "skipped: systemd-analyze is not installed (package systemd)"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -q '^ExecStart=/usr/bin/kestrune ' "$UNIT" || { echo "ExecStart does not run /usr/bin/kestrune"; exit 1; }
sed "s#^ExecStart=/usr/bin/kestrune #ExecStart=$BINARY #" "$UNIT" > "$work/kestrune.service"
out=$(systemd-analyze verify "$work/kestrune.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
sed 's#^Type=exec#Type=bogus#' "$work/kestrune.service" > "$work/broken.service"
out=$(systemd-analyze verify "$work/broken.service" 2>&1 || true)
[ -n "$out" ] || { echo "a bad directive went unreported"; exit 1; }
for want in Type=exec DynamicUser=yes Restart=on-failure LimitNOFILE= NoNewPrivileges=yes \
            ProtectSystem=strict ProtectHome=yes PrivateTmp=yes StateDirectory= LogsDirectory=; do
    grep -q "^$want" "$UNIT" || { echo "unit lacks $want"; exit 1; }
done
echo "ok"
