/* libmodbus TCP clients for the benchmark: CONNS connections, a thread each, read 10 holding
 * registers from address 5 in a loop for SECONDS and check the first value (5).
 *   libmodbus_client PORT CONNS SECONDS
 * Prints "start" once every connection is up and warmed and the timed window opens, then
 * "count N seconds T cpu C" as it closes: requests answered in the window, its length, and the
 * CPU seconds this process spent in it. Connections stay open until the process exits, so
 * neither the driver's measurements of a server nor this process's own include the teardown. */
#include <errno.h>
#include <modbus.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

#include "clocks.h"
#include "read_check.h"

enum { MAX_CONNS = 256, WARM_UP = 20 };

struct worker {
  pthread_t thread;
  modbus_t* ctx;
  long count;
  int failed;
};

static int g_port;
static double g_end;
static pthread_barrier_t g_ready, g_go, g_finished;

static void* run(void* arg) {
  struct worker* w = arg;
  w->ctx = modbus_new_tcp("127.0.0.1", g_port);
  w->failed = w->ctx == NULL || modbus_connect(w->ctx) < 0;
  if (!w->failed) {
    modbus_set_slave(w->ctx, 1);
    for (int i = 0; i < WARM_UP && !w->failed; ++i)
      w->failed = !read_checked(w->ctx, "libmodbus_client");
  }
  pthread_barrier_wait(&g_ready);
  pthread_barrier_wait(&g_go);
  while (!w->failed && now() < g_end) {
    if (read_checked(w->ctx, "libmodbus_client"))
      ++w->count;
    else
      w->failed = 1;
  }
  pthread_barrier_wait(&g_finished);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: libmodbus_client PORT CONNS SECONDS\n");
    return 64;
  }
  g_port = atoi(argv[1]);
  const int conns = atoi(argv[2]);
  const double seconds = atof(argv[3]);
  if (conns < 1 || conns > MAX_CONNS) return 64;
  static struct worker workers[MAX_CONNS];
  pthread_barrier_init(&g_ready, NULL, conns + 1);
  pthread_barrier_init(&g_go, NULL, conns + 1);
  pthread_barrier_init(&g_finished, NULL, conns + 1);
  for (int i = 0; i < conns; ++i) pthread_create(&workers[i].thread, NULL, run, &workers[i]);
  pthread_barrier_wait(&g_ready);
  // The workers read g_end only after the go barrier, which orders this write before their reads.
  const double start = now();
  g_end = start + seconds;
  const double cpu_start = cpu_seconds();
  pthread_barrier_wait(&g_go);
  printf("start\n");
  fflush(stdout);
  pthread_barrier_wait(&g_finished);
  const double elapsed = now() - start, cpu = cpu_seconds() - cpu_start;
  long total = 0;
  int failed = 0;
  for (int i = 0; i < conns; ++i) {
    total += workers[i].count;
    failed |= workers[i].failed;
  }
  if (failed) return 1;
  printf("count %ld seconds %.6f cpu %.6f\n", total, elapsed, cpu);
  return 0;
}
