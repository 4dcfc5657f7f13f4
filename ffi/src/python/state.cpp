// The binding's state and its creation, in the order the module presents its names.
#include "python/state.hpp"

#include "python/bridge.hpp"
#include "python/client/classes.hpp"
#include "python/enums.hpp"
#include "python/errors.hpp"
#include "python/gateway/classes.hpp"
#include "python/server/app.hpp"
#include "python/server/app_bridge.hpp"
#include "python/server/classes.hpp"
#include "python/server/store.hpp"

namespace tessaly::py {

State& state() {
  static State the_state;
  return the_state;
}

int init_state() {
  State& st = state();
  if (st.ready) return 0;
  if (!create_exception_classes(st) || !create_enum_types(st) || !create_bridge_types(st) ||
      !create_client_types(st) || !create_app_types(st) || !create_app_bridge_types(st) ||
      !create_store_types(st) || !create_server_types(st) || !create_gateway_types(st))
    return -1;
  st.ready = true;
  return 0;
}

}  // namespace tessaly::py
