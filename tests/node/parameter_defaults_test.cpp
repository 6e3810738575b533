// The node-wide parameters as the node declares them, read back after Init
// with only the event list given. The process tests all set their periods,
// address and deadline, so a wrong default shows only here.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "diagnostic_center/diagnostic_center.h"
#include "rclcpp/rclcpp.hpp"

namespace {

namespace fs = std::filesystem;

constexpr char kDomain[] = "63";
const fs::path kDefaultRecordDir = "/opt/quelvar/diagnostic_center/fault_record";

// Gives this process an empty /opt of its own, so the default record folder
// is made there and vanishes with the process. False when not permitted;
// call it before any thread starts.
bool PrivateOpt() {
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("tmpfs", "/opt", "tmpfs", 0, "size=1m,mode=0755") == 0;
}

TEST(NodeParameterDefaults, DeclaredWithOnlyTheEventListGiven) {
  // Init makes the default record folder when it may. Without a private
  // /opt, the folders of that path that were not there before are removed
  // again afterwards (only while empty).
  const bool private_opt = PrivateOpt();
  std::vector<fs::path> made;  // deepest first
  for (fs::path p = kDefaultRecordDir; p != p.root_path(); p = p.parent_path()) {
    std::error_code ec;
    if (!fs::exists(p, ec)) made.push_back(p);
  }

  setenv("ROS_DOMAIN_ID", kDomain, 1);
  unsetenv("ROS_LOCALHOST_ONLY");
  const char* argv[] = {"node_parameter_defaults_test", "--ros-args", "-p",
                        "diag_event_list:=[17]"};
  rclcpp::init(4, argv);
  {
    auto center = std::make_shared<diagnostic_center::DiagnosticCenter>();
    try {
      center->Init();
    } catch (const std::exception& e) {
      // Without write access under /opt the record folder cannot be made;
      // that is the last step, so every parameter is declared by then.
      EXPECT_FALSE(private_opt) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("fault recorder: ", 0), 0u) << e.what();
    }

    struct Row {
      const char* name;
      const char* type;
      std::string value;
    };
    const std::vector<Row> rows = {
        {"diag_event_upload_deadline", "integer", "30"},
        {"diag_event_upload_addr", "string", "127.0.0.1:8899"},
        {"diag_keep_his", "integer", "100"},
        {"ctrl_handle_space", "integer", "10"},
        {"center_handle_space", "integer", "10"},
        {"cur_failure_pub_space", "integer", "1"},
        {"upload_cur_failures_space", "integer", "10"},
        {"robot_status_change_detect_space", "integer", "1"},
        {"fault_record_dir", "string", kDefaultRecordDir.string()},
        {"fault_record_refresh_space", "integer", "10"},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      if (!center->has_parameter(row.name)) {
        ADD_FAILURE() << "not declared";
        continue;
      }
      const rclcpp::Parameter p = center->get_parameter(row.name);
      EXPECT_EQ(p.get_type_name(), row.type);
      EXPECT_EQ(p.value_to_string(), row.value);
    }
    center->Stop();
  }
  rclcpp::shutdown();

  for (const fs::path& p : made) {
    std::error_code ec;
    fs::remove(p, ec);  // never one with content
  }
}

}  // namespace
