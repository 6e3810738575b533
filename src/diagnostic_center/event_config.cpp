#include "diagnostic_center/event_config.h"

namespace diagnostic_center {

EventConfigMap event_config_map;

std::string EventIdText(uint32_t id) { return std::to_string(id); }

}  // namespace diagnostic_center
