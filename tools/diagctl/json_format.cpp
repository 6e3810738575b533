#include "json_format.hpp"

#include <nlohmann/json.hpp>

namespace diagctl {

namespace {

using Json = nlohmann::ordered_json;

// The C1 controls (U+0085 among them) and the line breaks U+2028 and U+2029
// as \uXXXX: a terminal acts on the former, and readers that split on
// Unicode line breaks would cut a line at any of the three. The dump is
// valid UTF-8 and its keys are ASCII, so these bytes are such code points
// inside a string.
std::string dump(const Json& j) {
  const std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 0xF];
      ++i;
    } else if (b == 0xE2 && text.compare(i + 1, 2, "\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (b == 0xE2 && text.compare(i + 1, 2, "\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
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

Json head(const std::string& topic, const std_msgs::msg::Header& h) {
  return Json{{"topic", topic},
              {"stamp", Json{{"sec", h.stamp.sec}, {"nanosec", h.stamp.nanosec}}},
              {"frame_id", h.frame_id}};
}

}  // namespace

std::string to_json(const std::string& topic, const quelvar_protocol::msg::DiagnosticEvent& m) {
  Json j = head(topic, m.header);
  j["event_id"] = m.event_id;
  j["status"] = m.status;
  j["msg"] = m.msg;
  return dump(j);
}

std::string to_json(const std::string& topic, const quelvar_protocol::msg::TaskCenterFsmStatus& m) {
  Json j = head(topic, m.header);
  j["fsm_status"] = m.fsm_status;
  j["fsm_sub_status"] = m.fsm_sub_status;
  return dump(j);
}

std::string to_json(const std::string& topic, const quelvar_protocol::msg::ExceptionHandle& m) {
  Json j = head(topic, m.header);
  j["event_id"] = m.event_id;
  return dump(j);
}

std::string to_json(const std::string& topic, const quelvar_protocol::msg::CurrentFailure& m) {
  Json j = head(topic, m.header);
  j["event_ids"] = m.event_ids;
  return dump(j);
}

std::string call_result_json(int32_t status, const std::string& data,
                             const std::optional<std::vector<int32_t>>& root_ids) {
  Json j{{"status", status}, {"data_hex", hex(data)}, {"root_ids", nullptr}};
  if (root_ids) j["root_ids"] = *root_ids;
  return dump(j);
}

}  // namespace diagctl
