#ifndef DIAGNOSTIC_CENTER_EVENT_CONFIG_H_
#define DIAGNOSTIC_CENTER_EVENT_CONFIG_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rclcpp/exceptions.hpp"

namespace diagnostic_center {

// The configured facts of one event id.
struct EventConfig {
  int32_t event_id = 0;
  int32_t root_cause = 0;
  int64_t root_cause_time_dis = 500;  // milliseconds
  std::string description;
  std::string influence;
  std::string advice;
  int32_t level = 3;         // a manage_task_map.FailureLevel number, unchecked
  int32_t model = 0;         // a manage_task_map.FailureModel number, unchecked
  uint32_t fae_visible = 0;  // 1 exactly when the visibility text is "FAE"
};

// Keyed by the event id's 32 bits read as unsigned, so a negative id in a
// message finds the entry with the same bit pattern.
using EventConfigMap = std::unordered_map<uint32_t, EventConfig>;

// The process-wide table: filled once during start-up, read-only afterwards,
// so readers on any thread need no lock.
extern EventConfigMap event_config_map;

// Key of an id as carried in messages (int32) or in the table (uint32).
inline uint32_t ConfigKey(int32_t event_id) { return static_cast<uint32_t>(event_id); }

// Decimal text of the id read as unsigned 32-bit: the prefix of its
// per-event parameter names ("4294967295_root_cause" for -1).
std::string EventIdText(uint32_t id);

// Parameter names ("<id>_description", "<id>_influence", "<id>_advice") of
// the texts in `table` that are not valid UTF-8, by id read as unsigned and
// in that order within an id. Uploads carry such texts with U+FFFD in place
// of each invalid sequence.
std::vector<std::string> TextsNotUtf8(const EventConfigMap& table);

// Thrown when "diag_event_list" names an id twice (also two entries with
// the same low 32 bits); the text names the id and the parameter.
class DuplicateEventIdError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Declares "diag_event_list" and, per listed id in list order, its eight
// per-event parameters on `params` (an rclcpp::Node or anything with the
// node's declare_parameter templates), and inserts one entry per id into
// `table`. Parameter errors of rclcpp (missing list, wrong type) pass
// through unchanged; entries completed before a failure stay in the table.
template <typename Params>
void LoadEventConfigInto(Params& params, EventConfigMap& table) {
  const rcl_interfaces::msg::ParameterDescriptor descriptor;
  const std::vector<int64_t> ids =
      params.template declare_parameter<std::vector<int64_t>>("diag_event_list", descriptor);
  for (int64_t raw : ids) {
    const uint32_t key = static_cast<uint32_t>(raw);
    const std::string prefix = EventIdText(key);
    EventConfig config;
    config.event_id = static_cast<int32_t>(key);
    try {
      config.root_cause = static_cast<int32_t>(params.template declare_parameter<int64_t>(
          prefix + "_root_cause", static_cast<int64_t>(config.event_id), descriptor));
    } catch (const rclcpp::exceptions::ParameterAlreadyDeclaredException& e) {
      throw DuplicateEventIdError("event id " + prefix +
                                  " is listed twice in \"diag_event_list\" (" + e.what() + ")");
    }
    config.root_cause_time_dis = params.template declare_parameter<int64_t>(
        prefix + "_root_cause_time_dis", int64_t{500}, descriptor);
    config.description = params.template declare_parameter<std::string>(prefix + "_description",
                                                                        std::string(), descriptor);
    config.influence = params.template declare_parameter<std::string>(prefix + "_influence",
                                                                      std::string(), descriptor);
    config.level = static_cast<int32_t>(
        params.template declare_parameter<int64_t>(prefix + "_level", int64_t{3}, descriptor));
    config.model = static_cast<int32_t>(
        params.template declare_parameter<int64_t>(prefix + "_model", int64_t{0}, descriptor));
    config.fae_visible = params.template declare_parameter<std::string>(
                             prefix + "_visibility", std::string("ENGINEER"), descriptor) == "FAE"
                             ? 1U
                             : 0U;
    config.advice = params.template declare_parameter<std::string>(prefix + "_advice",
                                                                   std::string(), descriptor);
    table.emplace(key, std::move(config));
  }
}

}  // namespace diagnostic_center

#endif  // DIAGNOSTIC_CENTER_EVENT_CONFIG_H_
