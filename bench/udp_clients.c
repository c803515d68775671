/* udp_clients: many UDP clients, each from a source port of its own, against one forwarder.
 *
 *   udp_clients HOST PORT N [wait_ms=3000] [flood_s=0] [max_s=120] [new_per_s=0] [hold_s=0]
 *
 * Opens N sockets bound to 127.0.0.1 with ports the kernel picks (N distinct source ports).
 * Round 0: one 64-byte datagram from every socket (every client is new to the forwarder),
 * back to back, or when new_per_s > 0 at that many new clients a second (sent in slices each
 * millisecond), then up to wait_ms for their answers (earlier when all are in):
 *   ROUND0 n=.. answered=.. send_s=.. last_answer_s=..
 * Then, for flood_s seconds, rounds 1, 2, ... from the same N sockets, each round one datagram
 * from every socket, back to back with no pause (a flood through the sessions of round 0),
 * answers read between the sends, and again up to wait_ms for the last answers:
 *   FLOOD rounds=.. sent=.. answered=.. rate_pps=.. flood_s=..
 * Finally:
 *   UDPCLIENTS n=.. sent=.. answered=.. clients_answered=.. misrouted=.. wrong_src=.. corrupt=..
 *              dup=.. senderr=.. elapsed_s=..
 * clients_answered: sockets that got at least one answer. An answer that reaches another
 * client's socket counts as misrouted, one from another address than HOST:PORT as wrong_src.
 * Then the sockets stay open for hold_s seconds or until SIGUSR1 (so that what they cost can be
 * read while they are there). Everything is bounded by max_s and hold_s. Traffic goes only to HOST:PORT (meant for 127.0.0.1).
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAGIC 0x55444343u
#define SIZE 64
#define MAX_ROUNDS 4096

struct hdr {
    uint32_t magic;
    uint32_t client;
    uint32_t round;
    uint32_t check;
};

static struct sockaddr_in target;
static int N, ep;
static int *fds;
static uint32_t *answers;     /* per client */
static uint8_t *seen;         /* per client, one bit per round */
static uint64_t answered, answered_r0, misrouted, wrong_src, corrupt, dups, senderr, sent;
static double t_last_r0;

static volatile sig_atomic_t released;
static void on_usr1(int sig) { (void)sig; released = 1; }

static double now_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static uint32_t checksum(uint32_t client, uint32_t round) { return (client * 2654435761u) ^ (round * 40503u) ^ MAGIC; }

static void drain(int timeout_ms, double t0)
{
    struct epoll_event evs[1024];
    int n = epoll_wait(ep, evs, 1024, timeout_ms);
    for (int k = 0; k < n; k++) {
        uint32_t i = evs[k].data.u32;
        for (;;) {
            char buf[2048];
            struct sockaddr_in from;
            socklen_t fl = sizeof from;
            ssize_t m = recvfrom(fds[i], buf, sizeof buf, 0, (struct sockaddr *)&from, &fl);
            if (m < 0) break;
            struct hdr h;
            if (m != SIZE) { corrupt++; continue; }
            memcpy(&h, buf, sizeof h);
            if (h.magic != MAGIC || h.round >= MAX_ROUNDS || h.check != checksum(h.client, h.round)) { corrupt++; continue; }
            if (from.sin_addr.s_addr != target.sin_addr.s_addr || from.sin_port != target.sin_port) wrong_src++;
            if (h.client != i) { misrouted++; continue; }
            uint8_t *bits = seen + (size_t)i * (MAX_ROUNDS / 8);
            if (bits[h.round / 8] & (1u << (h.round % 8))) { dups++; continue; }
            bits[h.round / 8] |= 1u << (h.round % 8);
            answers[i]++;
            answered++;
            if (h.round == 0) { answered_r0++; t_last_r0 = now_s() - t0; }
        }
    }
}

static void send_one(uint32_t i, uint32_t round)
{
    char buf[SIZE];
    struct hdr h = { MAGIC, i, round, checksum(i, round) };
    memset(buf, 0x5a, sizeof buf);
    memcpy(buf, &h, sizeof h);
    if (sendto(fds[i], buf, SIZE, 0, (struct sockaddr *)&target, sizeof target) != SIZE) senderr++;
    else sent++;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: udp_clients HOST PORT N [wait_ms=3000] [flood_s=0] [max_s=120] [new_per_s=0] [hold_s=0]\n");
        return 2;
    }
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(atoi(argv[2]));
    if (inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) return 2;
    N = atoi(argv[3]);
    int wait_ms = argc > 4 ? atoi(argv[4]) : 3000;
    double flood_s = argc > 5 ? atof(argv[5]) : 0;
    double max_s = argc > 6 ? atof(argv[6]) : 120;
    double new_per_s = argc > 7 ? atof(argv[7]) : 0;
    double hold_s = argc > 8 ? atof(argv[8]) : 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    sigaction(SIGUSR1, &sa, NULL);
    if (N <= 0) return 2;

    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < (rlim_t)N + 32) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    fds = calloc(N, sizeof *fds);
    answers = calloc(N, sizeof *answers);
    seen = calloc((size_t)N, MAX_ROUNDS / 8);
    ep = epoll_create1(0);
    if (!fds || !answers || !seen || ep < 0) { perror("setup"); return 1; }
    for (int i = 0; i < N; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (fd < 0) { fprintf(stderr, "socket %d: %s\n", i, strerror(errno)); return 1; }
        struct sockaddr_in me;
        memset(&me, 0, sizeof me);
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, (struct sockaddr *)&me, sizeof me) < 0) { fprintf(stderr, "bind %d: %s\n", i, strerror(errno)); return 1; }
        struct epoll_event ev = { .events = EPOLLIN, .data.u32 = (uint32_t)i };
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds[i] = fd;
    }

    double t0 = now_s(), end = t0 + max_s;
    /* round 0: every client is new */
    for (int i = 0; i < N; i++) {
        if (new_per_s > 0) {
            /* the i-th new client is due at i / new_per_s seconds */
            while (now_s() - t0 < i / new_per_s && now_s() < end) drain(1, t0);
        }
        send_one(i, 0);
        if ((i & 63) == 63) drain(0, t0);
    }
    double send_s = now_s() - t0;
    double r0_end = now_s() + wait_ms / 1000.0;
    if (r0_end > end) r0_end = end;
    while (answered_r0 < (uint64_t)N && now_s() < r0_end) drain(20, t0);
    printf("ROUND0 n=%d answered=%llu send_s=%.3f last_answer_s=%.3f\n", N, (unsigned long long)answered_r0, send_s, t_last_r0);
    fflush(stdout);

    if (flood_s > 0) {
        uint64_t sent0 = sent, ans0 = answered;
        double f0 = now_s(), f_end = f0 + flood_s;
        if (f_end > end) f_end = end;
        uint32_t round = 1;
        while (round < MAX_ROUNDS && now_s() < f_end) {
            for (int i = 0; i < N; i++) {
                send_one(i, round);
                if ((i & 63) == 63) drain(0, t0);
            }
            round++;
        }
        double f1 = now_s();
        double w_end = f1 + wait_ms / 1000.0;
        if (w_end > end) w_end = end;
        uint64_t want = sent;
        while (answered < want && now_s() < w_end) drain(20, t0);
        printf("FLOOD rounds=%u sent=%llu answered=%llu rate_pps=%.0f flood_s=%.3f\n", round - 1,
               (unsigned long long)(sent - sent0), (unsigned long long)(answered - ans0),
               (answered - ans0) / (f1 - f0), f1 - f0);
        fflush(stdout);
    }
    int clients_answered = 0;
    for (int i = 0; i < N; i++) clients_answered += answers[i] > 0;
    printf("UDPCLIENTS n=%d sent=%llu answered=%llu clients_answered=%d misrouted=%llu wrong_src=%llu corrupt=%llu dup=%llu senderr=%llu elapsed_s=%.3f\n",
           N, (unsigned long long)sent, (unsigned long long)answered, clients_answered,
           (unsigned long long)misrouted, (unsigned long long)wrong_src, (unsigned long long)corrupt,
           (unsigned long long)dups, (unsigned long long)senderr, now_s() - t0);
    fflush(stdout);
    double hold_end = now_s() + hold_s;
    while (!released && now_s() < hold_end) usleep(100000);
    return 0;
}
