# The USB path's speed on the real kernel, three ways in one run against the same
# emulated CDC-ACM echo device: a plain user-space byte relay (qx-usbip-relay, to the
# plain USB/IP peer qxe2e_peer), the client driver alone (qx-driver-probe) and the whole
# daemon (qxui -n), both to the fake server (qxe2e_server). Each carries the same round
# trips and stream through the tty; the figures and each process's CPU per round trip and
# per MiB are reported, with the daemon's and the driver's ratios to the relay. (Software
# emulation on a shared machine: the figures are reported, not judged.)
. /e2e/lib.sh
qx_plan 17 speed
phost="${qxe2e_peer%:*}"
pport="${qxe2e_peer##*:}"
shost="${qxe2e_server%:*}"
sport="${qxe2e_server##*:}"

cpu_ticks() {
    awk '{ print $14 + $15 }' "/proc/$1/stat"
}
# measure NAME PID: round trips for 3 s, then a 1 MiB stream, each with the CPU the
# process used meanwhile (clock ticks of 10 ms).
measure() {
    name="$1"
    pid="$2"
    c0="$(cpu_ticks "$pid")" || return 1
    qx-ttyecho /dev/ttyACM0 -n 0 -r 3 > /tmp/rt.txt 2>&1 || { cat /tmp/rt.txt; return 1; }
    c1="$(cpu_ticks "$pid")"
    qx-ttyecho /dev/ttyACM0 -n 1048576 -w 32768 -r 0 > /tmp/st.txt 2>&1 || { cat /tmp/st.txt; return 1; }
    c2="$(cpu_ticks "$pid")"
    rt="$(sed -n 's/^bench roundtrips_per_s=\([0-9]*\) (\([0-9]*\) x.*/\1 \2/p' /tmp/rt.txt)"
    st="$(sed -n 's/^bench stream_mb_per_s=\([0-9.]*\).*/\1/p' /tmp/st.txt)"
    set -- $rt
    [ -n "$1" ] && [ -n "$st" ] || { cat /tmp/rt.txt /tmp/st.txt; return 1; }
    awk -v n="$name" -v rps="$1" -v count="$2" -v st="$st" -v crt="$((c1 - c0))" -v cst="$((c2 - c1))" 'BEGIN {
        printf "%s roundtrips_per_s=%s stream_mb_per_s=%s cpu_ms_per_roundtrip=%.3f cpu_ms_per_mib=%.1f\n",
               n, rps, st, crt * 10 / count, cst * 10 }' | tee "/tmp/speed-$name.txt"
    qx_bench "$(cat "/tmp/speed-$name.txt")"
}
figure() {  # figure NAME KEY
    sed -n "s/.* $2=\([0-9.]*\).*/\1/p" "/tmp/speed-$1.txt"
}
compare() {
    for n in relay driver daemon; do [ -s "/tmp/speed-$n.txt" ] || { echo "no figures of $n"; return 1; }; done
    for n in driver daemon; do
        awk -v n="$n" -v a="$(figure "$n" roundtrips_per_s)" -v b="$(figure relay roundtrips_per_s)" \
            -v c="$(figure "$n" stream_mb_per_s)" -v d="$(figure relay stream_mb_per_s)" \
            -v e="$(figure "$n" cpu_ms_per_roundtrip)" -v f="$(figure relay cpu_ms_per_roundtrip)" \
            -v g="$(figure "$n" cpu_ms_per_mib)" -v h="$(figure relay cpu_ms_per_mib)" 'BEGIN {
            printf "%s/relay roundtrips=%.2f stream=%.2f cpu_per_roundtrip=%.2f cpu_per_mib=%.2f\n",
                   n, a / b, c / d, (f > 0 ? e / f : 0), (h > 0 ? g / h : 0) }' | tee -a /tmp/speed-ratios.txt
    done
    while read -r line; do qx_bench "$line"; done < /tmp/speed-ratios.txt
}

relay_start() {
    qx-usbip-relay "$phost" "$pport" 0 65538 3 > /tmp/relay.log 2>&1 &
    echo $! > /tmp/relay.pid
    qx_wait 20 grep -q '^attached port 0' /tmp/relay.log || { cat /tmp/relay.log; return 1; }
}
relay_stop() {
    echo 0 > /sys/devices/platform/vhci_hcd.0/detach
    qx_wait 10 qx_vhci_port_state 0 004 || return 1
    kill "$(cat /tmp/relay.pid)" 2>/dev/null
    qx_wait 10 sh -c '! test -e /dev/ttyACM0'
}
tty_ready() {
    qx_wait 20 qx_show_usb_device 1209 000a && qx_wait_path 20 /dev/ttyACM0
}
probe_start() {
    qx-driver-probe "$shost" "$sport" "$qxe2e_address" > /tmp/probe.log 2>&1 &
    echo $! > /tmp/probe.pid
    qx_wait 30 grep -q '^attached vhci port' /tmp/probe.log || { cat /tmp/probe.log; return 1; }
}
probe_stop() {
    pid="$(cat /tmp/probe.pid)"
    kill -TERM "$pid"
    qx_wait 20 sh -c "! kill -0 $pid 2>/dev/null" && qx_wait 10 sh -c '! test -e /dev/ttyACM0'
}
use_device() {
    qx_ctl_expect "USE,$(qx_device)" OK && qx_wait 20 qx_port_in_use
}

qx_step "kernel modules load" qx_load_modules
qx_step "network to the host loopback, no default route" qx_net_up || qx_stop
qx_step "the relay attaches the plain USB/IP peer's device" relay_start || qx_stop
qx_step "relay: /dev/ttyACM0 appears" tty_ready || qx_stop
qx_step "relay: round trips and stream measured" measure relay "$(cat /tmp/relay.pid)"
qx_step "relay: detach frees the port" relay_stop || qx_stop
qx_step "driver alone attaches the fake server's device" probe_start || qx_stop
qx_step "driver: /dev/ttyACM0 appears" tty_ready || qx_stop
qx_step "driver: round trips and stream measured" measure driver "$(cat /tmp/probe.pid)"
qx_step "driver: release ends the probe and the tty" probe_stop || qx_stop
qx_step "qxui -n starts" qx_daemon_start || qx_stop
qx_step "MANUAL HUB ADD lists the fake server's device" qx_add_server || qx_stop
qx_step "USE attaches it" use_device || qx_stop
qx_step "daemon: /dev/ttyACM0 appears" tty_ready || qx_stop
qx_step "daemon: round trips and stream measured" measure daemon "$(qx_daemon_pid)"
qx_step "STOP USING and EXIT leave nothing attached" sh -c '. /e2e/lib.sh; qx_stop_using && qx_daemon_exit && qx_vhci_all_free'
qx_step "figures of all three, with the driver's and the daemon's ratios to the relay" compare
qx_end
