/* quorv-demo: shows the library at work through its three exports only. It forwards TCP
 * port 1234 to 127.0.0.1:80 and UDP port 4321 to 127.0.0.1:5678, stops the UDP rule after
 * 20 seconds and keeps running (and the TCP rule with it) until it is killed. */
#define _POSIX_C_SOURCE 200809L  /* nanosleep */

#include <quorv.h>

#include <stdio.h>

#if defined(_WIN32)
#include <windows.h>

static void sleep_ms(long ms) { Sleep((DWORD)ms); }
#else
#include <time.h>

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}
#endif

int main(void) {
  if (quorv_init("demo") == -1) {
    printf("quorv_init error\n");
    return 0;
  }
  if (quorv_start("tcp", 1234, "127.0.0.1", 80) == -1) {
    printf("quorv_start error\n");
    return 0;
  }
  if (quorv_start("udp", 4321, "127.0.0.1", 5678) == -1) {
    printf("quorv_start error\n");
    return 0;
  }
  sleep_ms(20000);
  quorv_stop(4321);
  for (;;) sleep_ms(2000);
}
