/*
 * Loads event parameters through the node into the shared table, then logs one warning that names
 * each text that is not valid UTF-8.
 */
#include "diagnostic_center/event_config_loader.h"

#include <string>
#include <vector>

#include "diagnostic_center/center_logger.h"
#include "diagnostic_center/event_config.h"

namespace diagnostic_center {

void LoadEventConfig(const std::shared_ptr<rclcpp::Node>& node) {
  LoadEventConfigInto(*node, event_config_map);
  // Uploads carry such texts with U+FFFD; record and log lines escape them.
  const std::vector<std::string> not_utf8 = TextsNotUtf8(event_config_map);
  // Names are joined with a comma and space, e.g. 7_description, 9_advice; nothing is logged when
  // every text is valid.
  if (!not_utf8.empty()) {
    std::string names;
    for (const std::string& name : not_utf8) {
      names += names.empty() ? "" : ", ";
      names += name;
    }
    RCLCPP_WARN(CenterLogger(),
                "parameters not valid UTF-8, uploaded with U+FFFD in place of each invalid "
                "sequence : %s",
                names.c_str());
  }
}

}  // namespace diagnostic_center
