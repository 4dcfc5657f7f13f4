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

#include "clocks.h"
#include "read_check.h"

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
  for (int i = 0; i < 20 && ok; ++i) ok = read_checked(ctx, "libmodbus_rtu");
  printf("start\n");
  fflush(stdout);
  long count = 0;
  const double start = now(), end = start + atof(argv[3]), cpu_start = cpu_seconds();
  while (ok && now() < end) count += ok = read_checked(ctx, "libmodbus_rtu");
  const double elapsed = now() - start, cpu = cpu_seconds() - cpu_start;
  modbus_close(ctx);
  modbus_free(ctx);
  if (!ok) return 1;
  printf("count %ld seconds %.6f cpu %.6f\n", count, elapsed, cpu);
  return 0;
}
