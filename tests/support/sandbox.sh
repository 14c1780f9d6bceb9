#!/bin/bash
# Runs a command as root in private mount and network namespaces that look like a
# machine with vhci_hcd: tmpfs over /tmp, /run and /var/run, a fake vhci_hcd sysfs tree,
# a private /dev with a system-log listener, and loopback up. Tests run in parallel
# without seeing each other's command socket, pid file or log.
#
#   sandbox.sh [--no-vhci] [--syslog FILE] -- command [args...]
set -euo pipefail

if [ "${QX_IN_SANDBOX:-}" != 1 ]; then
    # A private pid namespace too: everything started inside dies with the sandbox.
    exec env QX_IN_SANDBOX=1 unshare --mount --net --pid --fork --mount-proc --propagation private -- "$0" "$@"
fi

vhci=1
syslog_file=""
while [ $# -gt 0 ]; do
    case "$1" in
        --no-vhci) vhci=0; shift ;;
        --syslog) syslog_file="$2"; shift 2 ;;
        --) shift; break ;;
        *) break ;;
    esac
done

ip link set lo up 2>/dev/null || true

# The real /tmp stays visible as /tmp/outer, for files the caller reads afterwards.
mount --bind /tmp /mnt
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p /tmp/outer
mount --move /mnt /tmp/outer
# A source or build tree that lives under /tmp (a clone in /tmp, say) stays where it was.
for p in "$PWD" "${QXUI:-}" "${QX_TEST_SUPPORT:-}" "$@"; do
    case "$p" in
        /tmp/outer|/tmp/outer/*) ;;
        /tmp/?*)
            top="/tmp/$(printf '%s' "${p#/tmp/}" | cut -d/ -f1)"
            if [ -d "/tmp/outer/${top#/tmp/}" ] && ! mountpoint -q "$top"; then
                mkdir -p "$top"
                mount --bind "/tmp/outer/${top#/tmp/}" "$top"
            fi
            ;;
    esac
done
mount -t tmpfs tmpfs /run
if [ ! -L /var/run ]; then mount -t tmpfs tmpfs /var/run; fi

# A private /dev, so a system-log listener can own /dev/log.
mkdir -p /run/.hostdev
mount --rbind /dev /run/.hostdev
mount -t tmpfs -o mode=755 tmpfs /dev
for n in null zero full random urandom tty; do
    touch /dev/$n && mount --bind /run/.hostdev/$n /dev/$n
done
mkdir -p /dev/pts /dev/shm
mount --rbind /run/.hostdev/pts /dev/pts 2>/dev/null || true
mount -t tmpfs tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s /proc/self/fd/0 /dev/stdin
ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr

if [ -n "$syslog_file" ]; then
    : > "$syslog_file"
    socat -u UNIX-RECV:/dev/log,mode=666 OPEN:"$syslog_file",creat,append </dev/null >/dev/null 2>&1 &
    socat_pid=$!
    trap 'kill $socat_pid 2>/dev/null || true' EXIT
    for _ in $(seq 50); do [ -S /dev/log ] && break; sleep 0.02; done
fi

if [ "$vhci" = 1 ]; then
    mount -t tmpfs tmpfs /sys/devices/platform
    mount -t tmpfs tmpfs /sys/bus/platform/drivers
    mkdir -p /sys/bus/platform/drivers/vhci_hcd
    dev=/sys/devices/platform/vhci_hcd.0
    mkdir -p "$dev"
    touch "$dev/attach" "$dev/detach"
    {
        echo "hub port sta spd dev      sockfd local_busid"
        for p in $(seq 0 7); do printf "hs  %04d 004 000 00000000 000000 0-0\n" "$p"; done
        for p in $(seq 8 15); do printf "ss  %04d 004 000 00000000 000000 0-0\n" "$p"; done
    } > "$dev/status"
    echo 16 > "$dev/nports"
fi

set +e
"$@"
exit $?
