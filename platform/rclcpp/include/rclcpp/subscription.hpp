// Subscriptions. Messages are taken and their callback run only by an
// executor that spins the subscription's node.
#ifndef RCLCPP__SUBSCRIPTION_HPP_
#define RCLCPP__SUBSCRIPTION_HPP_

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/message_info.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/type_support.hpp"

namespace rclcpp {

namespace detail {
class DdsReader;
}

class SubscriptionBase : public detail::Executable {
 public:
  using SharedPtr = std::shared_ptr<SubscriptionBase>;

  // Creates the DDS reader on "rt/<resolved topic>". Throws
  // rclcpp::exceptions::RCLError ("could not create subscription: ...") on failure.
  SubscriptionBase(const node_interfaces::NodeBaseInterface::SharedPtr& node,
                   const TypeSupport& type_support, const std::string& topic, const QoS& qos);
  ~SubscriptionBase() override;

  const char* get_topic_name() const;
  size_t get_publisher_count() const;
  // The QoS as the middleware applied it: a keep-last depth of 0 (the
  // system default) reads as 1.
  QoS get_actual_qos() const;

  // Takes the next message waiting in the reader into message_out (a
  // message of the subscription's type) without running the callback; false
  // when none waits. Usable while no executor spins the node.
  bool take_type_erased(void* message_out, MessageInfo& message_info_out);

  // While paused, no executor takes from the reader: what arrives stays in
  // the middleware's history, whose keep-last depth drops the oldest; a
  // callback that pauses its subscription ends the taking within a few
  // messages. On
  // resuming, an executor is woken to take what waits there, as a reader
  // with data already waiting is not called back again. Callable from any
  // thread; take() and take_type_erased() are not paused.
  void pause_taking() { paused_.store(true); }
  void resume_taking();
  bool taking_paused() const { return paused_.load(std::memory_order_relaxed); }

  bool maybe_ready(int64_t now_ns) const override;
  int64_t ready_since_ns() const override;
  bool claim(int64_t now_ns, std::shared_ptr<void>& work) override;
  void execute(std::shared_ptr<void>& work) override;

 protected:
  virtual std::shared_ptr<void> create_message() const = 0;
  virtual void handle_message(const std::shared_ptr<void>& msg) = 0;

 private:
  // Takes the next few messages of a claim that has seen `seen`.
  size_t take_chunk(std::vector<std::shared_ptr<void>>& out, size_t seen);

  std::unique_ptr<detail::DdsReader> reader_;
  std::string topic_;
  QoS qos_;
  size_t take_most_ = 0;  // the reader's keep-last depth; 0: keep-all
  std::atomic_bool paused_{false};
};

template <class MessageT, class AllocatorT = std::allocator<void>>
class Subscription : public SubscriptionBase {
 public:
  using SharedPtr = std::shared_ptr<Subscription>;

  // The callback takes std::shared_ptr<MessageT>, std::shared_ptr<const
  // MessageT>, const MessageT& or std::unique_ptr<MessageT>.
  template <class CallbackT>
  Subscription(const node_interfaces::NodeBaseInterface::SharedPtr& node, const std::string& topic,
               const QoS& qos, CallbackT&& callback)
      : SubscriptionBase(node, get_message_type_support<MessageT>(), topic, qos) {
    using F = std::decay_t<CallbackT>;
    F f(std::forward<CallbackT>(callback));
    if constexpr (std::is_invocable_v<F&, std::shared_ptr<MessageT>>) {
      callback_ = [f](const std::shared_ptr<MessageT>& m) mutable { f(m); };
    } else if constexpr (std::is_invocable_v<F&, std::unique_ptr<MessageT>>) {
      callback_ = [f](const std::shared_ptr<MessageT>& m) mutable {
        f(std::make_unique<MessageT>(*m));
      };
    } else if constexpr (std::is_invocable_v<F&, const MessageT&>) {
      callback_ = [f](const std::shared_ptr<MessageT>& m) mutable { f(*m); };
    } else {
      static_assert(std::is_invocable_v<F&, std::shared_ptr<MessageT>>,
                    "unsupported subscription callback signature");
    }
  }

  // The next message waiting, as the callback would have received it.
  bool take(MessageT& message_out, MessageInfo& message_info_out) {
    return take_type_erased(&message_out, message_info_out);
  }

 protected:
  std::shared_ptr<void> create_message() const override { return std::make_shared<MessageT>(); }
  void handle_message(const std::shared_ptr<void>& msg) override {
    callback_(std::static_pointer_cast<MessageT>(msg));
  }

 private:
  std::function<void(const std::shared_ptr<MessageT>&)> callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SUBSCRIPTION_HPP_
