#ifndef DIAGNOSTIC_CENTER_TOPIC_SUBSCRIBER_H_
#define DIAGNOSTIC_CENTER_TOPIC_SUBSCRIBER_H_

#include <cstddef>
#include <memory>
#include <string>

#include "rclcpp/rclcpp.hpp"

namespace diagnostic_center {

// One subscription whose messages go to subCallBack of the derived class.
// QoS: keep-last `depth` on the default profile (reliable, volatile).
template <typename Msg>
class TopicSubBase {
 public:
  TopicSubBase(const std::shared_ptr<rclcpp::Node>& node,
               const std::shared_ptr<rclcpp::CallbackGroup>& group, const std::string& topic,
               int depth) {
    rclcpp::SubscriptionOptions options;
    options.callback_group = group;
    subscription_ = node->create_subscription<Msg>(
        topic, rclcpp::QoS(rclcpp::KeepLast(static_cast<size_t>(depth))),
        [this](std::shared_ptr<Msg> msg) { subCallBack(msg); }, options);
  }
  virtual ~TopicSubBase() = default;
  TopicSubBase(const TopicSubBase&) = delete;
  TopicSubBase& operator=(const TopicSubBase&) = delete;

  // Runs on an executor thread, once per received message.
  virtual void subCallBack(std::shared_ptr<Msg> msg) = 0;

  // Passes the messages the reader holds to subCallBack, on the calling
  // thread, for when no executor takes them any more (a stop): oldest
  // first, at most one history's worth, so publishers that keep sending
  // cannot keep it going. That is what the reader held when called, or
  // with a flood as many.
  void TakeReceived() {
    for (size_t left = Depth(); left > 0 && TakeOneReceived(); --left) {
    }
  }

  // Passes the oldest message the reader holds to subCallBack, on the
  // calling thread; false when it holds none.
  bool TakeOneReceived() {
    auto msg = std::make_shared<Msg>();
    rclcpp::MessageInfo info;
    if (!subscription_->take(*msg, info)) return false;
    subCallBack(msg);
    return true;
  }

  // The history depth as the middleware applied it.
  size_t Depth() const { return subscription_->get_actual_qos().depth(); }

 protected:
  std::shared_ptr<rclcpp::Subscription<Msg>> subscription_;
};

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_TOPIC_SUBSCRIBER_H_
