// One-line JSON texts of the messages diagctl prints.
#ifndef DIAGCTL_JSON_FORMAT_HPP_
#define DIAGCTL_JSON_FORMAT_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quelvar_protocol/msg/current_failure.hpp"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/msg/task_center_fsm_status.hpp"

namespace diagctl {

// Keys in the order given, no spaces. Control bytes in text are escaped,
// and so are the C1 controls and U+2028 and U+2029 (as \uXXXX); bytes that
// are not UTF-8 become U+FFFD, so every line is valid JSON.
std::string to_json(const std::string& topic, const quelvar_protocol::msg::DiagnosticEvent& m);
std::string to_json(const std::string& topic, const quelvar_protocol::msg::TaskCenterFsmStatus& m);
std::string to_json(const std::string& topic, const quelvar_protocol::msg::ExceptionHandle& m);
std::string to_json(const std::string& topic, const quelvar_protocol::msg::CurrentFailure& m);

// The answer of diagnostic_srv, data as lowercase hex; root_ids null when
// data did not parse.
std::string call_result_json(int32_t status, const std::string& data,
                             const std::optional<std::vector<int32_t>>& root_ids);

}  // namespace diagctl

#endif  // DIAGCTL_JSON_FORMAT_HPP_
