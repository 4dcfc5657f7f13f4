// Raw, exclusive line set-up with arbitrary baud rates (termios2 with BOTHER).
#include "management/serial_line.hpp"

#include <asm/termbits.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tessaly::serial {

namespace {

// Starts from the line's current termios2, so settings not touched here stay as they were; fails
// on the first ioctl that fails, leaving errno set for the caller.
bool configure(int fd, const SerialConfig& config) {
  termios2 tio{};
  if (ioctl(fd, TCGETS2, &tio) < 0) return false;
  // Raw mode: no input processing, no output processing, no echo, no signals.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD);
  tio.c_cflag |= CREAD | CLOCAL | BOTHER;
  switch (config.data_bits) {
    case 5:
      tio.c_cflag |= CS5;
      break;
    case 6:
      tio.c_cflag |= CS6;
      break;
    case 7:
      tio.c_cflag |= CS7;
      break;
    // Any data_bits other than 5, 6 or 7 gives eight.
    default:
      tio.c_cflag |= CS8;
      break;
  }
  // Even parity is PARENB alone; odd also sets PARODD.
  if (config.parity != Parity::None) tio.c_cflag |= PARENB;
  if (config.parity == Parity::Odd) tio.c_cflag |= PARODD;
  if (config.stop_bits == 2) tio.c_cflag |= CSTOPB;
  // With BOTHER in place of a CBAUD code, these fields carry the rate as a plain number, so 250000
  // works as well as 9600.
  tio.c_ispeed = config.baud_rate;
  tio.c_ospeed = config.baud_rate;
  // The input speed's own code, shifted by IBSHIFT, is also set to BOTHER, so c_ispeed is used for
  // reading.
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD << IBSHIFT);
  tio.c_cflag |= BOTHER << IBSHIFT;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  return ioctl(fd, TCSETS2, &tio) == 0;
}

}  // namespace

int open_line(const SerialConfig& config) {
  const int fd = ::open(config.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -errno;
  if (ioctl(fd, TIOCEXCL) < 0 || !configure(fd, config)) {
    // errno is saved before close, which may overwrite it.
    const int error = errno;
    ::close(fd);
    return -error;
  }
  return fd;
}

// A disabled mode sends all-zero settings, which switches RS-485 off; unlike open_line, the errno
// returned is positive.
int set_rs485(int fd, const Rs485& mode) {
  serial_rs485 settings{};
  if (mode.enabled) {
    settings.flags = SER_RS485_ENABLED;
    if (mode.rts_on_send) settings.flags |= SER_RS485_RTS_ON_SEND;
    if (mode.rts_after_send) settings.flags |= SER_RS485_RTS_AFTER_SEND;
    settings.delay_rts_before_send = mode.delay_before_send_ms;
    settings.delay_rts_after_send = mode.delay_after_send_ms;
  }
  return ioctl(fd, TIOCSRS485, &settings) < 0 ? errno : 0;
}

// drain treats -1 and 0 alike, as a drained line.
int output_queue(int fd) {
  int queued = 0;
  return ioctl(fd, TIOCOUTQ, &queued) < 0 ? -1 : queued;
}

}  // namespace tessaly::serial
