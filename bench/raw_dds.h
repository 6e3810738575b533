// What the raw Cyclone DDS bench programs share: the loopback participant,
// the node's topic and type names, the publish pattern of the load driver
// and a few process helpers. Header only; each program is one file.
#pragma once

#include <dds/dds.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench_wire.h"
#include "diagnostic_center/module_topics.h"
#include "wait.h"

namespace raw_bench {

using Clock = std::chrono::steady_clock;

constexpr const char* kLoopbackUri =
    "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface "
    "address=\"127.0.0.1\"/></Interfaces>"
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</"
    "ParticipantIndex>"
    "<MaxAutoParticipantIndex>32</MaxAutoParticipantIndex><Peers><Peer "
    "address=\"127.0.0.1\"/></Peers>"
    "</Discovery></Domain></CycloneDDS>";

// The module topics, in the order the load driver cycles through them.
inline const std::vector<std::string>& ModuleTopics() {
  static const std::vector<std::string> topics(std::begin(diagnostic_center::kModuleTopics),
                                               std::end(diagnostic_center::kModuleTopics));
  return topics;
}

// The load driver's ids: 20 per topic, 1000 + 100 * topic + k.
constexpr int kIdsPerTopic = 20;
inline int32_t IdOf(size_t topic, int k) { return static_cast<int32_t>(1000 + 100 * topic + k); }
inline size_t TopicOfSeq(int64_t seq) { return static_cast<size_t>(seq % 12); }
inline int32_t IdOfSeq(int64_t seq) {
  return IdOf(TopicOfSeq(seq), static_cast<int>((seq / 12) % kIdsPerTopic));
}

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(2);
}

// A participant on `domain`, loopback only: without a CYCLONEDDS_URI of the
// caller's, the loopback one is given.
inline dds_entity_t Participant(int domain) {
  if (std::getenv("CYCLONEDDS_URI") == nullptr) ::setenv("CYCLONEDDS_URI", kLoopbackUri, 1);
  const dds_entity_t p =
      dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
  if (p < 0) Fail(std::string("cannot create a DDS participant: ") + dds_strretcode(p));
  return p;
}

// A topic of the node's: "rt/" + name with the ROS 2 type name.
inline dds_entity_t Topic(dds_entity_t participant, const dds_topic_descriptor_t& desc,
                          const char* wire_type, const std::string& name) {
  // The descriptor is copied once per type and outlives the topic.
  static std::vector<dds_topic_descriptor_t*> renamed;
  dds_topic_descriptor_t* d = nullptr;
  for (auto* r : renamed) {
    if (std::string(r->m_typename) == wire_type) d = r;
  }
  if (d == nullptr) {
    d = new dds_topic_descriptor_t(desc);
    d->m_typename = wire_type;
    renamed.push_back(d);
  }
  const dds_entity_t t = dds_create_topic(participant, d, ("rt/" + name).c_str(), nullptr, nullptr);
  if (t < 0) Fail("cannot create topic " + name + ": " + dds_strretcode(t));
  return t;
}
inline dds_entity_t EventTopic(dds_entity_t participant, const std::string& name) {
  return Topic(participant, bench_wire_DiagnosticEvent__desc,
               "quelvar_protocol::msg::dds_::DiagnosticEvent_", name);
}
inline dds_entity_t ExceptionTopic(dds_entity_t participant) {
  return Topic(participant, bench_wire_ExceptionHandle__desc,
               "quelvar_protocol::msg::dds_::ExceptionHandle_", "exception_handle");
}

// Reliable, volatile, keep-last `depth`: the QoS of the node's endpoints.
inline dds_qos_t* KeepLast(int32_t depth) {
  dds_qos_t* q = dds_create_qos();
  dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_history(q, DDS_HISTORY_KEEP_LAST, depth);
  return q;
}
inline dds_entity_t Reader(dds_entity_t participant, dds_entity_t topic, int32_t depth) {
  dds_qos_t* q = KeepLast(depth);
  const dds_entity_t r = dds_create_reader(participant, topic, q, nullptr);
  dds_delete_qos(q);
  if (r < 0) Fail(std::string("cannot create a reader: ") + dds_strretcode(r));
  return r;
}
inline dds_entity_t Writer(dds_entity_t participant, dds_entity_t topic, int32_t depth) {
  dds_qos_t* q = KeepLast(depth);
  const dds_entity_t w = dds_create_writer(participant, topic, q, nullptr);
  dds_delete_qos(q);
  if (w < 0) Fail(std::string("cannot create a writer: ") + dds_strretcode(w));
  return w;
}

using test_support::WaitFor;
inline bool PublicationMatched(dds_entity_t writer) {
  dds_publication_matched_status_t st;
  return dds_get_publication_matched_status(writer, &st) == 0 && st.current_count > 0;
}
inline bool SubscriptionMatched(dds_entity_t reader) {
  dds_subscription_matched_status_t st;
  return dds_get_subscription_matched_status(reader, &st) == 0 && st.current_count > 0;
}

// Takes every "exception_handle" sample waiting in `reader`; each batch is
// stamped with the time it was taken and handed, sample by sample, to
// add(event_id, stamp) under `mutex`.
template <class Add>
void TakeStampedExceptions(dds_entity_t reader, std::mutex& mutex, Add add) {
  constexpr int kBatch = 256;
  void* samples[kBatch];
  dds_sample_info_t infos[kBatch];
  for (;;) {
    samples[0] = nullptr;
    const int n = dds_take(reader, samples, infos, kBatch, kBatch);
    if (n <= 0) return;
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (int i = 0; i < n; ++i) {
        if (infos[i].valid_data)
          add(static_cast<bench_wire_ExceptionHandle_*>(samples[i])->event_id, now);
      }
    }
    dds_return_loan(reader, samples, n);
  }
}

// The load driver's publish pattern: `total` events at `rate` per second,
// round-robin over the twelve topics, each its own id, "prefix seq" as text.
template <class OnSend>
void Drive(const std::vector<dds_entity_t>& writers, double rate, int64_t total,
           const std::string& prefix, OnSend on_send) {
  const auto start = Clock::now();
  const auto per_event = std::chrono::duration<double>(1.0 / rate);
  std::string text;
  for (int64_t seq = 0; seq < total; ++seq) {
    const auto due =
        start + std::chrono::duration_cast<Clock::duration>(per_event * static_cast<double>(seq));
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count();
    text = prefix + std::to_string(seq);
    bench_wire_DiagnosticEvent_ e{};
    e.header.stamp.sec = static_cast<int32_t>(ns / 1000000000);
    e.header.stamp.nanosec = static_cast<uint32_t>(ns % 1000000000);
    e.header.frame_id = const_cast<char*>("");
    e.event_id = IdOfSeq(seq);
    e.status = 1;
    e.msg = const_cast<char*>(text.c_str());
    const auto now = Clock::now();
    const dds_return_t rc = dds_write(writers[TopicOfSeq(seq)], &e);
    if (rc != 0) Fail(std::string("write failed: ") + dds_strretcode(rc));
    on_send(seq, e.event_id, now);
  }
}

inline double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Voluntary and involuntary context switches of every thread so far.
inline int64_t ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<int64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
  if (rank == 0) rank = 1;
  return v[std::min(rank, v.size()) - 1];
}

// Send times of a latency run by event id, oldest first, each with its
// sequence number.
using SentById = std::unordered_map<int32_t, std::deque<std::pair<int64_t, Clock::time_point>>>;

// A latency run's outcome: each arrival matched to the oldest unanswered
// send of its id.
struct Latencies {
  std::vector<double> ms;  // of the sends numbered from the warm-up on
  int64_t unmatched = 0;   // arrivals with no send left to answer
  int64_t lost = 0;        // sends that nothing answered
};

// Matches `arrivals` (each with .id and .at) against `sent`, which it
// empties of what was answered. on_sample(send_time, ms, id) sees every
// counted sample.
template <class Arrivals, class OnSample>
Latencies MatchArrivals(SentById& sent, const Arrivals& arrivals, int64_t warmup,
                        OnSample on_sample) {
  Latencies out;
  for (const auto& a : arrivals) {
    auto& q = sent[a.id];
    if (q.empty()) {
      ++out.unmatched;
      continue;
    }
    const auto s = q.front();
    q.pop_front();
    if (s.first < warmup) continue;
    out.ms.push_back(std::chrono::duration<double, std::milli>(a.at - s.second).count());
    on_sample(s.second, out.ms.back(), a.id);
  }
  for (auto& kv : sent) out.lost += static_cast<int64_t>(kv.second.size());
  return out;
}

// The JSON fields of a run's figures: samples, lost, unmatched, p50, p99,
// max and mean in milliseconds.
inline std::string LatencyFields(const Latencies& l) {
  const std::vector<double>& ms = l.ms;
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "\"samples\":%zu,\"lost\":%lld,\"unmatched\":%lld,\"p50_ms\":%.3f,"
                "\"p99_ms\":%.3f,\"max_ms\":%.3f,\"mean_ms\":%.3f",
                ms.size(), static_cast<long long>(l.lost), static_cast<long long>(l.unmatched),
                Percentile(ms, 0.5), Percentile(ms, 0.99),
                ms.empty() ? NAN : *std::max_element(ms.begin(), ms.end()),
                ms.empty()
                    ? NAN
                    : std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size()));
  return buf;
}

// Whole lines over a pipe between the two halves of a program.
inline void SendLine(int fd, const std::string& line) {
  const std::string s = line + "\n";
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
inline std::string ReadLine(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s.push_back(c);
  return s;
}

// The peer half of a two-process program: a forked child that runs
// body(from_parent, to_parent) and exits with its result. The parent keeps
// the other ends of the two pipes.
struct ForkedPeer {
  pid_t pid;
  int to_child;
  int from_child;
};
inline ForkedPeer ForkPeer(const char* program, const std::function<int(int, int)>& body) {
  int down[2];
  int up[2];
  if (pipe(down) != 0 || pipe(up) != 0) {
    std::fprintf(stderr, "%s: pipe failed\n", program);
    std::exit(2);
  }
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "%s: fork failed\n", program);
    std::exit(2);
  }
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    _exit(body(down[0], up[1]));
  }
  close(down[0]);
  close(up[1]);
  return ForkedPeer{child, down[1], up[0]};
}

}  // namespace raw_bench
