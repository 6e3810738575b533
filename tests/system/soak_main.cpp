// Soak mode of the system test: random raises and clears over all the
// module topics for a given time against node + task_manage_sink on
// loopback. Passes when the node's resident memory stays flat, every
// handled event has its record line, every raise its "exception_handle",
// and the sink received one history upload per tree entry and exit.
//
//   system_soak MINUTES [RATE_PER_S]      (ROS_DOMAIN_ID 171)
#include <signal.h>
#include <sys/wait.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <thread>

#include "child_process.h"
#include "node_params.h"
#include "robot_peer.h"
#include "sink_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using namespace test_support;
using Clock = std::chrono::steady_clock;

// Returns the VmRSS figure from /proc/<pid>/status in kB, since atoll skips the spaces after the
// colon and stops at " kB"; gives -1 when the file cannot be read or has no such line, as for a
// process that is gone.
int64_t RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

// Five events per topic: one self-rooted, the others hanging under it or
// under each other with assorted windows.
std::vector<EventDef> SoakEvents() {
  std::vector<EventDef> events;
  const auto& topics = ModuleTopics();
  for (size_t t = 0; t < topics.size(); ++t) {
    // Topic t owns ids 100*(t+1) to 100*(t+1)+4, so topic 0 gets 100..104 and topic 2 gets
    // 300..304; k=0 roots itself, k=1..3 root at the id before, and k=4 roots at the next topic's
    // base, wrapping at the end: with three topics, 304 roots at 100.
    const int32_t base = static_cast<int32_t>(100 * (t + 1));
    for (int k = 0; k < 5; ++k) {
      const int32_t id = base + k;
      // Root causes may sit on another topic, so links cross topics too.
      const int32_t root =
          k == 0
              ? id
              : (k == 4 ? static_cast<int32_t>(100 * ((t + 1) % topics.size() + 1)) : base + k - 1);
      // The fourth field runs 50, 150, 250, 350, 450 over k, and the third-from-last cycles 1, 2,
      // 3, 1, 2.
      events.push_back({id, topics[t], root, 50 + 100 * k, "soak event " + std::to_string(id),
                        "influence", "advice", 1 + k % 3, static_cast<int32_t>(t % 7), k == 1});
    }
  }
  return events;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: system_soak MINUTES [RATE_PER_S]\n");
    return 2;
  }
  // atof gives 0 for text that is not a number, so the positivity check below also rejects such
  // arguments with exit code 2.
  const double minutes = std::atof(argv[1]);
  const double rate = argc > 2 ? std::atof(argv[2]) : 200.0;
  if (minutes <= 0 || rate <= 0) {
    std::fprintf(stderr, "system_soak: MINUTES and RATE_PER_S must be positive\n");
    return 2;
  }
  const RosDomain ros(171, {"--ros-args", "--log-level", "WARN"});
  TempDir temp("dc_soak_");
  const std::string dir = temp.path().string();
  bool ok = true;
  {
    SinkProcess sink(DC_SINK_PATH, {}, dir + "/sink.err", std::chrono::seconds(10));
    NodeParams params;
    params.events = SoakEvents();
    params.upload_addr = sink.address();
    params.record_dir = dir + "/records";
    params.fault_record_refresh_space_s = 2;
    params.upload_cur_failures_space_s = 5;
    WriteFile(dir + "/params.yaml", ParamsYaml(params));
    RobotPeer peer("system_soak_robot");
    ChildProcess::Options o;
    o.program = DC_NODE_PATH;
    o.args = {"--ros-args", "--params-file", dir + "/params.yaml", "--log-level", "WARN"};
    o.env = {{"ROS_DOMAIN_ID", "171"}};
    o.out = Output::ToFile(dir + "/node.out");
    o.err = Output::ToFile(dir + "/node.err");
    ChildProcess node(o);
    // WARN level hides the robot-status line, so wait for discovery and
    // then past the first robot-status run (1 s after start-up).
    if (!peer.WaitForNode(std::chrono::seconds(20))) {
      std::fprintf(stderr, "system_soak: node not discovered\n");
      // A failed start keeps the directory so node.out, node.err and sink.err can be read.
      temp.Keep();
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // The seed goes into the progress line and the JSON summary, so a run can be matched to its
    // event sequence.
    const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    std::mt19937 rng(seed);
    std::printf("soak: %.1f min at %.0f events/s, seed %u, files in %s\n", minutes, rate, seed,
                dir.c_str());
    // current mirrors the ids the node should hold as raised: only an absent-to-present change
    // counts as an entry and only present-to-absent as an exit. A repeated raise or clear of the
    // same id counts as sent but not as a tree change.
    std::set<int32_t> current;
    int64_t raises = 0, clears = 0, entries = 0, exits = 0;
    std::vector<int64_t> rss;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(minutes * 60));
    auto next_sample = start;
    int64_t seq = 0;
    while (Clock::now() < end) {
      // Each send is due at start + seq/rate, not at the previous send plus a gap, so lag does not
      // pile up: at 200/s event 400 is due at 2.0 s, and a late loop sends without sleeping until
      // it catches up.
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(seq) / rate));
      std::this_thread::sleep_until(due);
      const EventDef& e = params.events[rng() % params.events.size()];
      const bool raise = rng() % 2 == 0;
      // Wall-clock stamp split into seconds (narrowed to int32) and the nanosecond remainder.
      const auto wall = std::chrono::system_clock::now().time_since_epoch();
      const int32_t sec =
          static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count());
      const uint32_t nsec = static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() % 1000000000);
      peer.PublishEvent(e.topic, e.id, raise ? 1 : 0, sec, nsec, "soak " + std::to_string(seq));
      ++seq;
      if (raise) {
        ++raises;
        if (current.insert(e.id).second) ++entries;
      } else {
        ++clears;
        if (current.erase(e.id)) ++exits;
      }
      // One RSS sample at most per loop pass, about every 10 s; next_sample moves in fixed steps,
      // so after a stall the next passes sample back to back.
      if (Clock::now() >= next_sample) {
        rss.push_back(RssKb(node.pid()));
        std::printf("soak: t=%.0fs sent %" PRId64 " current %zu rss %" PRId64 " kB\n",
                    std::chrono::duration<double>(Clock::now() - start).count(), seq,
                    current.size(), rss.back());
        std::fflush(stdout);
        next_sample += std::chrono::seconds(10);
      }
    }
    // Let everything in flight arrive, then count.
    const size_t want_history = static_cast<size_t>(entries + exits);
    auto history = [&] {
      size_t n = 0;
      for (const Upload& u : sink.Uploads()) n += u.method == "UploadHistoryFailure";
      return n;
    };
    // The WaitFor result is not checked. The counts taken after the extra second decide, so
    // uploads beyond the expected number also show as a mismatch.
    WaitFor(
        [&] {
          return history() >= want_history &&
                 peer.ExceptionIds().size() >= static_cast<size_t>(raises);
        },
        std::chrono::seconds(30));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const size_t got_history = history();
    const size_t got_exceptions = peer.ExceptionIds().size();
    // st is empty when the node is still running after 10 s, and that fails the exit check.
    node.Signal(SIGTERM);
    const auto st = node.WaitExit(std::chrono::seconds(10));
    const std::vector<std::string> files = ListFiles(dir + "/records");
    // Record lines count only when the records directory holds exactly one file; otherwise lines
    // is 0 and the check fails.
    const size_t lines = files.size() == 1 ? ReadLines(files[0]).size() : 0;

    // Flat memory: the last quarter's peak against the first quarter's
    // (after the tree has filled), within 10 % and 4 MB.
    int64_t early = 0, late = 0;
    // With 40 samples, q is 10: early is the peak of samples 5..10, after the tree has filled, and
    // late is the peak of samples 30..39. If early is 50000 kB, late may reach 55000, since the
    // allowance is max(5000, 4096). Below 4 samples the check passes.
    const size_t q = rss.size() / 4;
    for (size_t i = 0; i < rss.size(); ++i) {
      if (i >= q / 2 && i <= q) early = std::max(early, rss[i]);
      if (i >= rss.size() - std::max<size_t>(q, 1)) late = std::max(late, rss[i]);
    }
    const bool flat = rss.size() < 4 || late <= early + std::max<int64_t>(early / 10, 4096);
    const bool exited = st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0;
    // Every count must match exactly, not just reach its target.
    ok = flat && exited && lines == static_cast<size_t>(raises + clears) &&
         got_history == want_history && got_exceptions == static_cast<size_t>(raises) &&
         sink.BadLines().empty();
    std::printf("{\"minutes\":%.1f,\"rate\":%.0f,\"seed\":%u,\"sent\":%" PRId64
                ",\"raises\":%" PRId64 ",\"clears\":%" PRId64
                ",\"record_lines\":%zu,\"tree_entries\":%" PRId64 ",\"tree_exits\":%" PRId64
                ",\"history_uploads\":%zu,\"exception_handle\":%zu,\"rss_early_kb\":%" PRId64
                ",\"rss_late_kb\":%" PRId64 ",\"rss_flat\":%s,\"node_exit\":\"%s\",\"pass\":%s}\n",
                minutes, rate, seed, seq, raises, clears, lines, entries, exits, got_history,
                got_exceptions, early, late, flat ? "true" : "false",
                st ? DescribeWaitStatus(*st).c_str() : "still running", ok ? "true" : "false");
  }
  // The directory stays only on failure.
  if (!ok) temp.Keep();
  return ok ? 0 : 1;
}
