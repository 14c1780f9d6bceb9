# The kernel side is there and the client runs on it: modules load, the virtual host
# controller is present, the daemon starts, answers and stops.
. /e2e/lib.sh
qx_plan 5 basic

qx_step "kernel modules load (usbip-core, vhci-hcd, cdc-acm)" qx_load_modules
qx_step "vhci_hcd status lists free ports" qx_vhci_all_free
qx_step "qxui -n starts and IS SERVICE answers TRUE" qx_daemon_start
qx_step "qxui -t EXIT stops the daemon" qx_daemon_exit
qx_step "no port in use after EXIT" qx_vhci_all_free
qx_end
