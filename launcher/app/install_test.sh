#!/usr/bin/env bash
# cmake --install puts the launcher and its desktop entry (with the link scheme) in place.
set -euo pipefail
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
DESTDIR="$work/root" cmake --install "$build" --component launcher >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
root="$work/root$prefix"
fail() { echo "install test: $*" >&2; exit 1; }
[ -x "$root/bin/kavro-launcher" ] || fail "no program at $root/bin/kavro-launcher"
entry="$root/share/applications/kavro-launcher.desktop"
[ -f "$entry" ] || fail "no desktop entry at $entry"
grep -qx 'MimeType=x-scheme-handler/divuvuzoz;' "$entry" || fail "the entry does not register the scheme"
grep -qx "Exec=$prefix/bin/kavro-launcher %u" "$entry" || fail "the entry does not pass the link as the one argument"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
[ ! -e "$root/bin/kavro-devhost" ] || fail "the test host was installed"
echo "1 passed, 0 failed"
