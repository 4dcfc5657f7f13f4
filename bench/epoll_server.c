/* The least a Modbus TCP server can do per request, for the benchmark's server rows: one thread,
 * epoll, one recv() and one send() per request, TCP_NODELAY, no libraries. It answers a read of
 * holding registers (function 3) from a table valued by address, assumes a whole request per
 * recv() (true on loopback for one request at a time per connection) and checks nothing else.
 *   epoll_server PORT
 * Prints "ready" once it listens. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

enum { EVENTS = 64, REGISTERS = 10000, MAX_COUNT = 125 };

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: epoll_server PORT\n");
    return 64;
  }
  const int one = 1;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 256) != 0) {
    perror("epoll_server");
    return 1;
  }
  const int poller = epoll_create1(0);
  struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  printf("ready\n");
  fflush(stdout);
  struct epoll_event ready[EVENTS];
  unsigned char request[260], answer[9 + 2 * MAX_COUNT];
  for (;;) {
    const int n = epoll_wait(poller, ready, EVENTS, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == listener) {
        const int accepted = accept(listener, NULL, NULL);
        if (accepted < 0) continue;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct epoll_event readable = {.events = EPOLLIN, .data.fd = accepted};
        epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &readable);
        continue;
      }
      const ssize_t got = recv(fd, request, sizeof request, 0);
      if (got <= 0) {
        close(fd);
        continue;
      }
      const int start = request[8] << 8 | request[9], count = request[10] << 8 | request[11];
      if (got < 12 || request[7] != 3 || count < 1 || count > MAX_COUNT ||
          start + count > REGISTERS)
        continue;
      memcpy(answer, request, 4);  // transaction and protocol ids
      answer[4] = 0;
      answer[5] = (unsigned char)(3 + 2 * count);
      answer[6] = request[6];
      answer[7] = 3;
      answer[8] = (unsigned char)(2 * count);
      for (int k = 0; k < count; ++k) {
        answer[9 + 2 * k] = (unsigned char)((start + k) >> 8);
        answer[10 + 2 * k] = (unsigned char)(start + k);
      }
      send(fd, answer, 9 + 2 * count, MSG_NOSIGNAL);
    }
  }
}
