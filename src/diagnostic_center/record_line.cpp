#include "diagnostic_center/record_line.h"

#include <cstdio>
#include <ctime>
#include <sstream>

namespace fault_recorder {

std::string EscapeRecordText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof(hex), "\\x%02X", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatLocalTime(int64_t sec) {
  const auto t = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) {
    // Out of the C library's range; keep the raw number rather than nothing.
    return std::to_string(sec);
  }
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d_%H-%M-%S", &tm);
  return std::string(buf, n);
}

std::string FormatRecordLine(int64_t stamp_sec, int32_t event_id, const std::string& description,
                             int32_t status, const std::string& message) {
  std::ostringstream line;
  line << FormatLocalTime(stamp_sec) << " fault_id : " << event_id
       << ", fault_desc : " << EscapeRecordText(description)
       << ", status : " << (status == 1 ? "fault" : "passed")
       << ", event_msg : " << EscapeRecordText(message) << '\n';
  return line.str();
}

}  // namespace fault_recorder
