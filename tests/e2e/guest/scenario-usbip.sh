# The emulated CDC-ACM echo device against the real vhci_hcd, without the client: a plain
# USB/IP peer on the host serves it. Shows that the device the client scenarios use is
# what the kernel expects (enumeration, cdc_acm binding, echo), so a failure there points
# at the client. The peer's address comes as qxe2e_peer=HOST:PORT.
. /e2e/lib.sh
qx_plan 9 usbip
host="${qxe2e_peer%:*}"
port="${qxe2e_peer##*:}"

qx_step "kernel modules load" qx_load_modules
qx_step "network to the host loopback, no default route" qx_net_up || qx_stop
# hs port 0, device id (bus 1, device 2), speed 3 = high
qx_step "attach a USB/IP connection to vhci_hcd port 0" qx-usbip-attach "$host" "$port" 0 65538 3 || qx_stop
qx_step "vhci_hcd status shows port 0 in use (006)" qx_wait 20 qx_vhci_port_state 0 006
qx_step "kernel enumerates the device 1209:000a" qx_wait 20 qx_show_usb_device 1209 000a
qx_step "/dev/ttyACM0 appears" qx_wait_path 20 /dev/ttyACM0 || qx_stop
qx_step "1 MiB through the tty comes back identical" qx_tty_echo /dev/ttyACM0 -n 1048576 -w 32768 -r 3
qx_report_bench
qx_step "no USB/IP error in the kernel log" qx_dmesg_clean
detach() { echo 0 > /sys/devices/platform/vhci_hcd.0/detach && qx_wait 10 qx_vhci_port_state 0 004; }
qx_step "detach frees the port" detach
qx_end
