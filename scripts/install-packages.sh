#!/usr/bin/env bash
# Installs those of the given Debian packages whose work is not done on this machine yet.
#   install-packages.sh PACKAGE...
# A package that gives a tool is asked for only when the tool is missing from the PATH:
# an npm that came with the machine's Node.js serves as well as Debian's. A package that
# apt could not install beside what the machine has (Debian's npm beside a Node.js that
# brings its own) is never asked for; the tool is named as missing instead.
set -euo pipefail

# What shows that a package's work is done, whoever installed it: a command on the PATH,
# or a file for a package that gives none.
present_without() {
  case $1 in
    npm | cmake | g++ | make | pkg-config | openssl | valgrind | sigrok-cli | busybox | \
      shellcheck | chromium) command -v "$1" ;;
    clang) command -v clang++ ;;
    systemd) command -v systemd-analyze ;;
    time) [ -x /usr/bin/time ] ;;  # not the shell's keyword
    inotify-tools) command -v inotifywait ;;
    libjpeg-turbo-progs) command -v cjpeg ;;
    dpkg-dev) command -v dpkg-source ;;
    util-linux) command -v setpriv && command -v prlimit ;;
    mosquitto) command -v mosquitto ;;
    mosquitto-clients) command -v mosquitto_pub && command -v mosquitto_sub ;;
    libgtest-dev) [ -e /usr/include/gtest/gtest.h ] ;;
    googletest) [ -e /usr/src/googletest/CMakeLists.txt ] ;;
    libcairo2-dev) [ -e /usr/include/cairo/cairo.h ] ;;
    libcpp-httplib-dev) [ -e /usr/include/httplib.h ] ;;
    nlohmann-json3-dev) [ -e /usr/include/nlohmann/json.hpp ] ;;
    libmosquitto-dev) [ -e /usr/include/mosquitto.h ] ;;
    *) dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' ;;
  esac
}

missing=()
for package in "$@"; do
  present_without "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing: ${missing[*]}; install these Debian packages as root, then run this again" >&2
  exit 1
fi
apt-get update -qq
# apt simulates each install first: one that would remove a package of the machine's, or
# that it cannot resolve, is left out.
installable=()
for package in "${missing[@]}"; do
  if plan=$(apt-get install -s -qq "$package" 2>&1) && ! grep -q '^Remv ' <<<"$plan"; then
    installable+=("$package")
  else
    echo "Not installing $package: it conflicts with what this machine has" >&2
  fi
done
[ ${#installable[@]} -eq 0 ] && exit 0
echo "Installing ${installable[*]}" >&2
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${installable[@]}" >/dev/null
