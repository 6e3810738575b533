#include "json_format.hpp"

#include <cstdio>
#include <sstream>

namespace diagctl {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

namespace {

std::string head(const std::string& topic, const std_msgs::msg::Header& h) {
  std::ostringstream o;
  o << "{\"topic\":" << json_string(topic) << ",\"stamp\":{\"sec\":" << h.stamp.sec
    << ",\"nanosec\":" << h.stamp.nanosec << "},\"frame_id\":" << json_string(h.frame_id);
  return o.str();
}

}  // namespace

std::string to_json(const std::string& topic, const quelvar_protocol::msg::DiagnosticEvent& m) {
  std::ostringstream o;
  o << head(topic, m.header) << ",\"event_id\":" << m.event_id << ",\"status\":" << m.status
    << ",\"msg\":" << json_string(m.msg) << "}";
  return o.str();
}

std::string to_json(const std::string& topic, const quelvar_protocol::msg::TaskCenterFsmStatus& m) {
  std::ostringstream o;
  o << head(topic, m.header) << ",\"fsm_status\":" << m.fsm_status << ",\"fsm_sub_status\":" << m.fsm_sub_status
    << "}";
  return o.str();
}

std::string to_json(const std::string& topic, const quelvar_protocol::msg::ExceptionHandle& m) {
  std::ostringstream o;
  o << head(topic, m.header) << ",\"event_id\":" << m.event_id << "}";
  return o.str();
}

std::string to_json(const std::string& topic, const quelvar_protocol::msg::CurrentFailure& m) {
  std::ostringstream o;
  o << head(topic, m.header) << ",\"event_ids\":[";
  for (size_t i = 0; i < m.event_ids.size(); ++i) o << (i ? "," : "") << m.event_ids[i];
  o << "]}";
  return o.str();
}

std::string call_result_json(int32_t status, const std::string& data,
                             const std::optional<std::vector<int32_t>>& root_ids) {
  std::ostringstream o;
  o << "{\"status\":" << status << ",\"data_hex\":\"" << hex(data) << "\",\"root_ids\":";
  if (root_ids) {
    o << "[";
    for (size_t i = 0; i < root_ids->size(); ++i) o << (i ? "," : "") << (*root_ids)[i];
    o << "]";
  } else {
    o << "null";
  }
  o << "}";
  return o.str();
}

}  // namespace diagctl
