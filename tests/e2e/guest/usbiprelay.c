/* The yardstick for the client's USB path: a plain user-space byte relay between the
 * kernel's vhci_hcd and a USB/IP peer. It attaches one end of a socket pair to the
 * controller and copies bytes both ways between the other end and a TCP connection to the
 * peer, one thread per direction, with no protocol work at all. Static, for the guest.
 *
 *   qx-usbip-relay HOST PORT VHCI_PORT DEVID SPEED
 *
 * Prints "attached port N" once the controller holds its end; runs until either side
 * closes (a SIGTERM ends it too).
 */
#include "usbippeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

struct pump {
    int from, to;
};

static void* pumpThread(void* arg)
{
    struct pump* p = arg;
    enum { kSize = 256 * 1024 };
    char* buf = malloc(kSize);
    for (;;) {
        ssize_t n = buf ? recv(p->from, buf, kSize, 0) : -1;
        if (n <= 0)
            break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = send(p->to, buf + off, (size_t)(n - off), MSG_NOSIGNAL);
            if (w <= 0)
                goto end;
            off += w;
        }
    }
end:
    free(buf);
    shutdown(p->from, SHUT_RDWR);
    shutdown(p->to, SHUT_RDWR);
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: %s HOST PORT VHCI_PORT DEVID SPEED\n", argv[0]);
        return 2;
    }
    int exit_code = 0;
    int tcp = usbip_peer_connect(argv[1], argv[2], &exit_code);
    if (tcp < 0)
        return exit_code;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) {
        perror("socketpair");
        return 1;
    }
    FILE* f = fopen("/sys/devices/platform/vhci_hcd.0/attach", "w");
    if (!f) {
        perror("attach file");
        return 1;
    }
    fprintf(f, "%s %d %s %s", argv[3], pair[0], argv[4], argv[5]);
    if (fclose(f) != 0) {
        perror("attach");
        return 1;
    }
    close(pair[0]);  /* the kernel holds its own reference */
    printf("attached port %s\n", argv[3]);
    fflush(stdout);
    struct pump up = {pair[1], tcp}, down = {tcp, pair[1]};
    pthread_t a, b;
    pthread_create(&a, NULL, pumpThread, &up);
    pthread_create(&b, NULL, pumpThread, &down);
    pthread_join(a, NULL);
    pthread_join(b, NULL);
    return 0;
}
