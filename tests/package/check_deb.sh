#!/usr/bin/env bash
# Checks a built Corvida package: its file list, its control data, the
# desktop integration files, and that the installed layout lets the
# command-line client and the browser host find the desktop program.
#   check_deb.sh <package.deb> <version>
set -euo pipefail
deb=$1 version=$2
fail=0
err() { echo "FAIL: $*" >&2; fail=1; }

listing=$(dpkg-deb -c "$deb" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }')
for f in ./usr/lib/corvida/Corvida ./usr/lib/corvida/hosts ./usr/lib/corvida/cli/corvida \
    "./usr/bin/Corvida -> ../lib/corvida/Corvida" "./usr/bin/corvida -> ../lib/corvida/cli/corvida" \
    ./usr/share/applications/app.corvida.Corvida.desktop ./usr/share/metainfo/app.corvida.Corvida.metainfo.xml \
    ./usr/share/icons/hicolor/scalable/apps/corvida.svg ./usr/share/icons/hicolor/256x256/apps/corvida.png \
    ./usr/share/icons/hicolor/48x48/apps/corvida.png ./usr/share/doc/corvida/copyright \
    ./usr/share/doc/corvida/changelog.gz; do
  grep -qxF -- "$f" <<<"$listing" || err "missing $f"
done
# Nothing outside /usr.
if grep -v '^\./usr/' <<<"$listing" | grep -qvxF './'; then err "files outside /usr: $(grep -v '^\./usr/' <<<"$listing" | grep -vxF './' | head -3)"; fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvida ] || err "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || err "Version: $(field Version), want $version"
[ "$(field Architecture)" = amd64 ] || err "Architecture: $(field Architecture)"
[ "$(field Recommends)" = "ffmpeg, yt-dlp" ] || err "Recommends: $(field Recommends)"
[ "$(field Section)" = video ] || err "Section: $(field Section)"
# Computed by dpkg-shlibdeps from the programs' libraries.
depends=$(field Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//')
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4; do
  grep -qxF "$lib" <<<"$depends" || err "Depends lacks $lib: $(field Depends)"
done
[ -n "$(field Maintainer)" ] && [ -n "$(field Description)" ] || err "Maintainer or Description empty"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"
desktop=$tmp/usr/share/applications/app.corvida.Corvida.desktop
grep -qx 'MimeType=x-scheme-handler/corvida;' "$desktop" || err "desktop entry: no corvida:// handler"
grep -qx 'Exec=Corvida %u' "$desktop" || err "desktop entry: Exec"
grep -qx 'Icon=corvida' "$desktop" || err "desktop entry: Icon"
grep -q "<release version=\"$version\"" "$tmp/usr/share/metainfo/app.corvida.Corvida.metainfo.xml" || err "metainfo: release"
# The client starts ../Corvida from its resolved folder; the host, Corvida beside it.
[ "$(readlink -f "$tmp/usr/bin/corvida")" = "$tmp/usr/lib/corvida/cli/corvida" ] || err "corvida link"
[ -x "$(dirname "$(readlink -f "$tmp/usr/bin/corvida")")/../Corvida" ] || err "no Corvida above the client"
[ "$(readlink -f "$tmp/usr/bin/Corvida")" = "$tmp/usr/lib/corvida/Corvida" ] || err "Corvida link"
# Each program answers --version.
[ "$("$tmp/usr/lib/corvida/Corvida" --version)" = "$version" ] || err "Corvida --version"
[ "$("$tmp/usr/bin/corvida" --version)" = "corvida $version" ] || err "corvida --version"
[ "$("$tmp/usr/lib/corvida/hosts" --version)" = "hosts $version" ] || err "hosts --version"

[ $fail -eq 0 ] && echo "package ok: $deb"
exit $fail
