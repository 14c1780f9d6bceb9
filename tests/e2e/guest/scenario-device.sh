# A remote CDC-ACM echo device used through the client on the real vhci_hcd: the fake
# server on the host (qxe2e_server=HOST:PORT) offers it as qxe2e_device=SERVER.ADDRESS.
. /e2e/lib.sh
qx_plan 15 device
server="$qxe2e_server"
device() { qx_device; }
com_port_reported() {
    state="$(qx_ctl "GET CLIENT STATE")"
    echo "$state" | grep -o 'comPortName="[^"]*"'
    echo "$state" | grep -q 'comPortName="/dev/ttyACM0"'
}
traced() {
    grep -cE 'd->u:|u->d:' /tmp/qxui.log
}
trace_messages() {
    qx_ctl_expect "CUSTOM COMMAND,USER,traceMsgs=on" OK || return 1
    qx-ttyecho /dev/ttyACM0 -n 4096 -r 0.2 >/dev/null || return 1
    qx_ctl_expect "CUSTOM COMMAND,USER,traceMsgs=off" OK || return 1
    sleep 1
    on="$(traced)"
    qx-ttyecho /dev/ttyACM0 -n 4096 -r 0.2 >/dev/null || return 1
    sleep 1
    off="$(traced)"
    grep -E 'd->u:|u->d:' /tmp/qxui.log | tail -n 4
    echo "trace lines: $on while on, $((off - on)) more after off"
    grep -q 'd->u:' /tmp/qxui.log && grep -q 'u->d:' /tmp/qxui.log && [ "$off" -eq "$on" ]
}
stop_using() {
    qx_stop_using && qx_wait 10 sh -c '! test -e /dev/ttyACM0'
}

qx_step "kernel modules load" qx_load_modules
qx_step "network to the host loopback, no default route" qx_net_up
qx_step "qxui -n starts and IS SERVICE answers TRUE" qx_daemon_start || qx_stop
# The driver's local USB/IP listener: an abstract name, "usbip_local" with its first byte
# zero ("@sbip_local" in /proc/net/unix).
driver_listener() {
    grep -q '@sbip_local' /proc/net/unix
}
driver_command() {
    if driver_listener; then before=present; else before=absent; fi
    qx_ctl_expect "CUSTOM COMMAND,DRIVER,e2e" OK || return 1
    qx_wait 10 driver_listener
    rc=$?
    echo "client driver listener @sbip_local: $before before, $([ $rc -eq 0 ] && echo present || echo absent) after"
    [ $rc -eq 0 ] && [ "$before" = absent ]
}
# The driver is made on the first request that needs it; "DRIVER," is one.
qx_step "CUSTOM COMMAND,DRIVER,e2e creates the client driver (its USB/IP listener appears)" driver_command
qx_step "MANUAL HUB ADD,$server: the fake server's device is listed" qx_add_server || qx_stop
use_device() {
    qx_ctl_expect "USE,$(device)" OK
}
qx_step "USE,<server>.<address> prints OK" use_device || qx_stop
qx_step "vhci_hcd status shows the port in use (006)" qx_wait 20 qx_port_in_use || qx_stop
qx_step "kernel enumerates the device with the fake's ids 1209:000a" qx_wait 20 qx_show_usb_device 1209 000a
qx_step "/dev/ttyACM0 appears" qx_wait_path 20 /dev/ttyACM0 || qx_stop
qx_step "GET CLIENT STATE shows comPortName=\"/dev/ttyACM0\"" qx_wait 20 com_port_reported
qx_step "1 MiB through the tty comes back identical" qx_tty_echo /dev/ttyACM0 -n 1048576 -w 32768 -r 3
qx_report_bench
qx_step "USER,traceMsgs=on traces the driver's messages, USER,traceMsgs=off stops it" trace_messages
qx_step "no USB/IP error in the kernel log" qx_dmesg_clean
qx_step "STOP USING,<server>.<address> prints OK and frees the port" stop_using
qx_step "EXIT stops the daemon and leaves no device attached" sh -c '. /e2e/lib.sh; qx_daemon_exit && qx_vhci_all_free'
qx_end
