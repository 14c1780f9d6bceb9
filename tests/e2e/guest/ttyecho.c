/* In-guest check and benchmark of a serial device whose far end echoes every byte:
 * small round trips first (how many per second), then a long stream compared byte for
 * byte (MB/s). The stream is paced: never more than a window of bytes is in flight,
 * because a CDC-ACM device-to-host stream drops data silently when the reader falls
 * behind. Static, so the guest needs no libraries for it.
 *
 *   qx-ttyecho DEVICE [-n BYTES] [-w WINDOW] [-r ROUNDTRIP_SECONDS] [-t TIMEOUT_SECONDS]
 * Prints "bench KEY=VALUE" lines; exits 0 only when everything came back identical.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static uint8_t patternByte(size_t i)
{
    /* Position-dependent, so a lost, doubled or reordered chunk shows as a mismatch. */
    uint32_t x = (uint32_t)i * 2654435761u;
    return (uint8_t)(x >> 24 ^ i >> 8);
}

static int waitFor(int fd, short events, double deadline)
{
    for (;;) {
        double left = deadline - now();
        if (left <= 0)
            return 0;
        struct pollfd p = { fd, events, 0 };
        int r = poll(&p, 1, (int)(left * 1000) + 1);
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

/* Writes all of buf, waiting for room; 0 on success. */
static int writeAll(int fd, const uint8_t* buf, size_t len, double deadline)
{
    while (len) {
        ssize_t w = write(fd, buf, len);
        if (w > 0) {
            buf += w;
            len -= (size_t)w;
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            perror("write");
            return -1;
        } else if (waitFor(fd, POLLOUT, deadline) <= 0) {
            fprintf(stderr, "write timed out\n");
            return -1;
        }
    }
    return 0;
}

static int roundTrips(int fd, double seconds, double timeout)
{
    enum { SIZE = 64 };
    uint8_t out[SIZE], in[SIZE];
    long count = 0;
    double start = now(), end = start + seconds;
    while (now() < end) {
        for (int i = 0; i < SIZE; ++i)
            out[i] = patternByte((size_t)count * SIZE + (size_t)i);
        double deadline = now() + timeout;
        if (writeAll(fd, out, SIZE, deadline))
            return -1;
        size_t got = 0;
        while (got < SIZE) {
            if (waitFor(fd, POLLIN, deadline) <= 0) {
                fprintf(stderr, "round trip %ld: %zu of %d bytes back before the time-out\n", count, got, SIZE);
                return -1;
            }
            ssize_t r = read(fd, in + got, SIZE - got);
            if (r > 0)
                got += (size_t)r;
            else if (r < 0 && errno != EAGAIN && errno != EINTR) {
                perror("read");
                return -1;
            }
        }
        if (memcmp(in, out, SIZE)) {
            fprintf(stderr, "round trip %ld: echo differs\n", count);
            return -1;
        }
        ++count;
    }
    double took = now() - start;
    printf("bench roundtrips_per_s=%.0f (%ld x %d bytes in %.2f s)\n", count / took, count, SIZE, took);
    return 0;
}

static int stream(int fd, size_t total, size_t window, double timeout)
{
    enum { CHUNK = 4096 };
    uint8_t out[CHUNK], in[CHUNK];
    size_t sent = 0, back = 0;
    double start = now(), lastProgress = start;
    while (back < total) {
        if (now() - lastProgress > timeout) {
            fprintf(stderr, "stream stalled: %zu sent, %zu back\n", sent, back);
            return -1;
        }
        short events = POLLIN;
        if (sent < total && sent - back < window)
            events |= POLLOUT;
        struct pollfd p = { fd, events, 0 };
        if (poll(&p, 1, 200) < 0 && errno != EINTR) {
            perror("poll");
            return -1;
        }
        if (p.revents & POLLIN) {
            ssize_t r = read(fd, in, sizeof in);
            if (r < 0 && errno != EAGAIN && errno != EINTR) {
                perror("read");
                return -1;
            }
            for (ssize_t i = 0; i < r; ++i) {
                if (back + (size_t)i >= sent || in[i] != patternByte(back + (size_t)i)) {
                    fprintf(stderr, "stream differs at byte %zu (sent %zu)\n", back + (size_t)i, sent);
                    return -1;
                }
            }
            if (r > 0) {
                back += (size_t)r;
                lastProgress = now();
            }
        }
        if (p.revents & POLLOUT) {
            size_t n = total - sent;
            if (n > window - (sent - back))
                n = window - (sent - back);
            if (n > CHUNK)
                n = CHUNK;
            for (size_t i = 0; i < n; ++i)
                out[i] = patternByte(sent + i);
            ssize_t w = write(fd, out, n);
            if (w < 0 && errno != EAGAIN && errno != EINTR) {
                perror("write");
                return -1;
            }
            if (w > 0)
                sent += (size_t)w;
        }
    }
    double took = now() - start;
    printf("bench stream_mb_per_s=%.3f (%zu bytes echoed identical in %.2f s, window %zu)\n",
           total / took / 1e6, total, took, window);
    return 0;
}

int main(int argc, char** argv)
{
    size_t total = 1 << 20, window = 32 << 10;
    double rtSeconds = 3, timeout = 20;
    int opt;
    while ((opt = getopt(argc, argv, "n:w:r:t:")) != -1) {
        switch (opt) {
        case 'n': total = strtoul(optarg, NULL, 0); break;
        case 'w': window = strtoul(optarg, NULL, 0); break;
        case 'r': rtSeconds = atof(optarg); break;
        case 't': timeout = atof(optarg); break;
        default:
            fprintf(stderr, "usage: %s DEVICE [-n BYTES] [-w WINDOW] [-r SECONDS] [-t SECONDS]\n", argv[0]);
            return 2;
        }
    }
    if (optind != argc - 1 || window == 0) {
        fprintf(stderr, "usage: %s DEVICE [-n BYTES] [-w WINDOW] [-r SECONDS] [-t SECONDS]\n", argv[0]);
        return 2;
    }
    int fd = open(argv[optind], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        perror(argv[optind]);
        return 1;
    }
    /* Raw: no echo by the line discipline, no translation, every byte as it comes. */
    struct termios t;
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        tcsetattr(fd, TCSANOW, &t);
    }
    tcflush(fd, TCIOFLUSH);
    int rc = 0;
    if (rtSeconds > 0 && roundTrips(fd, rtSeconds, timeout))
        rc = 1;
    if (!rc && total > 0 && stream(fd, total, window, timeout))
        rc = 1;
    close(fd);
    return rc;
}
