// The asyncio bridge: per-loop completion queues, deadlines and connection watchers (blocking
// runs are in blocking.cpp).
#include "python/bridge.hpp"

#include <structmember.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <new>

#include <mutex>
#include <vector>

#include "python/deadline_heap.hpp"
#include "python/errors.hpp"
#include "python/state.hpp"
#include "python/types.hpp"
#include "runtime/runtime.hpp"

namespace tessaly::py {

namespace {

// ---------------------------------------------------------------------------------------------
// Per-loop completion queue: engine threads push finished operations without the GIL and wake
// the loop through an eventfd once per batch; the loop drains the batch on its own thread.

struct PendingOp;
struct LoopQueue;

// The queue whose loop is reading a connection on this thread right now: what is answered
// meanwhile is settled when the read ends, without the eventfd's wake-up.
thread_local LoopQueue* t_reading_queue = nullptr;

// Deadlines of the queue's operations, earliest first (a finished operation leaves the heap at
// once), served by one loop timer.
struct Deadlines {
  DeadlineHeap<PendingOp> heap;  // holds a reference to each entry
  // A weak reference to the loop's TimerHandle for the earliest deadline, if one is scheduled:
  // the handle holds the queue, so a strong one would keep both alive for good.
  PyObject* timer = nullptr;
  Clock::time_point timer_at{};
};

// Owned by its loop alone (through the eventfd's reader callback), so that it goes, eventfd
// and all, when the loop is closed; everything else refers to it weakly.
struct LoopQueue {
  PyObject_HEAD int event_fd;
  std::mutex* mutex;
  std::vector<PendingOp*>* ready;
  Deadlines* deadlines;  // loop thread only
  PyObject* loop_ref;    // weak reference to the loop
  PyObject* weak_refs;   // this queue's own weak references

  void push(PendingOp* op) {
    bool was_empty;
    {
      std::lock_guard lock(*mutex);
      was_empty = ready->empty();
      ready->push_back(op);
    }
    if (was_empty && t_reading_queue != this) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(event_fd, &one, sizeof one);
    }
  }
};

struct PendingOp {
  PyObject_HEAD PyObject* future;
  PyObject* queue;
  AsyncJob* job;
  bool engine_ref;            // the engine still owes a push (holds one reference to this object)
  std::ptrdiff_t heap_index;  // place in the queue's deadline heap (which holds a reference)
  Clock::time_point deadline;
};

void queue_dealloc(PyObject* self) {
  auto* queue = reinterpret_cast<LoopQueue*>(self);
  if (queue->weak_refs != nullptr) PyObject_ClearWeakRefs(self);
  if (queue->event_fd >= 0) ::close(queue->event_fd);
  delete queue->mutex;
  delete queue->ready;
  if (queue->deadlines) Py_XDECREF(queue->deadlines->timer);
  delete queue->deadlines;
  Py_XDECREF(queue->loop_ref);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

void op_release_engine_ref(PendingOp* op) {
  if (!op->engine_ref) return;
  op->engine_ref = false;
  Py_DECREF(reinterpret_cast<PyObject*>(op));
}

LoopQueue* queue_of(PendingOp* op) {
  return reinterpret_cast<LoopQueue*>(op->queue);
}

// Takes the operation out of its queue's heap (dropping the heap's reference) if it is there.
void leave_deadlines(PendingOp* op) {
  if (queue_of(op)->deadlines->heap.remove(op)) Py_DECREF(reinterpret_cast<PyObject*>(op));
}

// Makes sure the loop timer fires by the earliest deadline.
void schedule_expiry(LoopQueue* queue) {
  Deadlines& d = *queue->deadlines;
  if (d.heap.empty()) return;
  const auto earliest = d.heap.front()->deadline;
  if (d.timer != nullptr && d.timer_at <= earliest) return;
  if (d.timer != nullptr) {
    if (Ref timer = weak_target(d.timer)) {
      Ref ignored = Ref::steal(PyObject_CallMethod(timer.get(), "cancel", nullptr));
      if (!ignored) PyErr_Clear();
    }
    Py_CLEAR(d.timer);
  }
  Ref alive = weak_target(queue->loop_ref);  // weak references of ours: no error to clear
  if (!alive) return;
  PyObject* loop = alive.get();
  Ref expire = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(queue), "_expire"));
  if (!expire) {
    PyErr_WriteUnraisable(loop);
    return;
  }
  const double delay = std::chrono::duration<double>(earliest - Clock::now()).count();
  Ref timer = Ref::steal(
      PyObject_CallMethod(loop, "call_later", "dO", delay > 0 ? delay : 0.0, expire.get()));
  d.timer = timer ? PyWeakref_NewRef(timer.get(), nullptr) : nullptr;
  if (d.timer == nullptr) {
    PyErr_WriteUnraisable(loop);
    return;
  }
  d.timer_at = earliest;
}

// Sets the future's outcome unless it is already done (cancelled). With a null `result`, the
// pending exception is the outcome.
void settle(PendingOp* op, Ref result) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  if (!result) {
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) PyException_SetTraceback(value, traceback);
  }
  Ref error = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  const auto& names = state().names;
  Ref done = Ref::steal(PyObject_CallMethodNoArgs(op->future, names.done));
  if (!done) {
    PyErr_WriteUnraisable(op->future);
    return;
  }
  if (PyObject_IsTrue(done.get())) return;
  // CallMethodOneArg: a tuple result must not be taken for an argument list.
  Ref outcome =
      Ref::steal(result ? PyObject_CallMethodOneArg(op->future, names.set_result, result.get())
                        : PyObject_CallMethodOneArg(op->future, names.set_exception, error.get()));
  if (!outcome) PyErr_WriteUnraisable(op->future);
}

// Settles every operation the engine has finished (on the loop's thread).
void settle_ready(LoopQueue* queue) {
  std::vector<PendingOp*> batch;
  {
    std::lock_guard lock(*queue->mutex);
    batch.swap(*queue->ready);
  }
  for (PendingOp* op : batch) {
    leave_deadlines(op);
    settle(op, op->job->finish());
    op_release_engine_ref(op);
  }
  // The batch's storage serves the next one.
  batch.clear();
  std::lock_guard lock(*queue->mutex);
  if (queue->ready->empty()) queue->ready->swap(batch);
}

PyObject* queue_drain(PyObject* self, PyObject*) {
  auto* queue = reinterpret_cast<LoopQueue*>(self);
  std::uint64_t count;
  [[maybe_unused]] auto n = ::read(queue->event_fd, &count, sizeof count);
  settle_ready(queue);
  Py_RETURN_NONE;
}

void expire(PendingOp* op);

void enter_deadlines(LoopQueue* queue, PendingOp* op, Clock::time_point deadline) {
  op->deadline = deadline;
  Py_INCREF(op);  // the heap's reference
  queue->deadlines->heap.push(op);
}

// The loop timer: every operation whose deadline has passed times out, unless its answer has
// already arrived (then the answer wins).
PyObject* queue_expire(PyObject* self, PyObject*) {
  auto* queue = reinterpret_cast<LoopQueue*>(self);
  Deadlines& d = *queue->deadlines;
  Py_CLEAR(d.timer);
  const auto now = Clock::now();
  while (!d.heap.empty() && d.heap.front()->deadline <= now) {
    PendingOp* op = d.heap.front();
    Py_INCREF(op);
    leave_deadlines(op);
    // A request the engine held back for another's sake has a later deadline now.
    if (auto moved = op->job->deadline(); moved && *moved > now)
      enter_deadlines(queue, op, *moved);
    else
      expire(op);
    Py_DECREF(op);
  }
  schedule_expiry(queue);
  Py_RETURN_NONE;
}

PyMethodDef g_queue_methods[] = {
    {"_drain", queue_drain, METH_NOARGS, nullptr},
    {"_expire", queue_expire, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void op_dealloc(PyObject* self) {
  auto* op = reinterpret_cast<PendingOp*>(self);
  delete op->job;
  Py_XDECREF(op->future);
  Py_XDECREF(op->queue);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The future's done-callback, for jobs that stop on cancel.
PyObject* op_done(PyObject* self, PyObject* future) {
  auto* op = reinterpret_cast<PendingOp*>(self);
  Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (PyObject_IsTrue(cancelled.get())) {
    leave_deadlines(op);
    if (op->engine_ref && op->job->abandon()) op_release_engine_ref(op);
  }
  Py_RETURN_NONE;
}

PyMethodDef g_op_done = {"_done", op_done, METH_O, nullptr};

void expire(PendingOp* op) {
  if (!op->engine_ref) return;
  if (!op->job->time_out()) {
    // Sent again (a read retried after its time-out): the new attempt's deadline counts now.
    if (auto next = op->job->deadline(); next && *next > Clock::now()) {
      auto* queue = reinterpret_cast<LoopQueue*>(op->queue);
      enter_deadlines(queue, op, *next);
    }
    return;
  }
  Ref error =
      client_error_to_exception(engine::ClientError(engine::ClientErrorKind::RequestTimedOut));
  if (error) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    op->job->describe_failure();
  }
  settle(op, Ref());
  op_release_engine_ref(op);
}

LoopQueue* create_queue(PyObject* loop) {
  auto* queue = PyObject_New(LoopQueue, reinterpret_cast<PyTypeObject*>(state().loop_queue));
  if (queue == nullptr) return nullptr;
  queue->event_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  queue->mutex = new std::mutex;
  queue->ready = new std::vector<PendingOp*>;
  queue->deadlines = new Deadlines;
  queue->loop_ref = nullptr;
  queue->weak_refs = nullptr;
  Ref owned = Ref::steal(reinterpret_cast<PyObject*>(queue));
  queue->loop_ref = PyWeakref_NewRef(loop, nullptr);
  if (queue->loop_ref == nullptr) return nullptr;
  if (queue->event_fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  Ref drain = Ref::steal(PyObject_GetAttrString(owned.get(), "_drain"));
  if (!drain) return nullptr;
  Ref added =
      Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", queue->event_fd, drain.get()));
  if (!added) return nullptr;
  Ref weak = Ref::steal(PyWeakref_NewRef(owned.get(), nullptr));
  if (!weak || PyObject_SetItem(state().loop_queues, loop, weak.get()) < 0) return nullptr;
  return queue;  // alive while the loop keeps its reader
}

// The queue a weak reference leads to, if it is still there and serves `loop`.
LoopQueue* live_queue(PyObject* weak, PyObject* loop) {
  // Kept alive by its loop's reader while that loop lives; the loop is the caller's.
  Ref queue = weak_target(weak);  // weak references of ours: no error to clear
  if (!queue) return nullptr;
  auto* found = reinterpret_cast<LoopQueue*>(queue.get());
  Ref serves = weak_target(found->loop_ref);
  return serves.get() == loop ? found : nullptr;
}

// What this thread looked up last, kept in its Python thread state's dict under `key`: it goes
// when the thread ends (a thread_local would keep it for good). Null when there is none.
PyObject* thread_cache(PyObject* key) {
  PyObject* dict = PyThreadState_GetDict();
  PyObject* cached = dict ? PyDict_GetItemWithError(dict, key) : nullptr;
  if (cached == nullptr) PyErr_Clear();
  return cached;
}

void set_thread_cache(PyObject* key, PyObject* value) {
  PyObject* dict = PyThreadState_GetDict();
  if (dict == nullptr || PyDict_SetItem(dict, key, value) < 0) PyErr_Clear();
}

// The queue of `loop`, created (and its eventfd registered as a reader) on first use.
LoopQueue* queue_for(PyObject* loop) {
  // Most calls come from the loop used last on this thread; the cache (a weak reference) holds
  // nothing alive.
  PyObject* key = state().names.queue_cache_key;
  if (PyObject* last_queue = thread_cache(key))
    if (LoopQueue* found = live_queue(last_queue, loop)) return found;
  LoopQueue* found = nullptr;
  Ref existing = Ref::steal(PyObject_GetItem(state().loop_queues, loop));
  if (existing) {
    found = live_queue(existing.get(), loop);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
    PyErr_Clear();
  }
  if (found == nullptr) {
    found = create_queue(loop);
    if (found == nullptr) return nullptr;
  }
  Ref weak = Ref::steal(PyWeakref_NewRef(reinterpret_cast<PyObject*>(found), nullptr));
  if (!weak) return nullptr;
  set_thread_cache(key, weak.get());
  return found;
}

// The running loop of this thread (new reference), or nullptr with asyncio's own error.
// CPython 3.11 checks the process id with a system call on every lookup; the lookup is skipped
// while the thread's running-loop record is still the one seen last (any change of the running
// loop replaces that record). Interpreters without such a record always ask asyncio. The pair
// (record, loop) is held strongly, so that the record's address stays its own, in the thread's
// cache, which the thread takes with it when it ends.
PyObject* running_loop() {
  const auto& names = state().names;
  PyObject* record = thread_cache(names.running_loop_key);
  if (record != nullptr) {
    PyObject* cached = thread_cache(names.loop_cache_key);
    if (cached != nullptr && PyTuple_GET_ITEM(cached, 0) == record)
      return Py_NewRef(PyTuple_GET_ITEM(cached, 1));
  }
  PyObject* loop = PyObject_CallNoArgs(state().get_running_loop);
  if (loop == nullptr) return nullptr;
  if (record != nullptr) {
    Ref pair = Ref::steal(PyTuple_Pack(2, record, loop));
    if (pair)
      set_thread_cache(names.loop_cache_key, pair.get());
    else
      PyErr_Clear();
  }
  return loop;
}

// ---------------------------------------------------------------------------------------------
// A loop reading a connection itself: a watcher registered with loop.add_reader on a duplicate
// of the connection's descriptor, for as long as the engine grants the loop the reading.

struct Watcher {
  PyObject_HEAD std::shared_ptr<engine::DirectPath> path;
  LoopQueue* queue;  // a strong reference
  int fd;            // the duplicate; -1 once the watch has stopped
  std::uint64_t term;
};

// Closes the duplicate and lets the engine go. `unregister`: remove the reader from the running
// loop first (not when the loop is dropping the watcher itself).
void stop_watch(Watcher* watcher, bool unregister) {
  if (watcher->fd < 0) return;
  if (unregister) {
    Ref loop = Ref::steal(running_loop());
    Ref removed =
        loop ? Ref::steal(PyObject_CallMethod(loop.get(), "remove_reader", "i", watcher->fd))
             : Ref();
    if (!removed) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(watcher));
  }
  watcher->path->release_reader(watcher->term);
  ::close(watcher->fd);
  watcher->fd = -1;
  watcher->path.reset();
}

PyObject* watcher_read(PyObject* self, PyObject*) {
  auto* watcher = reinterpret_cast<Watcher*>(self);
  if (watcher->fd < 0) Py_RETURN_NONE;
  t_reading_queue = watcher->queue;
  const bool keep = watcher->path->read_for(watcher->term);
  t_reading_queue = nullptr;
  settle_ready(watcher->queue);
  if (!keep) stop_watch(watcher, true);
  Py_RETURN_NONE;
}

PyMethodDef g_watcher_methods[] = {
    {"_read", watcher_read, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void watcher_dealloc(PyObject* self) {
  auto* watcher = reinterpret_cast<Watcher*>(self);
  stop_watch(watcher, false);  // the loop is dropping its reader (closed)
  watcher->path.~shared_ptr();
  Py_XDECREF(reinterpret_cast<PyObject*>(watcher->queue));
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// A future of `loop`: asyncio's Future made directly for a loop whose class keeps asyncio's
// own create_future (which makes just that, but costs a Python frame per request), otherwise
// whatever the loop's create_future makes.
Ref new_future(PyObject* loop) {
  const State& st = state();
  thread_local PyObject* plain_type = nullptr;  // a strong reference: the address stays its own
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
  if (type != plain_type) {
    Ref create = Ref::steal(PyObject_GetAttr(type, st.names.create_future));
    if (!create) return {};
    if (create.get() == st.base_create_future) Py_XSETREF(plain_type, Py_NewRef(type));
  }
  if (type != plain_type)
    return Ref::steal(PyObject_CallMethodNoArgs(loop, st.names.create_future));
  PyObject* args[] = {loop};
  return Ref::steal(PyObject_Vectorcall(st.future_type, args, 0, st.loop_keyword));
}

// Offers `loop` (whose queue is `queue`) the reading of `path`'s connection; see make_awaitable.
// Leaves no exception set.
void offer_reading(PyObject* loop, LoopQueue* queue,
                   const std::shared_ptr<engine::DirectPath>& path) {
  auto claim = path->claim_reader(queue);
  if (!claim) return;
  auto* watcher = PyObject_New(Watcher, reinterpret_cast<PyTypeObject*>(state().watcher));
  if (watcher == nullptr) {
    ::close(claim->fd);
    path->release_reader(claim->term);
    PyErr_Clear();
    return;
  }
  new (&watcher->path) std::shared_ptr<engine::DirectPath>(path);
  watcher->queue = queue;
  Py_INCREF(reinterpret_cast<PyObject*>(queue));
  watcher->fd = claim->fd;
  watcher->term = claim->term;
  Ref owned = Ref::steal(reinterpret_cast<PyObject*>(watcher));
  Ref read = Ref::steal(PyObject_GetAttrString(owned.get(), "_read"));
  Ref added =
      read ? Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", watcher->fd, read.get()))
           : Ref();
  if (!added) {
    PyErr_Clear();
    stop_watch(watcher, false);
  }
}

}  // namespace

bool call_soon(PyObject* callable) {
  Ref loop = Ref::steal(running_loop());
  if (!loop) return false;
  Ref handle = Ref::steal(PyObject_CallMethodOneArg(loop.get(), state().names.call_soon, callable));
  return static_cast<bool>(handle);
}

Ref completed_future(PyObject* value) {
  Ref loop = Ref::steal(running_loop());
  if (!loop) return {};
  Ref future = new_future(loop.get());
  if (!future) return {};
  Ref set = Ref::steal(PyObject_CallMethodOneArg(future.get(), state().names.set_result, value));
  if (!set) return {};
  return future;
}

Ref make_awaitable(const JobStarter& start, const std::shared_ptr<engine::DirectPath>& reader) {
  Ref loop = Ref::steal(running_loop());
  if (!loop) return {};
  LoopQueue* queue = queue_for(loop.get());
  if (queue == nullptr) return {};
  Ref future = new_future(loop.get());
  if (!future) return {};
  auto* op = PyObject_New(PendingOp, reinterpret_cast<PyTypeObject*>(state().pending_op));
  if (op == nullptr) return {};
  Ref op_ref = Ref::steal(reinterpret_cast<PyObject*>(op));
  op->future = Ref(future).release();
  op->queue = Ref::borrow(reinterpret_cast<PyObject*>(queue)).release();
  op->job = nullptr;
  op->engine_ref = false;
  op->heap_index = -1;
  new (&op->deadline) Clock::time_point();

  Py_INCREF(op);  // the engine's reference, given back when the answer is drained
  op->engine_ref = true;
  std::unique_ptr<AsyncJob> job = start([queue, op] { queue->push(op); });
  if (!job) {
    op_release_engine_ref(op);
    settle(op, Ref());  // the starter's exception becomes the future's
    return future;
  }
  op->job = job.release();

  if (auto deadline = op->job->deadline()) {
    enter_deadlines(queue, op, *deadline);
    schedule_expiry(queue);
  }
  // A request needs no callback of its own: a cancelled future is never set, and the request is
  // given up when its answer arrives or at its deadline (a done-callback per request would cost
  // a loop callback per request). A listener run must stop at once.
  if (op->job->stop_on_cancel()) {
    Ref done = Ref::steal(PyCFunction_New(&g_op_done, op_ref.get()));
    Ref added =
        done ? Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", done.get()))
             : Ref();
    if (!added) return {};
  }
  if (reader) offer_reading(loop.get(), queue, reader);
  return future;
}

bool create_bridge_types(State& st) {
  static PyMemberDef queue_members[] = {
      {"__weaklistoffset__", T_PYSSIZET, offsetof(LoopQueue, weak_refs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr},
  };
  if (!create_type(st.loop_queue, "tessaly._LoopQueue", sizeof(LoopQueue),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                   {{Py_tp_dealloc, reinterpret_cast<void*>(queue_dealloc)},
                    {Py_tp_methods, g_queue_methods},
                    {Py_tp_members, queue_members}}) ||
      !create_type(st.pending_op, "tessaly._PendingOp", sizeof(PendingOp),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                   {{Py_tp_dealloc, reinterpret_cast<void*>(op_dealloc)}}) ||
      !create_type(st.watcher, "tessaly._Watcher", sizeof(Watcher),
                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                   {{Py_tp_dealloc, reinterpret_cast<void*>(watcher_dealloc)},
                    {Py_tp_methods, g_watcher_methods}}))
    return false;
  if (st.loop_queues != nullptr) return true;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  Ref weakref = Ref::steal(PyImport_ImportModule("weakref"));
  if (!asyncio || !weakref) return false;
  st.get_running_loop = PyObject_GetAttrString(asyncio.get(), "get_running_loop");
  st.ensure_future = PyObject_GetAttrString(asyncio.get(), "ensure_future");
  st.future_type = PyObject_GetAttrString(asyncio.get(), "Future");
  Ref base_loop = Ref::steal(PyObject_GetAttrString(asyncio.get(), "BaseEventLoop"));
  st.base_create_future =
      base_loop ? PyObject_GetAttrString(base_loop.get(), "create_future") : nullptr;
  st.loop_keyword = Py_BuildValue("(s)", "loop");
  if (!st.future_type || !st.base_create_future || !st.loop_keyword) return false;
  auto& n = st.names;
  n.create_future = PyUnicode_InternFromString("create_future");
  n.call_soon = PyUnicode_InternFromString("call_soon");
  n.set_result = PyUnicode_InternFromString("set_result");
  n.set_exception = PyUnicode_InternFromString("set_exception");
  n.done = PyUnicode_InternFromString("done");
  n.running_loop_key = PyUnicode_InternFromString("__asyncio_running_event_loop__");
  n.loop_cache_key = PyUnicode_InternFromString("tessaly.running_loop");
  n.queue_cache_key = PyUnicode_InternFromString("tessaly.loop_queue");
  if (!st.get_running_loop || !st.ensure_future || !n.create_future || !n.call_soon ||
      !n.set_result || !n.set_exception || !n.done || !n.running_loop_key || !n.loop_cache_key ||
      !n.queue_cache_key)
    return false;
  st.loop_queues = PyObject_CallMethod(weakref.get(), "WeakKeyDictionary", nullptr);
  return st.loop_queues != nullptr;
}

}  // namespace tessaly::py
