// DataStore, the native server application, and DataTable, the view of one of its tables that
// Python indexes and slices.
#include "python/server/store.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/gil.hpp"
#include "python/types.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::py {

namespace {

using engine::Table;

// Indexed by the Table value cast to int, both here and in table_named's reverse cast, so the
// order must match Table's: coils, discrete inputs, holding, input.
constexpr const char* kTableNames[] = {"coils", "discrete_inputs", "holding", "input"};

// The observer's backlog when the store is made without `observer_backlog`: a few thousand
// calls ride out a burst of writes, and the memory they hold stays small.
constexpr std::size_t kDefaultObserverBacklog = 4096;
// The upper bound to_unsigned enforces on observer_backlog; zero is refused separately in
// store_new.
constexpr std::uint64_t kMaxObserverBacklog = 0x7FFFFFFF;

// Observer calls dropped at a full backlog, over every observer the store has had.
using DroppedCount = std::atomic<std::uint64_t>;

// Memory comes from tp_alloc, so the C++ members are built by placement new in store_new, not by a
// constructor. `dropped` is shared with every PythonObserver made from this object, so the count
// outlives observer replacement. `backlog` is fixed at construction and handed to each new
// observer.
struct StoreObject {
  PyObject_HEAD std::shared_ptr<engine::DataStore> store;
  std::shared_ptr<DroppedCount> dropped;
  std::size_t backlog;
};

// A view made by each access to a table attribute. `owner` keeps the DataStore object alive for as
// long as the view exists, and `store` points at the same engine store as the owner's.
struct TableObject {
  PyObject_HEAD PyObject* owner;  // the DataStore object (a strong reference)
  std::shared_ptr<engine::DataStore> store;
  Table table;
};

StoreObject* as_store(PyObject* self) {
  return reinterpret_cast<StoreObject*>(self);
}
TableObject* as_table(PyObject* self) {
  return reinterpret_cast<TableObject*>(self);
}
// Bit tables hold 0 or 1 in a 16-bit slot and show as bool to Python; register tables show as int.
bool is_bits(Table table) {
  return table == Table::Coils || table == Table::DiscreteInputs;
}

// The Python side of the write observer: writes are queued by the answering thread and the
// callable is called from a runtime task posted for them, with the GIL, after the answer has
// gone; a slow observer holds up no answer (the runtime adds workers while Python runs).
//
// The queue holds at most `backlog` calls: a client that writes faster than the observer
// returns would otherwise grow it without end. A write that finds it full is applied and
// answered all the same; only its call is dropped, and counted. Once Python has begun to exit,
// what is queued is dropped, and the call under way is the last.
class PythonObserver : public std::enable_shared_from_this<PythonObserver> {
 public:
  // Each call to set_observer makes a new one, so its queue and scheduled flag start empty. Only
  // the dropped counter carries over.
  PythonObserver(PyObject* callable, std::size_t backlog, std::shared_ptr<DroppedCount> dropped)
      : callable_(callable), backlog_(backlog), dropped_(std::move(dropped)) {}

  // Runs on the thread that answered the write, before Python is involved. It only queues and
  // posts, so the answer never waits on the callable. Example: with backlog 2 and three writes
  // before drain runs, the third is not queued and dropped goes from 0 to 1.
  void written(Table table, std::uint16_t address, std::vector<std::uint16_t> values) {
    std::lock_guard guard(mutex_);
    if (queue_.size() >= backlog_) {
      dropped_->fetch_add(1, std::memory_order_relaxed);
      return;
    }
    queue_.push_back({table, address, std::move(values)});
    // At most one drain task is pending per observer. Later writes only join the queue that the
    // pending task will empty.
    if (scheduled_) return;
    scheduled_ = true;
    // The posted task holds a shared_ptr to this observer, so the observer outlives a set_observer
    // that replaces it until its queue is drained.
    asio::post(engine::runtime(), [self = shared_from_this()] { self->drain(); });
  }

 private:
  struct Write {
    Table table;
    std::uint16_t address;
    std::vector<std::uint16_t> values;
  };

  // One call at a time off the queue, so the queue is exactly the calls not yet made.
  void drain() {
    // Gets the GIL only if the interpreter is still alive. If it does not, the queue is left as it
    // is.
    EngineGil gil(EngineGil::IfAlive{}, EngineGil::Deferred{});
    if (!gil) return;
    for (;;) {
      Write write;
      {
        // The empty check and the clearing of scheduled_ happen under the same lock that written()
        // takes. A write arriving after this point sees scheduled_ false and posts a fresh drain,
        // so no queued write is left without a task.
        std::lock_guard guard(mutex_);
        if (queue_.empty() || python_exiting()) {
          queue_.clear();
          scheduled_ = false;
          return;
        }
        // Only one write is taken at a time, and the lock is released before calling Python.
        // Writers keep queueing during a slow call, and the backlog limit applies to what is
        // really waiting.
        write = std::move(queue_.front());
        queue_.pop_front();
      }
      call(write);
    }
  }

  // Builds a fresh list per call, so the callable may keep or change it. An error building the
  // list or raised by the callable goes to sys.unraisablehook, and the drain loop continues with
  // the next write.
  void call(const Write& write) {
    PyObject* callable = callable_.get();
    Ref values = Ref::steal(PyList_New(static_cast<Py_ssize_t>(write.values.size())));
    if (!values) return python_call([&] { PyErr_WriteUnraisable(callable); });
    for (std::size_t i = 0; i < write.values.size(); ++i) {
      PyObject* item = is_bits(write.table) ? PyBool_FromLong(write.values[i])
                                            : PyLong_FromLong(write.values[i]);
      PyList_SET_ITEM(values.get(), static_cast<Py_ssize_t>(i), item);
    }
    Ref result = Ref::steal(python_call([&] {
      // The table name comes from kTableNames by the Table's index, and the address is passed as a
      // plain int.
      return PyObject_CallFunction(callable, "siO", kTableNames[static_cast<int>(write.table)],
                                   static_cast<int>(write.address), values.get());
    }));
    if (!result) python_call([&] { PyErr_WriteUnraisable(callable); });
  }

  // The observer's members: `callable_` is the Python callable, and `backlog_` is the queue limit
  // copied from the DataStore object. `mutex_` guards `queue_` and `scheduled_`, which are touched
  // by answering threads and by the drain task.
  EngineRef callable_;
  const std::size_t backlog_;
  std::shared_ptr<DroppedCount> dropped_;
  std::mutex mutex_;
  std::deque<Write> queue_;
  bool scheduled_ = false;
};

// Maps a name to its Table by position in kTableNames. A non-str falls through to the same
// ValueError as an unknown name; it does not raise a TypeError.
std::optional<Table> table_named(PyObject* name) {
  if (PyUnicode_Check(name)) {
    for (int i = 0; i < 4; ++i)
      if (PyUnicode_CompareWithASCIIString(name, kTableNames[i]) == 0) return static_cast<Table>(i);
  }
  PyErr_Format(PyExc_ValueError,
               "a table is 'coils', 'discrete_inputs', 'holding' or 'input', not %R", name);
  return std::nullopt;
}

// Checked before anything is installed, so a bad observer leaves the current one in place.
bool check_observer(PyObject* observer) {
  if (observer == Py_None || PyCallable_Check(observer)) return true;
  PyErr_Format(PyExc_TypeError, "observer must be callable or None, not %.50s",
               Py_TYPE(observer)->tp_name);
  return false;
}

// Sets the store's observer; the object's backlog and dropped count go with it.
void set_observer(StoreObject* self, PyObject* observer) {
  // None installs an empty function. Anything else is wrapped in a new PythonObserver whose lambda
  // owns it, and the old observer is released only as the store lets go of its function.
  engine::DataStore& store = *self->store;
  if (observer == Py_None) {
    store.set_observer({});
    return;
  }
  auto python = std::make_shared<PythonObserver>(observer, self->backlog, self->dropped);
  store.set_observer(
      [python](Table table, std::uint16_t address, std::vector<std::uint16_t> values) {
        python->written(table, address, std::move(values));
      });
}

// --- DataStore --------------------------------------------------------------------------------

PyObject* store_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The four sizes may be positional or keyword; `$` makes read_only, observer and
  // observer_backlog keyword-only.
  static const char* names[] = {"coils",     "discrete_inputs", "holding",          "input",
                                "read_only", "observer",        "observer_backlog", nullptr};
  PyObject* sizes[4] = {nullptr, nullptr, nullptr, nullptr};
  PyObject *read_only = nullptr, *observer = Py_None, *backlog_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOO$OOO:DataStore", const_cast<char**>(names),
                                   &sizes[0], &sizes[1], &sizes[2], &sizes[3], &read_only,
                                   &observer, &backlog_object))
    return nullptr;
  // Validation order: backlog, sizes, read-only names, observer. Each failure returns before
  // tp_alloc, so no half-built object is ever returned.
  std::size_t backlog = kDefaultObserverBacklog;
  if (backlog_object != nullptr) {
    auto value = to_unsigned(backlog_object, kMaxObserverBacklog, "observer_backlog");
    if (!value) return nullptr;
    if (*value == 0) {
      PyErr_SetString(PyExc_ValueError, "observer_backlog must be at least 1");
      return nullptr;
    }
    backlog = static_cast<std::size_t>(*value);
  }
  std::size_t counts[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    if (sizes[i] == nullptr) continue;
    // An omitted size stays 0, giving an empty table. A given one must fit engine::kMaxTableSize.
    auto value = to_unsigned(sizes[i], engine::kMaxTableSize, "table size");
    if (!value) return nullptr;
    counts[i] = *value;
  }
  auto store = std::make_shared<engine::DataStore>(
      engine::DataStoreSizes{counts[0], counts[1], counts[2], counts[3]});
  if (read_only != nullptr) {
    Ref iterator = Ref::steal(PyObject_GetIter(read_only));
    if (!iterator) return nullptr;
    // Each item must name a table. A repeated name just sets the same flag again. PyIter_Next
    // returns null both at the end and on error, hence the PyErr_Occurred check after the loop.
    while (Ref name = Ref::steal(PyIter_Next(iterator.get()))) {
      auto table = table_named(name.get());
      if (!table) return nullptr;
      store->set_read_only(*table, true);
    }
    if (PyErr_Occurred()) return nullptr;
  }
  if (!check_observer(observer)) return nullptr;
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return nullptr;
  auto* self = as_store(raw);
  // tp_alloc returns raw memory, so the shared_ptrs are constructed in place before anything reads
  // them.
  new (&self->store) std::shared_ptr<engine::DataStore>(std::move(store));
  new (&self->dropped) std::shared_ptr<DroppedCount>(std::make_shared<DroppedCount>(0));
  self->backlog = backlog;
  // Must follow the two lines above, since set_observer reads self->backlog and self->dropped.
  set_observer(self, observer);
  return raw;
}

// One getter serves all four table attributes. The closure carries the Table value stored in
// kStoreTables, and each access returns a new view.
PyObject* store_table(PyObject* self, void* closure) {
  auto* type = reinterpret_cast<PyTypeObject*>(state().data_table);
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return nullptr;
  auto* view = as_table(raw);
  view->owner = Ref::borrow(self).release();
  new (&view->store) std::shared_ptr<engine::DataStore>(as_store(self)->store);
  view->table = static_cast<Table>(reinterpret_cast<std::intptr_t>(closure));
  return raw;
}

PyObject* store_set_observer(PyObject* self, PyObject* observer) {
  if (!check_observer(observer)) return nullptr;
  set_observer(as_store(self), observer);
  Py_RETURN_NONE;
}

PyObject* store_observer_dropped(PyObject* self, void*) {
  // A relaxed load: the count only needs to be eventually accurate, and nothing else is ordered by
  // it.
  return PyLong_FromUnsignedLongLong(as_store(self)->dropped->load(std::memory_order_relaxed));
}

// A queue's or a file's values as an argument: None for none; false with an error set.
bool words_argument(PyObject* object, const char* what,
                    std::optional<std::vector<std::uint16_t>>& out) {
  // None leaves `out` empty, which the store's setters take as "remove".
  if (object == Py_None) return true;
  out = to_list<std::uint16_t>(object, what, to_u16);
  return out.has_value();
}

PyObject* store_set_fifo(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static constexpr const char* kNames[] = {"address", "values"};
  PyObject* a[2];
  if (!parse_args("set_fifo", args, nargs, kwnames, kNames, 2, a)) return nullptr;
  auto address = to_u16(a[0]);
  if (!address) return nullptr;
  std::optional<std::vector<std::uint16_t>> values;
  if (!words_argument(a[1], "values", values)) return nullptr;
  // The store returns false when it refuses the queue, and that is raised as
  // ModbusInvalidArgument.
  if (!as_store(self)->store->set_fifo(*address, std::move(values)))
    return raise_message(ExceptionClass::ModbusInvalidArgument,
                         "a FIFO queue holds at most 31 values");
  Py_RETURN_NONE;
}

// A FIFO queue or a file as Python sees it: a list of ints, or None when there is none.
PyObject* words_or_none(const std::optional<std::vector<std::uint16_t>>& words) {
  // Copies the store's words into a new list, so changing the list does not change the store.
  if (!words) Py_RETURN_NONE;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(words->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < words->size(); ++i)
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), PyLong_FromLong((*words)[i]));
  return list.release();
}

PyObject* store_fifo(PyObject* self, PyObject* address_object) {
  auto address = to_u16(address_object);
  if (!address) return nullptr;
  return words_or_none(as_store(self)->store->fifo(*address));
}

PyObject* store_set_file(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static constexpr const char* kNames[] = {"file_number", "records"};
  PyObject* a[2];
  if (!parse_args("set_file", args, nargs, kwnames, kNames, 2, a)) return nullptr;
  auto number = to_u16(a[0]);
  if (!number) return nullptr;
  std::optional<std::vector<std::uint16_t>> records;
  if (!words_argument(a[1], "records", records)) return nullptr;
  // The 10000-record limit is checked here, before the store is touched.
  if (records && records->size() > 10000)
    return raise_message(ExceptionClass::ModbusInvalidArgument,
                         "a file holds at most 10000 records");
  as_store(self)->store->set_file(*number, std::move(records));
  Py_RETURN_NONE;
}

PyObject* store_file(PyObject* self, PyObject* number_object) {
  auto number = to_u16(number_object);
  if (!number) return nullptr;
  return words_or_none(as_store(self)->store->file(*number));
}

PyObject* store_set_identification(PyObject* self, PyObject* objects) {
  // The whole dict is converted before the store is called, so a bad entry raises and leaves the
  // served objects unchanged.
  std::map<std::uint8_t, std::vector<std::uint8_t>> held;
  if (objects != Py_None) {
    if (!PyDict_Check(objects))
      return PyErr_Format(PyExc_TypeError, "objects must be a dict or None, not %.50s",
                          Py_TYPE(objects)->tp_name);
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(objects, &position, &key, &value)) {
      auto id = to_u8(key);
      if (!id) return nullptr;
      // A str is encoded to UTF-8. Anything else must support the buffer protocol (bytes,
      // bytearray, memoryview), or PyObject_GetBuffer raises.
      Ref bytes =
          PyUnicode_Check(value) ? Ref::steal(PyUnicode_AsUTF8String(value)) : Ref::borrow(value);
      if (!bytes) return nullptr;
      Py_buffer view;
      if (PyObject_GetBuffer(bytes.get(), &view, PyBUF_SIMPLE) < 0) return nullptr;
      const auto* begin = static_cast<const std::uint8_t*>(view.buf);
      // The bytes are copied before the buffer is released, so the store never refers to Python
      // memory.
      held[*id].assign(begin, begin + view.len);
      PyBuffer_Release(&view);
    }
  }
  if (!as_store(self)->store->set_identification(std::move(held)))
    return raise_message(ExceptionClass::ModbusInvalidArgument,
                         "a device-identification object holds at most 244 bytes");
  Py_RETURN_NONE;
}

// The closure of each table getter is its Table value packed into a pointer. observer_dropped has
// its own getter and ignores the closure.
PyGetSetDef kStoreTables[] = {
    {"coils", store_table, nullptr, "The coils, indexed by address (bool values).",
     reinterpret_cast<void*>(static_cast<std::intptr_t>(Table::Coils))},
    {"discrete_inputs", store_table, nullptr,
     "The discrete inputs, indexed by address (bool values).",
     reinterpret_cast<void*>(static_cast<std::intptr_t>(Table::DiscreteInputs))},
    {"holding", store_table, nullptr, "The holding registers, indexed by address.",
     reinterpret_cast<void*>(static_cast<std::intptr_t>(Table::HoldingRegisters))},
    {"input", store_table, nullptr, "The input registers, indexed by address.",
     reinterpret_cast<void*>(static_cast<std::intptr_t>(Table::InputRegisters))},
    {"observer_dropped", store_observer_dropped, nullptr,
     "The number of observer calls dropped because the observer's backlog was full (see\n"
     "``observer_backlog``), over every observer the store has had. Those writes were\n"
     "applied and answered as any other.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- DataTable --------------------------------------------------------------------------------

void table_dealloc(PyObject* self) {
  // Releases the strong reference to the DataStore object taken in store_table.
  Py_XDECREF(as_table(self)->owner);
  dealloc<TableObject>(self);
}

Py_ssize_t table_length(PyObject* self) {
  return static_cast<Py_ssize_t>(as_table(self)->store->size(as_table(self)->table));
}

// The addresses a key selects: start, count and step (an index selects one).
struct Selection {
  // `single` marks a plain index: table_get then returns one value, not a list, and table_set
  // writes one value.
  Py_ssize_t start, count, step;
  bool single;
  // The lowest address picked, and how many addresses from it the picks cover.
  Py_ssize_t first() const { return step > 0 ? start : start + (count - 1) * step; }
  // Example: a slice 8:2:-3 on 10 addresses gives start 8, count 2 and step -3. first() is 8 + 1 ×
  // -3 = 5, and span() is 1 × 3 + 1 = 4, covering addresses 5..8, of which 8 and 5 are picked.
  Py_ssize_t span() const { return count == 0 ? 0 : (count - 1) * (step > 0 ? step : -step) + 1; }
};

std::optional<Selection> select(PyObject* self, PyObject* key) {
  const Py_ssize_t length = table_length(self);
  if (PySlice_Check(key)) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return std::nullopt;
    // Clamps start and stop to the table as Python's own sequences do, so an out-of-range slice
    // selects fewer addresses or none, never an error.
    const Py_ssize_t count = PySlice_AdjustIndices(length, &start, &stop, step);
    return Selection{start, count, step, false};
  }
  // An int too large for Py_ssize_t raises IndexError, as an out-of-range index does.
  const Py_ssize_t index = PyNumber_AsSsize_t(key, PyExc_IndexError);
  if (index == -1 && PyErr_Occurred()) return std::nullopt;
  // Negative indices count from the end: on 10 addresses, -1 is 9, while 10 and -11 raise
  // IndexError.
  const Py_ssize_t at = index < 0 ? index + length : index;
  if (at < 0 || at >= length) {
    PyErr_SetString(PyExc_IndexError, "table address out of range");
    return std::nullopt;
  }
  return Selection{at, 1, 1, true};
}

PyObject* table_get(PyObject* self, PyObject* key) {
  auto selection = select(self, key);
  if (!selection) return nullptr;
  auto* view = as_table(self);
  const Py_ssize_t span = selection->span();
  const Py_ssize_t first = selection->first();
  // The whole span is read in one call, so every picked value comes from the same state of the
  // table. The picks are then taken out of that copy.
  std::vector<std::uint16_t> values(static_cast<std::size_t>(span));
  // An empty slice reads nothing and gives an empty list.
  if (span > 0) view->store->read(view->table, static_cast<std::size_t>(first), values);
  auto convert = [&](std::uint16_t value) {
    return is_bits(view->table) ? PyBool_FromLong(value) : PyLong_FromLong(value);
  };
  if (selection->single) return convert(values[0]);
  Ref list = Ref::steal(PyList_New(selection->count));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < selection->count; ++i) {
    const Py_ssize_t address = selection->start + i * selection->step;
    PyList_SET_ITEM(list.get(), i, convert(values[static_cast<std::size_t>(address - first)]));
  }
  return list.release();
}

// Bit tables accept any object by its truth, stored as 0 or 1. Register tables need an int that
// to_u16 accepts.
std::optional<std::uint16_t> value_for(Table table, PyObject* item) {
  if (is_bits(table)) {
    const int truth = PyObject_IsTrue(item);
    if (truth < 0) return std::nullopt;
    return static_cast<std::uint16_t>(truth);
  }
  return to_u16(item);
}

int table_set(PyObject* self, PyObject* key, PyObject* value) {
  // A null value means `del`, which would change the table's size.
  if (value == nullptr) {
    PyErr_SetString(PyExc_TypeError, "table addresses cannot be deleted");
    return -1;
  }
  auto selection = select(self, key);
  if (!selection) return -1;
  auto* view = as_table(self);
  if (selection->single) {
    auto one = value_for(view->table, value);
    if (!one) return -1;
    view->store->write(view->table, static_cast<std::size_t>(selection->start), {&*one, 1});
    return 0;
  }
  auto items = to_list<std::uint16_t>(value, "values",
                                      [&](PyObject* item) { return value_for(view->table, item); });
  if (!items) return -1;
  // Slice assignment must supply exactly one value per selected address. Example:
  // store.holding[0:4] = [1, 2] raises ValueError.
  if (static_cast<Py_ssize_t>(items->size()) != selection->count) {
    PyErr_Format(PyExc_ValueError,
                 "a table keeps its size: %zd values cannot be written to %zd addresses",
                 static_cast<Py_ssize_t>(items->size()), selection->count);
    return -1;
  }
  // A contiguous slice is written directly from the converted values.
  if (selection->step == 1) {
    view->store->write(view->table, static_cast<std::size_t>(selection->start), *items);
    return 0;
  }
  // A stepped slice: the span it covers, read and written back as one change of what it picks.
  const Py_ssize_t span = selection->span();
  // A count of 0 means nothing is picked, so nothing is written.
  if (span == 0) return 0;
  const Py_ssize_t first = selection->first();
  // update passes the current span, and only the picked addresses are overwritten. Example:
  // [0:6:2] covers span 5 from address 0 and sets addresses 0, 2 and 4, leaving 1 and 3 as they
  // were.
  view->store->update(
      view->table, static_cast<std::size_t>(first), static_cast<std::size_t>(span),
      [&](std::span<std::uint16_t> current) {
        for (Py_ssize_t i = 0; i < selection->count; ++i)
          current[static_cast<std::size_t>(selection->start + i * selection->step - first)] =
              (*items)[static_cast<std::size_t>(i)];
      });
  return 0;
}

// Iteration, and `in`, go through here (negative indices come adjusted).
PyObject* table_item(PyObject* self, Py_ssize_t index) {
  // The index becomes an int and goes through table_get. At the table's length it raises
  // IndexError, which ends iteration.
  Ref key = Ref::steal(PyLong_FromSsize_t(index));
  return key ? table_get(self, key.get()) : nullptr;
}

PyObject* table_repr(PyObject* self) {
  auto* view = as_table(self);
  // Example: a holding table of 100 addresses shows as <tessaly.DataTable holding of 100>.
  return PyUnicode_FromFormat("<tessaly.DataTable %s of %zd>",
                              kTableNames[static_cast<int>(view->table)], table_length(self));
}

PyObject* table_read_only(PyObject* self, void*) {
  auto* view = as_table(self);
  // Reports the flag set from store_new's read_only argument; there is no setter, so it cannot
  // change after construction.
  return PyBool_FromLong(view->store->read_only(view->table));
}

PyGetSetDef kTableState[] = {
    {"read_only", table_read_only, nullptr, "Whether clients' writes to this table are refused.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line and the `--` after it form the signature that CPython exposes as
// __text_signature__; the rest is the docstring.
constexpr const char* kStoreDoc =
    "DataStore(coils=0, discrete_inputs=0, holding=0, input=0, *, read_only=(), observer=None, "
    "observer_backlog=4096)\n"
    "--\n\n"
    "A server application that answers from four tables held in C++, without the\n"
    "interpreter lock: pass it as the ``app`` of any server. Each size (0..65536) is the\n"
    "number of addresses of that table; a request past a table's end is answered with\n"
    "exception 2. ``read_only`` names tables whose writes by clients are answered with\n"
    "exception 2. ``observer(table, address, values)`` is called after each write a client\n"
    "made, on a runtime thread, after the answer has gone.\n\n"
    "Calls wait in a queue of at most ``observer_backlog`` (at least 1) until the observer\n"
    "takes them. A write that finds the queue full is applied and answered as always, but\n"
    "its call is dropped and counted in ``observer_dropped``: clients never wait for the\n"
    "observer. Calls still queued when the interpreter exits are dropped.\n\n"
    "A subclass may define ``handle_*`` methods as a ModbusApp does: those requests\n"
    "are answered by them, the rest by the store.\n\n"
    "Python reads and writes the tables as sequences: ``store.holding[0:10]``,\n"
    "``store.coils[5] = True``. Each read or write is one change, which no request sees half\n"
    "made.";

}  // namespace

// Accepts a DataStore or a subclass of it. Any other object gives null with no Python error set,
// so callers can try other kinds of app.
std::shared_ptr<engine::ServerApplication> data_store_of(PyObject* object) {
  if (!PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(state().data_store)))
    return nullptr;
  return as_store(object)->store;
}

bool create_store_types(State& st) {
  static PyMethodDef store_methods[] = {
      method("set_observer", store_set_observer, METH_O, "set_observer($self, observer)",
             "Replace the write observer (None removes it)."),
      method("set_fifo", store_set_fifo, kFastKw, "set_fifo($self, address, values)",
             "Set the FIFO queue (at most 31 register values) that a read of the FIFO queue\n"
             "(function 24) at ``address`` answers; None removes it. A store with no queue\n"
             "answers that function with exception 1, an address without one with 2."),
      method("fifo", store_fifo, METH_O, "fifo($self, address)",
             "The FIFO queue at ``address`` as a list, or None."),
      method("set_file", store_set_file, kFastKw, "set_file($self, file_number, records)",
             "Set the records (register values, record n at index n, at most 10000) of file\n"
             "``file_number`` that reads and writes of file records (functions 20 and 21)\n"
             "reach; None removes it. Clients' writes change them in place. A store with no\n"
             "file answers those functions with exception 1, a file or record it does not\n"
             "hold with exception 2."),
      method("file", store_file, METH_O, "file($self, file_number)",
             "The records of file ``file_number`` as a list, or None."),
      method("set_device_identification", store_set_identification, METH_O,
             "set_device_identification($self, objects)",
             "Set the objects that reads of the device identification (function 43, MEI 14)\n"
             "answer: a dict of object id (0..255) to bytes or str (UTF-8), at most 244 bytes\n"
             "each, e.g. ``{0: \"Acme\", 1: \"PLC-1\", 2: \"1.0\"}``; None or {} serves none\n"
             "(exception 1). Streams (basic, regular, extended) carry as many objects as one\n"
             "answer holds and say where the next starts; an object read alone that is not\n"
             "held answers exception 2."),
      {nullptr, nullptr, 0, nullptr},
  };
  // DataStore is a base type, so subclasses can add handle_* methods. DataTable fills both the
  // mapping slots, for keys and slices, and the sequence slots, for len, iteration and `in`.
  // Because of the &&, DataTable is created only if DataStore was.
  return create_type(st.data_store, "tessaly.DataStore", sizeof(StoreObject),
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
                     {{Py_tp_new, reinterpret_cast<void*>(store_new)},
                      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<StoreObject>)},
                      {Py_tp_getset, kStoreTables},
                      {Py_tp_methods, store_methods},
                      {Py_tp_doc, const_cast<char*>(kStoreDoc)}}) &&
         create_type(
             st.data_table, "tessaly.DataTable", sizeof(TableObject), kFinalFlags,
             {{Py_tp_dealloc, reinterpret_cast<void*>(table_dealloc)},
              {Py_mp_length, reinterpret_cast<void*>(table_length)},
              {Py_sq_length, reinterpret_cast<void*>(table_length)},
              {Py_mp_subscript, reinterpret_cast<void*>(table_get)},
              {Py_sq_item, reinterpret_cast<void*>(table_item)},
              {Py_mp_ass_subscript, reinterpret_cast<void*>(table_set)},
              {Py_tp_repr, reinterpret_cast<void*>(table_repr)},
              {Py_tp_getset, kTableState},
              {Py_tp_doc, const_cast<char*>("A table of a DataStore, indexed by address.")}});
}

}  // namespace tessaly::py
