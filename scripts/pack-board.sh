#!/usr/bin/env bash
# Makes the board bundle on a Debian machine: a tarball with the sources that the board
# builds (scripts/build-board.sh) and installs (scripts/install-board.sh), and the two
# header-only libraries of the web remote (the MQTT bridge takes nlohmann-json's too), which
# the board's images lack, as this machine's Debian packages have them now, with their
# licence files.
#   pack-board.sh [FILE]    default: build/k47c1-board.tar.gz in the source tree
# The tarball unpacks into k47c1-board/. Debian's libcpp-httplib-dev ships httplib.h split
# for its compiled library; the single header, with Debian's patches, comes from the source
# package of the same version, fetched with apt-get source (from the deb lines of this
# machine's Debian archives, in lists of its own, so that apt's own state is left alone).
# It runs as root, as apt-get update does.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build/k47c1-board.tar.gz}
case $out in /*) ;; *) out=$PWD/$out ;; esac
name=k47c1-board

"$top/scripts/install-packages.sh" libcpp-httplib-dev nlohmann-json3-dev dpkg-dev cmake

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

# cpp-httplib: the single header from the source package of the installed version.
httplib_package=libcpp-httplib-dev
read -r httplib_source httplib_version <<<"$(source_of "$httplib_package")"
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/source"
# shellcheck disable=SC2016
apt-get indextargets --format 'deb-src $(REPO_URI) $(RELEASE) $(COMPONENT)' \
  'Created-By: Packages' 'Origin: Debian' | sort -u >"$apt_dir/sources.list"
if [ ! -s "$apt_dir/sources.list" ]; then
  echo "pack-board: this machine has no Debian archive to take $httplib_source from" >&2
  exit 1
fi
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/none"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=root")
echo "pack-board: fetching Debian's source of $httplib_source $httplib_version" >&2
apt-get "${apt_options[@]}" update -qq
(cd "$work/source" && apt-get "${apt_options[@]}" source -qq "$httplib_source=$httplib_version" >/dev/null)
httplib_dir=$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name "$httplib_source-*")
# The single header holds the definitions that the split one leaves to the library.
if ! grep -q '^inline bool Server::listen' "$httplib_dir/httplib.h"; then
  echo "pack-board: $httplib_dir/httplib.h is not the single-header library" >&2
  exit 1
fi
cp "$httplib_dir/httplib.h" "$stage/third_party/include/httplib.h"
mkdir -p "$stage/third_party/cpp-httplib"
cp "$httplib_dir/LICENSE" "$stage/third_party/cpp-httplib/LICENSE"
cp "/usr/share/doc/$httplib_package/copyright" "$stage/third_party/cpp-httplib/copyright"

read -r _ json_version <<<"$(source_of "$json_package")"
cat >"$stage/third_party/README" <<EOF
Header-only libraries of k47c1-remote, taken from Debian's packages when this bundle was
made, each with its licence files beside it:
  include/httplib.h    cpp-httplib $httplib_version (Debian source package $httplib_source,
                       its patches applied), licence in cpp-httplib/
  include/nlohmann/    nlohmann-json $json_version (Debian package $json_package),
                       licence in nlohmann-json/
EOF

mkdir -p "$(dirname "$out")"
tar -C "$work" -czf "$out.new" "$name"
mv -f "$out.new" "$out"
echo "Packed $out: build it on the board with $name/scripts/build-board.sh"
