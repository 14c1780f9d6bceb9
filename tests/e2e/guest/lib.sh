# Step reporting for the guest scenarios (busybox sh). Each step prints one line
# "QXE2E: step N ok|FAIL TEXT", then the step's output indented; the host judges the
# run from those lines.
QX_STEP=0

qx_plan() {  # qx_plan COUNT NAME
    echo "QXE2E: plan $1 $2"
}

# qx_step TEXT COMMAND [ARGS...]: runs the command (a shell function or program),
# passes when it exits 0.
qx_step() {
    desc="$1"; shift
    QX_STEP=$((QX_STEP + 1))
    out="$("$@" 2>&1)"
    rc=$?
    at="[$(cut -d' ' -f1 /proc/uptime) s]"
    if [ $rc -eq 0 ]; then
        echo "QXE2E: step $QX_STEP ok $desc $at"
    else
        echo "QXE2E: step $QX_STEP FAIL $desc (exit $rc) $at"
    fi
    [ -n "$out" ] && printf '%s\n' "$out" | sed 's/^/    | /'
    return $rc
}

qx_end() {
    echo "QXE2E: end"
}

qx_bench() {
    echo "QXE2E: bench $*"
}

# qx_wait SECONDS COMMAND [ARGS...]: retries the command every 0.2 s until it succeeds
# or the time is up; the last attempt's output is shown.
qx_wait() {
    limit=$1; shift
    tries=$((limit * 5))
    while [ $tries -gt 0 ]; do
        "$@" >/dev/null 2>&1 && { "$@"; return 0; }
        tries=$((tries - 1))
        usleep 200000
    done
    "$@"
}

# The client's control mode, bounded so a silent daemon cannot stall the scenario.
qx_ctl() {
    timeout 30 qxui -t "$1"
}

# qx_ctl_expect COMMAND EXPECTED: the reply must be exactly EXPECTED.
qx_ctl_expect() {
    reply="$(qx_ctl "$1")"
    echo "$1 -> $reply"
    [ "$reply" = "$2" ]
}

# Loads the modules in the order the host computed from their dependency records.
qx_load_modules() {
    depmod || return 1
    while read -r m; do
        modprobe "$m" || { echo "modprobe $m failed"; return 1; }
    done < /etc/qx-modules
    lsmod
}

qx_vhci_status() {
    cat /sys/devices/platform/vhci_hcd.0/status
}

# Every port of the virtual host controller is free (status 004).
qx_vhci_all_free() {
    qx_vhci_status || return 1
    ! awk 'NR > 1 && $3 != "004" { bad = 1 } END { exit !bad }' /sys/devices/platform/vhci_hcd.0/status
}

qx_daemon_start() {
    qxui -n -l /tmp/qxui.log || return 1
    qx_wait 30 qx_ctl_expect "IS SERVICE" "TRUE"
}

qx_daemon_pid() {
    cat /var/run/qxui.pid 2>/dev/null
}

qx_daemon_exit() {
    pid="$(qx_daemon_pid)"
    [ -n "$pid" ] || { echo "no pid file"; return 1; }
    qx_ctl "EXIT"
    tries=100
    while kill -0 "$pid" 2>/dev/null; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || { echo "pid $pid still running 20 s after EXIT"; return 1; }
        usleep 200000
    done
    echo "pid $pid gone"
}
