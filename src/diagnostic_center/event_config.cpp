/*
 * Holds the process-wide event configuration table and finds which configured texts are not valid
 * UTF-8.
 */
#include "diagnostic_center/event_config.h"

#include <algorithm>

#include "dc_text/utf8.h"

namespace diagnostic_center {

EventConfigMap event_config_map;

std::string EventIdText(uint32_t id) { return std::to_string(id); }

std::vector<std::string> TextsNotUtf8(const EventConfigMap& table) {
  std::vector<uint32_t> ids;
  for (const auto& entry : table) ids.push_back(entry.first);
  // Sorted, so the names come out in ascending id order whatever order the map iterates in.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> names;
  for (uint32_t id : ids) {
    const EventConfig& config = table.at(id);
    const std::pair<const char*, const std::string*> texts[] = {
        {"_description", &config.description},
        {"_influence", &config.influence},
        {"_advice", &config.advice}};
    for (const auto& text : texts) {
      // A text is invalid when replacing its invalid sequences changes it; its name is the id plus
      // the field suffix, e.g. 42_advice.
      if (dc_text::ReplaceInvalidUtf8(*text.second) != *text.second)
        names.push_back(EventIdText(id) + text.first);
    }
  }
  return names;
}

}  // namespace diagnostic_center
