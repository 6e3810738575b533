#ifndef DIAGNOSTIC_CENTER_RECORD_LINE_H_
#define DIAGNOSTIC_CENTER_RECORD_LINE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace fault_recorder {

// Appends text made safe for one record line, so every reader sees one
// event as one line and the file stays valid UTF-8: backslash becomes
// "\\", LF "\n", CR "\r", and every byte of the following "\xHH"
// (upper-case hex): the other bytes below 0x20, 0x7F, the line breaks
// U+0085, U+2028 and U+2029, and each ill-formed part of the UTF-8 (see
// diagnostic_center::Utf8UnitAt: a sequence cut short has each of its
// bytes escaped, and the byte that cut it is read afresh). Other UTF-8
// stays as it is. Log lines of other texts that may hold anything use the
// same rule.
void AppendEscaped(std::string& out, std::string_view text);

// The same, as a string of its own (for log and error lines).
std::string EscapeRecordText(std::string_view text);

// A time as whole seconds and nanoseconds in [0, 1e9).
struct StampTime {
  int64_t sec;
  int64_t nanosec;
};

// The one rule for a stamp's time: whole seconds in nanosec are carried into
// sec, rounding down, so nanosec ends in [0, 1e9). A message stamp may
// carry 1e9 or more in nanosec; a nanosecond count goes in as
// NormalizeStamp(0, ns). Record lines, upload records and the tree all take
// their times through it, so they agree on every stamp.
StampTime NormalizeStamp(int64_t sec, int64_t nanosec);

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
