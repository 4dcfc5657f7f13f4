/* The plain RTU device of the serial benchmark: answers every read of holding registers
 * addressed to one of its units (unit 1, or those listed) at once, with registers valued by
 * their address, and nothing else. No Modbus library and no inter-frame timing: the line's far
 * end sees the fastest device a pseudo-terminal allows, so the clients' own costs decide the
 * rates.
 *   rtu_responder DEVICE [UNIT,UNIT,...]
 * Prints "ready" once the line is open and raw. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { REQUEST = 8, MAX_QUANTITY = 125 };

static uint8_t answers_unit[256];  // the units this line's devices are

static uint16_t crc16(const uint8_t* data, int len) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

// Answers the 8-byte request at the start of `request` if it is a read of holding registers
// for unit 1. Returns the bytes consumed: the frame when its CRC holds (answered or not), else
// one byte, so that the responder finds the frames again after noise.
static int answer(int fd, const uint8_t* request) {
  if (crc16(request, REQUEST - 2) != (request[6] | request[7] << 8)) return 1;
  const int address = request[2] << 8 | request[3], quantity = request[4] << 8 | request[5];
  if (!answers_unit[request[0]] || request[1] != 3 || quantity < 1 || quantity > MAX_QUANTITY)
    return REQUEST;
  uint8_t frame[3 + 2 * MAX_QUANTITY + 2] = {request[0], 3, (uint8_t)(2 * quantity)};
  for (int i = 0; i < quantity; ++i) {
    const uint16_t value = (uint16_t)(address + i);
    frame[3 + 2 * i] = value >> 8;
    frame[4 + 2 * i] = value & 0xFF;
  }
  const int len = 3 + 2 * quantity;
  const uint16_t crc = crc16(frame, len);
  frame[len] = crc & 0xFF;
  frame[len + 1] = crc >> 8;
  if (write(fd, frame, len + 2) != len + 2) perror("rtu_responder");
  return REQUEST;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: rtu_responder DEVICE [UNIT,UNIT,...]\n");
    return 64;
  }
  if (argc == 3) {
    for (char* unit = strtok(argv[2], ","); unit; unit = strtok(NULL, ","))
      answers_unit[atoi(unit) & 0xFF] = 1;
  } else {
    answers_unit[1] = 1;
  }
  const int fd = open(argv[1], O_RDWR | O_NOCTTY);
  struct termios mode;
  if (fd < 0 || tcgetattr(fd, &mode) < 0) {
    perror(argv[1]);
    return 1;
  }
  cfmakeraw(&mode);
  tcsetattr(fd, TCSANOW, &mode);
  printf("ready\n");
  fflush(stdout);
  uint8_t buffer[512];
  int fill = 0;
  for (;;) {
    const ssize_t n = read(fd, buffer + fill, sizeof buffer - fill);
    if (n <= 0) return 0;
    fill += n;
    int used = 0;
    while (fill - used >= REQUEST) used += answer(fd, buffer + used);
    memmove(buffer, buffer + used, fill - used);
    fill -= used;
  }
}
