#!/bin/sh
# Installs the board build of scripts/build-board.sh as a service; run it as root on the
# board. It may be run again: it replaces the programs and the service files, and keeps the
# settings file once there is one. It changes nothing else.
#   install-board.sh [BUILD_DIR]    default: build-board/ in the source tree
# PREFIX (default /usr/local) receives the programs; DESTDIR, when set, is a directory to
# install under instead of /. What it installs:
#   $PREFIX/bin/k47c1, k47c1-safe, k47c1-log, k47c1-send, k47c1-remote, k47c1-mqtt
#   /etc/init.d/k47c1, /etc/init.d/k47c1-remote, /etc/init.d/k47c1-mqtt
#                                              the sysvinit scripts
#   $PREFIX/lib/k47c1/k47c1-service.sh        the supervisor they share but the
#                                              controller's
#   $PREFIX/lib/k47c1/k47c1-log-keeper        the log keeper that they all share
#   /etc/default/k47c1                         their settings, only when there are none
#   $PREFIX/lib/systemd/system/k47c1.service, k47c1-remote.service, k47c1-mqtt.service
#                                              for boards with systemd
#   /var/lib/k47c1                             the default working directory, only when
#                                              there is none
#   /var/lib/k47c1/log                         the default log's directory, on flash, only
#                                              when there is none
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build-board}
prefix=${PREFIX:-/usr/local}
root=${DESTDIR:-}

for program in k47c1 k47c1-safe k47c1-log; do
    if [ ! -x "$build/$program" ]; then
        echo "install-board: $build/$program is missing; run scripts/build-board.sh first" >&2
        exit 1
    fi
done
# The others as far as they were built: a copy of the source tree builds no remote.
programs="k47c1 k47c1-safe k47c1-log"
services=k47c1
for program in k47c1-send k47c1-remote k47c1-mqtt; do
    if [ -x "$build/$program" ]; then
        programs="$programs $program"
    else
        echo "install-board: $build/$program was not built; not installed"
    fi
done
[ ! -x "$build/k47c1-remote" ] || services="$services k47c1-remote"
[ ! -x "$build/k47c1-mqtt" ] || services="$services k47c1-mqtt"

# Writes standard input to target whole: a new file renamed over the old one, which a
# running program may still be using.
put_file() {
    mode=$1
    target=$root$2
    mkdir -p "$(dirname "$target")"
    cat >"$target.new"
    chmod "$mode" "$target.new"
    mv -f "$target.new" "$target"
}

# The service files, as they name the programs under the prefix.
service_file() {
    sed "s|/usr/local/bin/|$prefix/bin/|g; s|/usr/local/lib/k47c1/|$prefix/lib/k47c1/|g" \
        <"$top/deploy/$1"
}

for program in $programs; do
    put_file 0755 "$prefix/bin/$program" <"$build/$program"
done
# Before the init scripts, which refuse to start without it.
service_file k47c1-log-keeper | put_file 0755 "$prefix/lib/k47c1/k47c1-log-keeper"
[ "$services" = k47c1 ] ||
    service_file k47c1-service.sh | put_file 0644 "$prefix/lib/k47c1/k47c1-service.sh"
for service in $services; do
    service_file "$service.init" | put_file 0755 "/etc/init.d/$service"
    service_file "$service.service" | put_file 0644 "$prefix/lib/systemd/system/$service.service"
done
if [ -e "$root/etc/default/k47c1" ]; then
    settings="kept as it was"
else
    service_file k47c1.default | put_file 0644 /etc/default/k47c1
    settings="new: check that K47C1_DIR names the directory shared with the command source"
fi
# The working directory of the default settings and of the unit.
work_dir=/var/lib/k47c1
if [ -d "$root$work_dir" ]; then
    work="kept as it was"
else
    mkdir -p "$(dirname "$root$work_dir")"
    mkdir -m 0755 "$root$work_dir"
    work="new"
fi
# The default log's: /var/log is kept in memory on the board's images.
[ -d "$root$work_dir/log" ] || mkdir -m 0755 "$root$work_dir/log"

cat <<EOF
Installed $programs in $prefix/bin and the services $services${root:+ under $root}.
Settings: /etc/default/k47c1 ($settings).
Working directory: $work_dir, the default K47C1_DIR ($work).
To start them at boot with sysvinit, and now, for each SERVICE of $services:
  update-rc.d SERVICE defaults && /etc/init.d/SERVICE start
On a board with systemd instead ($prefix/lib/systemd/system/):
  systemctl daemon-reload && systemctl enable --now $services
EOF
case " $services " in
*" k47c1-remote "*)
    echo "The remote listens on port 8047 of every address of the board; sign in with the token"
    echo "in /etc/k47c1/token, which it makes on its first start."
    ;;
esac
case " $services " in
*" k47c1-mqtt "*)
    echo "The MQTT bridge goes to the broker K47C1_MQTT_BROKER of /etc/default/k47c1 (localhost),"
    echo "as the host name unless K47C1_MQTT_ID names the vehicle: give each vehicle its own."
    ;;
esac
