// quelvar_protocol/DiagnosticSrv (see srv/DiagnosticSrv.srv).
#ifndef QUELVAR_PROTOCOL__SRV__DIAGNOSTIC_SRV_HPP_
#define QUELVAR_PROTOCOL__SRV__DIAGNOSTIC_SRV_HPP_

#include <cstdint>
#include <memory>
#include <string>

#include "rclcpp/type_support.hpp"

namespace quelvar_protocol {
namespace srv {

// One int32 request; its DDS sample also begins with a request header that the layer fills and the
// converters never touch.
struct DiagnosticSrv_Request {
  using SharedPtr = std::shared_ptr<DiagnosticSrv_Request>;
  using ConstSharedPtr = std::shared_ptr<const DiagnosticSrv_Request>;
  using UniquePtr = std::unique_ptr<DiagnosticSrv_Request>;

  int32_t request = 0;

  bool operator==(const DiagnosticSrv_Request& o) const { return request == o.request; }
};

struct DiagnosticSrv_Response {
  using SharedPtr = std::shared_ptr<DiagnosticSrv_Response>;
  using ConstSharedPtr = std::shared_ptr<const DiagnosticSrv_Response>;
  using UniquePtr = std::unique_ptr<DiagnosticSrv_Response>;

  int32_t status = 0;
  // Any bytes, embedded NULs included.
  std::string data;

  bool operator==(const DiagnosticSrv_Response& o) const {
    return status == o.status && data == o.data;
  }
};

// Holds no data: it only names the request and response types and selects the service type support
// overload.
struct DiagnosticSrv {
  using Request = DiagnosticSrv_Request;
  using Response = DiagnosticSrv_Response;
};

// Returns one shared object that pairs the request and response type supports, each built once and
// kept for the whole run.
const rclcpp::ServiceTypeSupport& rclcpp_service_type_support(const DiagnosticSrv*);

}  // namespace srv
}  // namespace quelvar_protocol

#endif  // QUELVAR_PROTOCOL__SRV__DIAGNOSTIC_SRV_HPP_
