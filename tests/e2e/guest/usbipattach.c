/* Hands a TCP connection to a USB/IP peer to the kernel's vhci_hcd, the way any USB/IP
 * client does: connect, then write "port sockfd devid speed" to the controller's attach
 * file; the kernel keeps its own reference to the socket. Static, for the guest.
 *
 *   qx-usbip-attach HOST PORT VHCI_PORT DEVID SPEED
 */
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
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", argv[1]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) < 0) {
        perror("connect");
        return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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
