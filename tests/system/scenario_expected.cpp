/*
 * Builds what the scenario test expects from the node. Record lines are formatted and escaped as
 * the recorder writes them. Expected upload messages are built from an event definition. The file
 * also reads the wall-clock second and decodes the root ids in a diagnostic_srv answer.
 * ExpectedHistory and ExpectedCurrent share Common for the fields both kinds carry; they differ
 * only in status and failure type.
 */
#include "scenario_expected.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "robot/diag_srv.pb.h"

namespace system_test {

// Escapes byte by byte: a backslash is doubled, newline and carriage return become \n and \r, and
// other C0 controls and DEL become \xHH in upper-case hex, so a tab becomes \x09. Bytes 0x80 and
// above pass unchanged.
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

std::string ExpectedRecordLine(int64_t stamp_sec, int32_t id, const std::string& description,
                               int32_t status, const std::string& text) {
  const std::time_t t = static_cast<std::time_t>(stamp_sec);
  std::tm tm{};
  // gmtime_r formats in UTC whatever the test process's TZ; a stamp of 0 gives
  // 1970-01-01_00-00-00.
  gmtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof(when), "%Y-%m-%d_%H-%M-%S", &tm);
  // A status of 1 reads fault, and any other value reads passed.
  return std::string(when) + " fault_id : " + std::to_string(id) +
         ", fault_desc : " + EscapedRecordText(description) +
         ", status : " + (status == 1 ? "fault" : "passed") +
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
  info.set_visible_level(static_cast<manage_task_map::VisibleLevel>(def.fae ? 1 : 0));
  return info;
}

manage_task_map::DiagEventInfo ExpectedHistory(const EventDef& def, int64_t first_raise_sec,
                                               bool recover) {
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

int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool DecodeRoots(const std::string& data, std::vector<int32_t>* roots) {
  diag_srv::DiagSrvResp resp;
  // ParseFromString fails on bytes that are not a valid DiagSrvResp encoding; roots is left
  // untouched in that case.
  if (!resp.ParseFromString(data)) return false;
  roots->assign(resp.root_cause_list().begin(), resp.root_cause_list().end());
  return true;
}

}  // namespace system_test
