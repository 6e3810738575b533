// Publishers flat out, each on a module topic of its own, from a process of
// its own, until SIGTERM or SIGINT:
//   flood_child DOMAIN PUBLISHERS TEXT_BYTES
// Prints "flooding" once every publisher has a subscriber.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "rclcpp/rclcpp.hpp"
#include "robot_peer.h"
#include "wait.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: flood_child DOMAIN PUBLISHERS TEXT_BYTES\n");
    return 2;
  }
  const int publishers = std::atoi(argv[2]);
  const size_t bytes = static_cast<size_t>(std::atol(argv[3]));
  const auto& topics = test_support::ModuleTopics();
  if (publishers < 1 || static_cast<size_t>(publishers) > topics.size()) {
    std::fprintf(stderr, "flood_child: PUBLISHERS must be 1 to %zu\n", topics.size());
    return 2;
  }
  // Its handlers shut the context down on SIGTERM and SIGINT.
  const test_support::RosDomain ros(std::atoi(argv[1]), {"--ros-args", "--log-level", "WARN"});
  auto node = std::make_shared<rclcpp::Node>("flood_child");
  using quelvar_protocol::msg::DiagnosticEvent;
  std::vector<rclcpp::Publisher<DiagnosticEvent>::SharedPtr> pubs;
  for (int p = 0; p < publishers; ++p) {
    pubs.push_back(node->create_publisher<DiagnosticEvent>(topics[static_cast<size_t>(p)],
                                                           rclcpp::QoS(rclcpp::KeepLast(100))));
  }
  test_support::WaitFor(
      [&] {
        for (const auto& pub : pubs) {
          if (pub->get_subscription_count() == 0) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  std::printf("flooding\n");
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (const auto& pub : pubs) {
    threads.emplace_back([pub, bytes] {
      DiagnosticEvent e;
      e.event_id = 17;
      for (int64_t seq = 0; rclcpp::ok(); ++seq) {
        e.status = seq % 2 == 0 ? 1 : 0;
        e.msg = std::to_string(seq);
        if (e.msg.size() < bytes) e.msg.resize(bytes, 'x');
        pub->publish(e);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}
