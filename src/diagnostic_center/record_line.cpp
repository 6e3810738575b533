/*
 * Formats one record line: local time, fault id, escaped description, status and escaped message,
 * ending in a newline. FormatRecordLine chains FormatLocalTime and AppendRecordLine for a single
 * line.
 */
#include "diagnostic_center/record_line.h"

#include <charconv>
#include <cstddef>
#include <ctime>

#include "dc_text/text_escape.h"

namespace fault_recorder {

void AppendRecordLine(std::string& out, std::string_view local_time, int32_t event_id,
                      std::string_view description, int32_t status, std::string_view message) {
  // An int32 takes at most 11 characters in decimal, sign included, so to_chars always fits here.
  char id[16];
  const auto id_end = std::to_chars(id, id + sizeof id, event_id).ptr;
  out.append(local_time);
  out += " fault_id : ";
  out.append(id, static_cast<size_t>(id_end - id));
  out += ", fault_desc : ";
  dc_text::AppendEscaped(out, description);
  // Only status 1 is written as fault; every other value, 0 or not, reads as passed.
  out += status == 1 ? ", status : fault" : ", status : passed";
  out += ", event_msg : ";
  dc_text::AppendEscaped(out, message);
  out += '\n';
}

std::string FormatLocalTime(int64_t sec) {
  const auto t = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Out of the C library's range; keep the raw number rather than nothing.
    return std::to_string(sec);
  }
  char buf[64];
  // The pattern has no spaces or colons, so the time stays one word at the start of the line.
  const std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buf, n);
}

std::string FormatRecordLine(int64_t stamp_sec, int32_t event_id, const std::string& description,
                             int32_t status, const std::string& message) {
  std::string line;
  AppendRecordLine(line, FormatLocalTime(stamp_sec), event_id, description, status, message);
  return line;
}

}  // namespace fault_recorder
