/* A libmodbus TCP server for the benchmark: serves any number of connections from one thread
 * with poll(), holding and input registers 0..9999 valued by their address.
 *   libmodbus_server PORT [nodelay]
 * Each accepted connection gets TCP_NODELAY set with "nodelay" and explicitly cleared without
 * it, so the default is a server that keeps Nagle's algorithm on, as libmodbus leaves it.
 * Prints "ready" once it listens. */
#include <errno.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { MAX_FDS = 1024, REGISTERS = 10000 };

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: libmodbus_server PORT [nodelay]\n");
    return 64;
  }
  const int nodelay = argc > 2 && strcmp(argv[2], "nodelay") == 0;
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
  modbus_mapping_t* map = modbus_mapping_new(0, 0, REGISTERS, REGISTERS);
  if (ctx == NULL || map == NULL) return 1;
  for (int i = 0; i < REGISTERS; ++i) map->tab_registers[i] = map->tab_input_registers[i] = i;
  int listener = modbus_tcp_listen(ctx, 256);
  if (listener < 0) {
    fprintf(stderr, "libmodbus_server: %s\n", modbus_strerror(errno));
    return 1;
  }
  static struct pollfd fds[MAX_FDS];
  int nfds = 1;
  fds[0] = (struct pollfd){.fd = listener, .events = POLLIN};
  uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    if (poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    // Connections first, from the back, so that removing one only moves an already served slot.
    for (int i = nfds - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      modbus_set_socket(ctx, fds[i].fd);
      const int n = modbus_receive(ctx, query);
      if (n > 0) {
        modbus_reply(ctx, query, n, map);
      } else if (n < 0) {
        close(fds[i].fd);
        fds[i] = fds[--nfds];
      }
    }
    if (fds[0].revents & POLLIN) {
      const int fd = modbus_tcp_accept(ctx, &listener);
      if (fd < 0) continue;
      if (nfds == MAX_FDS) {
        close(fd);
        continue;
      }
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
      fds[nfds++] = (struct pollfd){.fd = fd, .events = POLLIN};
    }
  }
}
