// A binary heap of entries ordered by deadline, earliest first, whose entries know their place
// (`heap_index`, -1 when out), so that one can leave the heap at once wherever it stands.
#pragma once

#include <cstddef>
#include <vector>

namespace tessaly::py {

// `Entry` has `std::ptrdiff_t heap_index` and an ordered `deadline`.
template <typename Entry>
class DeadlineHeap {
 public:
  bool empty() const { return heap_.empty(); }
  Entry* front() const { return heap_.front(); }

  void push(Entry* entry) {
    heap_.push_back(entry);
    sift_up(heap_.size() - 1);
  }

  // Takes `entry` out; false (nothing done) when it is not in the heap.
  bool remove(Entry* entry) {
    if (entry->heap_index < 0) return false;
    const auto i = static_cast<std::size_t>(entry->heap_index);
    Entry* last = heap_.back();
    heap_.pop_back();
    entry->heap_index = -1;
    if (last != entry) {
      place(i, last);
      sift_down(i);
      sift_up(static_cast<std::size_t>(last->heap_index));
    }
    return true;
  }

 private:
  void place(std::size_t i, Entry* entry) {
    heap_[i] = entry;
    entry->heap_index = static_cast<std::ptrdiff_t>(i);
  }

  void sift_up(std::size_t i) {
    Entry* entry = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (heap_[parent]->deadline <= entry->deadline) break;
      place(i, heap_[parent]);
      i = parent;
    }
    place(i, entry);
  }

  void sift_down(std::size_t i) {
    Entry* entry = heap_[i];
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && heap_[child + 1]->deadline < heap_[child]->deadline) ++child;
      if (entry->deadline <= heap_[child]->deadline) break;
      place(i, heap_[child]);
      i = child;
    }
    place(i, entry);
  }

  std::vector<Entry*> heap_;
};

}  // namespace tessaly::py
