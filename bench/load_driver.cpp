// Drives a diagnostic_center process from a separate process on loopback
// and prints one JSON object with what it measured.
//
//   dc_load_driver latency   --node PATH --domain D [--rate R] [--seconds S]
//                            [--ctrl-ms N] [--center-ms N]
//       publish-to-"exception_handle" latency at R events/s over the twelve
//       module topics (raises of 240 ids, each re-raised every 240 events).
//   dc_load_driver sustained --node PATH --domain D --rate R [--seconds S]
//       R events/s for S seconds, every event numbered in its message text;
//       passes (the rate is held) when the driver offered the rate in time,
//       every event was handled (its log line, then its "exception_handle"
//       write) within 1 s of the last send, and every one is in the record
//       file (checked after SIGTERM's final write). "published" is what the
//       driver, a peer that keeps up, received on "exception_handle"; also
//       the node's CPU per event and peak resident memory.
//   dc_load_driver idle      --node PATH --domain D [--seconds S] [--starts N]
//       start-up time to a served "diagnostic_srv" (median of N starts),
//       then CPU and context switches over S seconds with no events, and
//       resident memory.
//   dc_load_driver upload-hang --node PATH --sink PATH --domain D [--rate R] [--seconds S]
//       R events/s for S seconds, raises and clears on one topic (each one
//       an upload), against "task_manage_sink --hang": passes when every
//       event is in the record file and the node's resident memory stays
//       under 100 MB.
//   dc_load_driver flood --node PATH --domain D [--publishers N] [--msg-bytes B] [--seconds S]
//                        [--calls C]
//       N publishers (history 100), each on a topic of its own, send as
//       fast as they can for S seconds (longer if the calls need it),
//       raising and clearing one configured id alternately with B-byte
//       texts; the node's resident memory is sampled every 100 ms,
//       "diagnostic_srv" is called at least C times (default 60), 250 ms
//       apart, by a separate process discovered before the flood starts
//       (each call waits 3 s at most), and SIGTERM is sent while the flood
//       goes on. Gives the peak and each half's highest resident memory,
//       the rate handled, the calls' slowest answer and how many took over
//       1 s or got none, the stop time, the flood WARNs and whether every
//       record line is whole.
//   dc_load_driver srv-caller --domain D
//       the flood's caller (started by it): prints "ready" once a call was
//       answered, starts calling on SIGUSR1, one line per call ("call MS"
//       or "call none"), and ends on SIGTERM.
//   dc_load_driver spread --node PATH --domain D [--topics N] [--rate R] [--seconds S]
//                         [--burst B --burst-ms P]
//       events below a flood spread over the first N module topics: R
//       events/s in all, round-robin, or with --burst B bursts of B events
//       on every topic each P ms (the rate is then N * B * 1000 / P), every
//       event numbered in its text, for S seconds. Gives what was sent,
//       handled (its log line), published (received on "exception_handle"),
//       recorded (after SIGTERM's final write), lost (sent, neither logged
//       nor recorded)
//       and the flood WARNs; passes when nothing is lost and no flood is
//       said.
//
// The node is started with a parameter file of its own in a temporary
// directory, its log going to a file there; it is stopped with SIGTERM.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "child_process.h"
#include "node_params.h"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "raw_dds.h"
#include "rclcpp/rclcpp.hpp"
#include "robot_peer.h"
#include "sink_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;

constexpr int kIdsPerTopic = 20;

struct Options {
  std::string mode;
  std::string node;
  std::string domain = "172";
  double rate = 1000;
  double seconds = 10;
  int64_t ctrl_ms = 10;
  int64_t center_ms = 10;
  int starts = 5;
  std::string node_log_level;  // --node-log-level: passed to the node as --log-level
  std::string dump;            // --dump FILE: latency samples "send_ms latency_ms id" for analysis
  std::string sink;            // --sink PATH: task_manage_sink (upload-hang)
  // Empty: a target nobody serves, so uploads fail fast and are only logged.
  std::string upload_addr;
  int64_t record_refresh_s = 10;
  int publishers = 4;        // --publishers (flood)
  int64_t msg_bytes = 3000;  // --msg-bytes (flood)
  int64_t calls = 60;        // --calls (flood): "diagnostic_srv" calls at least
  int topics = 8;            // --topics (spread)
  int64_t burst = 0;         // --burst (spread): events per topic a burst; 0: evenly
  int64_t burst_ms = 50;     // --burst-ms (spread)
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(
      stderr,
      "dc_load_driver: %s\nusage: dc_load_driver latency|sustained|idle --node PATH --domain D "
      "[--rate R] [--seconds S] [--ctrl-ms N] [--center-ms N] [--starts N] [--node-log-level L]\n"
      "       dc_load_driver spread --node PATH --domain D [--topics N] [--rate R] [--seconds S] "
      "[--burst B --burst-ms P]\n",
      why.c_str());
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  if (argc < 2) Usage("no mode given");
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage(a + " needs a value");
    const std::string v = argv[++i];
    if (a == "--node")
      o.node = v;
    else if (a == "--domain")
      o.domain = v;
    else if (a == "--rate")
      o.rate = std::atof(v.c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (a == "--ctrl-ms")
      o.ctrl_ms = std::atoll(v.c_str());
    else if (a == "--center-ms")
      o.center_ms = std::atoll(v.c_str());
    else if (a == "--starts")
      o.starts = std::atoi(v.c_str());
    else if (a == "--node-log-level")
      o.node_log_level = v;
    else if (a == "--dump")
      o.dump = v;
    else if (a == "--sink")
      o.sink = v;
    else if (a == "--publishers")
      o.publishers = std::atoi(v.c_str());
    else if (a == "--msg-bytes")
      o.msg_bytes = std::atoll(v.c_str());
    else if (a == "--calls")
      o.calls = std::atoll(v.c_str());
    else if (a == "--topics")
      o.topics = std::atoi(v.c_str());
    else if (a == "--burst")
      o.burst = std::atoll(v.c_str());
    else if (a == "--burst-ms")
      o.burst_ms = std::atoll(v.c_str());
    else
      Usage("unknown option " + a);
  }
  if (o.node.empty() && o.mode != "srv-caller") Usage("--node is required");
  if (o.domain.empty() || o.domain.find_first_not_of("0123456789") != std::string::npos ||
      o.domain.size() > 3) {
    Usage("--domain: '" + o.domain + "' is not a ROS domain id");
  }
  if (o.mode != "latency" && o.mode != "sustained" && o.mode != "idle" && o.mode != "upload-hang" &&
      o.mode != "flood" && o.mode != "srv-caller" && o.mode != "spread") {
    Usage("unknown mode " + o.mode);
  }
  if (o.mode == "upload-hang") {
    if (o.sink.empty()) Usage("upload-hang needs --sink");
    o.record_refresh_s = 1;  // the record file is read while the node runs
  }
  if (o.rate <= 0 || o.seconds <= 0) Usage("--rate and --seconds must be positive");
  if (o.publishers < 1 || o.publishers > 12) Usage("--publishers must be 1 to 12");
  if (o.msg_bytes < 1) Usage("--msg-bytes must be positive");
  if (o.calls < 1) Usage("--calls must be positive");
  if (o.topics < 1 || o.topics > 12) Usage("--topics must be 1 to 12");
  if (o.burst < 0 || o.burst_ms < 1) Usage("--burst must be 0 or more, --burst-ms positive");
  return o;
}

// Ids 1000 + 100 * topic + k, k < kIdsPerTopic: each topic raises ids of
// its own, all self-rooted.
int32_t IdOf(size_t topic, int k) { return static_cast<int32_t>(1000 + 100 * topic + k); }

std::vector<test_support::EventDef> BenchEvents() {
  std::vector<test_support::EventDef> events;
  const auto& topics = test_support::ModuleTopics();
  for (size_t t = 0; t < topics.size(); ++t) {
    for (int k = 0; k < kIdsPerTopic; ++k) {
      const int32_t id = IdOf(t, k);
      events.push_back(
          {id, topics[t], id, 500, "bench event " + std::to_string(id), "", "", 3, 0, false});
    }
  }
  return events;
}

// The node under test with its directory, log and parameters.
class NodeUnderTest {
 public:
  NodeUnderTest(const Options& o, const std::string& dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    test_support::NodeParams p;
    p.events = BenchEvents();
    p.upload_addr = o.upload_addr;
    p.record_dir = dir + "/records";
    p.ctrl_handle_space_ms = o.ctrl_ms;
    p.center_handle_space_ms = o.center_ms;
    // Default periods for the rest, as a robot runs it.
    p.cur_failure_pub_space_s = 1;
    p.upload_cur_failures_space_s = 10;
    p.robot_status_change_detect_space_s = 1;
    p.fault_record_refresh_space_s = o.record_refresh_s;
    test_support::WriteFile(dir + "/params.yaml", test_support::ParamsYaml(p));
    ChildProcess::Options c;
    c.program = o.node;
    c.args = {"--ros-args", "--params-file", dir + "/params.yaml"};
    if (!o.node_log_level.empty()) {
      c.args.push_back("--log-level");
      c.args.push_back(o.node_log_level);
    }
    c.env = {{"ROS_DOMAIN_ID", o.domain}};
    c.out = test_support::Output::ToFile(dir + "/node.out");
    c.err = test_support::Output::ToFile(dir + "/node.err");
    started_ = Clock::now();
    process_ = std::make_unique<ChildProcess>(c);
  }

  ChildProcess& process() { return *process_; }
  Clock::time_point started() const { return started_; }
  std::string RecordFile() const {
    auto files = test_support::ListFiles(dir_ + "/records");
    return files.size() == 1 ? files[0] : "";
  }
  std::string LogPath() const { return dir_ + "/node.err"; }
  bool LogHas(const std::string& text) const {
    return test_support::ReadFile(dir_ + "/node.err").find(text) != std::string::npos;
  }
  // SIGTERM, then the wait status (-1 when it does not end in 10 s).
  int Stop() {
    process_->Signal(SIGTERM);
    auto st = process_->WaitExit(std::chrono::seconds(10));
    return st ? *st : -1;
  }

 private:
  std::string dir_;
  Clock::time_point started_;
  std::unique_ptr<ChildProcess> process_;
};

// Publishers on the twelve topics and a listener on "exception_handle"
// that stamps every arrival. The listener is plain Cyclone code on the
// receive thread, as the polling floor's reader wakes at once: an executor
// of this process would add its own dispatch delay to every figure.
class Robot {
 public:
  explicit Robot(int domain) {
    node_ = std::make_shared<rclcpp::Node>("dc_load_driver");
    for (const std::string& topic : test_support::ModuleTopics()) {
      pubs_.push_back(node_->create_publisher<quelvar_protocol::msg::DiagnosticEvent>(
          topic, rclcpp::QoS(rclcpp::KeepLast(1000))));
    }
    // Joins the domain the node above made (loopback and all).
    raw_ = dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
    if (raw_ < 0) raw_bench::Fail(std::string("cannot join DDS domain: ") + dds_strretcode(raw_));
    dds_listener_t* listener = dds_create_listener(this);
    dds_lset_data_available(listener, [](dds_entity_t reader, void* self) {
      static_cast<Robot*>(self)->OnExceptions(reader);
    });
    dds_qos_t* q = raw_bench::KeepLast(100000);
    reader_ = dds_create_reader(raw_, raw_bench::ExceptionTopic(raw_), q, listener);
    dds_delete_qos(q);
    dds_delete_listener(listener);
    if (reader_ < 0)
      raw_bench::Fail(std::string("cannot create a reader: ") + dds_strretcode(reader_));
    client_ = node_->create_client<quelvar_protocol::srv::DiagnosticSrv>("diagnostic_srv");
    executor_ =
        std::make_shared<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 2);
    executor_->add_node(node_);
    spinner_ = std::thread([this] { executor_->spin(); });
  }
  ~Robot() {
    dds_delete(raw_);
    executor_->cancel();
    spinner_.join();
  }

  bool Matched() const {
    for (auto& p : pubs_) {
      if (p->get_subscription_count() == 0) return false;
    }
    dds_subscription_matched_status_t st;
    return dds_get_subscription_matched_status(reader_, &st) == 0 && st.current_count > 0;
  }

  bool CallOnce(std::chrono::milliseconds timeout) {
    if (!client_->service_is_ready()) return false;
    auto req = std::make_shared<quelvar_protocol::srv::DiagnosticSrv::Request>();
    auto pending = client_->async_send_request(req);
    if (pending.wait_for(timeout) != std::future_status::ready) {
      client_->remove_pending_request(pending.request_id);
      return false;
    }
    return true;
  }

  void Raise(size_t topic, int32_t id, const std::string& text, int32_t status = 1) {
    quelvar_protocol::msg::DiagnosticEvent e;
    const auto wall = std::chrono::system_clock::now().time_since_epoch();
    e.header.stamp.sec =
        static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(wall).count());
    e.header.stamp.nanosec = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() % 1000000000);
    e.event_id = id;
    e.status = status;
    e.msg = text;
    pubs_[topic]->publish(e);
  }

  struct Arrival {
    int32_t id;
    Clock::time_point at;
  };
  std::vector<Arrival> TakeArrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Arrival> out;
    out.swap(arrivals_);
    return out;
  }
  size_t ArrivalCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_.size();
  }

 private:
  void OnExceptions(dds_entity_t reader) {
    raw_bench::TakeStampedExceptions(reader, mutex_, [this](int32_t id, Clock::time_point at) {
      arrivals_.push_back({id, at});
    });
  }

 private:
  std::shared_ptr<rclcpp::Node> node_;
  std::vector<rclcpp::Publisher<quelvar_protocol::msg::DiagnosticEvent>::SharedPtr> pubs_;
  dds_entity_t raw_ = 0;
  dds_entity_t reader_ = 0;
  rclcpp::Client<quelvar_protocol::srv::DiagnosticSrv>::SharedPtr client_;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::thread spinner_;
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
};

using raw_bench::Percentile;

// Waits for discovery and for the first robot-status run (which, with an
// empty tree, republishes nothing), so every later "exception_handle"
// answers one of our raises.
bool WaitReady(Robot& robot, NodeUnderTest& node) {
  if (!test_support::WaitFor([&] { return robot.Matched(); }, std::chrono::seconds(20)))
    return false;
  return test_support::WaitFor([&] { return node.LogHas("diag robot status 1 to 2"); },
                               std::chrono::seconds(5));
}

// Paces `total` raises at `rate` per second round-robin over the topics;
// each id goes to its own topic. `on_send(seq, id, time)` sees each send.
template <class OnSend>
void Drive(Robot& robot, double rate, int64_t total, const std::string& prefix, OnSend on_send) {
  const auto& topics = test_support::ModuleTopics();
  const auto start = Clock::now();
  const auto per_event = std::chrono::duration<double>(1.0 / rate);
  for (int64_t seq = 0; seq < total; ++seq) {
    const auto due =
        start + std::chrono::duration_cast<Clock::duration>(per_event * static_cast<double>(seq));
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    const size_t topic = static_cast<size_t>(seq % static_cast<int64_t>(topics.size()));
    const int k = static_cast<int>((seq / static_cast<int64_t>(topics.size())) % kIdsPerTopic);
    const int32_t id = IdOf(topic, k);
    const auto now = Clock::now();
    robot.Raise(topic, id, prefix + std::to_string(seq));
    on_send(seq, id, now);
  }
}

int RunLatency(const Options& o, NodeUnderTest& node, Robot& robot) {
  const int64_t warmup = static_cast<int64_t>(o.rate * 2);
  const int64_t total = warmup + static_cast<int64_t>(o.rate * o.seconds);
  raw_bench::SentById sent;
  std::mutex sent_mutex;
  Drive(robot, o.rate, total, "lat ", [&](int64_t seq, int32_t id, Clock::time_point at) {
    std::lock_guard<std::mutex> lock(sent_mutex);
    sent[id].push_back({seq, at});
  });
  test_support::WaitFor([&] { return robot.ArrivalCount() >= static_cast<size_t>(total); },
                        std::chrono::seconds(10));
  std::FILE* dump = o.dump.empty() ? nullptr : std::fopen(o.dump.c_str(), "w");
  const auto t0 = node.started();
  const raw_bench::Latencies l = raw_bench::MatchArrivals(
      sent, robot.TakeArrivals(), warmup, [&](Clock::time_point sent_at, double ms, int32_t id) {
        if (dump) {
          std::fprintf(dump, "%.3f %.3f %d\n",
                       std::chrono::duration<double, std::milli>(sent_at - t0).count(), ms, id);
        }
      });
  if (dump) std::fclose(dump);
  const int st = node.Stop();
  std::printf(
      "{\"mode\":\"latency\",\"rate\":%.0f,\"seconds\":%.1f,\"ctrl_handle_space_ms\":%" PRId64
      ",\"center_handle_space_ms\":%" PRId64 ",%s,\"node_exit\":\"%s\"}\n",
      o.rate, o.seconds, o.ctrl_ms, o.center_ms, raw_bench::LatencyFields(l).c_str(),
      test_support::DescribeWaitStatus(st).c_str());
  return l.lost == 0 && l.unmatched == 0 ? 0 : 1;
}

int64_t CpuTicks(pid_t pid);
int64_t StatusKb(pid_t pid, const std::string& key);

// The sequence numbers 0 to total - 1 ("seq N" texts) found in a record
// file, each counted once; with `duplicates`, also how many came again.
int64_t RecordedSequences(const std::string& path, int64_t total, int64_t* duplicates) {
  std::vector<char> seen(static_cast<size_t>(total), 0);
  int64_t recorded = 0;
  std::ifstream in(path);
  std::string line;
  const std::string key = ", event_msg : seq ";
  while (std::getline(in, line)) {
    const auto at = line.rfind(key);
    if (at == std::string::npos) continue;
    const long long seq = std::atoll(line.c_str() + at + key.size());
    if (seq < 0 || seq >= total) continue;
    if (seen[static_cast<size_t>(seq)]) {
      if (duplicates != nullptr) ++*duplicates;
    } else {
      seen[static_cast<size_t>(seq)] = 1;
      ++recorded;
    }
  }
  return recorded;
}

// Counts a text in a growing file, reading only what was added since the
// last call (the node's log reaches hundreds of MB at full rate).
class GrowingFileCount {
 public:
  GrowingFileCount(std::string path, std::string text)
      : path_(std::move(path)), text_(std::move(text)) {}
  int64_t Update() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string chunk(1 << 20, '\0');
    while (in.read(&chunk[0], static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
      const size_t got = static_cast<size_t>(in.gcount());
      offset_ += got;
      std::string window = tail_ + chunk.substr(0, got);
      for (size_t at = window.find(text_); at != std::string::npos;
           at = window.find(text_, at + text_.size())) {
        ++count_;
      }
      // Keep what could be the start of a text cut by the read.
      tail_ = window.size() >= text_.size() ? window.substr(window.size() - (text_.size() - 1))
                                            : window;
    }
    return count_;
  }

 private:
  std::string path_;
  std::string text_;
  uint64_t offset_ = 0;
  std::string tail_;
  int64_t count_ = 0;
};

int RunSustained(const Options& o, NodeUnderTest& node, Robot& robot) {
  const int64_t total = static_cast<int64_t>(o.rate * o.seconds);
  const pid_t pid = node.process().pid();
  const int64_t c0 = CpuTicks(pid);
  const auto t0 = Clock::now();
  Drive(robot, o.rate, total, "seq ", [](int64_t, int32_t, Clock::time_point) {});
  const double send_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Held: every event handled (its log line, then its "exception_handle"
  // write) within a second of the last send, so no backlog grew.
  GrowingFileCount handled_lines(node.LogPath(), "receive failure event : ");
  int64_t handled = 0;
  // Up to 20 s, but not past 2 s without progress: lost events never come.
  auto progressed = Clock::now();
  test_support::WaitFor(
      [&] {
        const int64_t before = handled;
        handled = handled_lines.Update();
        if (handled != before) progressed = Clock::now();
        return handled >= total || Clock::now() - progressed > std::chrono::seconds(2);
      },
      std::chrono::seconds(20));
  const double drain_s = std::chrono::duration<double>(Clock::now() - t0).count() - send_s;
  // A peer that keeps up: what it received of the writer's keep-last 10.
  test_support::WaitFor([&] { return robot.ArrivalCount() >= static_cast<size_t>(total); },
                        std::chrono::seconds(2));
  // The node's CPU over the run, per event sent (includes the drain after the last send).
  const double cpu_us_per_event = 1e6 * static_cast<double>(CpuTicks(pid) - c0) /
                                  static_cast<double>(sysconf(_SC_CLK_TCK)) /
                                  static_cast<double>(total);
  const int64_t hwm = StatusKb(pid, "VmHWM");
  const size_t published = robot.ArrivalCount();
  const int st = node.Stop();
  // Every sequence number once in the record file.
  int64_t duplicates = 0;
  const int64_t recorded = RecordedSequences(node.RecordFile(), total, &duplicates);
  const bool offered = send_s <= o.seconds * 1.05;
  const bool ok =
      recorded == total && duplicates == 0 && handled == total && drain_s <= 1.0 && offered;
  std::printf(
      "{\"mode\":\"sustained\",\"rate\":%.0f,\"seconds\":%.1f,\"send_seconds\":%.2f,\"sent\":"
      "%" PRId64 ",\"published\":%zu,\"recorded\":%" PRId64 ",\"duplicates\":%" PRId64
      ",\"zero_loss\":%s,\"cpu_us_per_event\":%.2f,\"rss_peak_kb\":%" PRId64
      ",\"node_exit\":\"%s\""
      ",\"handled\":%" PRId64 ",\"drain_s\":%.2f,\"offered_in_time\":%s}\n",
      o.rate, o.seconds, send_s, total, published, recorded, duplicates, ok ? "true" : "false",
      cpu_us_per_event, hwm, test_support::DescribeWaitStatus(st).c_str(), handled, drain_s,
      offered ? "true" : "false");
  return ok ? 0 : 1;
}

// Events below a flood over o.topics topics, evenly or in bursts; counts
// what was handled, published and recorded of them, and the flood WARNs.
int RunSpread(const Options& o, NodeUnderTest& node, Robot& robot) {
  const size_t topics = static_cast<size_t>(o.topics);
  const double rate = o.burst > 0 ? static_cast<double>(topics) * static_cast<double>(o.burst) *
                                        1000.0 / static_cast<double>(o.burst_ms)
                                  : o.rate;
  const int64_t total = static_cast<int64_t>(rate * o.seconds);
  const pid_t pid = node.process().pid();
  GrowingFileCount handled_lines(node.LogPath(), "receive failure event : ");
  GrowingFileCount warn_lines(node.LogPath(), "event flood: not taking from ");
  const int64_t handled0 = handled_lines.Update();
  auto send = [&](int64_t seq) {
    const size_t topic = static_cast<size_t>(seq % static_cast<int64_t>(topics));
    const int k = static_cast<int>((seq / static_cast<int64_t>(topics)) % kIdsPerTopic);
    robot.Raise(topic, IdOf(topic, k), "seq " + std::to_string(seq));
  };
  const auto t0 = Clock::now();
  if (o.burst > 0) {
    // Each burst: B events on every topic, interleaved, as fast as sent.
    const int64_t per_burst = o.burst * static_cast<int64_t>(topics);
    for (int64_t seq = 0, n = 0; seq < total; ++n) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(o.burst_ms * n));
      for (int64_t i = 0; i < per_burst && seq < total; ++i) send(seq++);
    }
  } else {
    const auto per_event = std::chrono::duration<double>(1.0 / rate);
    for (int64_t seq = 0; seq < total; ++seq) {
      const auto due =
          t0 + std::chrono::duration_cast<Clock::duration>(per_event * static_cast<double>(seq));
      if (Clock::now() < due) std::this_thread::sleep_until(due);
      send(seq);
    }
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - t0).count();
  // Up to 20 s, but not past 2 s without progress: lost events never come.
  int64_t handled = 0;
  auto progressed = Clock::now();
  test_support::WaitFor(
      [&] {
        const int64_t before = handled;
        handled = handled_lines.Update() - handled0;
        if (handled != before) progressed = Clock::now();
        return handled >= total || Clock::now() - progressed > std::chrono::seconds(2);
      },
      std::chrono::seconds(20));
  test_support::WaitFor([&] { return robot.ArrivalCount() >= static_cast<size_t>(total); },
                        std::chrono::seconds(2));
  const size_t published = robot.ArrivalCount();
  const int64_t warns = warn_lines.Update();
  const int64_t hwm = StatusKb(pid, "VmHWM");
  const int st = node.Stop();
  const int64_t recorded = RecordedSequences(node.RecordFile(), total, nullptr);
  // A log line can be lost to a full console while its event is handled
  // and recorded all the same.
  const int64_t lost = total - std::min(std::max(handled, recorded), total);
  const bool ok = lost == 0 && warns == 0;
  std::printf(
      "{\"mode\":\"spread\",\"topics\":%d,\"rate\":%.0f,\"burst\":%" PRId64 ",\"burst_ms\":%" PRId64
      ",\"seconds\":%.1f,\"send_seconds\":%.2f,\"sent\":%" PRId64 ",\"handled\":%" PRId64
      ",\"lost\":%" PRId64 ",\"lost_percent\":%.2f,\"published\":%zu,\"recorded\":%" PRId64
      ",\"flood_warns\":%" PRId64 ",\"rss_peak_kb\":%" PRId64 ",\"ok\":%s,\"node_exit\":\"%s\"}\n",
      o.topics, rate, o.burst, o.burst_ms, o.seconds, send_s, total, handled, lost,
      total > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(total) : 0.0, published,
      recorded, warns, hwm, ok ? "true" : "false", test_support::DescribeWaitStatus(st).c_str());
  return ok ? 0 : 1;
}

// Raises and clears of kIdsPerTopic ids on the first topic, alternately, so
// every event enters or leaves the tree and starts an upload; the highest
// resident memory is sampled every 100 ms while events are sent.
int RunUploadHang(const Options& o, NodeUnderTest& node, Robot& robot, const std::string& dir) {
  const int64_t total = static_cast<int64_t>(o.rate * o.seconds);
  const pid_t pid = node.process().pid();
  std::atomic<bool> sending{true};
  int64_t rss_max = 0;
  std::thread sampler([&] {
    while (sending) {
      rss_max = std::max(rss_max, StatusKb(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto start = Clock::now();
  const auto per_event = std::chrono::duration<double>(1.0 / o.rate);
  for (int64_t seq = 0; seq < total; ++seq) {
    const auto due =
        start + std::chrono::duration_cast<Clock::duration>(per_event * static_cast<double>(seq));
    if (Clock::now() < due) std::this_thread::sleep_until(due);
    const int32_t id = IdOf(0, static_cast<int>((seq / 2) % kIdsPerTopic));
    robot.Raise(0, id, "hang " + std::to_string(seq), seq % 2 == 0 ? 1 : 0);
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - start).count();
  // Every event recorded, read while the node still runs (one write a second).
  const std::string key = ", event_msg : hang ";
  std::vector<char> seen(static_cast<size_t>(total), 0);
  int64_t recorded = 0;
  test_support::WaitFor(
      [&] {
        std::fill(seen.begin(), seen.end(), 0);
        recorded = 0;
        for (const std::string& line : test_support::ReadLines(node.RecordFile())) {
          const auto at = line.rfind(key);
          if (at == std::string::npos) continue;
          const long long seq = std::atoll(line.c_str() + at + key.size());
          if (seq >= 0 && seq < total && !seen[static_cast<size_t>(seq)]) {
            seen[static_cast<size_t>(seq)] = 1;
            ++recorded;
          }
        }
        return recorded == total;
      },
      std::chrono::seconds(20));
  sending = false;
  sampler.join();
  const int64_t hwm = StatusKb(pid, "VmHWM");
  const auto stop_start = Clock::now();
  const int st = node.Stop();
  const double stop_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - stop_start).count();
  const std::string log = test_support::ReadFile(dir + "/node.err");
  int64_t refusal_lines = 0;
  int64_t refused = 0;
  const std::string refused_key = " refused : calls in flight at the cap of ";
  for (size_t at = log.find(refused_key); at != std::string::npos;
       at = log.find(refused_key, at + 1)) {
    ++refusal_lines;
    const auto count = log.find("refused calls : ", at);
    if (count != std::string::npos) refused += std::atoll(log.c_str() + count + 16);
  }
  const bool ok = recorded == total && rss_max < 100 * 1024 && hwm < 100 * 1024;
  std::printf(
      "{\"mode\":\"upload-hang\",\"rate\":%.0f,\"seconds\":%.1f,\"send_seconds\":%.2f,\"sent\":"
      "%" PRId64 ",\"recorded\":%" PRId64 ",\"rss_max_kb\":%" PRId64 ",\"rss_peak_kb\":%" PRId64
      ",\"refusal_lines\":%" PRId64 ",\"refused_calls\":%" PRId64
      ",\"stop_ms\":%.0f,\"ok\":%s,\"node_exit\":\"%s\"}\n",
      o.rate, o.seconds, send_s, total, recorded, rss_max, hwm, refusal_lines, refused, stop_ms,
      ok ? "true" : "false", test_support::DescribeWaitStatus(st).c_str());
  return ok ? 0 : 1;
}

// What the flood's caller process reports, one line per call.
class SrvCalls {
 public:
  static constexpr double kUnanswered = 3000;  // ms a call waits at most

  void OnLine(const std::string& line) {
    if (line.rfind("call ", 0) != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ms_.push_back(line == "call none" ? -1 : std::atof(line.c_str() + 5));
  }
  int64_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int64_t>(ms_.size());
  }
  struct Summary {
    int64_t calls = 0;
    int64_t over_1s = 0;     // unanswered ones included
    int64_t unanswered = 0;  // within kUnanswered
    double slowest_ms = 0;   // kUnanswered when one went unanswered
  };
  Summary Summarize() {
    std::lock_guard<std::mutex> lock(mutex_);
    Summary s;
    for (double ms : ms_) {
      ++s.calls;
      if (ms < 0) ++s.unanswered;
      if (ms < 0 || ms > 1000) ++s.over_1s;
      s.slowest_ms = std::max(s.slowest_ms, ms < 0 ? kUnanswered : ms);
    }
    return s;
  }

 private:
  std::mutex mutex_;
  std::vector<double> ms_;
};

// The caller side of `srv-caller`: its own process and participant, so
// nothing of the flood's publishers delays its calls. Calls wait for the
// reply in the client's data callback; no executor is needed.
int RunSrvCaller(const Options& o) {
  // Before any thread: SIGUSR1 and SIGTERM are only waited for.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const test_support::RosDomain ros(std::atoi(o.domain.c_str()),
                                    {"--ros-args", "--log-level", "WARN"});
  auto node = std::make_shared<rclcpp::Node>("dc_srv_caller");
  auto client = node->create_client<quelvar_protocol::srv::DiagnosticSrv>("diagnostic_srv");
  auto call = [&](std::chrono::milliseconds timeout) -> double {
    const auto at = Clock::now();
    auto pending = client->async_send_request(
        std::make_shared<quelvar_protocol::srv::DiagnosticSrv::Request>());
    if (pending.wait_for(timeout) != std::future_status::ready) {
      client->remove_pending_request(pending.request_id);
      return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - at).count();
  };
  // Discovered both ways once a call is answered.
  const bool ready =
      client->wait_for_service(std::chrono::seconds(30)) &&
      test_support::WaitFor([&] { return call(std::chrono::milliseconds(500)) >= 0; },
                            std::chrono::seconds(30));
  if (!ready) {
    std::fprintf(stderr, "dc_load_driver srv-caller: \"diagnostic_srv\" not answered in 30 s\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  const timespec gap{0, 250 * 1000 * 1000};
  while (sig != SIGTERM) {
    const double ms = call(std::chrono::milliseconds(static_cast<int>(SrvCalls::kUnanswered)));
    if (ms < 0) {
      std::printf("call none\n");
    } else {
      std::printf("call %.1f\n", ms);
    }
    std::fflush(stdout);
    sig = sigtimedwait(&signals, nullptr, &gap);
  }
  return 0;
}

// Publishers flat out, each on a topic of its own, until the object goes.
class Flood {
 public:
  Flood(rclcpp::Node& node, int publishers, int64_t msg_bytes) {
    const auto& topics = test_support::ModuleTopics();
    for (int p = 0; p < publishers; ++p) {
      auto pub = node.create_publisher<quelvar_protocol::msg::DiagnosticEvent>(
          topics[static_cast<size_t>(p)], rclcpp::QoS(rclcpp::KeepLast(100)));
      threads_.emplace_back([this, pub, p, msg_bytes] {
        quelvar_protocol::msg::DiagnosticEvent e;
        e.event_id = IdOf(static_cast<size_t>(p), 0);
        for (int64_t seq = 0; !stop_; ++seq) {
          e.status = seq % 2 == 0 ? 1 : 0;
          e.msg = std::to_string(seq);
          if (static_cast<int64_t>(e.msg.size()) < msg_bytes)
            e.msg.resize(static_cast<size_t>(msg_bytes), 'x');
          pub->publish(e);
          sent_.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  ~Flood() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }
  int64_t Sent() const { return sent_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::vector<std::thread> threads_;
};

int RunFlood(const Options& o, NodeUnderTest& node, ChildProcess& caller, SrvCalls& calls,
             rclcpp::Node& peer) {
  const pid_t pid = node.process().pid();
  GrowingFileCount handled_lines(node.LogPath(), "receive failure event : ");
  GrowingFileCount warn_lines(node.LogPath(), "event flood: not taking from ");
  const int64_t handled0 = handled_lines.Update();
  std::atomic<bool> flooding{true};
  std::vector<int64_t> rss;  // every 100 ms
  std::thread sampler([&] {
    while (flooding) {
      rss.push_back(StatusKb(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const auto t0 = Clock::now();
  Flood flood(peer, o.publishers, o.msg_bytes);
  caller.Signal(SIGUSR1);
  // The calls' count decides too, within a bound for a caller that hangs.
  const auto at_least = std::chrono::duration<double>(o.seconds);
  const auto at_most = at_least + std::chrono::seconds(5) + o.calls * std::chrono::seconds(4);
  while (Clock::now() - t0 < at_most && (Clock::now() - t0 < at_least || calls.Count() < o.calls)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    handled_lines.Update();  // reads as it grows
  }
  const int64_t handled = handled_lines.Update() - handled0;
  const double flood_s = std::chrono::duration<double>(Clock::now() - t0).count();
  flooding = false;
  sampler.join();
  caller.Signal(SIGTERM);
  caller.WaitExit(std::chrono::seconds(10));
  const SrvCalls::Summary srv = calls.Summarize();
  const int64_t hwm = StatusKb(pid, "VmHWM");
  // SIGTERM while the publishers still send.
  const auto stop_start = Clock::now();
  const int st = node.Stop();
  const double stop_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - stop_start).count();
  flood.Stop();
  const int64_t sent = flood.Sent();
  // Every record line whole: the fixed parts, then a text of the size sent.
  int64_t lines = 0;
  int64_t broken = 0;
  {
    std::ifstream in(node.RecordFile());
    std::string line;
    const std::string key = ", event_msg : ";
    while (std::getline(in, line)) {
      ++lines;
      const auto at = line.rfind(key);
      // "YYYY-MM-DD_HH-MM-SS fault_id : ...", ended by its newline.
      const bool whole = line.size() > 19 && line.compare(19, 12, " fault_id : ") == 0 &&
                         at != std::string::npos &&
                         static_cast<int64_t>(line.size() - at - key.size()) == o.msg_bytes &&
                         !in.eof();
      if (!whole) ++broken;
    }
  }
  const size_t half = rss.size() / 2;
  const int64_t first_half = rss.empty() ? -1 : *std::max_element(rss.begin(), rss.begin() + half);
  const int64_t second_half = rss.empty() ? -1 : *std::max_element(rss.begin() + half, rss.end());
  const bool ok = hwm > 0 && hwm < 200 * 1024 && second_half <= first_half + 16 * 1024 &&
                  srv.calls >= o.calls && srv.over_1s == 0 && stop_ms <= 2000 && broken == 0 &&
                  lines > 0;
  std::printf(
      "{\"mode\":\"flood\",\"publishers\":%d,\"msg_bytes\":%" PRId64
      ",\"seconds\":%.1f,"
      "\"sent\":%" PRId64 ",\"handled\":%" PRId64 ",\"handled_per_s\":%.0f,\"rss_peak_kb\":%" PRId64
      ",\"rss_max_first_half_kb\":%" PRId64 ",\"rss_max_second_half_kb\":%" PRId64
      ",\"srv_calls\":%" PRId64 ",\"srv_over_1s\":%" PRId64 ",\"srv_unanswered_3s\":%" PRId64
      ",\"srv_slowest_ms\":%.1f"
      ",\"stop_ms\":%.0f,\"flood_warns\":%" PRId64 ",\"record_lines\":%" PRId64
      ",\"record_lines_broken\":%" PRId64 ",\"ok\":%s,\"node_exit\":\"%s\"}\n",
      o.publishers, o.msg_bytes, flood_s, sent, handled, static_cast<double>(handled) / flood_s,
      hwm, first_half, second_half, srv.calls, srv.over_1s, srv.unanswered, srv.slowest_ms, stop_ms,
      warn_lines.Update(), lines, broken, ok ? "true" : "false",
      test_support::DescribeWaitStatus(st).c_str());
  return ok ? 0 : 1;
}

int64_t CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  int64_t utime = 0;
  int64_t stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// Voluntary and involuntary context switches of all the process's threads.
int64_t ContextSwitches(pid_t pid) {
  int64_t sum = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        sum += std::atoll(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return sum;
}

int64_t StatusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0)
      return std::atoll(line.c_str() + key.size() + 1);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  if (o.mode == "srv-caller") return RunSrvCaller(o);
  const test_support::RosDomain ros(std::atoi(o.domain.c_str()),
                                    {"--ros-args", "--log-level", "WARN"});
  test_support::TempDir temp("dc_bench_");
  const std::string dir = temp.path().string();
  int rc = 1;
  {
    Robot robot(std::atoi(o.domain.c_str()));
    if (o.mode == "idle") {
      // Start-up: from the fork to the first answer of "diagnostic_srv".
      std::vector<double> startup_ms;
      for (int i = 0; i < o.starts; ++i) {
        NodeUnderTest node(o, dir + "/start" + std::to_string(i));
        const bool served =
            test_support::WaitFor([&] { return robot.CallOnce(std::chrono::milliseconds(50)); },
                                  std::chrono::seconds(10));
        if (served)
          startup_ms.push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - node.started()).count());
        node.Stop();
      }
      NodeUnderTest node(o, dir + "/idle");
      const bool ready = WaitReady(robot, node);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const pid_t pid = node.process().pid();
      const int64_t c0 = CpuTicks(pid);
      const int64_t s0 = ContextSwitches(pid);
      const auto w0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
      const int64_t c1 = CpuTicks(pid);
      const int64_t s1 = ContextSwitches(pid);
      const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
      const double cpu_pct =
          100.0 * static_cast<double>(c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
      const int64_t rss = StatusKb(pid, "VmRSS");
      const int64_t hwm = StatusKb(pid, "VmHWM");
      const int st = node.Stop();
      std::printf(
          "{\"mode\":\"idle\",\"ready\":%s,\"idle_seconds\":%.1f,\"idle_cpu_percent\":%.3f,"
          "\"context_switches_per_s\":%.1f,\"rss_kb\":%" PRId64 ",\"rss_peak_kb\":%" PRId64
          ",\"startup_ms_median\":%.1f,"
          "\"startup_ms_max\":%.1f,\"starts\":%zu,\"node_exit\":\"%s\"}\n",
          ready ? "true" : "false", wall, cpu_pct, static_cast<double>(s1 - s0) / wall, rss, hwm,
          Percentile(startup_ms, 0.5),
          startup_ms.empty() ? NAN : *std::max_element(startup_ms.begin(), startup_ms.end()),
          startup_ms.size(), test_support::DescribeWaitStatus(st).c_str());
      rc = ready && static_cast<int>(startup_ms.size()) == o.starts ? 0 : 1;
    } else if (o.mode == "upload-hang") {
      // The sink takes every call and answers none.
      std::unique_ptr<test_support::SinkProcess> sink;
      try {
        sink = std::make_unique<test_support::SinkProcess>(
            o.sink, std::vector<std::string>{"--hang"}, dir + "/sink.err");
      } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "dc_load_driver: %s\n", e.what());
      }
      if (!sink) {
        std::printf("{\"mode\":\"upload-hang\",\"error\":\"sink or node not ready\"}\n");
      } else {
        Options with_sink = o;
        with_sink.upload_addr = sink->address();
        NodeUnderTest node(with_sink, dir);
        if (!WaitReady(robot, node)) {
          std::printf("{\"mode\":\"upload-hang\",\"error\":\"sink or node not ready\"}\n");
        } else {
          rc = RunUploadHang(o, node, robot, dir);
        }
      }
    } else if (o.mode == "flood") {
      NodeUnderTest node(o, dir);
      auto peer = std::make_shared<rclcpp::Node>("dc_flood");
      if (!WaitReady(robot, node)) {
        std::printf("{\"mode\":\"flood\",\"error\":\"node not ready\"}\n");
      } else {
        SrvCalls calls;
        ChildProcess::Options c;
        c.program = "/proc/self/exe";
        c.args = {"srv-caller", "--domain", o.domain};
        c.err = test_support::Output::ToFile(dir + "/caller.err");
        c.on_stdout_line = [&calls](const std::string& line) { calls.OnLine(line); };
        ChildProcess caller(c);
        if (!caller.WaitForStdout("ready\n", std::chrono::seconds(60))) {
          std::printf("{\"mode\":\"flood\",\"error\":\"caller not ready\"}\n");
        } else {
          rc = RunFlood(o, node, caller, calls, *peer);
        }
      }
    } else {
      NodeUnderTest node(o, dir);
      if (!WaitReady(robot, node)) {
        std::printf("{\"mode\":\"%s\",\"error\":\"node not ready\"}\n", o.mode.c_str());
      } else {
        rc = o.mode == "latency"  ? RunLatency(o, node, robot)
             : o.mode == "spread" ? RunSpread(o, node, robot)
                                  : RunSustained(o, node, robot);
      }
    }
  }
  if (rc != 0) {
    temp.Keep();
    std::fprintf(stderr, "dc_load_driver: node files kept in %s\n", dir.c_str());
  }
  return rc;
}
