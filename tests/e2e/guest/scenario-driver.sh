# The client driver alone (qx-driver-probe: one server connection, the real driver and the
# kernel device monitor, no application) attaches the fake server's CDC-ACM echo device
# (qxe2e_server=HOST:PORT, qxe2e_address=N) to the real vhci_hcd; the kernel binds
# cdc_acm, the monitor's node report is bound to the device, and data flows.
. /e2e/lib.sh
qx_plan 11 driver
host="${qxe2e_server%:*}"
port="${qxe2e_server##*:}"

probe_attached() {
    grep -q '^attached vhci port' /tmp/probe.log && cat /tmp/probe.log
}
probe_start() {
    # Started from a step's subshell: it lives on, reparented, until probe_release.
    qx-driver-probe "$host" "$port" "$qxe2e_address" > /tmp/probe.log 2>&1 &
    echo $! > /tmp/probe.pid
    qx_wait 30 probe_attached || { cat /tmp/probe.log; return 1; }
}
attached_port() {
    sed -n 's/^attached vhci port //p' /tmp/probe.log
}
probe_release() {
    p="$(attached_port)"
    pid="$(cat /tmp/probe.pid)"
    kill -TERM "$pid"
    end=$(( $(qx_uptime_ms) + 20000 ))
    while kill -0 "$pid" 2>/dev/null; do
        [ "$(qx_uptime_ms)" -lt "$end" ] || { echo "probe still running"; cat /tmp/probe.log; return 1; }
        usleep 200000
    done
    grep -vE 'd->u:|u->d:' /tmp/probe.log
    grep -q '^probe exit 0' /tmp/probe.log && qx_wait 10 qx_vhci_port_state "$p" 004 && ! test -e /dev/ttyACM0
}

# A system log for the driver's debug markers.
syslogd -O /tmp/messages
qx_step "kernel modules load" qx_load_modules
qx_step "network to the host loopback, no default route" qx_net_up || qx_stop
qx_step "the driver binds the device and attaches it to vhci_hcd" probe_start || qx_stop
qx_step "vhci_hcd status shows the port in use (006)" qx_wait 20 qx_vhci_port_state "$(attached_port)" 006
qx_step "kernel enumerates the device 1209:000a" qx_wait 20 qx_show_usb_device 1209 000a
qx_step "/dev/ttyACM0 appears" qx_wait_path 20 /dev/ttyACM0 || qx_stop
node_bound() {
    grep '^bound ' /tmp/probe.log && grep -q '^bound /dev/ttyACM0 to device '"$qxe2e_address"' of connection 1 (1209:000a serial QXE2E0001' /tmp/probe.log
}
qx_step "the kernel device monitor's /dev/ttyACM0 is bound to the remote device" qx_wait 20 node_bound
qx_step "1 MiB through the tty comes back identical" qx_tty_echo /dev/ttyACM0 -n 1048576 -w 32768 -r 3
qx_report_bench
debug_switch() {
    pid="$(cat /tmp/probe.pid)"
    kill -USR1 "$pid"
    qx_wait 10 grep -q '^debug on' /tmp/probe.log || return 1
    qx-ttyecho /dev/ttyACM0 -n 4096 -r 0.2 || return 1
    snoop_on="$(cat /sys/module/usbcore/parameters/usbfs_snoop)"
    kill -USR1 "$pid"
    qx_wait 10 grep -q '^debug off' /tmp/probe.log || return 1
    qx_wait 5 grep -q 'qxui debug off e2e42, 0' /tmp/messages
    snoop_off="$(cat /sys/module/usbcore/parameters/usbfs_snoop)"
    echo "usbfs_snoop while on: $snoop_on, after off: $snoop_off"
    grep 'qxui debug' /tmp/messages
    echo "traced: $(grep -c 'd->u:' /tmp/probe.log) requests, $(grep -c 'u->d:' /tmp/probe.log) replies"
    grep -m 2 -E 'd->u:|u->d:' /tmp/probe.log
    [ "$snoop_on" = Y ] && [ "$snoop_off" = N ] && grep -q 'qxui debug on e2e42, 1' /tmp/messages &&
        grep -q 'd->u:' /tmp/probe.log && grep -q 'u->d:' /tmp/probe.log
}
qx_step "debug mode: usbfs snoop on and off with syslog markers, messages traced" debug_switch
qx_step "no USB/IP error in the kernel log" qx_dmesg_clean
qx_step "release detaches the device and frees the port" probe_release
qx_end
