// Service clients, for tests and tools. Unlike rclcpp, replies are taken on
// the middleware's thread, so a future completes without spinning the node.
#ifndef RCLCPP__CLIENT_HPP_
#define RCLCPP__CLIENT_HPP_

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/type_support.hpp"
#include "rmw/types.h"

namespace rclcpp {

namespace detail {
class DdsServiceClient;
}

class ClientBase {
 public:
  using SharedPtr = std::shared_ptr<ClientBase>;
  using ReplyHandler = std::function<void(std::shared_ptr<void>)>;

  ClientBase(const node_interfaces::NodeBaseInterface::SharedPtr& node,
             const ServiceTypeSupport& type_support, const std::string& service_name,
             const rmw_qos_profile_t& qos);
  virtual ~ClientBase();
  ClientBase(const ClientBase&) = delete;
  ClientBase& operator=(const ClientBase&) = delete;

  const char* get_service_name() const;
  // True once a server's request reader and reply writer are both matched.
  bool service_is_ready() const;
  // Waits up to timeout (forever when negative) for service_is_ready().
  template <class Rep, class Period>
  bool wait_for_service(std::chrono::duration<Rep, Period> timeout = std::chrono::nanoseconds(-1)) {
    return wait_for_service_nanoseconds(
        std::chrono::duration_cast<std::chrono::nanoseconds>(timeout));
  }
  // Forgets a pending request; its handler is never called.
  bool remove_pending_request(int64_t request_id);

 protected:
  bool wait_for_service_nanoseconds(std::chrono::nanoseconds timeout);
  // Sends a request; handler receives the response (made by
  // create_response) on the middleware's thread. Returns the sequence
  // number. Throws std::runtime_error on failure.
  int64_t send_request_erased(const void* request, ReplyHandler handler);
  virtual std::shared_ptr<void> create_response() const = 0;

 private:
  friend class detail::DdsServiceClient;
  std::unique_ptr<detail::DdsServiceClient> client_;
  std::string name_;
};

template <class ServiceT>
class Client : public ClientBase {
 public:
  using SharedPtr = std::shared_ptr<Client>;
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;
  using SharedRequest = std::shared_ptr<Request>;
  using SharedResponse = std::shared_ptr<Response>;
  using SharedFuture = std::shared_future<SharedResponse>;

  // The future of one request and its sequence number.
  struct FutureAndRequestId {
    std::future<SharedResponse> future;
    int64_t request_id;
    SharedResponse get() { return future.get(); }
    bool valid() const { return future.valid(); }
    void wait() const { future.wait(); }
    template <class Rep, class Period>
    std::future_status wait_for(const std::chrono::duration<Rep, Period>& d) const {
      return future.wait_for(d);
    }
    SharedFuture share() noexcept { return future.share(); }
  };

  Client(const node_interfaces::NodeBaseInterface::SharedPtr& node, const std::string& service_name,
         const rmw_qos_profile_t& qos)
      : ClientBase(node, get_service_type_support<ServiceT>(), service_name, qos) {}

  FutureAndRequestId async_send_request(SharedRequest request) {
    auto promise = std::make_shared<std::promise<SharedResponse>>();
    FutureAndRequestId result{promise->get_future(), 0};
    result.request_id =
        send_request_erased(request.get(), [promise](std::shared_ptr<void> response) {
          promise->set_value(std::static_pointer_cast<Response>(response));
        });
    return result;
  }

  // Calls callback(response) on the middleware's thread when the reply comes.
  int64_t async_send_request(SharedRequest request, std::function<void(SharedResponse)> callback) {
    return send_request_erased(request.get(), [callback](std::shared_ptr<void> response) {
      callback(std::static_pointer_cast<Response>(response));
    });
  }

 protected:
  std::shared_ptr<void> create_response() const override { return std::make_shared<Response>(); }
};

}  // namespace rclcpp

#endif  // RCLCPP__CLIENT_HPP_
