/* The floor of one request and answer on loopback: a 12-byte request (an MBAP header and a read
 * of 10 holding registers) and a 29-byte answer between two processes' blocking TCP sockets,
 * TCP_NODELAY on both, nothing else done.
 *   pingpong SECONDS
 * Prints "start" as the timed window opens, then "count N seconds T cpu C" (C: the asking
 * process's CPU seconds in the window). */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <unistd.h>
#include "clocks.h"

enum { REQUEST = 12, ANSWER = 29 };

// Reads exactly len bytes; 0 on end of stream or error.
static int read_all(int fd, char* buffer, int len) {
  for (int got = 0; got < len;) {
    const ssize_t n = read(fd, buffer + got, len - got);
    if (n <= 0) return 0;
    got += n;
  }
  return 1;
}

// One request out and its answer back.
static int exchange(int fd, char* buffer) {
  return write(fd, buffer, REQUEST) == REQUEST && read_all(fd, buffer, ANSWER);
}

static void no_delay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: pingpong SECONDS\n");
    return 64;
  }
  const double seconds = atof(argv[1]);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t length = sizeof address;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) < 0 || listen(listener, 1) < 0 ||
      getsockname(listener, (struct sockaddr*)&address, &length) < 0) {
    perror("pingpong");
    return 1;
  }
  const pid_t child = fork();
  if (child == 0) {
    const int fd = accept(listener, NULL, NULL);
    char buffer[ANSWER] = {0};
    no_delay(fd);
    while (read_all(fd, buffer, REQUEST))
      if (write(fd, buffer, ANSWER) != ANSWER) break;
    _exit(0);
  }
  close(listener);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) < 0) {
    perror("pingpong");
    return 1;
  }
  no_delay(fd);
  char buffer[ANSWER] = {0};
  long count = 0;
  int ok = 1;
  for (int i = 0; i < 200 && ok; ++i) ok = exchange(fd, buffer);
  printf("start\n");
  fflush(stdout);
  const double start = now(), end = start + seconds, cpu_start = cpu_seconds();
  while (ok && now() < end) count += ok = exchange(fd, buffer);
  const double elapsed = now() - start, cpu = cpu_seconds() - cpu_start;
  close(fd);
  waitpid(child, NULL, 0);
  if (!ok) return 1;
  printf("count %ld seconds %.6f cpu %.6f\n", count, elapsed, cpu);
  return 0;
}
