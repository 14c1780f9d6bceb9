# The KVM capture layer on the kernel's own virtual capture driver (vivid): device
# enumeration and the unique id, the flattened formats, streaming with the buffer
# rotation, a negotiated size other than the listed one, and the device vanishing under a
# running stream. vivid is loaded without crop, compose or scaler, so its TV input has the
# standard's size only.
. /e2e/lib.sh
qx_plan 6 capture

vivid_load() {
    modprobe vivid n_devs=1 ccs_cap_mode=0 || return 1
    qx_wait 10 test -e /dev/video0 || return 1
    ls -l /dev/video* /dev/v4l-* 2>/dev/null
    for c in /sys/class/video4linux/*; do echo "$(basename "$c"): $(cat "$c/name")"; done
}

qx_step "kernel modules load" qx_load_modules
qx_step "vivid creates its nodes" vivid_load || qx_stop
qx_step "capture devices, unique ids and formats (qx-capturecheck list)" qx-capturecheck list
qx_step "streaming and buffer rotation, twice (qx-capturecheck stream)" qx-capturecheck stream 30
qx_step "the driver answers another size: the stream is refused (qx-capturecheck mismatch)" \
    qx-capturecheck mismatch
qx_step "the device vanishes mid-stream (qx-capturecheck vanish)" \
    qx-capturecheck vanish /sys/bus/platform/drivers/vivid/unbind vivid.0
qx_end
