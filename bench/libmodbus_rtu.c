/* libmodbus at both ends of an RTU line, for the serial benchmark.
 *   libmodbus_rtu server DEVICE BAUD          answers unit 1 from 100 holding registers
 *   libmodbus_rtu client DEVICE BAUD COUNT    reads 10 holding registers COUNT times, prints req/s
 */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int serve(modbus_t* ctx) {
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 100, 0);
  if (map == NULL) return 1;
  for (int i = 0; i < 100; ++i) map->tab_registers[i] = (uint16_t)i;
  printf("ready\n");
  fflush(stdout);
  uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
  for (;;) {
    const int n = modbus_receive(ctx, query);
    if (n > 0) modbus_reply(ctx, query, n, map);
    /* Noise and bad frames are dropped; the line itself never closes under us. */
  }
}

static int ask(modbus_t* ctx, int count) {
  uint16_t values[10];
  for (int i = 0; i < 200; ++i)
    if (modbus_read_registers(ctx, 0, 10, values) != 10) return 2;
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0; i < count; ++i)
    if (modbus_read_registers(ctx, 0, 10, values) != 10) return 2;
  clock_gettime(CLOCK_MONOTONIC, &end);
  const double seconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  printf("%.0f\n", count / seconds);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) return 64;
  modbus_t* ctx = modbus_new_rtu(argv[2], atoi(argv[3]), 'N', 8, 1);
  if (ctx == NULL) return 1;
  modbus_set_slave(ctx, 1);
  if (modbus_connect(ctx) < 0) {
    fprintf(stderr, "%s: %s\n", argv[2], modbus_strerror(errno));
    return 1;
  }
  const int rc =
      strcmp(argv[1], "server") == 0 ? serve(ctx) : ask(ctx, argc > 4 ? atoi(argv[4]) : 5000);
  modbus_close(ctx);
  modbus_free(ctx);
  return rc;
}
