// The binding's one state.
#include "python/state.hpp"

namespace tessaly::py {

State& state() {
  static State the_state;
  return the_state;
}

}  // namespace tessaly::py
