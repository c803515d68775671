/* tcp_pingpong: one TCP session through a forwarder to an HTTP backend, kept busy with small
 * requests, to show whether it keeps relaying while something else loads the forwarder.
 *
 *   tcp_pingpong HOST PORT MAX_S [interval_us=1000] [timeout_ms=2000]
 *
 * Connects once and sends "HEAD /1k.bin" (keep-alive) on the same connection, the next one
 * interval_us after the previous answer, each answer awaited for at most timeout_ms. A
 * timeout, a close or a bad answer counts as a failure: the session is closed and a new one
 * opened (counted as a reconnect). Once a second it prints
 *   TICK t=<CLOCK_REALTIME s> reqs=<answered in this second> max_us=<slowest in it> fails=<so far>
 * and at the end (after MAX_S or on SIGUSR1 or SIGTERM)
 *   PINGPONG reqs=.. fails=.. reconnects=.. max_us=.. elapsed_s=..
 * Traffic goes only to HOST:PORT (meant for 127.0.0.1).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop;
static void on_sig(int s) { (void)s; stop = 1; }

static const char REQ[] = "HEAD /1k.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

static uint64_t mono_us(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000ull + ts.tv_nsec / 1000;
}

static double real_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int open_session(const struct sockaddr_in *to, int timeout_ms)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (const struct sockaddr *)to, sizeof *to) < 0 && errno != EINPROGRESS) { close(fd); return -1; }
    struct pollfd p = { fd, POLLOUT, 0 };
    int err = 0;
    socklen_t el = sizeof err;
    if (poll(&p, 1, timeout_ms) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) < 0 || err) { close(fd); return -1; }
    return fd;
}

/* 1: answered with 200, 0: failed */
static int request(int fd, int timeout_ms)
{
    if (write(fd, REQ, sizeof REQ - 1) != (ssize_t)sizeof REQ - 1) return 0;
    char buf[2048];
    int len = 0;
    uint64_t deadline = mono_us() + (uint64_t)timeout_ms * 1000;
    while (len < (int)sizeof buf - 1) {
        uint64_t t = mono_us();
        if (t >= deadline) return 0;
        struct pollfd p = { fd, POLLIN, 0 };
        int r = poll(&p, 1, (int)((deadline - t) / 1000) + 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return 0;
        len += n;
        buf[len] = 0;
        if (strstr(buf, "\r\n\r\n")) return !strncmp(buf, "HTTP/1.1 200", 12);
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: tcp_pingpong HOST PORT MAX_S [interval_us=1000] [timeout_ms=2000]\n");
        return 2;
    }
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
    double max_s = atof(argv[3]);
    int interval_us = argc > 4 ? atoi(argv[4]) : 1000;
    int timeout_ms = argc > 5 ? atoi(argv[5]) : 2000;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sig;
    sigaction(SIGUSR1, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    uint64_t t0 = mono_us(), end = t0 + (uint64_t)(max_s * 1e6), tick = t0 + 1000000;
    uint64_t reqs = 0, fails = 0, reconnects = 0, max_us = 0, tick_reqs = 0, tick_max = 0;
    int fd = open_session(&to, timeout_ms);
    if (fd < 0) fails++;
    while (!stop && mono_us() < end) {
        if (fd < 0) {
            usleep(100000);
            fd = open_session(&to, timeout_ms);
            if (fd < 0) { fails++; continue; }
            reconnects++;
        }
        uint64_t a = mono_us();
        if (request(fd, timeout_ms)) {
            uint64_t d = mono_us() - a;
            reqs++;
            tick_reqs++;
            if (d > max_us) max_us = d;
            if (d > tick_max) tick_max = d;
        } else {
            fails++;
            printf("FAIL t=%.3f after_us=%llu\n", real_s(), (unsigned long long)(mono_us() - a));
            fflush(stdout);
            struct linger l = { 1, 0 };
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            close(fd);
            fd = -1;
        }
        uint64_t t = mono_us();
        if (t >= tick) {
            printf("TICK t=%.3f reqs=%llu max_us=%llu fails=%llu\n", real_s(), (unsigned long long)tick_reqs,
                   (unsigned long long)tick_max, (unsigned long long)fails);
            fflush(stdout);
            tick_reqs = tick_max = 0;
            while (tick <= t) tick += 1000000;
        }
        if (interval_us > 0) usleep(interval_us);
    }
    if (fd >= 0) close(fd);
    printf("PINGPONG reqs=%llu fails=%llu reconnects=%llu max_us=%llu elapsed_s=%.3f\n", (unsigned long long)reqs,
           (unsigned long long)fails, (unsigned long long)reconnects, (unsigned long long)max_us, (mono_us() - t0) / 1e6);
    return 0;
}
