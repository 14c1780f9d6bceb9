# A remote USB audio device (tests/support/uac1_device.py: high speed, 48 kHz mono,
# isochronous OUT for playback and IN for capture, eight packets a transfer, short and
# empty packets inside the capture transfers) used through the client on the real
# vhci_hcd: snd-usb-audio binds it, a pattern played reaches the fake device intact (it
# says so when asked), and what is recorded is the device's unbroken counting sequence;
# then both at once, and a release in the middle of a recording.
. /e2e/lib.sh
qx_plan 19 audio
FRAMES=48000  # one second of audio each way

usb_dir() { qx_usb_device 1209 000b; }
# The sound card's PCM device of one direction (p or c).
pcm() {
    for f in /dev/snd/pcmC*D0"$1"; do
        [ -e "$f" ] && { echo "$f"; return 0; }
    done
    return 1
}
audio_bound() {
    d="$(usb_dir)" || { echo "no USB device 1209:000b"; return 1; }
    qx_show_usb_device 1209 000b
    [ "$(cat "$d/speed")" = 480 ] || { echo "not high speed"; return 1; }
    for i in 1 2; do
        drv="$(basename "$(readlink "$d/$(basename "$d"):1.$i/driver" 2>/dev/null)" 2>/dev/null)"
        [ "$drv" = snd-usb-audio ] || { echo "interface $i bound to '$drv'"; return 1; }
    done
}
pcm_devices() {
    p="$(pcm p)" && c="$(pcm c)" || { ls -l /dev/snd 2>&1; return 1; }
    ls -l "$p" "$c"
    cat /proc/asound/cards
}
audio_check() {
    out="$(timeout 150 qx-audiocheck "$@" 2>&1)"
    rc=$?
    echo "$out" | grep -v '^bench '
    echo "$out" | grep '^bench ' >> /tmp/bench.txt
    return $rc
}
play() {
    audio_check play "$(pcm p)" $FRAMES
}
verdict() {
    d="$(usb_dir)" || return 1
    audio_check verdict "$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$d/busnum")" "$(cat "$d/devnum")")" $FRAMES
}
use_device() {
    qx_ctl_expect "USE,$(qx_device)" OK
}
record() {
    audio_check record "$(pcm c)" $FRAMES
}
# Both endpoints streaming at once.
duplex() {
    audio_check play "$(pcm p)" $FRAMES > /tmp/play.out 2>&1 &
    player=$!
    record
    rc=$?
    wait $player
    prc=$?
    cat /tmp/play.out
    [ $rc -eq 0 ] && [ $prc -eq 0 ]
}
use_again() {
    use_device || return 1
    qx_wait 20 qx_port_in_use && qx_wait 30 audio_bound && qx_wait 20 pcm_devices
}
# Released while a recording runs: the transfers in flight end, the recorder is told
# (its read fails), the port is freed.
stop_while_recording() {
    timeout 60 qx-audiocheck record "$(pcm c)" $((FRAMES * 20)) > /tmp/rec.out 2>&1 &
    recorder=$!
    qx_wait 20 grep -q RUNNING /proc/asound/card*/pcm0c/sub0/status || return 1
    qx_stop_using || return 1
    wait $recorder
    rc=$?
    cat /tmp/rec.out
    echo "recorder exit $rc"
    [ $rc -ne 0 ] && [ $rc -ne 124 ] && [ $rc -ne 143 ]
}
client_log_clean() {
    bad="$(grep -E ' (ERROR|WARN) +:' /tmp/qxui.log)"
    [ -z "$bad" ] || { echo "client log shows:"; echo "$bad" | tail -n 10; return 1; }
}
# The kernel's own detach shuts the device socket down under its transmit thread; with
# iso transfers streaming at that moment it may report one failed send. That is the
# kernel ending its side, not a protocol fault, so it is allowed after the live release.
all_clean() {
    QX_DMESG_ALLOW='vhci_hcd: sendmsg failed' qx_dmesg_clean && client_log_clean && qx_ctl_expect "IS SERVICE" TRUE
}

qx_step "kernel modules load" qx_load_modules
qx_step "network to the host loopback, no default route" qx_net_up
qx_step "qxui -n starts and IS SERVICE answers TRUE" qx_daemon_start || qx_stop
qx_step "MANUAL HUB ADD,$qxe2e_server: the fake server's audio device is listed" qx_add_server || qx_stop
qx_step "USE,<server>.<address> prints OK" use_device || qx_stop
qx_step "vhci_hcd status shows the port in use (006)" qx_wait 20 qx_port_in_use || qx_stop
qx_step "kernel enumerates 1209:000b at high speed, snd-usb-audio binds both streaming interfaces" \
    qx_wait 30 audio_bound || qx_stop
qx_step "the card's playback and capture PCM devices appear" qx_wait 20 pcm_devices || qx_stop
qx_step "1 s of the pattern plays through the iso OUT endpoint" play
qx_step "the fake device received the whole pattern in order (its verdict request)" verdict
qx_step "1 s recorded through the iso IN endpoint is the device's unbroken sequence" record
qx_step "playing and recording at once: the recording is unbroken" duplex
qx_step "... and the fake device received the whole pattern again" verdict
qx_report_bench
qx_step "no USB/IP error in the kernel log" qx_dmesg_clean
qx_step "STOP USING,<server>.<address> prints OK and frees the port" qx_stop_using
qx_step "USE again: the card comes back" use_again || qx_stop
qx_step "STOP USING in the middle of a recording frees the port and ends the recording" stop_while_recording
qx_step "still no USB/IP error in the kernel log nor in the client's, the client answers" all_clean
qx_step "EXIT stops the daemon and leaves no device attached" sh -c '. /e2e/lib.sh; qx_daemon_exit && qx_vhci_all_free'
qx_end
