"""Sends kernel-style uevent datagrams to the uevent multicast group of the current
network namespace (root only), as the kernel does when a device node appears."""
import socket
import sys

NETLINK_KOBJECT_UEVENT = 15


def send_uevent(header, extra=("ACTION=add",)):
    """header like "add@/devices/platform/vhci_hcd.0/usb3/3-1/3-1:1.0/tty/ttyACM0"."""
    payload = header.encode() + b"\0" + b"".join(e.encode() + b"\0" for e in extra)
    s = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_KOBJECT_UEVENT)
    try:
        s.bind((0, 0))
        s.sendto(payload, (0, 1))
    finally:
        s.close()


if __name__ == "__main__":
    for h in sys.argv[1:]:
        send_uevent(h)
