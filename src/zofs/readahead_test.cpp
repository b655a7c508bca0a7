// The read-ahead window and the buffer budget on their own, without a drive.
#include <gtest/gtest.h>

#include <vector>

#include "zofs/read_pattern.h"
#include "zofs/slice_budget.h"

namespace zofs {
namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(ReadPattern, TheWindowGrowsWithASequentialReaderAndClosesOnASeek) {
  struct Step {
    int64_t ofst, len;
    int window;
  };
  const int64_t k128 = 128 * 1024;
  const std::vector<Step> steps = {
      {0, k128, 1},                          // a first read at the start: slice 1 entered
      {k128, k128, 1},                       // same slice: no growth
      {2 * k128, 4 * kMiB, 2},               // into slice 2
      {4 * kMiB, k128, 2},                   // a little out of order: still the stream
      {4 * kMiB + 2 * k128, 4 * kMiB, 4},    // into slice 3
      {8 * kMiB + 2 * k128, 4 * kMiB, 4},    // slice 4: the cap
      {12 * kMiB + 2 * k128, 4096, 4},       // same slice
      {40 * kMiB, 4096, 0},                  // a seek closes it
      {40 * kMiB + 4096, 4096, 0},           // sequential again, same slice
      {40 * kMiB + 8192, 4 * kMiB, 1},       // a new slice: it opens again
      {20 * kMiB, 4096, 0},                  // backwards
  };
  ReadPattern p(4 * kMiB);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(p.Note(steps[i].ofst, steps[i].len, 4), steps[i].window) << "step " << i;
  }
}

TEST(ReadPattern, RandomReadsGetNoWindow) {
  ReadPattern p(4 * kMiB);
  for (int64_t at : {77 * kMiB, 3 * kMiB + 17, 190 * kMiB, 12 * kMiB, 250 * kMiB, 30 * kMiB}) {
    EXPECT_EQ(p.Note(at, 4096, 8), 0) << at;
  }
}

class SliceBudgetTest : public ::testing::Test {
 protected:
  NodePtr File() {
    auto n = std::make_shared<node_t>();
    nodes_.push_back(n);
    return n;
  }
  bool Add(SliceBudget& budget, const NodePtr& n, int64_t k, bool demand,
           std::vector<SliceBudget::Victim>* evict) {
    auto b = std::make_shared<buf::Zobuf>(k);
    if (!budget.Admit(n, k, b, 4 * kMiB, demand, evict)) return false;
    n->bufmap[k] = b;
    return true;
  }
  std::vector<NodePtr> nodes_;
};

TEST_F(SliceBudgetTest, EvictsTheLeastRecentlyUsedThatNobodyWaitsOn) {
  SliceBudget budget(12 * kMiB);
  auto a = File(), b = File();
  std::vector<SliceBudget::Victim> evict;
  ASSERT_TRUE(Add(budget, a, 1, true, &evict));
  ASSERT_TRUE(Add(budget, a, 2, true, &evict));
  ASSERT_TRUE(Add(budget, b, 1, true, &evict));
  EXPECT_TRUE(evict.empty());
  EXPECT_EQ(budget.Used(), size_t{12 * kMiB});

  budget.Touch(a->bufmap[1].get());  // a:1 is now the most recent: a:2 is the oldest
  budget.Pin(a->bufmap[2].get());    // …but a reader waits on it
  ASSERT_TRUE(Add(budget, b, 2, true, &evict));
  ASSERT_EQ(evict.size(), 1u);
  EXPECT_EQ(evict[0].node, b);
  EXPECT_EQ(evict[0].slice, 1);
  b->bufmap.erase(1);

  // Nothing left to evict but pinned buffers: a reader's own slice goes over
  // the budget, read-ahead is refused and evicts nothing.
  budget.Pin(a->bufmap[1].get());
  budget.Pin(b->bufmap[2].get());
  evict.clear();
  EXPECT_FALSE(Add(budget, b, 3, false, &evict));
  EXPECT_TRUE(evict.empty());
  EXPECT_TRUE(Add(budget, b, 3, true, &evict));
  EXPECT_TRUE(evict.empty());
  EXPECT_EQ(budget.Used(), size_t{16 * kMiB});

  // Unpinned again, and buffers that left their node stop counting.
  budget.Unpin(a->bufmap[2].get());
  a->bufmap.erase(1);
  EXPECT_EQ(budget.Used(), size_t{12 * kMiB});
  ASSERT_TRUE(Add(budget, a, 4, true, &evict));
  ASSERT_EQ(evict.size(), 1u);
  EXPECT_EQ(evict[0].node, a);
  EXPECT_EQ(evict[0].slice, 2);
}

TEST_F(SliceBudgetTest, ReadAheadNeverEvictsItsOwnFile) {
  SliceBudget budget(8 * kMiB);
  auto a = File(), other = File();
  std::vector<SliceBudget::Victim> evict;
  ASSERT_TRUE(Add(budget, other, 1, true, &evict));
  ASSERT_TRUE(Add(budget, a, 1, true, &evict));
  ASSERT_TRUE(Add(budget, a, 2, false, &evict));  // evicts the other file's
  ASSERT_EQ(evict.size(), 1u);
  EXPECT_EQ(evict[0].node, other);
  other->bufmap.clear();
  evict.clear();
  EXPECT_FALSE(Add(budget, a, 3, false, &evict));  // only its own left
  EXPECT_TRUE(evict.empty());
}

}  // namespace
}  // namespace zofs
