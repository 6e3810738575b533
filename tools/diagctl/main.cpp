// diagctl: publishes diagnostic events and FSM status, echoes topics as
// JSON, and calls diagnostic_srv, for tests, demos and people without ROS 2.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dc_text/text_escape.h"
#include "diagctl_options.hpp"
#include "json_format.hpp"
#include "quelvar_protocol/msg/current_failure.hpp"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/msg/task_center_fsm_status.hpp"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/detail/standard_descriptors.hpp"
#include "rclcpp/rclcpp.hpp"
#include "robot/diag_srv.pb.h"
#include "stdout_lines.h"

namespace {

using Clock = std::chrono::steady_clock;
using diagctl::Options;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

Clock::time_point deadline_after(double seconds) {
  if (seconds < 0) return Clock::time_point::max();
  return Clock::now() +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g s", s);
  return buf;
}

// Waits until pred() holds, the deadline passes or the context shuts down.
template <class Pred>
bool wait_until(Pred pred, Clock::time_point deadline) {
  while (!pred()) {
    if (!rclcpp::ok() || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One line on stderr: what the command line, the environment or the layer
// put into the text is escaped, so it cannot start lines of its own; the
// usage text, when given, follows it. Through the console buffer, after
// the layer's log lines: a direct write could land before them, or inside
// one, and would wait for good on a stderr that takes nothing.
void report(const std::string& what, const char* usage = nullptr) {
  std::string text = "diagctl: " + dc_text::EscapeRecordText(what);
  if (usage != nullptr) {
    text += '\n';
    text += usage;
    if (text.back() == '\n') text.pop_back();  // the console line's own
  }
  rclcpp::detail::write_console_line(text, std::chrono::milliseconds(750));
}

// Everything diagctl prints goes this way: the wait for stdout ends with
// the context, as every other wait of the tool does, so a stdout that takes
// nothing never keeps a signal from ending it.
bool print(const std::string& text) { return tools::StdoutLines::Get().Print(text); }

int interrupted() {
  report("interrupted");
  return kExitFailure;
}

template <class Msg>
void fill_stamp(Msg& m, const Options& o, const rclcpp::Node& node) {
  if (o.stamp_sec) {
    m.header.stamp.sec = *o.stamp_sec;
    m.header.stamp.nanosec = o.stamp_nanosec;
  } else {
    m.header.stamp = node.now();
  }
}

template <class Msg>
int publish_once(rclcpp::Node& node, const Options& o, const Msg& msg) {
  auto pub = node.create_publisher<Msg>(o.topic, rclcpp::QoS(rclcpp::KeepLast(10)));
  if (!wait_until([&] { return pub->get_subscription_count() > 0; }, deadline_after(o.wait))) {
    if (!rclcpp::ok()) return interrupted();
    report(std::string("no subscriber on ") + pub->get_topic_name() + " within " +
           seconds_text(o.wait) + "; nothing published");
    return kExitFailure;
  }
  pub->publish(msg);
  // The writer lingers until the reliable delivery is acknowledged.
  return 0;
}

// What the echo callback and the waiting main thread share. Held by a
// shared pointer, since the context's shutdown callback outlives echo().
struct EchoState {
  std::mutex mutex;
  std::condition_variable cv;
  int64_t received = 0;
  std::string topic;
};

// Prints each message as one JSON line until the count, the time-out or a
// signal.
template <class Msg>
int echo(const std::shared_ptr<rclcpp::Node>& node, const Options& o) {
  auto state = std::make_shared<EchoState>();
  auto on_message = [state, count = o.count](std::shared_ptr<Msg> m) {
    std::string topic;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (count > 0 && state->received >= count) return;
      topic = state->topic;
    }
    // Without the lock, which the stop takes to wake the main thread.
    if (!print(diagctl::to_json(topic, *m) + "\n")) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    ++state->received;
    state->cv.notify_all();
  };
  auto sub =
      node->create_subscription<Msg>(o.topic, rclcpp::QoS(rclcpp::KeepLast(100)), on_message);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->topic = sub->get_topic_name();
  }
  rclcpp::contexts::get_global_default_context()->on_shutdown([state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->cv.notify_all();
  });
  rclcpp::executors::SingleThreadedExecutor executor;
  executor.add_node(node);
  std::thread spinner([&] { executor.spin(); });
  const auto deadline = deadline_after(o.timeout);
  bool done;
  int64_t received;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    auto finished = [&] { return (o.count > 0 && state->received >= o.count) || !rclcpp::ok(); };
    if (deadline == Clock::time_point::max()) {
      state->cv.wait(lock, finished);
    } else {
      state->cv.wait_until(lock, deadline, finished);
    }
    done = o.count > 0 && state->received >= o.count;
    received = state->received;
  }
  // A time-out ends a callback's wait for stdout as well.
  tools::StdoutLines::Get().Stop();
  executor.cancel();
  spinner.join();
  if (o.count > 0 && !done && rclcpp::ok()) {
    report("timed out after " + seconds_text(o.timeout) + " with " + std::to_string(received) +
           " of " + std::to_string(o.count) + " messages on " + state->topic);
    return kExitFailure;
  }
  return 0;
}

int call(rclcpp::Node& node, const Options& o) {
  using Srv = quelvar_protocol::srv::DiagnosticSrv;
  auto client = node.create_client<Srv>(o.service);
  const auto deadline = deadline_after(o.timeout);
  if (!wait_until([&] { return client->service_is_ready(); }, deadline)) {
    if (!rclcpp::ok()) return interrupted();
    report(std::string(client->get_service_name()) + " not available within " +
           seconds_text(o.timeout));
    return kExitFailure;
  }
  auto result = client->async_send_request(std::make_shared<Srv::Request>());
  auto future = result.future.share();
  if (!wait_until(
          [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
          deadline)) {
    client->remove_pending_request(result.request_id);
    if (!rclcpp::ok()) return interrupted();
    report(std::string("no answer from ") + client->get_service_name() + " within " +
           seconds_text(o.timeout));
    return kExitFailure;
  }
  auto response = future.get();
  diag_srv::DiagSrvResp decoded;
  std::optional<std::vector<int32_t>> ids;
  if (decoded.ParseFromString(response->data)) {
    ids.emplace(decoded.root_cause_list().begin(), decoded.root_cause_list().end());
  }
  if (!print(diagctl::call_result_json(response->status, response->data, ids) + "\n")) {
    return interrupted();
  }
  if (!ids) {
    report("data is not a valid diag_srv.DiagSrvResp");
    return kExitFailure;
  }
  return 0;
}

// The node, what the command needs of it, and the command's own wait.
int run_command(const Options& o) {
  auto node = std::make_shared<rclcpp::Node>("diagctl_" + std::to_string(::getpid()));
  switch (o.command) {
    case diagctl::Command::PubEvent: {
      quelvar_protocol::msg::DiagnosticEvent m;
      fill_stamp(m, o, *node);
      m.event_id = o.id;
      m.status = o.status;
      m.msg = o.msg;
      return publish_once(*node, o, m);
    }
    case diagctl::Command::PubFsm: {
      quelvar_protocol::msg::TaskCenterFsmStatus m;
      fill_stamp(m, o, *node);
      m.fsm_status = o.status;
      m.fsm_sub_status = o.sub_status;
      return publish_once(*node, o, m);
    }
    case diagctl::Command::Echo:
      switch (o.type) {
        case diagctl::TopicType::Fsm:
          return echo<quelvar_protocol::msg::TaskCenterFsmStatus>(node, o);
        case diagctl::TopicType::ExceptionHandle:
          return echo<quelvar_protocol::msg::ExceptionHandle>(node, o);
        case diagctl::TopicType::CurrentFailure:
          return echo<quelvar_protocol::msg::CurrentFailure>(node, o);
        default:
          return echo<quelvar_protocol::msg::DiagnosticEvent>(node, o);
      }
    case diagctl::Command::Call:
      return call(*node, o);
    default:
      return kExitUsage;
  }
}

int run(int argc, char** argv) {
  try {
    rclcpp::init(argc, argv);
  } catch (const std::exception& e) {
    report(e.what());
    return kExitUsage;
  }
  // Registered at once: a stop before it shut the context down already.
  rclcpp::contexts::get_global_default_context()->on_shutdown(
      [] { tools::StdoutLines::Get().Stop(); });
  if (!rclcpp::ok()) tools::StdoutLines::Get().Stop();
  auto parsed = rclcpp::contexts::get_global_default_context()->get_arguments();
  std::vector<std::string> args(
      parsed->non_ros_args.begin() + (parsed->non_ros_args.empty() ? 0 : 1),
      parsed->non_ros_args.end());
  Options o;
  try {
    o = diagctl::parse_options(args);
  } catch (const std::invalid_argument& e) {
    report(e.what(), diagctl::usage());
    return kExitUsage;
  }
  if (o.command == diagctl::Command::Help) {
    return print(diagctl::usage()) ? 0 : interrupted();
  }

  // A stop signal may come before the node or what the command needs of
  // it exists: making them then fails on the context it shut down. That
  // stop ends the tool as one during the command's wait does.
  try {
    return run_command(o);
  } catch (const std::exception&) {
    if (rclcpp::ok()) throw;
    return o.command == diagctl::Command::Echo ? 0 : interrupted();
  }
}

}  // namespace

int main(int argc, char** argv) {
  rclcpp::detail::open_standard_descriptors();
  int rc;
  try {
    rc = run(argc, argv);
  } catch (const std::exception& e) {
    report(e.what());
    rc = kExitFailure;
  }
  rclcpp::shutdown();
  return rc;
}
