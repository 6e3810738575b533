#ifndef DIAGNOSTIC_CENTER_RECORD_LINE_H_
#define DIAGNOSTIC_CENTER_RECORD_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace fault_recorder {

// Formats a stamp's whole seconds in local time as "%Y-%m-%d_%H-%M-%S".
// Seconds before 1970 are formatted as the matching local time too.
std::string FormatLocalTime(int64_t sec);

// One record line, ended by '\n':
// "<local stamp> fault_id : <id>, fault_desc : <desc>, status : fault|passed, event_msg : <msg>"
// "fault" only for status 1. Description and message are escaped, so one
// event is always exactly one line.
std::string FormatRecordLine(int64_t stamp_sec, int32_t event_id, const std::string& description,
                             int32_t status, const std::string& message);

// Appends the same line to out, with the stamp already formatted, so a
// batch of lines is built in one buffer.
void AppendRecordLine(std::string& out, std::string_view local_time, int32_t event_id,
                      std::string_view description, int32_t status, std::string_view message);

}  // namespace fault_recorder

#endif  // DIAGNOSTIC_CENTER_RECORD_LINE_H_
