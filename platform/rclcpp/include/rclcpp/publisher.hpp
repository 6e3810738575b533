// Publishers. publish() may be called from any thread at the same time.
#ifndef RCLCPP__PUBLISHER_HPP_
#define RCLCPP__PUBLISHER_HPP_

#include <memory>
#include <string>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/type_support.hpp"

namespace rclcpp {

namespace detail {
class DdsWriter;
}

class PublisherBase {
 public:
  using SharedPtr = std::shared_ptr<PublisherBase>;

  // Creates the DDS writer on "rt/<resolved topic>". Throws
  // rclcpp::exceptions::RCLError ("could not create publisher: ...") on failure.
  PublisherBase(const node_interfaces::NodeBaseInterface::SharedPtr& node,
                const TypeSupport& type_support, const std::string& topic, const QoS& qos);
  virtual ~PublisherBase();
  PublisherBase(const PublisherBase&) = delete;
  PublisherBase& operator=(const PublisherBase&) = delete;

  // The resolved ROS topic name, e.g. "/exception_handle".
  const char* get_topic_name() const;
  // Matched subscriptions, local and remote.
  size_t get_subscription_count() const;

 protected:
  // Serialises and sends one message; throws std::runtime_error on failure.
  void publish_erased(const void* msg);

 private:
  std::unique_ptr<detail::DdsWriter> writer_;
  std::string topic_;
};

template <class MessageT, class AllocatorT = std::allocator<void>>
class Publisher : public PublisherBase {
 public:
  using SharedPtr = std::shared_ptr<Publisher>;
  using WeakPtr = std::weak_ptr<Publisher>;

  Publisher(const node_interfaces::NodeBaseInterface::SharedPtr& node, const std::string& topic,
            const QoS& qos)
      : PublisherBase(node, get_message_type_support<MessageT>(), topic, qos) {}

  void publish(const MessageT& msg) { publish_erased(&msg); }
  void publish(std::unique_ptr<MessageT> msg) { publish_erased(msg.get()); }
};

}  // namespace rclcpp

#endif  // RCLCPP__PUBLISHER_HPP_
