// The asyncio bridge's deadline heap: entries come out earliest first, and any entry can leave
// from wherever it stands without breaking the order of the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

#include "python/deadline_heap.hpp"

namespace tessaly::py {
namespace {

struct Entry {
  std::ptrdiff_t heap_index = -1;
  int deadline = 0;
};

TEST(DeadlineHeap, RemovalsAnywhereKeepTheOrder) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<Entry> entries(1 + random() % 40);
    DeadlineHeap<Entry> heap;
    for (auto& e : entries) {
      e.deadline = static_cast<int>(random() % 20);  // ties included
      heap.push(&e);
    }
    std::vector<int> kept;
    for (auto& e : entries) {
      if (random() % 3 == 0) {
        EXPECT_TRUE(heap.remove(&e));
        EXPECT_EQ(e.heap_index, -1);
        EXPECT_FALSE(heap.remove(&e));  // a second removal does nothing
      } else {
        kept.push_back(e.deadline);
      }
    }
    std::sort(kept.begin(), kept.end());
    std::vector<int> out;
    while (!heap.empty()) {
      Entry* first = heap.front();
      out.push_back(first->deadline);
      ASSERT_TRUE(heap.remove(first));
    }
    EXPECT_EQ(out, kept);
  }
}

}  // namespace
}  // namespace tessaly::py
