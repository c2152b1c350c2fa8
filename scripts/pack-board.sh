#!/usr/bin/env bash
# Makes the board bundle on a Debian machine: a tarball with the sources that the board
# builds (scripts/build-board.sh) and installs (scripts/install-board.sh), and the
# header-only library of the web remote and the MQTT bridge, nlohmann-json, which the
# board's images lack, as this machine's Debian package has it now, with its licence file.
# The remote serves HTTP by itself; nothing is fetched.
#   pack-board.sh [FILE]    default: build/k47c1-board.tar.gz in the source tree
# The tarball unpacks into k47c1-board/. It installs what it needs where it is missing,
# which wants root.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/k47c1-board.tar.gz}
case $out in /*) ;; *) out=$PWD/$out ;; esac
name=k47c1-board

"$top/scripts/install-packages.sh" nlohmann-json3-dev cmake

# What the board needs of the tree.
tree_parts=(src board safe log send remote mqtt lib deploy examples README.md
  scripts/build-board.sh scripts/install-board.sh)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
stage=$work/$name
mkdir -p "$stage/scripts" "$stage/third_party/include"
for part in "${tree_parts[@]}"; do
  cp -R "$top/$part" "$stage/$part"
done
# The README's pages, without their pictures: the board reads them as text.
mkdir -p "$stage/docs"
cp "$top"/docs/*.md "$stage/docs/"

# The page, compiled in as the host build does it.
page_files=("$top"/remote/page/*)
page_inputs=$(IFS='|' && echo "${page_files[*]}")
cmake -DOUTPUT="$stage/remote/page_files.cpp" -DINPUTS="$page_inputs" \
  -P "$top/remote/embed_page.cmake"

# Prints the Debian source package and version of an installed binary package.
source_of() {
  dpkg-query -W -f='${source:Package} ${source:Version}' "$1"
}

# nlohmann-json: its headers as installed.
json_package=nlohmann-json3-dev
dpkg -L "$json_package" | grep '^/usr/include/nlohmann/.*\.hpp$' | while read -r header; do
  target=$stage/third_party/include/${header#/usr/include/}
  mkdir -p "$(dirname "$target")"
  cp "$header" "$target"
done
mkdir -p "$stage/third_party/nlohmann-json"
cp "/usr/share/doc/$json_package/copyright" "$stage/third_party/nlohmann-json/copyright"

read -r _ json_version <<<"$(source_of "$json_package")"
cat >"$stage/third_party/README" <<EOF
The header-only library of k47c1-remote, taken from Debian's package when this bundle
was made, with its licence file beside it:
  include/nlohmann/    nlohmann-json $json_version (Debian package $json_package),
                       licence in nlohmann-json/
EOF

mkdir -p "$(dirname "$out")"
tar -C "$work" -czf "$out.new" "$name"
mv -f "$out.new" "$out"
echo "Packed $out: build it on the board with $name/scripts/build-board.sh"
