// CoilState and SerialMode: closed two-member enumerations with cached members.
#pragma once

#include <optional>

#include "data_unit/common/pdu.hpp"
#include "models/coil/model.hpp"
#include "python/ref.hpp"
#include "python/state.hpp"

namespace tessaly::py {

// Creates both types and their members into the state; false with an error set.
bool create_enum_types(State& state);

// New references to the cached members.
Ref coil_state_member(core::CoilState state);
Ref serial_mode_member(core::SerialMode mode);

// Accepts only CoilState members; anything else raises TypeError as argument parsing does.
std::optional<core::CoilState> coil_state_from(PyObject* object, const char* argument);

// A SerialMode member or the texts "rtu"/"ascii" in any case; otherwise ModbusConfigError.
std::optional<core::SerialMode> parse_serial_mode(PyObject* object);

}  // namespace tessaly::py
