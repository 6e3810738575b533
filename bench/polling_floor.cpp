// The polling floor of the publish-to-"exception_handle" latency: a raw
// Cyclone DDS stand-in for the node that does nothing but its two polling
// stages. Samples of the module topics are taken as they arrive; every
// ctrl period they move to one queue, every center period the queue is
// drained and one "exception_handle" is written per event. Both periods
// start together and, when due at the same moment, the first stage runs
// first, as the node's timers do. The other half of the program publishes
// the load driver's pattern and times each "exception_handle".
//
//   polling_floor --domain D --rate R --seconds S [--ctrl-ms N] [--center-ms N]
//
// Prints one JSON object shaped like the load driver's latency figures, with
// how late the stand-in's ticks woke (the machine's share of the floor).
// Participants read CYCLONEDDS_URI; without one they get the loopback one.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <deque>
#include <mutex>
#include <numeric>
#include <string>
#include <unordered_map>
#include <vector>

#include "raw_dds.h"

namespace {

using namespace raw_bench;

struct Options {
  int domain = 178;
  double rate = 1000;
  double seconds = 10;
  int64_t ctrl_ms = 10;
  int64_t center_ms = 10;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Fail("polling_floor: " + a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--domain")
      o.domain = std::atoi(v.c_str());
    else if (a == "--rate")
      o.rate = std::atof(v.c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (a == "--ctrl-ms")
      o.ctrl_ms = std::atoll(v.c_str());
    else if (a == "--center-ms")
      o.center_ms = std::atoll(v.c_str());
    else
      Fail("polling_floor: unknown option " + a +
           " (usage: --domain D --rate R --seconds S [--ctrl-ms N] [--center-ms N])");
  }
  if (o.rate <= 0 || o.seconds <= 0) Fail("polling_floor: --rate and --seconds must be positive");
  if (o.ctrl_ms <= 0 || o.center_ms <= 0)
    Fail("polling_floor: --ctrl-ms and --center-ms must be positive");
  if (o.domain < 0 || o.domain > 232) Fail("polling_floor: --domain must be 0-232");
  return o;
}

int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
void SleepUntilNs(int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The stand-in node: runs until a line comes from the parent.
int FloorNode(const Options& o, int from_parent, int to_parent) {
  const dds_entity_t participant = Participant(o.domain);
  std::vector<dds_entity_t> readers;
  const dds_entity_t waitset = dds_create_waitset(participant);
  for (const std::string& name : ModuleTopics()) {
    readers.push_back(Reader(participant, EventTopic(participant, name), 100));
    dds_set_status_mask(readers.back(), DDS_DATA_AVAILABLE_STATUS);
    dds_waitset_attach(waitset, readers.back(), readers.back());
  }
  const dds_entity_t writer = Writer(participant, ExceptionTopic(participant), 10);
  if (!WaitFor(
          [&] {
            return std::all_of(readers.begin(), readers.end(), SubscriptionMatched) &&
                   PublicationMatched(writer);
          },
          std::chrono::seconds(20))) {
    SendLine(to_parent, "unmatched");
    return 1;
  }
  std::mutex mutex;
  std::vector<int32_t> inbox;  // taken, not yet forwarded
  std::atomic<bool> stop{false};
  std::thread taker([&] {
    constexpr int kBatch = 64;
    void* samples[kBatch];
    dds_sample_info_t infos[kBatch];
    while (!stop) {
      dds_waitset_wait(waitset, nullptr, 0, DDS_MSECS(50));
      for (dds_entity_t r : readers) {
        for (;;) {
          samples[0] = nullptr;
          const int n = dds_take(r, samples, infos, kBatch, kBatch);
          if (n <= 0) break;
          {
            std::lock_guard<std::mutex> lock(mutex);
            for (int i = 0; i < n; ++i) {
              if (infos[i].valid_data)
                inbox.push_back(static_cast<bench_wire_DiagnosticEvent_*>(samples[i])->event_id);
            }
          }
          dds_return_loan(r, samples, n);
        }
      }
    }
  });
  SendLine(to_parent, "ready");
  fcntl(from_parent, F_SETFL, O_NONBLOCK);
  const int64_t ctrl_ns = o.ctrl_ms * 1000000;
  const int64_t center_ns = o.center_ms * 1000000;
  const int64_t start = MonotonicNs();
  int64_t next_ctrl = start + ctrl_ns;
  int64_t next_center = start + center_ns;
  std::vector<int32_t> queue;
  std::vector<double> late_ms;  // how late each wake-up came
  for (;;) {
    const int64_t due = std::min(next_ctrl, next_center);
    SleepUntilNs(due);
    const int64_t now = MonotonicNs();
    late_ms.push_back(static_cast<double>(now - due) / 1e6);
    if (now >= next_ctrl) {  // first stage first when both are due
      std::lock_guard<std::mutex> lock(mutex);
      queue.insert(queue.end(), inbox.begin(), inbox.end());
      inbox.clear();
      while (next_ctrl <= now) next_ctrl += ctrl_ns;
    }
    if (now >= next_center) {
      for (int32_t id : queue) {
        bench_wire_ExceptionHandle_ m{};
        m.header.frame_id = const_cast<char*>("");
        m.event_id = id;
        dds_write(writer, &m);
      }
      queue.clear();
      while (next_center <= now) next_center += center_ns;
    }
    char c;
    if (::read(from_parent, &c, 1) == 1) break;
  }
  stop = true;
  taker.join();
  SendLine(to_parent, std::to_string(Percentile(late_ms, 0.5)) + " " +
                          std::to_string(Percentile(late_ms, 0.99)));
  dds_delete(participant);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  const ForkedPeer peer = ForkPeer("polling_floor", [&o](int from_parent, int to_parent) {
    return FloorNode(o, from_parent, to_parent);
  });
  const pid_t child = peer.pid;
  const dds_entity_t participant = Participant(o.domain);
  std::vector<dds_entity_t> writers;
  for (const std::string& name : ModuleTopics()) {
    writers.push_back(Writer(participant, EventTopic(participant, name), 1000));
  }
  const dds_entity_t reader = Reader(participant, ExceptionTopic(participant), 100000);
  const bool matched =
      ReadLine(peer.from_child) == "ready" &&
      WaitFor(
          [&] {
            return std::all_of(writers.begin(), writers.end(), PublicationMatched) &&
                   SubscriptionMatched(reader);
          },
          std::chrono::seconds(20));
  if (!matched) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::printf(
        "{\"mode\":\"polling_floor\",\"rate\":%.0f,\"error\":\"stand-in node not matched\"}\n",
        o.rate);
    return 1;
  }
  // Arrivals stamped as they are taken.
  struct Arrival {
    int32_t id;
    Clock::time_point at;
  };
  std::mutex mutex;
  std::vector<Arrival> arrivals;
  std::atomic<bool> stop{false};
  std::thread listener([&] {
    const dds_entity_t waitset = dds_create_waitset(participant);
    dds_set_status_mask(reader, DDS_DATA_AVAILABLE_STATUS);
    dds_waitset_attach(waitset, reader, reader);
    while (!stop) {
      dds_waitset_wait(waitset, nullptr, 0, DDS_MSECS(50));
      TakeStampedExceptions(reader, mutex, [&](int32_t id, Clock::time_point at) {
        arrivals.push_back({id, at});
      });
    }
    dds_delete(waitset);
  });
  const int64_t warmup = static_cast<int64_t>(o.rate * 2);
  const int64_t total = warmup + static_cast<int64_t>(o.rate * o.seconds);
  SentById sent;
  Drive(writers, o.rate, total, "lat ", [&](int64_t seq, int32_t id, Clock::time_point at) {
    sent[id].push_back({seq, at});
  });
  WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return arrivals.size() >= static_cast<size_t>(total);
      },
      std::chrono::seconds(10));
  SendLine(peer.to_child, "stop");
  stop = true;
  listener.join();
  double late_p50 = NAN;
  double late_p99 = NAN;
  std::sscanf(ReadLine(peer.from_child).c_str(), "%lf %lf", &late_p50, &late_p99);
  waitpid(child, nullptr, 0);
  const Latencies l = MatchArrivals(sent, arrivals, warmup, [](auto, double, int32_t) {});
  std::printf(
      "{\"mode\":\"polling_floor\",\"rate\":%.0f,\"seconds\":%.1f,\"ctrl_handle_space_ms\":%" PRId64
      ",\"center_handle_space_ms\":%" PRId64
      ",%s,\"wake_late_p50_ms\":%.3f,\"wake_late_p99_ms\":%.3f}\n",
      o.rate, o.seconds, o.ctrl_ms, o.center_ms, LatencyFields(l).c_str(), late_p50, late_p99);
  dds_delete(participant);
  return l.lost == 0 && l.unmatched == 0 ? 0 : 1;
}
