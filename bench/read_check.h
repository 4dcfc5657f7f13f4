/* One checked read of the benchmark's libmodbus peers: 10 holding registers from address 5, the
 * first of which must hold 5. Returns 1 on success; reports a failure on stderr as `who`. */
#pragma once

#include <errno.h>
#include <modbus.h>
#include <stdio.h>

static inline int read_checked(modbus_t* ctx, const char* who) {
  uint16_t values[10];
  if (modbus_read_registers(ctx, 5, 10, values) != 10) {
    fprintf(stderr, "%s: read failed: %s\n", who, modbus_strerror(errno));
    return 0;
  }
  if (values[0] != 5) {
    fprintf(stderr, "%s: register 5 holds %u\n", who, values[0]);
    return 0;
  }
  return 1;
}
