# The supervisor, and the start, stop and status, of a K47C1 service beside the controller,
# shared by the init scripts of the web remote and of the MQTT bridge. The init script sets
# NAME, action and its settings' defaults, and defines, before it sources this file:
#   service_settings  sets, from the settings: service_what (what it runs, for messages:
#                     "the remote"), service_where (where, for messages, or empty),
#                     service_bin, service_output and service_pidfile (absolute paths),
#                     server_pidfile (the program's own pid file), the names of the
#                     settings these come from (service_bin_setting...), and
#                     service_final_status and service_final_reason: an exit status after
#                     which the program is not restarted, or empty
#   service_check     checks its own settings, as check_settings does the common ones
#   service_run       execs the program
#   service_started   prints what start says, given the supervisor's pid
# start: a supervisor in the background runs the program, and starts it again
# K47C1_RESTART_S seconds after any end. Its output and the program's go through the log
# writer (K47C1_LOG_WRITER), kept within K47C1_LOG_MAX bytes and K47C1_LOG_KEEP old files
# as the controller's log is. It gives up when the program ends within 10 s of
# its start 5 times in a row. start, stop and restart take turns under a lock of their own
# beside the pid file. Exit codes as LSB asks; status: 0 running, 1 dead with a pid file
# left, 3 not running.
# The init script that sources this sets what it names but does not assign.
# shellcheck shell=sh disable=SC2154

quick_end_s=10    # an end this soon after the start counts as a quick one
quick_ends_max=5  # that many in a row, and the supervisor gives up
stop_wait_s=15    # how long stop waits for the supervisor
log_keeper_call=1 # the form of call to the log keeper that this file speaks

config_error() {
    echo "$NAME: $*" >&2
    if [ "$action" = status ]; then exit 4; fi
    exit 6
}

# The log writer's settings, as the controller's service has them, unless the defaults
# file sets them.
K47C1_LOG_MAX=1048576
K47C1_LOG_KEEP=4
K47C1_LOG_WRITER=/usr/local/bin/k47c1-log
# The log keeper that the services share, installed beside this file.
K47C1_LOG_KEEPER=${K47C1_LOG_KEEPER:-/usr/local/lib/k47c1/k47c1-log-keeper}

defaults=${K47C1_DEFAULTS:-/etc/default/k47c1}
if [ -r "$defaults" ]; then
    # shellcheck source=/dev/null
    . "$defaults"
elif [ -n "${K47C1_DEFAULTS:-}" ]; then
    config_error "cannot read the settings file $K47C1_DEFAULTS"
fi
service_settings

log() {
    echo "$(date '+%Y-%m-%d %H:%M:%S') $NAME supervisor: $*"
}

now_s() {
    if read -r uptime _ 2>/dev/null </proc/uptime; then
        echo "${uptime%%.*}"
    else
        date +%s
    fi
}

short_pause() {
    sleep 0.1 2>/dev/null || sleep 1
}

lock_file=${service_pidfile%.pid}.lock
lock_wait_s=30  # how long start and stop wait for one another

# Sets holder to the pid that the file $1 names.
read_holder() {
    holder=
    read -r holder 2>/dev/null <"$1" || return 1
    case $holder in '' | *[!0-9]*) return 1 ;; esac
}

# Whether process $1 is a start, stop or restart of this script, which may hold the lock.
runs_this_script() {
    case $(tr '\000' ' ' 2>/dev/null <"/proc/$1/cmdline") in
    *" start " | *" stop " | *" restart " | *" force-reload ") return 0 ;;
    *) return 1 ;;
    esac
}

# One start, stop or restart at a time, as for the controller's service: two starts at once
# would each see no supervisor and start one. The lock is a file that names its holder, put
# in place by a hard link; one left by a holder that died is taken over.
take_lock() {
    require_absolute "$service_pidfile_setting" "$service_pidfile"
    claim=$lock_file.$$
    (echo $$ >"$claim") 2>/dev/null ||
        config_error "cannot write the pid files $service_pidfile and $server_pidfile"
    trap 'rm -f "$claim"; ! read_holder "$lock_file" || [ "$holder" != $$ ] || rm -f "$lock_file"' EXIT
    deadline_s=$(($(now_s) + lock_wait_s))
    until ln "$claim" "$lock_file" 2>/dev/null; do
        if read_holder "$lock_file" && ! runs_this_script "$holder"; then
            # Moved aside first, so that of two that find it left only one takes it.
            stale=$holder
            if mv "$lock_file" "$lock_file.stale.$$" 2>/dev/null; then
                if read_holder "$lock_file.stale.$$" && [ "$holder" != "$stale" ]; then
                    ln "$lock_file.stale.$$" "$lock_file" 2>/dev/null
                fi
                rm -f "$lock_file.stale.$$"
            fi
            continue
        fi
        if [ "$(now_s)" -ge "$deadline_s" ]; then
            echo "$NAME: another start or stop (pid $holder) still runs; try again later" >&2
            exit 1
        fi
        short_pause
    done
    rm -f "$claim"
}

# Prints the supervisor's pid when it runs: the pid file's process, running this script's
# supervise (a pid file left from before may name another process by now).
supervisor_pid() {
    read_holder "$service_pidfile" || return 1
    case $(tr '\000' ' ' 2>/dev/null <"/proc/$holder/cmdline") in
    *" supervise ") echo "$holder" ;;
    *) return 1 ;;
    esac
}

# Prints the program's pid when it runs, with its supervisor or without.
server_pid() {
    read_holder "$server_pidfile" || return 1
    case " $(tr '\000' ' ' 2>/dev/null <"/proc/$holder/cmdline")" in
    *" $service_bin "*) echo "$holder" ;;
    *) return 1 ;;
    esac
}

require_absolute() {
    case $2 in
    /*) ;;
    *) config_error "$1=$2 is not an absolute path" ;;
    esac
}

check_settings() {
    require_absolute K47C1_DIR "$K47C1_DIR"
    require_absolute "$service_bin_setting" "$service_bin"
    require_absolute "$service_output_setting" "$service_output"
    require_absolute "$service_pidfile_setting" "$service_pidfile"
    [ -d "$K47C1_DIR" ] ||
        config_error "K47C1_DIR=$K47C1_DIR is not a directory (set it in $defaults)"
    case $K47C1_RESTART_S in
    '' | *[!0-9]*) config_error "K47C1_RESTART_S=$K47C1_RESTART_S is not a whole number of seconds" ;;
    esac
    case $K47C1_LOG_MAX in
    '' | 0 | *[!0-9]*) config_error "K47C1_LOG_MAX=$K47C1_LOG_MAX is not a whole number of bytes above 0" ;;
    esac
    case $K47C1_LOG_KEEP in
    '' | *[!0-9]*) config_error "K47C1_LOG_KEEP=$K47C1_LOG_KEEP is not a whole number of files" ;;
    esac
    [ -d "$(dirname "$service_output")" ] || mkdir -p "$(dirname "$service_output")" 2>/dev/null
    (: >>"$service_output") 2>/dev/null ||
        config_error "cannot write the ${service_what#the }'s output $service_output"
    [ -w "$(dirname "$service_pidfile")" ] ||
        config_error "cannot write the pid files $service_pidfile and $server_pidfile"
    if [ ! -x "$service_bin" ]; then
        echo "$NAME: $service_bin is not an executable program" >&2
        exit 5
    fi
    check_log_keeper
    service_check
}

# The writer goes with the keeper of the same install: without it, or with one that does
# not speak this file's call, the output would not be kept.
check_log_keeper() {
    [ -x "$K47C1_LOG_WRITER" ] || return 0
    if [ ! -x "$K47C1_LOG_KEEPER" ] || ! "$K47C1_LOG_KEEPER" "$log_keeper_call" 2>/dev/null; then
        echo "$NAME: $K47C1_LOG_KEEPER is missing or from another install; install the service again" >&2
        exit 5
    fi
}

on_stop() {
    stopping=1
    [ -z "$server" ] || kill -TERM "$server" 2>/dev/null
}

# The supervisor's output, and with it the program's, goes through a pipe to the log
# writer, as the controller's does: the log keeper holds the pipe's reading end and starts
# the writer again after any end of it but the end of its input, so that the program
# never waits on the writer for long; nor on another writer that has the file (-w: it
# reads on and counts what it drops). Without the writer, or the keeper, the output is
# appended to as it is.
start_output_writer() {
    output_keeper=
    if [ ! -x "$K47C1_LOG_WRITER" ]; then
        log "$K47C1_LOG_WRITER is not an executable program; the output is not kept within its size"
        return 0
    fi
    output_fifo=${service_pidfile%.pid}-output.fifo
    rm -f "$output_fifo"
    if ! mkfifo -m 600 "$output_fifo"; then
        log "cannot make $output_fifo; the output is not kept within its size"
        return 0
    fi
    # Opened both ways first, so that neither end's open below waits for the other.
    exec 3<>"$output_fifo"
    trap '' PIPE
    exec >"$output_fifo" 2>&1
    # shellcheck disable=SC2094 # the keeper removes the name once its end is open
    "$K47C1_LOG_KEEPER" "$log_keeper_call" "$output_fifo" "$service_output" \
        "$K47C1_LOG_WRITER" -w -s "$K47C1_LOG_MAX" -k "$K47C1_LOG_KEEP" "$service_output" \
        <"$output_fifo" >/dev/null 2>&1 3<&- &
    output_keeper=$!
    # A keeper that cannot run, or does not speak this call, leaves the name.
    tries=0
    while [ -p "$output_fifo" ] && [ "$tries" -lt 50 ]; do
        tries=$((tries + 1))
        short_pause
    done
    if [ -p "$output_fifo" ]; then
        exec >>"$service_output" 2>&1 3<&-
        rm -f "$output_fifo"
        output_keeper=
        log "the log keeper $K47C1_LOG_KEEPER did not start; the output is not kept within its size"
        return 0
    fi
    exec 3<&-
}

# The supervisor's last lines are in the output before it ends, and so before stop returns.
finish_output_writer() {
    [ -n "$output_keeper" ] || return 0
    exec >/dev/null 2>&1
    tries=0
    while kill -0 "$output_keeper" 2>/dev/null && [ "$tries" -lt 30 ]; do
        tries=$((tries + 1))
        short_pause
    done
}

supervise() {
    cd / || exit 1
    start_output_writer
    stopping=
    server=
    trap on_stop TERM INT HUP
    echo $$ >"$service_pidfile"
    quick_ends=0
    while [ -z "$stopping" ]; do
        log "starting $service_what$service_where"
        started_s=$(now_s)
        service_run </dev/null &
        server=$!
        echo "$server" >"$server_pidfile"
        [ -z "$stopping" ] || on_stop
        wait "$server"
        status=$?
        while kill -0 "$server" 2>/dev/null; do
            wait "$server"
            status=$?
        done
        rm -f "$server_pidfile"
        ran_s=$(($(now_s) - started_s))
        if [ "$status" -gt 128 ]; then
            cause="by signal $((status - 128))"
        else
            cause="with status $status"
        fi
        log "$service_what (pid $server) ended $cause after $ran_s s"
        server=
        [ -z "$stopping" ] || break
        if [ -n "$service_final_status" ] && [ "$status" = "$service_final_status" ]; then
            log "$service_what ended with status $status: $service_final_reason; not restarted"
            finish_output_writer
            return 1
        fi
        if [ "$ran_s" -lt "$quick_end_s" ]; then
            quick_ends=$((quick_ends + 1))
        else
            quick_ends=0
        fi
        if [ "$quick_ends" -ge "$quick_ends_max" ]; then
            log "$service_what ended within $quick_end_s s of its start $quick_ends_max times in a row; giving up"
            finish_output_writer
            return 1
        fi
        log "restarting $service_what in $K47C1_RESTART_S s"
        sleep "$K47C1_RESTART_S" &
        pause=$!
        wait "$pause"
        kill "$pause" 2>/dev/null
    done
    log "stopped"
    finish_output_writer
    rm -f "$service_pidfile"
}

do_start() {
    if pid=$(supervisor_pid); then
        echo "$NAME is already running (supervisor pid $pid)"
        return 0
    fi
    # Another supervisor's program would fail beside it, and give up.
    if pid=$(server_pid); then
        echo "$NAME: $service_what (pid $pid) runs without its supervisor, which nothing" \
            "restarts after an end; '$0 restart' stops it and starts both" >&2
        return 1
    fi
    check_settings
    rm -f "$service_pidfile" "$server_pidfile"
    if command -v setsid >/dev/null 2>&1; then
        setsid "$0" supervise </dev/null >>"$service_output" 2>&1 &
    else
        "$0" supervise </dev/null >>"$service_output" 2>&1 &
    fi
    tries=0
    until [ -s "$service_pidfile" ] || [ "$tries" -ge 50 ]; do
        tries=$((tries + 1))
        short_pause
    done
    if ! pid=$(supervisor_pid); then
        echo "$NAME did not start or gave up at once; see $service_output" >&2
        return 1
    fi
    service_started "$pid"
}

# Stops a program whose supervisor has died: SIGTERM, and SIGKILL after the wait.
stop_lone_server() {
    kill -TERM "$1" 2>/dev/null
    deadline_s=$(($(now_s) + stop_wait_s))
    while [ "$(server_pid)" = "$1" ]; do
        if [ "$(now_s)" -ge "$deadline_s" ]; then
            echo "$NAME: $service_what did not end within $stop_wait_s s; killed" >&2
            kill -KILL "$1" 2>/dev/null
            rm -f "$server_pidfile"
            return 1
        fi
        short_pause
    done
    rm -f "$server_pidfile"
    echo "Stopped $NAME"
}

do_stop() {
    if ! pid=$(supervisor_pid); then
        rm -f "$service_pidfile"
        if pid=$(server_pid); then
            stop_lone_server "$pid"
            return
        fi
        echo "$NAME is not running"
        return 0
    fi
    kill -TERM "$pid"
    deadline_s=$(($(now_s) + stop_wait_s))
    while [ "$(supervisor_pid)" = "$pid" ]; do
        if [ "$(now_s)" -ge "$deadline_s" ]; then
            echo "$NAME: the supervisor did not end within $stop_wait_s s; killed" >&2
            kill -KILL "$pid" 2>/dev/null
            read -r server 2>/dev/null <"$server_pidfile" && kill -KILL "$server" 2>/dev/null
            rm -f "$service_pidfile" "$server_pidfile"
            return 1
        fi
        short_pause
    done
    echo "Stopped $NAME"
}

do_status() {
    if pid=$(supervisor_pid); then
        echo "$NAME is running (supervisor pid $pid)$service_where"
        return 0
    fi
    if pid=$(server_pid); then
        echo "$NAME is running without its supervisor (${service_what#the } pid $pid): nothing restarts" \
            "it after an end; '$0 restart' puts it under one"
        return 0
    fi
    if [ -e "$service_pidfile" ]; then
        echo "$NAME is not running, but $service_pidfile is left"
        return 1
    fi
    echo "$NAME is not running"
    return 3
}

case $action in
start)
    take_lock
    do_start
    ;;
stop)
    take_lock
    do_stop
    ;;
restart | force-reload)
    take_lock
    do_stop
    do_start
    ;;
status) do_status ;;
supervise) supervise ;;
*)
    echo "Usage: $0 {start|stop|restart|force-reload|status}" >&2
    exit 2
    ;;
esac
