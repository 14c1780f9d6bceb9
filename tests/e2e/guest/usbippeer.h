/* The guest tools' connection to a USB/IP peer on the host: a TCP socket with
 * TCP_NODELAY, or -1 with the reason on stderr (2: bad address, 1: no connection). */
#ifndef QX_E2E_USBIPPEER_H
#define QX_E2E_USBIPPEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

static int usbip_peer_connect(const char* host, const char* port, int* exit_code)
{
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((unsigned short)atoi(port));
    if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", host);
        *exit_code = 2;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) < 0) {
        perror("connect");
        *exit_code = 1;
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

#endif
