/* Hands a TCP connection to a USB/IP peer to the kernel's vhci_hcd, the way any USB/IP
 * client does: connect, then write "port sockfd devid speed" to the controller's attach
 * file; the kernel keeps its own reference to the socket. Static, for the guest.
 *
 *   qx-usbip-attach HOST PORT VHCI_PORT DEVID SPEED
 */
#include "usbippeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT VHCI_PORT DEVID SPEED\n", argv[0]);
        return 2;
    }
    int exit_code = 0;
    int fd = usbip_peer_connect(argv[1], argv[2], &exit_code);
    if (fd < 0)
        return exit_code;
    FILE* f = fopen("/sys/devices/platform/vhci_hcd.0/attach", "w");
    if (!f) {
        perror("attach file");
        return 1;
    }
    fprintf(f, "%s %d %s %s", argv[3], fd, argv[4], argv[5]);
    if (fclose(f) != 0) {
        perror("attach");
        return 1;
    }
    close(fd);
    printf("attached port %s (socket %d, devid %s, speed %s)\n", argv[3], fd, argv[4], argv[5]);
    return 0;
}
