#!/usr/bin/env bash
# The Debian package: cpack -G DEB builds it from the build folder; it declares its dependencies,
# installs into a scratch dpkg root (no container: dpkg --root with a database of its own), starts
# from there as an installed copy writing its log, and is removed again without leaving a file.
# DebianPackageTest.sh BUILD_DIR DEMO_HOME_TOOL [OUT_DIR]; needs a desktop session (DISPLAY).
# OUT_DIR, when given, keeps the package, its listing and the run's log.
set -uo pipefail
unset XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_CONFIG_HOME
# No model host: the model's download fails at once instead of being in flight over TLS when the
# copy is asked to stop, since a download thread still running at exit can crash in OpenSSL's
# clean-up.
export QUORVEL_MODEL_ENDPOINT=http://127.0.0.1:9
build=$1 make_home=$2 out=${3:-}

[ -n "${DISPLAY:-}" ] || { echo "no display: run inside scripts/desktop-session.sh"; exit 77; }
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null || { echo "no dpkg-dev"; exit 77; }
source "$(dirname "$0")/../../scripts/wait-for.sh"
work=$(mktemp -d)
app=""
cleanup() {
  [ -n "$app" ] && kill -KILL "$app" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  cat "$work/home/.local/state/Quorvel/Quorvel.log" 2>/dev/null
  exit 1
}

(cd "$build" && cpack -G DEB -B "$work/package" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$(ls "$work"/package/quorvel_*.deb 2>/dev/null | head -n 1)
[ -f "$deb" ] || fail "no package made"
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libqt6core6 libqt6quick6 libopus0 libsoxr0 libopenblas0 libfftw3-single3 libsqlite3-0 libcurl4 \
  qml6-module-qtquick qml6-module-qtqml-workerscript libqt6svg6 at-spi2-core; do
  [[ $depends == *"$needed"* ]] || fail "the package does not depend on $needed: $depends"
done
listing=$(dpkg-deb -c "$deb")
for path in ./usr/bin/quorvel ./usr/lib/quorvel/Quorvel.app/Contents/MacOS/quorvel ./usr/lib/quorvel/Quorvel.app/Contents/Info.ini \
  ./usr/share/applications/com.quorvel.Quorvel.desktop ./usr/share/icons/hicolor/scalable/apps/com.quorvel.Quorvel.svg \
  ./usr/share/icons/hicolor/48x48/apps/com.quorvel.Quorvel.png ./usr/share/metainfo/com.quorvel.Quorvel.metainfo.xml; do
  grep -q " $path" <<<"$listing" || fail "the package lacks $path"
done
grep -q '^Exec=/usr/bin/quorvel$' <(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/applications/com.quorvel.Quorvel.desktop) ||
  fail "the desktop entry does not start /usr/bin/quorvel"

# A root of its own: the dependencies are this machine's, so dpkg is told not to look for them there.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless -i "$deb" >"$work/dpkg-install.log" 2>&1 ||
  { cat "$work/dpkg-install.log"; fail "dpkg could not install the package"; }
[ "$(dpkg-query --root="$root" -W -f '${Status}' quorvel)" = "install ok installed" ] || fail "dpkg does not list the package as installed"
[ "$("$root/usr/bin/quorvel" --version)" = "Quorvel $(dpkg-deb -f "$deb" Version)" ] || fail "the installed command gives another version"

"$make_home" "$work/home" >/dev/null || fail "the demo home could not be made"
HOME="$work/home" QT_QPA_PLATFORM=xcb "$root/usr/bin/quorvel" >/dev/null 2>&1 &
app=$!
log_has() { grep -q "$1" "$work/home/.local/state/Quorvel/Quorvel.log" 2>/dev/null; }
wait_for 200 log_has "loaded [0-9]* cached transcripts" || fail "the installed copy did not start its pipeline"
log_has "Quorvel 0.1.0 (1) starting" || fail "the installed copy did not start as one"
kill -TERM "$app"
wait "$app"
status=$?
app=""
[ "$status" -eq 0 ] || fail "the installed copy ended with status $status"

dpkg --root="$root" --force-not-root --force-script-chrootless -r quorvel >"$work/dpkg-remove.log" 2>&1 ||
  { cat "$work/dpkg-remove.log"; fail "dpkg could not remove the package"; }
left=$(cd "$root" && find usr -not -type d 2>/dev/null)
[ -z "$left" ] || fail "files left after removal: $left"

if [ -n "$out" ]; then
  mkdir -p "$out"
  cp "$deb" "$out/"
  dpkg-deb -I "$deb" >"$out/dpkg-info.txt"
  echo "$listing" >"$out/dpkg-c.txt"
  cat "$work/dpkg-install.log" "$work/dpkg-remove.log" >"$out/dpkg-run.txt"
  cp "$work/home/.local/state/Quorvel/Quorvel.log" "$out/installed-run.log"
fi
echo "the package installs, starts and is removed cleanly: $(basename "$deb")"
