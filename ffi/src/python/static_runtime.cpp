// Linked into the extension only with the C++ runtime linked in (TESSALY_STATIC_LIBSTDCXX).
//
// libstdc++'s std::random_device, which the runtime's string and exception objects pull in,
// calls arc4random when the runtime was built on glibc 2.36 or newer; taken from the C library,
// that one call would make the module refuse every older system. The same kernel randomness
// from getrandom (glibc 2.25) serves it here instead; the definition stays inside the module.
#include <sys/random.h>

#include <cstdint>

extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
  }
  return value;
}
