// The transport's own floor for the load driver's figures: a raw Cyclone
// DDS peer takes the load driver's publish pattern (the module topics, the
// node's QoS), with nothing of the node or its layer in between.
//
//   transport_floor --domain D --rate R --seconds S [--poll-ms N]
//   transport_floor --domain D --idle --seconds S [--poll-ms N]
//
// Prints one JSON object: what was sent and taken, whether every sample
// arrived (zero_loss: all taken within 2 s of the last write, the rate
// offered in time), the taking peer's CPU per sample and its peak resident
// memory. With --idle nothing is sent: the matched peer's CPU and context
// switches per second over S seconds. The peer takes samples as they
// arrive, or with --poll-ms N every N ms (the transport's cost without a
// wake-up per sample; idle, the cost of waking every N ms).
// Participants read CYCLONEDDS_URI; without one they get the loopback one.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <string>
#include <vector>

#include "raw_dds.h"

namespace {

using namespace raw_bench;

struct Options {
  int domain = 177;
  double rate = 10000;
  double seconds = 10;
  bool idle = false;
  int64_t poll_ms = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--idle") {
      o.idle = true;
      continue;
    }
    if (i + 1 >= argc) Fail("transport_floor: " + a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--domain")
      o.domain = std::atoi(v.c_str());
    else if (a == "--rate")
      o.rate = std::atof(v.c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (a == "--poll-ms")
      o.poll_ms = std::atoll(v.c_str());
    else
      Fail("transport_floor: unknown option " + a +
           " (usage: --domain D --rate R --seconds S [--poll-ms N])");
  }
  if (o.rate <= 0 || o.seconds <= 0) Fail("transport_floor: --rate and --seconds must be positive");
  if (o.domain < 0 || o.domain > 232) Fail("transport_floor: --domain must be 0-232");
  if (o.poll_ms < 0) Fail("transport_floor: --poll-ms must not be negative");
  return o;
}

// The taking peer: every sample of the module readers, in batches, until
// the publisher's count is reached or 10 s after it is known. Answers
// "taken cpu_seconds drain_ms context_switches peak_rss_kb".
int Peer(const Options& o, int from_parent, int to_parent) {
  const dds_entity_t participant = Participant(o.domain);
  const dds_entity_t waitset = dds_create_waitset(participant);
  std::vector<dds_entity_t> readers;
  for (const std::string& name : ModuleTopics()) {
    readers.push_back(Reader(participant, EventTopic(participant, name), 100));
    if (o.poll_ms == 0) {
      dds_set_status_mask(readers.back(), DDS_DATA_AVAILABLE_STATUS);
      dds_waitset_attach(waitset, readers.back(), readers.back());
    }
  }
  if (!WaitFor([&] { return std::all_of(readers.begin(), readers.end(), SubscriptionMatched); },
               std::chrono::seconds(20))) {
    SendLine(to_parent, "unmatched");
    return 1;
  }
  SendLine(to_parent, "ready");
  // The publisher's count comes over the pipe; a guard wakes the waitset
  // for it, so an idle peer sleeps until a sample or the count arrives.
  const dds_entity_t count_known = dds_create_guardcondition(participant);
  dds_waitset_attach(waitset, count_known, count_known);
  std::atomic<int64_t> expected{-1};
  std::thread count_reader([&] {
    expected = std::atoll(ReadLine(from_parent).c_str());
    dds_set_guardcondition(count_known, true);
  });
  const double cpu0 = CpuSeconds();
  const int64_t switches0 = ContextSwitches();
  int64_t taken = 0;
  Clock::time_point known;
  constexpr int kBatch = 256;
  void* samples[kBatch];
  dds_sample_info_t infos[kBatch];
  while (true) {
    const dds_duration_t tick = o.poll_ms > 0 ? DDS_MSECS(o.poll_ms) : DDS_INFINITY;
    dds_waitset_wait(waitset, nullptr, 0,
                     expected < 0 ? tick : std::min<dds_duration_t>(tick, DDS_MSECS(100)));
    for (dds_entity_t r : readers) {
      for (;;) {
        samples[0] = nullptr;
        const int n = dds_take(r, samples, infos, kBatch, kBatch);
        if (n <= 0) break;
        for (int i = 0; i < n; ++i) taken += infos[i].valid_data ? 1 : 0;
        dds_return_loan(r, samples, n);
        if (n < kBatch) break;
      }
    }
    if (expected >= 0 && known == Clock::time_point()) {
      known = Clock::now();
      dds_set_guardcondition(count_known, false);
    }
    if (expected >= 0 && (taken >= expected || Clock::now() - known > std::chrono::seconds(10)))
      break;
  }
  count_reader.join();
  const double cpu = CpuSeconds() - cpu0;
  const double drain_ms = std::chrono::duration<double, std::milli>(Clock::now() - known).count();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  SendLine(to_parent, std::to_string(taken) + " " + std::to_string(cpu) + " " +
                          std::to_string(drain_ms) + " " +
                          std::to_string(ContextSwitches() - switches0) + " " +
                          std::to_string(u.ru_maxrss));
  dds_delete(participant);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const ForkedPeer peer = ForkPeer("transport_floor", [&o](int from_parent, int to_parent) {
    return Peer(o, from_parent, to_parent);
  });
  const pid_t child = peer.pid;
  const dds_entity_t participant = Participant(o.domain);
  std::vector<dds_entity_t> writers;
  for (const std::string& name : ModuleTopics()) {
    writers.push_back(Writer(participant, EventTopic(participant, name), 1000));
  }
  const std::string ready = ReadLine(peer.from_child);
  const bool matched =
      ready == "ready" &&
      WaitFor([&] { return std::all_of(writers.begin(), writers.end(), PublicationMatched); },
              std::chrono::seconds(20));
  if (!matched) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::printf("{\"mode\":\"transport_floor\",\"rate\":%.0f,\"error\":\"peer not matched\"}\n",
                o.rate);
    return 1;
  }
  const int64_t total = o.idle ? 0 : static_cast<int64_t>(o.rate * o.seconds);
  const auto t0 = Clock::now();
  if (o.idle) std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  Drive(writers, o.rate, total, "seq ", [](int64_t, int32_t, Clock::time_point) {});
  const double send_s = std::chrono::duration<double>(Clock::now() - t0).count();
  SendLine(peer.to_child, std::to_string(total));
  const std::string result = ReadLine(peer.from_child);
  int status = 0;
  waitpid(child, &status, 0);
  long long taken = -1;
  double cpu = NAN;
  double drain_ms = NAN;
  long long switches = -1;
  long long rss_kb = -1;
  if (std::sscanf(result.c_str(), "%lld %lf %lf %lld %lld", &taken, &cpu, &drain_ms, &switches,
                  &rss_kb) != 5) {
    taken = -1;
  }
  if (o.idle) {
    std::printf(
        "{\"mode\":\"transport_idle\",\"seconds\":%.1f,\"peer_cpu_percent\":%.3f,"
        "\"peer_context_switches_per_s\":%.1f,\"peer_rss_peak_kb\":%lld}\n",
        send_s, 100.0 * cpu / send_s, static_cast<double>(switches) / send_s, rss_kb);
    dds_delete(participant);
    return taken == 0 ? 0 : 1;
  }
  const bool in_time = send_s <= o.seconds * 1.05;
  const bool ok = taken == total && drain_ms <= 2000 && in_time;
  std::printf(
      "{\"mode\":\"transport_floor\",\"rate\":%.0f,\"poll_ms\":%" PRId64
      ",\"seconds\":%.1f,\"send_seconds\":%.2f,\"sent\":%" PRId64
      ",\"taken\":%lld,\"drain_ms\":%.1f,\"peer_cpu_us_per_sample\":%.2f,\"peer_cpu_percent\":%.2f,"
      "\"peer_rss_peak_kb\":%lld,\"zero_loss\":%s}\n",
      o.rate, o.poll_ms, o.seconds, send_s, total, taken, drain_ms,
      taken > 0 ? 1e6 * cpu / static_cast<double>(taken) : NAN, 100.0 * cpu / send_s, rss_kb,
      ok ? "true" : "false");
  dds_delete(participant);
  return ok ? 0 : 1;
}
