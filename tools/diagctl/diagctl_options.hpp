// Command line of diagctl, parsed into one plain record.
#ifndef DIAGCTL_OPTIONS_HPP_
#define DIAGCTL_OPTIONS_HPP_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace diagctl {

enum class Command { PubEvent, PubFsm, Echo, Call, Help };

// Message type carried on a topic, for echo.
enum class TopicType { Event, Fsm, ExceptionHandle, CurrentFailure };

struct Options {
  Command command = Command::Help;
  std::string topic;
  int32_t id = 0;
  int32_t status = 0;
  int32_t sub_status = 0;
  std::string msg;
  // Stamp of published messages; the current time when not given.
  std::optional<int32_t> stamp_sec;
  uint32_t stamp_nanosec = 0;
  TopicType type = TopicType::Event;
  // echo: stop after this many messages (0: no limit).
  int64_t count = 0;
  // Seconds; negative means no limit.
  double timeout = -1.0;
  // pub-*: seconds to wait for a subscriber before giving up.
  double wait = 5.0;
  // call: the service, resolved as the node resolves it (a relative name
  // in the namespace of -r __ns:=NS).
  std::string service = "diagnostic_srv";
};

// Parses the program's arguments (without argv[0] and without ROS
// arguments). Throws std::invalid_argument with a one-line reason.
Options parse_options(const std::vector<std::string>& args);

// The message type a topic carries, from the last token of its name:
// "fsm_status", "exception_handle", "current_failure", anything else a
// module's events.
TopicType type_for_topic(const std::string& topic);

const char* usage();

}  // namespace diagctl

#endif  // DIAGCTL_OPTIONS_HPP_
