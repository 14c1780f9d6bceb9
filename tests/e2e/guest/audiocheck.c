/* The in-guest check of the emulated USB audio device (tests/support/uac1_device.py),
 * talking to the kernel's ALSA PCM devices and usbfs directly (no alsa-lib in the guest):
 *
 *   qx-audiocheck play PCM FRAMES     plays FRAMES of the playback pattern (sample k is
 *                                     k mod 32767 + 1) at 48 kHz mono S16_LE, then 100 ms
 *                                     of silence, and waits until it has been played
 *   qx-audiocheck record PCM FRAMES   records FRAMES and checks the device's counting
 *                                     sequence (each sample one more than the last, mod
 *                                     65536): nothing lost, repeated or misplaced
 *   qx-audiocheck verdict USBDEV MIN  asks the device (vendor request 0x51) what it
 *                                     received; passes when the longest run of the playback
 *                                     pattern is at least MIN samples
 * Exit 0 when the check passes, 1 when it fails, 2 on usage errors. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <linux/usbdevice_fs.h>
#include <sound/asound.h>

enum { RATE = 48000, PATTERN_MAX = 0x7FFF, CHUNK = 4800, TAIL = RATE / 10 };

static struct snd_mask* mask(struct snd_pcm_hw_params* p, int n)
{
    return &p->masks[n - SNDRV_PCM_HW_PARAM_FIRST_MASK];
}

static struct snd_interval* interval(struct snd_pcm_hw_params* p, int n)
{
    return &p->intervals[n - SNDRV_PCM_HW_PARAM_FIRST_INTERVAL];
}

static void only(struct snd_pcm_hw_params* p, int n, unsigned bit)
{
    struct snd_mask* m = mask(p, n);
    memset(m->bits, 0, sizeof(m->bits));
    m->bits[bit / 32] = 1u << (bit % 32);
}

static void range(struct snd_pcm_hw_params* p, int n, unsigned lo, unsigned hi)
{
    struct snd_interval* i = interval(p, n);
    i->min = lo;
    i->max = hi;
    i->openmin = i->openmax = i->integer = i->empty = 0;
}

/* Opens the PCM device with 48 kHz mono S16_LE, 10-50 ms periods and a 100-500 ms
 * buffer, prepared to run. */
static int open_pcm(const char* path, int flags)
{
    int fd = open(path, flags);
    if (fd < 0) {
        fprintf(stderr, "open %s: %s\n", path, strerror(errno));
        return -1;
    }
    struct snd_pcm_hw_params p;
    memset(&p, 0, sizeof(p));
    for (int n = SNDRV_PCM_HW_PARAM_FIRST_MASK; n <= SNDRV_PCM_HW_PARAM_LAST_MASK; ++n)
        memset(mask(&p, n)->bits, 0xff, sizeof(mask(&p, n)->bits));
    for (int n = SNDRV_PCM_HW_PARAM_FIRST_INTERVAL; n <= SNDRV_PCM_HW_PARAM_LAST_INTERVAL; ++n)
        range(&p, n, 0, ~0u);
    only(&p, SNDRV_PCM_HW_PARAM_ACCESS, SNDRV_PCM_ACCESS_RW_INTERLEAVED);
    only(&p, SNDRV_PCM_HW_PARAM_FORMAT, SNDRV_PCM_FORMAT_S16_LE);
    only(&p, SNDRV_PCM_HW_PARAM_SUBFORMAT, SNDRV_PCM_SUBFORMAT_STD);
    range(&p, SNDRV_PCM_HW_PARAM_CHANNELS, 1, 1);
    range(&p, SNDRV_PCM_HW_PARAM_RATE, RATE, RATE);
    range(&p, SNDRV_PCM_HW_PARAM_PERIOD_TIME, 10000, 50000);
    range(&p, SNDRV_PCM_HW_PARAM_BUFFER_TIME, 100000, 500000);
    p.rmask = ~0u;
    if (ioctl(fd, SNDRV_PCM_IOCTL_HW_PARAMS, &p) < 0) {
        fprintf(stderr, "hw_params %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    printf("%s: period %u frames, buffer %u frames\n", path, interval(&p, SNDRV_PCM_HW_PARAM_PERIOD_SIZE)->min,
           interval(&p, SNDRV_PCM_HW_PARAM_BUFFER_SIZE)->min);
    if (ioctl(fd, SNDRV_PCM_IOCTL_PREPARE) < 0) {
        fprintf(stderr, "prepare %s: %s\n", path, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* The audio driver counts frames as played once they are queued to the device and stops
 * a drained stream with its last transfers still on the way (they are unlinked), so the
 * pattern is followed by silence that carries its tail out. */
static int play(const char* path, long frames)
{
    int fd = open_pcm(path, O_WRONLY);
    if (fd < 0)
        return 1;
    int16_t buf[CHUNK];
    double start = now();
    for (long done = 0; done < frames + TAIL;) {
        long n = frames + TAIL - done < CHUNK ? frames + TAIL - done : CHUNK;
        for (long i = 0; i < n; ++i)
            buf[i] = done + i < frames ? (int16_t)((done + i) % PATTERN_MAX + 1) : 0;
        for (long off = 0; off < n;) {
            struct snd_xferi x = {0, buf + off, (snd_pcm_uframes_t)(n - off)};
            if (ioctl(fd, SNDRV_PCM_IOCTL_WRITEI_FRAMES, &x) < 0) {
                fprintf(stderr, "write at frame %ld: %s%s\n", done + off, strerror(errno),
                        errno == EPIPE ? " (underrun)" : "");
                close(fd);
                return 1;
            }
            off += (long)x.result;
        }
        done += n;
    }
    if (ioctl(fd, SNDRV_PCM_IOCTL_DRAIN) < 0) {
        fprintf(stderr, "drain: %s\n", strerror(errno));
        close(fd);
        return 1;
    }
    double took = now() - start;
    printf("played %ld frames and %d of silence in %.2f s (%.2f s of audio)\n", frames, TAIL, took,
           (double)(frames + TAIL) / RATE);
    printf("bench play_realtime_ratio=%.2f\n", took / ((double)(frames + TAIL) / RATE));
    close(fd);
    return 0;
}

static int record(const char* path, long frames)
{
    int fd = open_pcm(path, O_RDONLY);
    if (fd < 0)
        return 1;
    uint16_t buf[CHUNK];
    long bad = 0, got = 0;
    uint16_t first = 0, expect = 0;
    double start = now();
    while (got < frames) {
        long n = frames - got < CHUNK ? frames - got : CHUNK;
        struct snd_xferi x = {0, buf, (snd_pcm_uframes_t)n};
        if (ioctl(fd, SNDRV_PCM_IOCTL_READI_FRAMES, &x) < 0) {
            fprintf(stderr, "read at frame %ld: %s%s\n", got, strerror(errno), errno == EPIPE ? " (overrun)" : "");
            close(fd);
            return 1;
        }
        for (long i = 0; i < (long)x.result; ++i) {
            if (got + i == 0)
                first = expect = buf[0];
            if (buf[i] != expect && bad++ < 5)
                fprintf(stderr, "frame %ld: sample %u, expected %u\n", got + i, buf[i], expect);
            expect = (uint16_t)(buf[i] + 1);
        }
        got += (long)x.result;
    }
    double took = now() - start;
    close(fd);
    printf("recorded %ld frames in %.2f s, first sample %u, %ld out of sequence\n", got, took, first, bad);
    printf("bench record_realtime_ratio=%.2f\n", took / ((double)frames / RATE));
    return bad == 0 ? 0 : 1;
}

static int verdict(const char* path, long min)
{
    int fd = open(path, O_RDWR);
    if (fd < 0) {
        fprintf(stderr, "open %s: %s\n", path, strerror(errno));
        return 1;
    }
    unsigned char answer[8] = {0};
    struct usbdevfs_ctrltransfer c = {0xC0, 0x51, 0, 0, sizeof(answer), 5000, answer};
    int n = ioctl(fd, USBDEVFS_CONTROL, &c);
    close(fd);
    if (n != (int)sizeof(answer)) {
        fprintf(stderr, "verdict request: %d (%s)\n", n, n < 0 ? strerror(errno) : "short answer");
        return 1;
    }
    uint32_t run = (uint32_t)answer[0] | (uint32_t)answer[1] << 8 | (uint32_t)answer[2] << 16 | (uint32_t)answer[3] << 24;
    uint32_t bytes = (uint32_t)answer[4] | (uint32_t)answer[5] << 8 | (uint32_t)answer[6] << 16 | (uint32_t)answer[7] << 24;
    printf("device received %u bytes, longest run of the playback pattern %u samples (want %ld)\n", bytes, run, min);
    return (long)run >= min ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s play|record PCM FRAMES | verdict USBDEV MIN\n", argv[0]);
        return 2;
    }
    alarm(120);  /* a stream that stops moving must not stall the scenario */
    long n = strtol(argv[3], NULL, 10);
    if (strcmp(argv[1], "play") == 0)
        return play(argv[2], n);
    if (strcmp(argv[1], "record") == 0)
        return record(argv[2], n);
    if (strcmp(argv[1], "verdict") == 0)
        return verdict(argv[2], n);
    fprintf(stderr, "unknown mode %s\n", argv[1]);
    return 2;
}
