// The diagnostic tree driven as timelines: each case is a sequence of
// raises and clears with stamps, and the forest and callbacks it must leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "diagnostic_center/diag_tree.h"

namespace {

using diag_tree::DiagTree;
using diagnostic_center::EventConfig;
using diagnostic_center::EventConfigMap;

// Both constants are nanoseconds: every stamp in these cases is in nanoseconds, while the window
// passed to Config and CheckTimeStamp is in whole milliseconds.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

// Sets only the id, the cause and the window. The default of 500 ms gives the boundary cases
// below: a dependent 500.999999 ms after its cause still links, and one 501 ms after does not.
EventConfig Config(int32_t id, int32_t root_cause, int64_t window_ms = 500) {
  EventConfig c;
  c.event_id = id;
  c.root_cause = root_cause;
  c.root_cause_time_dis = window_ms;
  return c;
}

// 1 is its own root; 2 depends on 1, 3 on 2; 10 and 11 name each other;
// 30 -> 31 -> 32 -> 30 is a ring of three; 20 depends on an id that is not
// configured; -7 depends on 1.
EventConfigMap TestConfig() {
  // Each case builds its own DiagTree from this one table, so the table itself is never changed by
  // a timeline.
  EventConfigMap m;
  for (const EventConfig& c :
       {Config(1, 1), Config(2, 1), Config(3, 2), Config(10, 11), Config(11, 10), Config(30, 31),
        Config(31, 32), Config(32, 30), Config(20, 99), Config(-7, 1)}) {
    // Keys are the id's bit pattern as uint32_t, so -7 sits under 4294967289. A second entry with
    // the same key would replace the first.
    m[static_cast<uint32_t>(c.event_id)] = c;
  }
  return m;
}

// One call into the tree. time_ns is the event's own stamp, not the moment of the call, so stamps
// within a timeline may go backwards.
struct Step {
  char op;  // 'R' raise, 'C' clear
  int32_t id;
  int64_t time_ns;
};

// Expected outcome of one timeline. The roots plus every key of parents must be exactly the
// current failures, as the check after the calls demands.
struct TimelineCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<int32_t> roots;          // sorted
  std::map<int32_t, int32_t> parents;  // child -> parent
  // Compared as a whole ordered list, so it checks the callback order and also that repeated
  // raises and clears of unknown ids add nothing.
  std::vector<std::string> callbacks;  // "push <id> <t>" / "remove <id> <t>"
};

// Each case starts from a fresh tree. The window check only limits a dependent raised after its
// cause, so a dependent raised earlier always links: 2 at 1 s is adopted by 1 raised at 3600 s.
std::vector<TimelineCase> Cases() {
  return {
      {"dependent within its window hangs under the cause (500.999999 ms passes)",
       {{'R', 1, 0}, {'R', 2, 500 * kMs + 999999}},
       {1},
       {{2, 1}},
       {"push 1 0", "push 2 500999999"}},
      {"dependent 501 ms after the cause stays a root",
       {{'R', 1, 0}, {'R', 2, 501 * kMs}},
       {1, 2},
       {},
       {"push 1 0", "push 2 501000000"}},
      {"earlier dependent is adopted by a later cause, by any amount",
       {{'R', 2, 1 * kSec}, {'R', 1, 3600 * kSec}},
       {1},
       {{2, 1}},
       {"push 2 1000000000", "push 1 3600000000000"}},
      {"late dependent is adopted at a repeated raise of the cause",
       {{'R', 1, 0}, {'R', 2, 2 * kSec}, {'R', 1, 1800 * kMs}},
       {1},
       {{2, 1}},
       {"push 1 0", "push 2 2000000000"}},
      {"late dependent links at its own repeated raise",
       {{'R', 1, 10 * kSec}, {'R', 2, 20 * kSec}, {'R', 2, 10 * kSec + 300 * kMs}},
       {1},
       {{2, 1}},
       {"push 1 10000000000", "push 2 20000000000"}},
      {"a link is never tested again: the child's raise beyond the window keeps it",
       {{'R', 1, 0}, {'R', 2, 100 * kMs}, {'R', 2, 2 * kSec}},
       {1},
       {{2, 1}},
       {"push 1 0", "push 2 100000000"}},
      {"a link is never tested again: the cause's raise with an older stamp keeps it",
       {{'R', 1, 10 * kSec}, {'R', 2, 10 * kSec + 100 * kMs}, {'R', 1, 0}},
       {1},
       {{2, 1}},
       {"push 1 10000000000", "push 2 10100000000"}},
      {"repeated raise with an older stamp replaces the latest time (no maximum)",
       {{'R', 1, 10 * kSec}, {'R', 1, 0}, {'R', 2, 2 * kSec}},
       {1, 2},
       {},
       {"push 1 10000000000", "push 2 2000000000"}},
      {"repeated raises call nothing; the clear reports the first raise",
       {{'R', 1, 10 * kSec}, {'R', 1, 20 * kSec}, {'R', 1, 5 * kSec}, {'C', 1, 0}},
       {},
       {},
       {"push 1 10000000000", "remove 1 10000000000"}},
      {"negative stamps are sign-extended: 500 ms apart passes",
       {{'R', 1, -2 * kSec - 500 * kMs}, {'R', 2, -2 * kSec}},
       {1},
       {{2, 1}},
       {"push 1 -2500000000", "push 2 -2000000000"}},
      {"negative stamps: 510 ms apart fails",
       {{'R', 1, -2 * kSec - 500 * kMs}, {'R', 2, -1990 * kMs}},
       {1, 2},
       {},
       {"push 1 -2500000000", "push 2 -1990000000"}},
      {"negative event id is keyed by its bit pattern and links like any other",
       {{'R', 1, 0}, {'R', -7, 100 * kMs}, {'C', -7, 0}},
       {1},
       {},
       {"push 1 0", "push -7 100000000", "remove -7 100000000"}},
      {"clear of a parent makes its direct children roots, grandchildren stay",
       {{'R', 1, 0}, {'R', 2, 100 * kMs}, {'R', 3, 200 * kMs}, {'C', 1, 0}},
       {2},
       {{3, 2}},
       {"push 1 0", "push 2 100000000", "push 3 200000000", "remove 1 0"}},
      {"clear of a middle node: its parent loses it, its child becomes a root",
       {{'R', 1, 0}, {'R', 2, 100 * kMs}, {'R', 3, 200 * kMs}, {'C', 2, 0}},
       {1, 3},
       {},
       {"push 1 0", "push 2 100000000", "push 3 200000000", "remove 2 100000000"}},
      {"cleared child is linked again when its cause is raised again",
       {{'R', 1, 0}, {'R', 2, 100 * kMs}, {'C', 1, 0}, {'R', 1, 300 * kMs}},
       {1},
       {{2, 1}},
       {"push 1 0", "push 2 100000000", "remove 1 0", "push 1 300000000"}},
      {"a cleared dependent is not adopted by its cause raised afterwards",
       {{'R', 2, 0}, {'C', 2, 0}, {'R', 1, 100 * kMs}, {'C', 1, 0}},
       {},
       {},
       {"push 2 0", "remove 2 0", "push 1 100000000", "remove 1 100000000"}},
      {"clear of an unknown or not current id does nothing",
       {{'C', 5, 0}, {'C', 1, 0}, {'R', 1, 0}, {'C', 2, 0}},
       {1},
       {},
       {"push 1 0"}},
      {"raise of an unconfigured id makes no node", {{'R', 99, 0}}, {}, {}, {}},
      {"dependent of an unconfigured cause is a root", {{'R', 20, 0}}, {20}, {}, {"push 20 0"}},
      {"two failures naming each other: the later one hangs, no ring",
       {{'R', 10, 0}, {'R', 11, 100 * kMs}},
       {10},
       {{11, 10}},
       {"push 10 0", "push 11 100000000"}},
      {"two failures naming each other, later beyond its window: earlier hangs under it",
       {{'R', 10, 0}, {'R', 11, 2 * kSec}},
       {11},
       {{10, 11}},
       {"push 10 0", "push 11 2000000000"}},
      {"mended ring: clearing the root leaves the other a root",
       {{'R', 10, 0}, {'R', 11, 100 * kMs}, {'C', 10, 0}},
       {11},
       {},
       {"push 10 0", "push 11 100000000", "remove 10 0"}},
      {"ring of three is not closed",
       {{'R', 30, 0}, {'R', 31, 100 * kMs}, {'R', 32, 200 * kMs}},
       {31},
       {{30, 31}, {32, 30}},
       {"push 30 0", "push 31 100000000", "push 32 200000000"}},
  };
}

// std::to_string keeps the sign, which gives strings such as "push -7 100000000" and "push 1
// -2500000000".
std::string Name(int32_t id, int64_t t) { return std::to_string(id) + " " + std::to_string(t); }

// SCOPED_TRACE puts the case's name on any failure. A new tree per case keeps one timeline's nodes
// out of the next.
TEST(DiagTreeTimeline, Cases) {
  const EventConfigMap config = TestConfig();
  for (const TimelineCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    DiagTree tree(config);
    std::vector<std::string> calls;
    for (const Step& s : c.steps) {
      if (s.op == 'R') {
        // Push takes the stamp first and the id second. Its callback runs only for a failure not
        // already current, which the "repeated raises call nothing" case checks.
        tree.Push({s.time_ns, s.id}, [&](DiagTree::NodeInfo& i) {
          calls.push_back("push " + Name(i.event_id, i.time_ns));
        });
      } else {
        // Remove takes no stamp. The expected strings show that its callback sees the stored
        // first-raise stamp, so the 0 given to each clear appears only where the raise was itself
        // at 0.
        tree.Remove(s.id, [&](DiagTree::NodeInfo& i) {
          calls.push_back("remove " + Name(i.event_id, i.time_ns));
        });
      }
    }
    // GetRootIds has no order the test relies on, hence the sort before comparing with the sorted
    // expectation.
    std::vector<int32_t> roots = tree.GetRootIds();
    std::sort(roots.begin(), roots.end());
    EXPECT_EQ(roots, c.roots);
    EXPECT_EQ(calls, c.callbacks);

    // Every current failure is a root or hangs below one, exactly as listed.
    std::vector<int32_t> current = tree.GetCurFailureIds();
    // In the ring of three, roots {31} and links 30 -> 31 and 32 -> 30 must give current failures
    // {30, 31, 32}. Three parents would have meant a closed ring.
    std::sort(current.begin(), current.end());
    std::vector<int32_t> expected_current = c.roots;
    for (const auto& link : c.parents) expected_current.push_back(link.first);
    std::sort(expected_current.begin(), expected_current.end());
    EXPECT_EQ(current, expected_current);
    // ParentOf returns an optional. It must be empty for every root, and for a linked child it
    // must equal the listed parent.
    for (int32_t id : current) {
      auto link = c.parents.find(id);
      if (link == c.parents.end()) {
        EXPECT_FALSE(tree.ParentOf(id).has_value()) << "id " << id;
      } else {
        EXPECT_EQ(tree.ParentOf(id), link->second) << "id " << id;
      }
    }
  }
}

// 1 is raised at 5 s and again at 7 s. 2 at 5.1 s is earlier than the latest raise of 1, so it
// links. The snapshot must still show 1 with its first stamp of 5 s, not 7 s.
TEST(DiagTreeTimeline, SnapshotsCarryFirstRaiseAndEmptyTreeGivesNothing) {
  const EventConfigMap config = TestConfig();
  DiagTree tree(config);
  // An empty tree must give empty vectors from all three queries rather than fail.
  EXPECT_TRUE(tree.GetCurFailureIds().empty());
  EXPECT_TRUE(tree.GetRootIds().empty());
  EXPECT_TRUE(tree.GetNodeInfos().empty());
  auto none = [](DiagTree::NodeInfo&) {};
  tree.Push({5 * kSec, 1}, none);
  tree.Push({7 * kSec, 1}, none);
  tree.Push({5 * kSec + 100 * kMs, 2}, none);
  std::vector<DiagTree::NodeInfo> infos = tree.GetNodeInfos();
  std::sort(infos.begin(), infos.end(),
            [](const auto& a, const auto& b) { return a.event_id < b.event_id; });
  ASSERT_EQ(infos.size(), 2u);  // children are listed beside their root
  EXPECT_EQ(infos[0].event_id, 1);
  EXPECT_EQ(infos[0].time_ns, 5 * kSec);
  EXPECT_EQ(infos[1].event_id, 2);
  EXPECT_EQ(infos[1].time_ns, 5 * kSec + 100 * kMs);
}

// The gap sub - root is cut to whole milliseconds and passes when it is at most the window. 999999
// ns counts as 0 ms, so it passes a zero window, while 1 ms does not.
TEST(DiagTreeCheckTimeStamp, WholeMillisecondsOneSided) {
  struct Row {
    int64_t root, sub, window;
    bool pass;
  };
  // A -1 window fails a gap of 0 ms but passes a gap of -1 ms. -2 s and -1.5 s are 500 ms apart
  // and pass a 500 ms window, since the subtraction is the same for negative stamps.
  const Row rows[] = {
      {0, 500 * kMs + 999999, 500, true},
      {0, 501 * kMs, 500, false},
      {10 * kSec, 0, 0, true},  // earlier sub always passes
      {0, 0, 0, true},
      {0, 999999, 0, true},  // truncated to 0 ms
      {0, 1 * kMs, 0, false},
      {0, 0, -1, false},  // a negative window only passes earlier subs
      {0, -1 * kMs, -1, true},
      {-2 * kSec, -1500 * kMs, 500, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(DiagTree::CheckTimeStamp(r.root, r.sub, r.window), r.pass)
        << r.root << " " << r.sub << " " << r.window;
  }
}

}  // namespace
