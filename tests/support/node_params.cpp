/*
 * Builds the YAML text a diagnostic_center node reads at start. ParamsYaml writes the event id
 * list, then eight keys per event prefixed by its id, then the node-wide periods and paths. Quoted
 * wraps free text so quotes and backslashes survive YAML's double-quoted form. An empty upload
 * address falls back to UnservedUploadAddr in the record directory.
 */
#include "node_params.h"

#include <sstream>

namespace test_support {

namespace {

// Escapes only '"' and '\' with a backslash, so a"b becomes "a\"b"; newlines and other control
// characters pass through unchanged.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string UnservedUploadAddr(const std::string& dir) {
  return "unix:" + dir + "/no_upload_server.sock";
}

std::string ParamsYaml(const NodeParams& p) {
  std::ostringstream y;
  y << "diagnostic_center:\n  ros__parameters:\n    diag_event_list: [";
  for (size_t i = 0; i < p.events.size(); ++i) y << (i ? ", " : "") << p.events[i].id;
  y << "]\n";
  for (const EventDef& e : p.events) {
    // Four spaces nest each key under ros__parameters; id 12, for example, gives keys such as
    // 12_level and 12_advice.
    const std::string k = "    " + std::to_string(static_cast<uint32_t>(e.id));
    y << k << "_root_cause: " << e.root_cause << "\n"
      << k << "_root_cause_time_dis: " << e.window_ms << "\n"
      << k << "_description: " << Quoted(e.description) << "\n"
      << k << "_influence: " << Quoted(e.influence) << "\n"
      << k << "_level: " << e.level << "\n"
      << k << "_model: " << e.model << "\n"
      << k << "_visibility: " << (e.fae ? "\"FAE\"" : "\"ENGINEER\"") << "\n"
      << k << "_advice: " << Quoted(e.advice) << "\n";
  }
  const std::string upload_addr =
      p.upload_addr.empty() ? UnservedUploadAddr(p.record_dir) : p.upload_addr;
  y << "    diag_event_upload_addr: " << Quoted(upload_addr) << "\n"
    << "    diag_event_upload_deadline: 5\n"
    << "    diag_keep_his: " << p.diag_keep_his << "\n"
    << "    ctrl_handle_space: " << p.ctrl_handle_space_ms << "\n"
    << "    center_handle_space: " << p.center_handle_space_ms << "\n"
    << "    cur_failure_pub_space: " << p.cur_failure_pub_space_s << "\n"
    << "    upload_cur_failures_space: " << p.upload_cur_failures_space_s << "\n"
    << "    robot_status_change_detect_space: " << p.robot_status_change_detect_space_s << "\n"
    << "    fault_record_dir: " << Quoted(p.record_dir) << "\n"
    << "    fault_record_refresh_space: " << p.fault_record_refresh_space_s << "\n";
  return y.str();
}

}  // namespace test_support
