// Cost of the diagnostic tree's writers as the number of current failures
// grows. Logging is switched off: the numbers are the tree's own work, not
// the console's.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "diagnostic_center/diag_tree.h"
#include "diagnostic_center/event_config.h"
#include "rclcpp/logging.hpp"

namespace {

using diag_tree::DiagTree;
using diagnostic_center::EventConfig;
using diagnostic_center::EventConfigMap;

constexpr int32_t kRootCause = 1;        // a root cause of every dependent
constexpr int32_t kFirstFailure = 1000;  // ids of the prefilled failures
constexpr int64_t kSecond = 1000000000;

void Quiet() { rclcpp::detail::set_default_log_level(rclcpp::detail::LOG_SEVERITY_WARN); }

EventConfig Config(int32_t id, int32_t root_cause) {
  EventConfig config;
  config.event_id = id;
  config.root_cause = root_cause;
  config.root_cause_time_dis = 500;
  config.description = "benchmark failure";
  return config;
}

// `count` prefilled failures plus one spare id (count + kFirstFailure) that
// the benchmark raises and clears. With `dependents` the prefilled failures
// name kRootCause as their root cause, otherwise themselves.
EventConfigMap Table(int count, bool dependents) {
  EventConfigMap table;
  table.emplace(kRootCause, Config(kRootCause, kRootCause));
  for (int32_t i = 0; i <= count; ++i) {
    const int32_t id = kFirstFailure + i;
    table.emplace(static_cast<uint32_t>(id), Config(id, dependents ? kRootCause : id));
  }
  return table;
}

void Fill(DiagTree& tree, int count) {
  DiagTree::Callback none = [](DiagTree::NodeInfo&) {};
  for (int32_t i = 0; i < count; ++i) tree.Push({10 * kSecond, kFirstFailure + i}, none);
}

// A raise of a failure that is already current: refresh and adoption scan.
void BM_PushRepeat(benchmark::State& state) {
  Quiet();
  const int count = static_cast<int>(state.range(0));
  const EventConfigMap table = Table(count, false);
  DiagTree tree(table);
  Fill(tree, count);
  DiagTree::Callback none = [](DiagTree::NodeInfo&) {};
  int64_t t = 11 * kSecond;
  for (auto _ : state) {
    tree.Push({t++, kFirstFailure}, none);
  }
  state.SetItemsProcessed(state.iterations());
}

// A failure entering the tree (new node, callback) and leaving it again.
void BM_PushNewThenRemove(benchmark::State& state) {
  Quiet();
  const int count = static_cast<int>(state.range(0));
  const EventConfigMap table = Table(count, false);
  DiagTree tree(table);
  Fill(tree, count);
  int64_t calls = 0;
  DiagTree::Callback counted = [&calls](DiagTree::NodeInfo&) { ++calls; };
  const int32_t spare = kFirstFailure + count;
  for (auto _ : state) {
    tree.Push({11 * kSecond, spare}, counted);
    tree.Remove(spare, counted);
  }
  if (calls != 2 * static_cast<int64_t>(state.iterations()))
    state.SkipWithError("callbacks missing");
  state.SetItemsProcessed(2 * state.iterations());
}

// Clear of a failure that is not current: a lookup only.
void BM_RemoveAbsent(benchmark::State& state) {
  Quiet();
  const int count = static_cast<int>(state.range(0));
  const EventConfigMap table = Table(count, false);
  DiagTree tree(table);
  Fill(tree, count);
  DiagTree::Callback none = [](DiagTree::NodeInfo&) {};
  for (auto _ : state) {
    tree.Remove(kFirstFailure + count, none);
  }
  state.SetItemsProcessed(state.iterations());
}

// The root cause of all `count` current failures cleared (they become roots)
// and raised again (it adopts every one of them): the tree's worst case.
void BM_RootCauseClearAndRaise(benchmark::State& state) {
  Quiet();
  const int count = static_cast<int>(state.range(0));
  const EventConfigMap table = Table(count, true);
  DiagTree tree(table);
  DiagTree::Callback none = [](DiagTree::NodeInfo&) {};
  tree.Push({10 * kSecond, kRootCause}, none);
  Fill(tree, count);
  for (auto _ : state) {
    tree.Remove(kRootCause, none);
    tree.Push({10 * kSecond, kRootCause}, none);
  }
  if (tree.GetRootIds().size() != 1) state.SkipWithError("dependents not adopted");
  state.SetItemsProcessed(2 * state.iterations());
}

#define TREE_SIZES Arg(10)->Arg(1000)->Arg(10000)

BENCHMARK(BM_PushRepeat)->TREE_SIZES;
BENCHMARK(BM_PushNewThenRemove)->TREE_SIZES;
BENCHMARK(BM_RemoveAbsent)->TREE_SIZES;
BENCHMARK(BM_RootCauseClearAndRaise)->TREE_SIZES;

}  // namespace

BENCHMARK_MAIN();
