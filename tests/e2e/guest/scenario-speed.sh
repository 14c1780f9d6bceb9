# The USB path's speed on the real kernel, five ways against the same emulated CDC-ACM
# echo device served by one peer on the host (speed_peer.py: plain USB/IP for the relay,
# the client's wire protocol for the others): a plain user-space byte relay
# (qx-usbip-relay), the client driver alone (qx-driver-probe), the whole daemon
# (qxui -n, "USE": its device receive threads use their io_uring while requests come in
# runs), the same daemon with QX_IO_URING=0 ("daemon-plain": without io_uring) and with
# QX_IO_URING=ring ("daemon-ring": every wait through io_uring). The three daemons run in
# the same boot because the figures vary more between boots than the ring's effect; their
# order turns every round, so none always comes first. Rounds of the five in turn
# (qxe2e_rounds, default 1); in each, a path
# attaches, carries 3 s of 64-byte round trips and a 1 MiB stream through the tty (echoed
# identical), and lets go. Marks around each phase let the host read the peer's URB count
# and CPU; the guest reports the path's own CPU, so the host prints CPU per URB and the
# ratios to the relay. The figures are reported, never judged.
. /e2e/lib.sh
rounds="${qxe2e_rounds:-1}"
profile="${qxe2e_profile:-}"  # strace or perf: in round 1, where each path's time goes
qx_plan $((2 + 26 * rounds + (${profile:+5}+0))) speed
phost="${qxe2e_peer%:*}"
pport="${qxe2e_peer##*:}"
shost="${qxe2e_server%:*}"
sport="${qxe2e_server##*:}"

# Report lines straight to the console: step output is shown only after the step, and
# the host must see a mark when it happens.
report() {
    echo "QXE2E: $*" > /dev/console
}
# The scheduler's own accounting of the process's threads: "RUN WAIT SLICES", the time
# (ns) they ran, the time they were ready but waited for a CPU, and how many times they
# were put on one (clock ticks of 10 ms and no waits when that is missing).
sched_of() {
    if [ -r "/proc/$1/schedstat" ]; then
        cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ r += $1; w += $2; n += $3 } END { printf "%.0f %.0f %.0f", r, w, n }'
    else
        awk '{ printf "%.0f 0 0", ($14 + $15) * 10000000 }' "/proc/$1/stat"
    fi
}
# Each thread of the process on one line: "TID RUN WAIT SLICES MIGRATIONS WAKEUPS
# VOLUNTARY INVOLUNTARY SYSCALL:NAME UTIME STIME" (the scheduler's accounting, where the kernel keeps
# it, the system call the thread sits in now, what it waits for between requests, and the
# thread's name).
tasks_of() {
    pid_="$1"
    for t in /proc/"$1"/task/*; do
        [ -r "$t/schedstat" ] || continue
        tid="${t##*/}"
        set -- $(cat "$t/schedstat" 2>/dev/null) 0 0 0
        # The call and, for a read or write, what it reads: "45:tcp" (recvfrom on a TCP
        # socket), "45:unix", "202" (futex), "232" (epoll_wait).
        call="$(cat "$t/syscall" 2>/dev/null)"
        sc="${call%% *}"
        arg="${call#* }"; arg="${arg%% *}"
        case "$sc" in
        0|1|7|44|45|46|47|232|281)
            link="$(readlink "/proc/$pid_/fd/$((arg))" 2>/dev/null)"
            ino="${link#socket:[}"; ino="${ino%]}"
            if [ "$ino" != "$link" ] && grep -q " $ino " /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
                sc="$sc:tcp"
            elif [ "$ino" != "$link" ]; then
                sc="$sc:unix"
            fi
            ;;
        esac
        sc="${sc:-?}:$(cat "$t/comm" 2>/dev/null | tr ' ' _)"
        # User and system clock ticks (10 ms): where the thread's CPU goes, our code or the
        # kernel's (the name, field 2, has no spaces here).
        us="$(cut -d' ' -f14,15 "$t/stat" 2>/dev/null)"
        set -- "$1" "$2" "$3" ${us:-0 0}
        awk -v tid="$tid" -v r="$1" -v w="$2" -v n="$3" -v sc="$sc" -v ut="$4" -v st="$5" '
            /^se\.nr_migrations/ { m = $NF } /nr_wakeups / || /^nr_wakeups[ \t]/ { k = $NF }
            /nr_voluntary_switches/ { v = $NF } /nr_involuntary_switches/ { i = $NF }
            END { printf "%s %s %s %s %d %d %d %d %s %d %d\n", tid, r, w, n, m, k, v, i, sc, ut, st }' "$t/sched" 2>/dev/null \
            || echo "$tid $1 $2 $3 0 0 0 0 $sc $4 $5"
    done
}
# task_deltas BEFORE AFTER COUNT: per thread the differences between two tasks_of files,
# per round trip or URB-carrying unit COUNT, busiest first.
task_deltas() {
    awk -v c="$3" 'NR == FNR { for (i = 2; i <= 11; i++) b[$1, i] = $i; next }
        { u = $10 - b[$1, 10]; s = $11 - b[$1, 11]
          printf "  tid %-5s cpu %7.1f us  user %3s%%  wait %6.1f us  slices %5.2f  migr %5.2f  wakeups %5.2f  vol %5.2f  invol %5.2f  in syscall %s\n",
            $1, ($2 - b[$1, 2]) / 1000 / c, (u + s > 0 ? int(100 * u / (u + s) + 0.5) : "-"), ($3 - b[$1, 3]) / 1000 / c,
            ($4 - b[$1, 4]) / c, ($5 - b[$1, 5]) / c, ($6 - b[$1, 6]) / c, ($7 - b[$1, 7]) / c, ($8 - b[$1, 8]) / c, $9 }' \
        "$1" "$2" | sort -k4,4 -rn
}
# delta NAME BEFORE AFTER: the differences as NAME_cpu_ns= NAME_wait_ns= NAME_slices=
delta() {
    echo "$2 $3" | awk -v n="$1" '{ printf "%s_cpu_ns=%.0f %s_wait_ns=%.0f %s_slices=%.0f", n, $4 - $1, n, $5 - $2, n, $6 - $3 }'
}
# ring_cqes PID: the completions taken so far from all the process's io_urings (their
# completion queue heads): how much of a phase went through a ring.
ring_cqes() {
    n=0
    for f in /proc/"$1"/fd/*; do
        case "$(readlink "$f" 2>/dev/null)" in
        *io_uring*)
            h="$(sed -n 's/^CqHead:[[:space:]]*//p' /proc/"$1"/fdinfo/"${f##*/}" 2>/dev/null)"
            n=$((n + ${h:-0}))
            ;;
        esac
    done
    echo "$n"
}
# measure NAME ROUND PID: round trips for 3 s, then a 1 MiB stream, each with the CPU
# the process used meanwhile.
measure() {
    name="$1"
    round="$2"
    pid="$3"
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || { echo "no process $pid for $name"; return 1; }
    # Two seconds of round trips first, not measured: every path is measured in the same
    # steady state, past what follows an attach (and a daemon's start).
    qx-ttyecho /dev/ttyACM0 -n 0 -r 2 > /tmp/warm.txt 2>&1 || { cat /tmp/warm.txt; return 1; }
    sed -n 's/^bench roundtrips_per_s=\([0-9]*\).*/warm-up: \1 round trips per second/p' /tmp/warm.txt
    report "mark $name.$round.rt"
    q0="$(ring_cqes "$pid")"
    c0="$(sched_of "$pid")"
    tasks_of "$pid" > /tmp/tasks0.txt
    qx-ttyecho /dev/ttyACM0 -n 0 -r 3 > /tmp/rt.txt 2>&1 || { cat /tmp/rt.txt; return 1; }
    c1="$(sched_of "$pid")"
    q1="$(ring_cqes "$pid")"
    tasks_of "$pid" > /tmp/tasks1.txt
    report "mark $name.$round.st"
    qx-ttyecho /dev/ttyACM0 -n 1048576 -w 32768 -r 0 > /tmp/st.txt 2>&1 || { cat /tmp/st.txt; return 1; }
    c2="$(sched_of "$pid")"
    q2="$(ring_cqes "$pid")"
    tasks_of "$pid" > /tmp/tasks2.txt
    report "mark $name.$round.end"
    cat /tmp/rt.txt /tmp/st.txt
    rt="$(sed -n 's/^bench roundtrips_per_s=\([0-9]*\) (\([0-9]*\) x.*/\1 \2/p' /tmp/rt.txt)"
    st="$(sed -n 's/^bench stream_mb_per_s=\([0-9.]*\).*/\1/p' /tmp/st.txt)"
    set -- $rt
    [ -n "$1" ] && [ -n "$st" ] || return 1
    echo "threads during the round trips, per round trip:"
    task_deltas /tmp/tasks0.txt /tmp/tasks1.txt "$2"
    echo "threads during the stream, per 64 KiB:"
    task_deltas /tmp/tasks1.txt /tmp/tasks2.txt 16
    report "bench speed $name $round rt_per_s=$1 rt_n=$2 st_mb_per_s=$st $(delta rt "$c0" "$c1")" \
           "$(delta st "$c1" "$c2") rt_ring_cqes=$((q1 - q0)) st_ring_cqes=$((q2 - q1))"
}

# profile NAME PID COMM: 3 s more of round trips with the path's processes watched by
# strace (system calls, then a time line) or the whole guest sampled by perf (by process,
# then the path's own functions, then a time line of wake-ups and packets).
profile_path() {
    qx-ttyecho /dev/ttyACM0 -n 0 -r 1 > /dev/null 2>&1
    case "$profile" in
    strace)
        strace -f -c -S calls -p "$2" -o "/tmp/prof-$1.txt" 2> /tmp/strace.err &
        tracer=$!
        sleep 1
        qx-ttyecho /dev/ttyACM0 -n 0 -r 3 || return 1
        kill -INT "$tracer"
        wait "$tracer"
        cat "/tmp/prof-$1.txt" /tmp/strace.err
        # A time line of a few round trips: which thread waits where, for how long.
        strace -f -ttt -T -p "$2" -o "/tmp/line-$1.txt" 2> /dev/null &
        tracer=$!
        sleep 1
        qx-ttyecho /dev/ttyACM0 -n 0 -r 1 > /dev/null 2>&1
        kill -INT "$tracer"
        wait "$tracer"
        echo "--- time line (pid, time, call, seconds in the call)"
        n="$(wc -l < "/tmp/line-$1.txt")"
        sed -n "$((n / 2)),$((n / 2 + 60))p" "/tmp/line-$1.txt" | cut -c1-150
        ;;
    perf)
        # The whole guest, idle time included: whether the path's wait is in the guest
        # at all, and which processes and functions share the round trip.
        perf record -q -F 499 -e cpu-clock -a -o "/tmp/perf-$1.data" -- sleep 3 &
        sampler=$!
        qx-ttyecho /dev/ttyACM0 -n 0 -r 3 || return 1
        wait "$sampler"
        perf report -q -i "/tmp/perf-$1.data" --stdio --sort comm --percent-limit 0.5 2>&1 | head -n 20
        perf report -q -i "/tmp/perf-$1.data" --stdio --sort comm,dso,sym --percent-limit 0.7 2>&1 | head -n 30
        echo "--- the path's own processes by function"
        perf report -q -i "/tmp/perf-$1.data" --stdio --pid "$2" --sort comm,dso,sym --percent-limit 0.15 2>&1 | head -n 45
        # A time line of a few round trips: who wakes whom, when packets leave and arrive.
        qx-ttyecho /dev/ttyACM0 -n 0 -r 2 > /dev/null 2>&1 &
        echoer=$!
        perf record -q -a -e sched:sched_wakeup -e net:net_dev_xmit -e net:netif_receive_skb \
            -o "/tmp/line-$1.data" -- sleep 0.5
        wait "$echoer"
        echo "--- time line (wake-ups and packets)"
        perf script -i "/tmp/line-$1.data" -F comm,tid,cpu,time,event,trace 2> /dev/null \
            | grep -vE '^ *(perf|rcu_preempt|kworker|sleep|sh) ' | grep -vE 'comm=(perf|rcu_preempt|kworker|sleep)' \
            | sed -e 's/sched:sched_wakeup: comm=/wakes /' -e 's/ prio=120//' -e 's/skbaddr=0x[0-9a-f]* //' \
            > "/tmp/line-$1.txt"
        n="$(wc -l < "/tmp/line-$1.txt")"
        sed -n "$((n / 2)),$((n / 2 + 50))p" "/tmp/line-$1.txt" | cut -c1-130
        ;;
    esac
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
# The daemon and the probe each hold the driver's local listener, so the daemon runs only
# for its own turn, each time from a fresh configuration. daemon_up -plain starts it with
# QX_IO_URING=0 in its environment, daemon_up -ring with QX_IO_URING=ring (read once, at
# its start).
daemon_up() {
    rm -rf /root/.qxui
    case "$1" in
    -plain) (export QX_IO_URING=0; qx_daemon_start) || return 1 ;;
    -ring) (export QX_IO_URING=ring; qx_daemon_start) || return 1 ;;
    *) qx_daemon_start || return 1 ;;
    esac
    qx_add_server
}
daemon_down() {
    qx_stop_using && qx_daemon_exit && qx_vhci_all_free && qx_wait 10 sh -c '! test -e /dev/ttyACM0'
}
# uring_check NAME: how many io_uring instances the attached daemon holds; the plain one
# must hold none and the other two have theirs, each with its switch in its environment,
# or its figures would be another daemon's under another name.
uring_check() {
    pid="$(qx_daemon_pid)"
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || { echo "no daemon"; return 1; }
    rings="$(ls -l /proc/"$pid"/fd 2>/dev/null | grep -c 'io_uring')"
    echo "$1: $rings io_uring instance(s) in pid $pid"
    env_="$(tr '\0' '\n' < /proc/"$pid"/environ | grep '^QX_IO_URING=')"
    case "$1" in
    daemon) [ -z "$env_" ] ;;
    daemon-ring) [ "$env_" = QX_IO_URING=ring ] || { echo "QX_IO_URING=ring not in its environment"; return 1; } ;;
    *) [ "$env_" = QX_IO_URING=0 ] && [ "$rings" -eq 0 ] || { echo "QX_IO_URING=0 not in its environment"; return 1; } ;;
    esac
}
# daemon_turn NAME: one daemon's turn, from a fresh configuration to EXIT (daemon-plain
# and daemon-ring with their switch).
daemon_turn() {
    name="$1"
    qx_step "round $r $name: qxui -n starts and lists the server's device" daemon_up "${name#daemon}" || qx_stop
    qx_step "round $r $name: USE attaches it" use_device || qx_stop
    qx_step "round $r $name: /dev/ttyACM0 appears" tty_ready || qx_stop
    qx_step "round $r $name: io_uring as configured" uring_check "$name"
    qx_step "round $r $name: round trips and stream echoed" measure "$name" "$r" "$(qx_daemon_pid)"
    [ -n "$profile" ] && [ "$r" = 1 ] && qx_step "round $r $name: profiled ($profile)" profile_path "$name" "$(qx_daemon_pid)" qxui
    qx_step "round $r $name: STOP USING and EXIT leave nothing attached" daemon_down || qx_stop
}

# Wake-up and migration counts per thread (tasks_of) are kept only with this on; it costs
# every path the same few counter updates per switch.
echo 1 > /proc/sys/kernel/sched_schedstats 2>/dev/null
qx_step "kernel modules load" qx_load_modules
qx_step "network to the host loopback, no default route" qx_net_up || qx_stop
# The guest's clock source decides what a clock read costs the paths that make them (no
# fast user-space clock with hpet or acpi_pm): it goes into the table's heading.
report "bench clocksource=$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)"
r=1
while [ "$r" -le "$rounds" ]; do
    qx_step "round $r relay: attaches the peer's device" relay_start || qx_stop
    qx_step "round $r relay: /dev/ttyACM0 appears" tty_ready || qx_stop
    qx_step "round $r relay: round trips and stream echoed" measure relay "$r" "$(cat /tmp/relay.pid)"
    [ -n "$profile" ] && [ "$r" = 1 ] && qx_step "round $r relay: profiled ($profile)" profile_path relay "$(cat /tmp/relay.pid)" qx-usbip-relay
    qx_step "round $r relay: detach frees the port" relay_stop || qx_stop
    qx_step "round $r driver: attaches the server's device" probe_start || qx_stop
    qx_step "round $r driver: /dev/ttyACM0 appears" tty_ready || qx_stop
    qx_step "round $r driver: round trips and stream echoed" measure driver "$r" "$(cat /tmp/probe.pid)"
    [ -n "$profile" ] && [ "$r" = 1 ] && qx_step "round $r driver: profiled ($profile)" profile_path driver "$(cat /tmp/probe.pid)" qx-driver-probe
    qx_step "round $r driver: release ends the probe and the tty" probe_stop || qx_stop
    # The daemons' order turns each round: whatever the first leaves behind (a warmer
    # cache, a later clock) falls on each of them in turn.
    case $((r % 3)) in
    1) order="daemon daemon-plain daemon-ring" ;;
    2) order="daemon-plain daemon-ring daemon" ;;
    *) order="daemon-ring daemon daemon-plain" ;;
    esac
    for name in $order; do
        daemon_turn "$name"
    done
    r=$((r + 1))
done
qx_end
