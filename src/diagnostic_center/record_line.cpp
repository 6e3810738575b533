#include "diagnostic_center/record_line.h"

#include <charconv>
#include <cstddef>
#include <ctime>

#include "diagnostic_center/utf8.h"

namespace fault_recorder {

namespace {

void AppendHex(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    const char hex[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
    out.append(hex, sizeof hex);
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const auto b = static_cast<unsigned char>(text[at]);
    if (b < 0x80) {
      if (b == '\\') {
        out += "\\\\";
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7F) {
        AppendHex(out, text.substr(at, 1));
      } else {
        out += text[at];
      }
      ++at;
      continue;
    }
    const diagnostic_center::Utf8Unit unit = diagnostic_center::Utf8UnitAt(text, at);
    // Readers that split on Unicode line breaks would see a second line.
    const bool line_break =
        unit.well_formed &&
        (unit.code_point == 0x85 || unit.code_point == 0x2028 || unit.code_point == 0x2029);
    if (unit.well_formed && !line_break) {
      out.append(text.substr(at, unit.length));
    } else {
      AppendHex(out, text.substr(at, unit.length));
    }
    at += unit.length;
  }
}

std::string EscapeRecordText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

void AppendRecordLine(std::string& out, std::string_view local_time, int32_t event_id,
                      std::string_view description, int32_t status, std::string_view message) {
  char id[16];
  const auto id_end = std::to_chars(id, id + sizeof id, event_id).ptr;
  out.append(local_time);
  out += " fault_id : ";
  out.append(id, static_cast<size_t>(id_end - id));
  out += ", fault_desc : ";
  AppendEscaped(out, description);
  out += status == 1 ? ", status : fault" : ", status : passed";
  out += ", event_msg : ";
  AppendEscaped(out, message);
  out += '\n';
}

StampTime NormalizeStamp(int64_t sec, int64_t nanosec) {
  constexpr int64_t kNanosPerSecond = 1000000000;
  int64_t carry = nanosec / kNanosPerSecond;
  int64_t rest = nanosec % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    carry -= 1;
  }
  return StampTime{sec + carry, rest};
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
  std::string line;
  AppendRecordLine(line, FormatLocalTime(stamp_sec), event_id, description, status, message);
  return line;
}

}  // namespace fault_recorder
