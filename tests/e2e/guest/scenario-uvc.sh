# A USB video camera (tests/support/uvc_device.py: UVC 1.1, high speed, Motion-JPEG at
# 1280x720/30, 640x480/30 and 640x480/15 on a bulk endpoint) used through the whole client:
# the kernel's uvcvideo binds it, the daemon's device monitor reports its capture node, and
# qx-uvccheck (guest/UvcCheck.cpp) finds the node by that id, lists its formats, streams
# and decodes two of them and checks the picture; then a release in the middle of a stream.
# (scenario-uvciso.sh runs it with the camera streaming on an isochronous endpoint.)
. /e2e/lib.sh
qx_plan 14 "${UVC_SCENARIO:-uvc}"

uvc_load() {
    modprobe uvcvideo || return 1
    lsmod | grep -E '^(uvcvideo|videodev|uvc) '
}
use_device() {
    qx_ctl_expect "USE,$(qx_device)" OK
}
uvc_bound() {
    d="$(qx_usb_device 1209 000c)" || { echo "no USB device 1209:000c"; return 1; }
    qx_show_usb_device 1209 000c
    [ "$(cat "$d/speed")" = 480 ] || { echo "not high speed"; return 1; }
    for i in 0 1; do
        drv="$(basename "$(readlink "$d/$(basename "$d"):1.$i/driver" 2>/dev/null)" 2>/dev/null)"
        [ "$drv" = uvcvideo ] || { echo "interface $i bound to '$drv'"; return 1; }
    done
    ls -l /dev/video*
    dmesg | grep -i uvc
}
# The capture node the daemon's device monitor reported, with the port it named: the
# unique id the viewer finds the card by.
reported_node() {
    line="$(grep 'Kernel device /dev/video' /tmp/qxui.log | tail -n 1)"
    [ -n "$line" ] || return 1
    echo "$line"
    id="$(echo "$line" | sed -n 's/.*Kernel device \(\/dev\/video.*\) added, vhciPort [0-9]*$/\1/p')"
    port="$(echo "$line" | sed -n 's/.*, vhciPort \([0-9]*\)$/\1/p')"
    [ -n "$id" ] || return 1
    echo "$id" > /tmp/uvc-id
    echo "id \"$id\", reported port $port, port in use $(qx_used_port)"
    [ "$port" = "$(( $(qx_used_port) + 1 ))" ]
}
uvc_id() {
    cat /tmp/uvc-id
}
uvc_check() {
    timeout 240 qx-uvccheck "$@"
}
# Streams and forwards the figures (frames the driver delivered and frames decoded per
# second in the software-emulated guest: reported, not judged).
uvc_stream() {
    out="$(uvc_check stream "$@" 2>&1)"
    rc=$?
    echo "$out"
    echo "$out" | grep '^bench ' > /tmp/bench.txt
    return $rc
}
# Released in the middle of a stream: the stream reports the device gone, the port is freed.
stop_while_streaming() {
    rm -f /tmp/uvc-streaming
    uvc_check vanish "$(uvc_id)" /tmp/uvc-streaming > /tmp/vanish.out 2>&1 &
    checker=$!
    # Streaming, or the checker gave up before that.
    qx_wait 60 sh -c "test -e /tmp/uvc-streaming || ! kill -0 $checker"
    test -e /tmp/uvc-streaming || { kill $checker 2>/dev/null; cat /tmp/vanish.out; return 1; }
    qx_stop_using || { kill $checker; cat /tmp/vanish.out; return 1; }
    wait $checker
    rc=$?
    cat /tmp/vanish.out
    echo "checker exit $rc"
    [ $rc -eq 0 ] && ! ls /dev/video* 2>/dev/null
}
client_log_clean() {
    bad="$(grep -E ' (ERROR|WARN) +:' /tmp/qxui.log)"
    [ -z "$bad" ] || { echo "client log shows:"; echo "$bad" | tail -n 10; return 1; }
}
# The video driver had nothing to say about the camera's answers either (a refused control
# request, a descriptor it does not like, a broken payload). One line is the driver's own
# race on a stream stop and is let pass: a transfer that completed normally while the
# driver was killing it cannot be resubmitted (-1, EPERM: the kill is under way); with 250
# isochronous transfers a second it shows now and then.
uvc_dmesg_clean() {
    bad="$(dmesg | grep -iE 'uvcvideo.*(fail|error|non.compliance|invalid|not supported|dropping)' \
        | grep -v 'Failed to resubmit video URB (-1)\.')"
    [ -z "$bad" ] || { echo "the video driver says:"; echo "$bad" | tail -n 10; return 1; }
}
# As in the audio scenario: the kernel's own detach shuts the device socket down under its
# transmit thread, and with transfers streaming at that moment it may report one failed
# send; that is the kernel ending its side after the live release, not a protocol fault.
all_clean() {
    QX_DMESG_ALLOW='vhci_hcd: sendmsg failed' qx_dmesg_clean && uvc_dmesg_clean && client_log_clean \
        && qx_ctl_expect "IS SERVICE" TRUE
}

qx_step "kernel modules load" qx_load_modules
qx_step "uvcvideo loads" uvc_load || qx_stop
qx_step "network to the host loopback, no default route" qx_net_up
qx_step "qxui -n starts and IS SERVICE answers TRUE" qx_daemon_start || qx_stop
qx_step "MANUAL HUB ADD,$qxe2e_server: the fake server's camera is listed" qx_add_server || qx_stop
qx_step "USE,<server>.<address> prints OK" use_device || qx_stop
qx_step "vhci_hcd status shows the port in use (006)" qx_wait 20 qx_port_in_use || qx_stop
qx_step "kernel enumerates 1209:000c at high speed, uvcvideo binds both interfaces" qx_wait 30 uvc_bound || qx_stop
qx_step "the daemon's device monitor reports the capture node on that port" qx_wait 20 reported_node || qx_stop
qx_step "the node is found by that id; its formats and the panel's list (qx-uvccheck list)" \
    uvc_check list "$(uvc_id)"
qx_step "30 frames each at 1280x720/30 and 640x480/15 decode to the camera's pattern (qx-uvccheck stream)" \
    uvc_stream "$(uvc_id)" 30
qx_report_bench
qx_step "STOP USING in the middle of a stream: the stream reports the device gone, the port is freed" \
    stop_while_streaming
qx_step "no USB/IP error in the kernel log nor in the client's, the client answers" all_clean
qx_step "EXIT stops the daemon and leaves no device attached" sh -c '. /e2e/lib.sh; qx_daemon_exit && qx_vhci_all_free'
qx_end
