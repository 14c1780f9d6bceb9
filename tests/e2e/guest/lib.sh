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

qx_uptime_ms() {
    awk '{ printf "%d", $1 * 1000 }' /proc/uptime
}

# qx_wait SECONDS COMMAND [ARGS...]: retries the command every 0.2 s until it succeeds
# or the time is up (guest clock); the last attempt's output is shown.
qx_wait() {
    end=$(( $(qx_uptime_ms) + $1 * 1000 )); shift
    while [ "$(qx_uptime_ms)" -lt "$end" ]; do
        "$@" >/dev/null 2>&1 && { "$@"; return 0; }
        usleep 200000
    done
    "$@"
}

# Ends the scenario early (after a step the rest depends on failed); the host then
# reports the run as unfinished.
qx_stop() {
    echo "QXE2E: stopped after step $QX_STEP"
    exit 1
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

# The guest's only network: the user-mode network of qemu, where 10.0.2.2 is the host's
# loopback. No default route, so nothing beyond that is reachable.
qx_net_up() {
    ip link set lo up
    ip link set eth0 up || return 1
    ip addr add 10.0.2.15/24 dev eth0 || return 1
    ip route
    ! ip route | grep -q '^default'
}

# qx_wait_path SECONDS PATH: waits until the path exists.
qx_wait_path() {
    qx_wait "$1" test -e "$2" && ls -l "$2"
}

# qx_usb_device VID PID: prints the sysfs directory of the USB device with these ids.
qx_usb_device() {
    for d in /sys/bus/usb/devices/*; do
        [ -f "$d/idVendor" ] || continue
        if [ "$(cat "$d/idVendor")" = "$1" ] && [ "$(cat "$d/idProduct")" = "$2" ]; then
            echo "$d"
            return 0
        fi
    done
    return 1
}

# qx_show_usb_device VID PID: the device is enumerated; shows its ids, speed and driver.
qx_show_usb_device() {
    d="$(qx_usb_device "$1" "$2")" || { echo "no USB device $1:$2"; ls /sys/bus/usb/devices; return 1; }
    echo "$d: idVendor=$(cat "$d/idVendor") idProduct=$(cat "$d/idProduct") speed=$(cat "$d/speed")" \
         "product=$(cat "$d/product" 2>/dev/null) serial=$(cat "$d/serial" 2>/dev/null)"
    ls "$d" | grep ':' | while read -r i; do
        echo "  $i -> $(basename "$(readlink "$d/$i/driver" 2>/dev/null)" 2>/dev/null)"
    done
}

# qx_vhci_port_state PORT STATE: the port's line in the controller's status has that
# status ("006" in use, "004" free).
qx_vhci_port_state() {
    line="$(awk -v p="$1" 'NR > 1 && $2 + 0 == p + 0' /sys/devices/platform/vhci_hcd.0/status)"
    echo "$line"
    [ "$(echo "$line" | awk '{print $3}')" = "$2" ]
}

# No USB/IP protocol trouble in the kernel log: replies the kernel could not match,
# isochronous length mismatches, protocol errors, or a device reset after enumeration.
# QX_DMESG_ALLOW: an extra pattern of lines that are expected at that point.
qx_dmesg_clean() {
    bad="$(dmesg | grep -iE 'cannot find a urb|total length of iso|recv invalid|unknown pdu|invalid.*seqnum|vhci.*(error|fail)|usbip.*(error|fail)|reset (high|full|low|super)[-a-z]* (speed )?usb device|stall|overrun' \
        | { if [ -n "${QX_DMESG_ALLOW:-}" ]; then grep -viE "$QX_DMESG_ALLOW"; else cat; fi; })"
    dmesg | grep -iE 'usb|vhci|cdc_acm|ttyACM' | tail -n 15
    [ -z "$bad" ] || { echo "kernel log shows:"; echo "$bad"; return 1; }
}

# Runs the echo check and benchmark; forwards its figures as report lines.
qx_tty_echo() {
    out="$(timeout 300 qx-ttyecho "$@" 2>&1)"
    rc=$?
    echo "$out" | grep -v '^bench '
    echo "$out" | grep '^bench ' | while read -r _ figures; do echo "figures: $figures"; done
    echo "$out" | grep '^bench ' > /tmp/bench.txt
    return $rc
}

qx_report_bench() {
    [ -f /tmp/bench.txt ] || return 0
    while read -r _ figures; do qx_bench "$figures"; done < /tmp/bench.txt
}

# A remote device of the fake server (qxe2e_server=HOST:PORT) used through the client.
# Its address as the command interface takes it is "<server>.<address>", the server named
# by its host name: the fake's own name (qxe2e_device) first, then the address we dialled.
qx_device() {
    cat /tmp/device-address 2>/dev/null
}

qx_device_listed() {
    for d in $qxe2e_device ${qxe2e_server%:*}.$qxe2e_address; do
        reply="$(qx_ctl "DEVICE INFO,$d")"
        case "$reply" in
            ""|ERROR*|FAILED*|*nvalid*) echo "DEVICE INFO,$d -> $reply" ;;
            *) echo "$d" > /tmp/device-address; echo "DEVICE INFO,$d -> $reply"; return 0 ;;
        esac
    done
    qx_ctl "LIST"
    return 1
}

# "MANUAL HUB ADD" of the fake server; its device is listed within 30 s.
qx_add_server() {
    qx_ctl_expect "MANUAL HUB ADD,$qxe2e_server" OK || return 1
    qx_wait 30 qx_device_listed
}

# The vhci port (status line) whose device is in use; empty when none.
qx_used_port() {
    awk 'NR > 1 && $3 == "006" { print $2 + 0; exit }' /sys/devices/platform/vhci_hcd.0/status
}

qx_port_in_use() {
    p="$(qx_used_port)"
    [ -n "$p" ] || { qx_vhci_status | head -4; return 1; }
    qx_vhci_port_state "$p" 006
}

# "STOP USING" answers OK and the port is free again.
qx_stop_using() {
    p="$(qx_used_port)"
    qx_ctl_expect "STOP USING,$(qx_device)" OK || return 1
    qx_wait 20 qx_vhci_port_state "$p" 004
}
