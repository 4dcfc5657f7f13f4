/* The libmodbus RTU client for the benchmark: reads 10 holding registers from address 5 of unit 1
 * over a serial line for SECONDS and checks the first value (5).
 *   libmodbus_rtu DEVICE BAUD SECONDS
 * Prints "start" as the timed window opens, then "count N seconds T cpu C" (C: this process's
 * CPU seconds in the window). */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static double cpu_seconds(void) {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

static int read_once(modbus_t* ctx) {
  uint16_t values[10];
  if (modbus_read_registers(ctx, 5, 10, values) != 10) {
    fprintf(stderr, "libmodbus_rtu: read failed: %s\n", modbus_strerror(errno));
    return 0;
  }
  if (values[0] != 5) {
    fprintf(stderr, "libmodbus_rtu: register 5 holds %u\n", values[0]);
    return 0;
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: libmodbus_rtu DEVICE BAUD SECONDS\n");
    return 64;
  }
  modbus_t* ctx = modbus_new_rtu(argv[1], atoi(argv[2]), 'N', 8, 1);
  if (ctx == NULL) return 1;
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) < 0) {
    fprintf(stderr, "libmodbus_rtu: %s: %s\n", argv[1], modbus_strerror(errno));
    return 1;
  }
  int ok = 1;
  for (int i = 0; i < 20 && ok; ++i) ok = read_once(ctx);
  printf("start\n");
  fflush(stdout);
  long count = 0;
  const double start = now(), end = start + atof(argv[3]), cpu_start = cpu_seconds();
  while (ok && now() < end) count += ok = read_once(ctx);
  const double elapsed = now() - start, cpu = cpu_seconds() - cpu_start;
  modbus_close(ctx);
  modbus_free(ctx);
  if (!ok) return 1;
  printf("count %ld seconds %.6f cpu %.6f\n", count, elapsed, cpu);
  return 0;
}
