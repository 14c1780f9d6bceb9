# A KVM keyboard/mouse emulator dongle behind the fake server (qxe2e_server=HOST:PORT,
# qxe2e_address=N): qx-driver-probe attaches it to the real vhci_hcd, the kernel binds
# cdc_acm, the device monitor's /dev/ttyACM0 is bound to it, and an emulator dongle object
# opens that node and completes the set-up over the serial framing: initialise, handshake,
# the four descriptor answers (checked by the fake dongle), a key.
. /e2e/lib.sh
qx_plan 8 kvm
host="${qxe2e_server%:*}"
port="${qxe2e_server##*:}"

probe_attached() {
    grep -q '^attached vhci port' /tmp/probe.log && cat /tmp/probe.log
}
probe_start() {
    qx-driver-probe "$host" "$port" "$qxe2e_address" kvm > /tmp/probe.log 2>&1 &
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
    cat /tmp/probe.log
    grep -q '^probe exit 0' /tmp/probe.log && qx_wait 10 qx_vhci_port_state "$p" 004 && ! test -e /dev/ttyACM0
}
dongle_opened() {
    grep -q '^dongle opened /dev/ttyACM0: yes' /tmp/probe.log
}
set_up() {
    grep '^dongle state' /tmp/probe.log | tail -n 4
    grep -q '^emulator set up' /tmp/probe.log
}

qx_step "kernel modules load" qx_load_modules
qx_step "network to the host loopback, no default route" qx_net_up || qx_stop
qx_step "the driver binds the dongle and attaches it to vhci_hcd" probe_start || qx_stop
qx_step "kernel enumerates the emulator dongle 1209:0001" qx_wait 20 qx_show_usb_device 1209 0001
qx_step "the dongle object opens the monitor's /dev/ttyACM0" qx_wait 20 dongle_opened || qx_stop
qx_step "initialise, handshake, descriptors and a key: the dongle reports 0x0f" qx_wait 30 set_up
qx_step "no USB/IP error in the kernel log" qx_dmesg_clean
qx_step "release closes the tty, detaches the device and frees the port" probe_release
qx_end
