// Service servers. Requests are taken and answered only by an executor
// that spins the service's node; the reply repeats the request's header.
#ifndef RCLCPP__SERVICE_HPP_
#define RCLCPP__SERVICE_HPP_

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "rclcpp/detail/executable.hpp"
#include "rclcpp/node_interfaces/node_base_interface.hpp"
#include "rclcpp/qos.hpp"
#include "rclcpp/type_support.hpp"
#include "rmw/types.h"

namespace rclcpp {

namespace detail {
// Forward-declared only; ServiceBase holds it through unique_ptr.
class DdsServiceServer;
}

// Adapts a DDS request reader and reply writer to the executor's Executable interface. The
// subclass creates the typed request object that is taken into, and runs the user's callback on it
// through handle_request, whose returned response is what gets replied.
class ServiceBase : public detail::Executable {
 public:
  using SharedPtr = std::shared_ptr<ServiceBase>;

  // Creates the reader of "rq/<name>Request" and the writer of
  // "rr/<name>Reply". Throws rclcpp::exceptions::RCLError ("could not create
  // service: ...") on failure.
  ServiceBase(const node_interfaces::NodeBaseInterface::SharedPtr& node,
              const ServiceTypeSupport& type_support, const std::string& service_name,
              const rmw_qos_profile_t& qos);
  ~ServiceBase() override;

  const char* get_service_name() const;

  bool maybe_ready(int64_t now_ns) const override;
  int64_t ready_since_ns() const override;
  bool claim(int64_t now_ns, std::shared_ptr<void>& work) override;
  void execute(std::shared_ptr<void>& work) override;

 protected:
  // Supplies an empty request of the service's type to receive the next taken sample; Service
  // returns a default-constructed Request.
  virtual std::shared_ptr<void> create_request() const = 0;
  // Runs the user's callback and returns the response to send.
  virtual std::shared_ptr<void> handle_request(const std::shared_ptr<rmw_request_id_t>& header,
                                               const std::shared_ptr<void>& request) = 0;

 private:
  // Sole owner of the DDS endpoints, which go away with the service.
  std::unique_ptr<detail::DdsServiceServer> server_;
  std::string name_;
};

// Normalises both supported callback shapes into one three-argument std::function.
template <class ServiceT>
class Service : public ServiceBase {
 public:
  using SharedPtr = std::shared_ptr<Service>;
  using Request = typename ServiceT::Request;
  using Response = typename ServiceT::Response;

  // The callback takes (request, response) or (header, request, response),
  // each as a std::shared_ptr.
  template <class CallbackT>
  Service(const node_interfaces::NodeBaseInterface::SharedPtr& node,
          const std::string& service_name, CallbackT&& callback, const rmw_qos_profile_t& qos)
      : ServiceBase(node, get_service_type_support<ServiceT>(), service_name, qos) {
    using F = std::decay_t<CallbackT>;
    // Stores a decayed copy so that lvalue and rvalue callables alike can be captured by value in
    // the lambdas below.
    F f(std::forward<CallbackT>(callback));
    // The two-argument form is tested first, so a callable accepting both shapes is called without
    // the header.
    if constexpr (std::is_invocable_v<F&, std::shared_ptr<Request>, std::shared_ptr<Response>>) {
      callback_ = [f](const std::shared_ptr<rmw_request_id_t>&, std::shared_ptr<Request> req,
                      std::shared_ptr<Response> res) mutable { f(std::move(req), std::move(res)); };
    } else {
      // Evaluated only in this branch, so it fires just for callables matching neither shape.
      static_assert(std::is_invocable_v<F&, std::shared_ptr<rmw_request_id_t>,
                                        std::shared_ptr<Request>, std::shared_ptr<Response>>,
                    "unsupported service callback signature");
      // mutable lets the captured copy call a non-const operator().
      callback_ = [f](const std::shared_ptr<rmw_request_id_t>& h, std::shared_ptr<Request> req,
                      std::shared_ptr<Response> res) mutable {
        f(h, std::move(req), std::move(res));
      };
    }
  }

 protected:
  std::shared_ptr<void> create_request() const override { return std::make_shared<Request>(); }
  std::shared_ptr<void> handle_request(const std::shared_ptr<rmw_request_id_t>& header,
                                       const std::shared_ptr<void>& request) override {
    // Each request gets a fresh default-constructed response, which the callback fills.
    auto response = std::make_shared<Response>();
    // The cast relies on request having come from create_request and therefore being a Request.
    callback_(header, std::static_pointer_cast<Request>(request), response);
    return response;
  }

 private:
  // Always the three-argument form; the constructor wraps a two-argument callback so that it
  // ignores the header.
  std::function<void(const std::shared_ptr<rmw_request_id_t>&, std::shared_ptr<Request>,
                     std::shared_ptr<Response>)>
      callback_;
};

}  // namespace rclcpp

#endif  // RCLCPP__SERVICE_HPP_
