/*
 * Provides helpers for the scenario test. ParamsYaml writes the node's parameter file from
 * NodeParams. A group of file helpers makes, reads, writes, lists and removes test files. The rest
 * build expected record lines and upload messages, poll a predicate, read the wall clock, decode
 * diagnostic_srv answers and read integer settings from the environment. The functions share no
 * state.
 */
#include "scenario_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "robot/diag_srv.pb.h"

namespace system_test {

namespace {

// Wraps text in double quotes and backslash-escapes each quote and backslash, so a"b becomes
// "a\"b". Other characters, newlines included, are copied as they are.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// Emits YAML under diagnostic_center/ros__parameters: first the id list, then eight keys per event
// prefixed by its id, then the node-wide settings. For id 12 the keys run from 12_root_cause to
// 12_advice.
std::string ParamsYaml(const NodeParams& p) {
  std::ostringstream y;
  y << "diagnostic_center:\n  ros__parameters:\n    diag_event_list: [";
  for (size_t i = 0; i < p.events.size(); ++i) y << (i ? ", " : "") << p.events[i].id;
  y << "]\n";
  for (const EventDef& e : p.events) {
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
  y << "    diag_event_upload_addr: " << Quoted(p.upload_addr) << "\n"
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

std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp fills in the six X's in place.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
  return templ;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  // Errors are swallowed, so a missing path or one that cannot be removed is simply left.
  std::filesystem::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Checking the stream state after the write catches both a failed open and a failed write.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string, not an error.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> ListFiles(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // With the error_code overload, a missing or unreadable dir ends the loop at once, so the result
  // is empty and nothing throws.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

// Applies the recorder's escaping: a backslash is doubled, \n and \r are spelled out, and other
// bytes below 0x20 and 0x7F become \xHH, so 0x1B becomes \x1B. UTF-8 bytes pass through unchanged.
std::string EscapedRecordText(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\x%02X", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ExpectedRecordLine(int64_t stamp_sec, int32_t id, const std::string& description, int32_t status,
                               const std::string& text) {
  const std::time_t t = static_cast<std::time_t>(stamp_sec);
  std::tm tm{};
  // gmtime_r makes the expected timestamp independent of TZ; a stamp of 86400 gives
  // 1970-01-02_00-00-00.
  gmtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof(when), "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(when) + " fault_id : " + std::to_string(id) + ", fault_desc : " +
         EscapedRecordText(description) + ", status : " + (status == 1 ? "fault" : "passed") +
         ", event_msg : " + EscapedRecordText(text);
}

static manage_task_map::DiagEventInfo Common(const EventDef& def, int64_t first_raise_sec) {
  manage_task_map::DiagEventInfo info;
  info.set_event_id(def.id);
  info.set_level(static_cast<manage_task_map::FailureLevel>(def.level));
  info.set_model(static_cast<manage_task_map::FailureModel>(def.model));
  info.mutable_occur_time()->set_seconds(first_raise_sec);
  info.set_event_desc(def.description);
  info.set_event_influence(def.influence);
  info.set_handle_advise(def.advice);
  // The visible level is 1 when the event is FAE-visible, else 0.
  info.set_visible_level(static_cast<manage_task_map::VisibleLevel>(def.fae ? 1 : 0));
  return info;
}

manage_task_map::DiagEventInfo ExpectedHistory(const EventDef& def, int64_t first_raise_sec, bool recover) {
  manage_task_map::DiagEventInfo info = Common(def, first_raise_sec);
  info.set_status(recover ? manage_task_map::RECOVER_STATUS : manage_task_map::EXIST_STATUS);
  info.set_failure_type(manage_task_map::HISTORY);
  return info;
}

manage_task_map::DiagEventInfo ExpectedCurrent(const EventDef& def, int64_t first_raise_sec) {
  manage_task_map::DiagEventInfo info = Common(def, first_raise_sec);
  info.set_status(manage_task_map::EXIST_STATUS);
  info.set_failure_type(manage_task_map::CURRENT);
  return info;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The predicate is asked once more at the deadline, so one that became true during the last 10
    // ms sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool DecodeRoots(const std::string& data, std::vector<int32_t>* roots) {
  diag_srv::DiagSrvResp resp;
  if (!resp.ParseFromString(data)) return false;
  // roots is replaced only after a successful parse.
  roots->assign(resp.root_cause_list().begin(), resp.root_cause_list().end());
  return true;
}

// Reads a base-10 integer from the environment. An unset or empty variable, or trailing
// characters, give fallback, so "250" gives 250 but "250ms" gives fallback.
int64_t EnvInt(const char* name, int64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long long n = std::strtoll(v, &end, 10);
  return (end && *end == '\0') ? n : fallback;
}

}  // namespace system_test
