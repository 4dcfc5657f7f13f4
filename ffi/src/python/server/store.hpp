// DataStore, the native server application, and DataTable, the view of one of its tables.
#pragma once

#include <memory>

#include "python/state.hpp"
#include "server/data_store.hpp"

namespace tessaly::py {

// The engine's data store behind a DataStore object; null for any other object.
std::shared_ptr<engine::ServerApplication> data_store_of(PyObject* object);

bool create_store_types(State& state);

}  // namespace tessaly::py
