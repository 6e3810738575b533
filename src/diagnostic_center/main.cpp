// Entry of the diagnostic centre process.
#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include "dc_text/text_escape.h"
#include "diagnostic_center/diagnostic_center.h"
#include "diagnostic_center/fault_recorder.h"
#include "diagnostic_center/grpc_log.h"
#include "rclcpp/detail/standard_descriptors.hpp"
#include "rclcpp/rclcpp.hpp"

namespace {

// Every start-up failure ends here, as one line: what it echoes of the
// command line, a file or a parameter is escaped as record text is.
// Through the console buffer, so that it never cuts into a line; with the
// exit flush's 250 ms a stuck console holds the exit 1 s at most.
void ReportStartupFailure(const std::string& what) {
  rclcpp::detail::write_console_line(
      "diagnostic_center: start-up failed: " + dc_text::EscapeRecordText(what),
      std::chrono::milliseconds(750));
}

}  // namespace

int main(int argc, char** argv) {
  using diagnostic_center::DiagnosticCenter;
  rclcpp::detail::open_standard_descriptors();
  // gRPC logs from its own threads and from upload calls; Cyclone's lines
  // take the same way, set by the layer.
  diagnostic_center::RouteGrpcLog();
  // A closed log reader (a pipe into head, a gone terminal) makes writes
  // fail instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A file size limit (ulimit -f) makes a record write fail with EFBIG,
  // handled as a full disk, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    // The layer's SIGINT, SIGTERM and SIGHUP handlers stay in place: they
    // shut the context down, spin returns, and everything below ends in order.
    rclcpp::init(argc, argv);
  } catch (const std::exception& e) {
    ReportStartupFailure(std::string("ROS 2 arguments: ") + e.what());
    return 1;
  }

  std::shared_ptr<DiagnosticCenter> center;
  std::shared_ptr<rclcpp::executors::MultiThreadedExecutor> executor;
  std::shared_ptr<rclcpp::Service<DiagnosticCenter::DiagnosticSrv>> service;
  try {
    center = DiagnosticCenter::GetInstance();
    executor = std::make_shared<rclcpp::executors::MultiThreadedExecutor>(
        rclcpp::ExecutorOptions(), 4, true, std::chrono::nanoseconds(-1));
    executor->add_node(center);
    center->Init();
    try {
      service = center->create_service<DiagnosticCenter::DiagnosticSrv>(
          "diagnostic_srv",
          [center](std::shared_ptr<DiagnosticCenter::DiagnosticSrv::Request> request,
                   std::shared_ptr<DiagnosticCenter::DiagnosticSrv::Response> response) {
            center->DiagSrvCb(request, response);
          },
          rmw_qos_profile_services_default);
    } catch (const std::exception& e) {
      throw diagnostic_center::StartupError(std::string("\"diagnostic_srv\" service: ") + e.what());
    }
  } catch (const std::exception& e) {
    ReportStartupFailure(e.what());
    if (center) center->Stop();
    rclcpp::shutdown();
    return 1;
  }

  executor->spin();

  // A stop signal has shut the context down, but the publishers still
  // write: every event already received is handled and recorded first, then
  // the upload client is stopped (cancelling its calls) and ROS 2 last.
  center->HandleTakenEvents();
  fault_recorder::FaultRecorder::GetInstance()->RefreshRecord();
  center->Stop();
  rclcpp::shutdown();
  return 0;
}
