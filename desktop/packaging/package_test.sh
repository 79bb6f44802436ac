#!/usr/bin/env bash
# Installs the program into a clean prefix and builds and unpacks its Debian package
# into a clean root; checks the files a desktop needs and validates the desktop entry
# and the AppStream metainfo in both.
#   package_test.sh <build folder> <scratch folder>
set -euo pipefail
build=$1 scratch=$2
id=net.vellumark.Desktop

fail() { echo "package_test: FAIL: $*" >&2; exit 1; }
for tool in desktop-file-validate appstreamcli dpkg-deb cpack; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps)"
done
rm -rf "$scratch"
mkdir -p "$scratch"

# check_tree ROOT PREFIX: the installed files under ROOT/PREFIX.
check_tree() {
  local root=$1 prefix=$2
  local base=$root$prefix
  [ -x "$base/bin/vellumark" ] || fail "$base/bin/vellumark missing or not executable"
  local desktop=$base/share/applications/$id.desktop
  local metainfo=$base/share/metainfo/$id.metainfo.xml
  local png=$base/share/icons/hicolor/512x512/apps/$id.png
  [ -f "$desktop" ] || fail "no desktop entry at $desktop"
  [ -f "$metainfo" ] || fail "no metainfo at $metainfo"
  [ -f "$base/share/icons/hicolor/scalable/apps/$id.svg" ] || fail "no scalable icon"
  file "$png" | grep -q "PNG image data, 512 x 512" || fail "icon is not a 512x512 PNG: $(file "$png")"
  desktop-file-validate "$desktop" || fail "desktop-file-validate $desktop"
  grep -qx "Exec=vellumark" "$desktop" || fail "desktop entry does not start vellumark"
  grep -qx "Icon=$id" "$desktop" || fail "desktop entry names another icon"
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
  local version
  version=$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo")
  [ -n "$version" ] || fail "metainfo has no release"
  echo "$version"
}

echo "== install into a clean prefix"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
v1=$(check_tree "$scratch/prefix" "" | tail -1)

echo "== Debian package"
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" >/dev/null)
deb=$(ls "$scratch"/deb/*.deb)
[ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "expected one package, got: $deb"
depends=$(dpkg-deb -f "$deb" Depends)
for dep in libgtk-4-1 libwebkitgtk-6.0-4 libsoup-3.0-0 libsqlite3-0 libsodium23 glib-networking xdg-utils; do
  echo "$depends" | grep -q "$dep" || fail "package does not depend on $dep: $depends"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$v1" ] || fail "package version differs from the metainfo release $v1"
dpkg-deb -x "$deb" "$scratch/root"
v2=$(check_tree "$scratch/root" /usr | tail -1)
[ "$v1" = "$v2" ] || fail "metainfo release differs: $v1 vs $v2"
# The tree as software centres read it: the metainfo, its desktop entry and its icon.
appstreamcli validate-tree --no-net "$scratch/root" || fail "appstreamcli validate-tree"
# Nothing outside /usr.
extra=$(cd "$scratch/root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[ -z "$extra" ] || fail "package installs outside /usr: $extra"
echo "package_test: ok ($(basename "$deb"))"
