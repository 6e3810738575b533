// The lines gRPC and Cyclone DDS log themselves reach the layer's log
// output (and so the console buffer) as one escaped line each, with the
// severity they carry. Cyclone's case makes its domain on ROS_DOMAIN_ID 58, the trace's on 45.
#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostic_center/grpc_log.h"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "rclcpp/detail/library_log.hpp"
#include "rclcpp/rclcpp.hpp"
#include "temp_dir.h"

namespace {

namespace d = rclcpp::detail;

struct Line {
  int severity;
  std::string name;
  std::string file;
  size_t line;
  std::string message;
};

class LibraryLog : public ::testing::Test {
 protected:
  void SetUp() override {
    d::set_log_output_handler([this](const d::LogLocation& location, int severity,
                                     const std::string& name, long long, const std::string& message,
                                     const std::string&) {
      lines_.push_back(Line{severity, name, location.file_name, location.line_number, message});
    });
  }
  void TearDown() override { d::set_log_output_handler(nullptr); }

  // The lines of `name` at `severity`.
  std::vector<Line> Of(const std::string& name, int severity) const {
    std::vector<Line> found;
    for (const Line& l : lines_) {
      if (l.name == name && l.severity == severity) found.push_back(l);
    }
    return found;
  }

  std::vector<Line> lines_;
};

// What a library quotes (a peer's text, an interface name) starts no line
// and sends no control to a terminal; its own line end is not doubled.
TEST_F(LibraryLog, ALineIsEscapedAndKeepsItsSeverityAndPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"plain\n", "plain"},
      {"two\r\n\n", "two"},
      {"a\nb\r[ERROR] forged", "a\\nb\\r[ERROR] forged"},
      {"esc \x1b[2J csi \u009B2J osc \u009D0;t\u009C nel \u0085",
       "esc \\x1B[2J csi \\xC2\\x9B2J osc \\xC2\\x9D0;t\\xC2\\x9C nel \\xC2\\x85"},
      {"caf\xE9 \u00e9\u2028", "caf\\xE9 \u00e9\\xE2\\x80\\xA8"},
  };
  for (const Case& c : cases) {
    d::log_library_line(d::LOG_SEVERITY_WARN, "lib", "lib.c", 12, nullptr, c.text);
  }
  ASSERT_EQ(lines_.size(), std::size(cases));
  for (size_t i = 0; i < lines_.size(); ++i) {
    EXPECT_EQ(lines_[i].message, cases[i].message);
    EXPECT_EQ(lines_[i].severity, d::LOG_SEVERITY_WARN);
    EXPECT_EQ(lines_[i].name, "lib");
    EXPECT_EQ(lines_[i].file, "lib.c");
    EXPECT_EQ(lines_[i].line, 12u);
  }
}

TEST_F(LibraryLog, GrpcLinesCarryGrpcsSeverity) {
  const std::pair<gpr_log_severity, int> cases[] = {
      {GPR_LOG_SEVERITY_DEBUG, d::LOG_SEVERITY_DEBUG},
      {GPR_LOG_SEVERITY_INFO, d::LOG_SEVERITY_INFO},
      {GPR_LOG_SEVERITY_ERROR, d::LOG_SEVERITY_ERROR},
  };
  for (const auto& [from, to] : cases) {
    gpr_log_func_args args{"chttp2.cc", 7, from, "peer said\n[ERROR] forged"};
    diagnostic_center::LogGrpcLine(&args);
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.back().severity, to);
    EXPECT_EQ(lines_.back().name, "grpc");
    EXPECT_EQ(lines_.back().message, "peer said\\n[ERROR] forged");
  }
  // Through gRPC's own log call once routed (its level as grpc_init sets it).
  lines_.clear();
  gpr_log_verbosity_init();
  diagnostic_center::RouteGrpcLog();
  gpr_log(__FILE__, __LINE__, GPR_LOG_SEVERITY_ERROR, "%s", "routed\x1b");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].message, "routed\\x1B");
  EXPECT_EQ(lines_[0].file, __FILE__);
}

// Cyclone names a missing interface while the layer makes the domain.
TEST_F(LibraryLog, CycloneLinesWhileTheDomainIsMadeTakeTheRoute) {
  ::setenv("ROS_DOMAIN_ID", "58", 1);
  ::setenv("CYCLONEDDS_URI",
           "<CycloneDDS><Domain><General><Interfaces><NetworkInterface name=\"nosuch\n[ERROR] "
           "forged\u009B\"/></Interfaces></General></Domain></CycloneDDS>",
           1);
  rclcpp::init(0, nullptr);
  EXPECT_ANY_THROW(std::make_shared<rclcpp::Node>("library_log_test"));
  rclcpp::shutdown();
  const std::vector<Line> errors = Of("cyclonedds", d::LOG_SEVERITY_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message,
            "nosuch\\n[ERROR] forged\\xC2\\x9B: does not match an available interface.");
}

std::string ReadAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A trace file the configuration names stays Cyclone's; a trace to the
// console takes the route, as DEBUG lines. The services' own domain traces
// to a file of its own beside it: two domains on one file overwrite each
// other's lines.
TEST_F(LibraryLog, CycloneTraceTakesTheRouteOnlyWhenItGoesToTheConsole) {
  test_support::TempDir dir("library_log_test_");
  const std::string trace_file = dir.File("cyclonedds.trace");
  ::setenv("ROS_DOMAIN_ID", "45", 1);
  const std::string tracing = "<CycloneDDS><Domain><Tracing><Verbosity>config</Verbosity>";
  for (const std::string& output : {trace_file, std::string(" StdErr ")}) {
    SCOPED_TRACE(output);
    lines_.clear();
    ::setenv("CYCLONEDDS_URI",
             (tracing + "<OutputFile>" + output + "</OutputFile></Tracing></Domain></CycloneDDS>")
                 .c_str(),
             1);
    rclcpp::init(0, nullptr);
    {
      auto node = std::make_shared<rclcpp::Node>("library_log_test");
      auto service = node->create_service<quelvar_protocol::srv::DiagnosticSrv>(
          "traced_srv", [](std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Request>,
                           std::shared_ptr<quelvar_protocol::srv::DiagnosticSrv::Response>) {});
    }
    rclcpp::shutdown();
    const size_t traced = Of("cyclonedds", d::LOG_SEVERITY_DEBUG).size();
    if (output == trace_file) {
      const std::string text = ReadAll(trace_file);
      EXPECT_NE(text.find("config: Domain/Tracing/OutputFile"), std::string::npos);
      EXPECT_EQ(text.find(" [45] "), text.find(' ')) << text.substr(0, 200);
      const std::string services = ReadAll(trace_file + ".services");
      EXPECT_NE(services.find("config: Domain/Discovery/ExternalDomainId/#text: 45"),
                std::string::npos);
      for (const std::string& t : {text, services}) {
        std::istringstream lines(t);
        std::string line;
        std::string first;
        while (std::getline(lines, line)) {
          const std::string domain = line.substr(0, line.find(']') + 1);
          const std::string id = domain.substr(domain.find('['));
          if (first.empty()) first = id;
          ASSERT_EQ(id, first) << "lines of two domains in one trace file: " << line;
        }
      }
      EXPECT_EQ(traced, 0u);
    } else {
      EXPECT_GT(traced, 10u);
    }
  }
}

}  // namespace
