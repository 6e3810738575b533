#include "json_format.hpp"

#include <nlohmann/json.hpp>

namespace diagctl {

namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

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
