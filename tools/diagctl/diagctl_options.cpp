#include "diagctl_options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace diagctl {

namespace {

int64_t parse_int(const std::string& flag, const std::string& text, int64_t lo, int64_t hi) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) {
    throw std::invalid_argument(flag + ": '" + text + "' is not an integer from " + std::to_string(lo) + " to " +
                                std::to_string(hi));
  }
  return v;
}

double parse_seconds(const std::string& flag, const std::string& text) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) {
    throw std::invalid_argument(flag + ": '" + text + "' is not a number of seconds >= 0");
  }
  return v;
}

// "SEC" or "SEC.FRACTION": seconds with up to 9 decimal places.
void parse_stamp(const std::string& text, Options& o) {
  const std::string bad = "--stamp: '" + text + "' is not SEC[.FRACTION] with SEC from 0 to 2147483647";
  size_t dot = text.find('.');
  std::string sec = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (sec.empty() || sec.find_first_not_of("0123456789") != std::string::npos || frac.size() > 9 ||
      frac.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument(bad);
  }
  o.stamp_sec = static_cast<int32_t>(parse_int("--stamp", sec, 0, std::numeric_limits<int32_t>::max()));
  frac.append(9 - frac.size(), '0');
  o.stamp_nanosec = static_cast<uint32_t>(std::strtoul(frac.c_str(), nullptr, 10));
}

}  // namespace

TopicType type_for_topic(const std::string& topic) {
  std::string name = topic;
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  if (name == "fsm_status") return TopicType::Fsm;
  if (name == "exception_handle") return TopicType::ExceptionHandle;
  if (name == "current_failure") return TopicType::CurrentFailure;
  return TopicType::Event;
}

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  if (args.empty()) throw std::invalid_argument("missing command (pub-event, pub-fsm, echo, call)");
  const std::string& cmd = args[0];
  if (cmd == "pub-event") {
    o.command = Command::PubEvent;
  } else if (cmd == "pub-fsm") {
    o.command = Command::PubFsm;
    o.topic = "fsm_status";
  } else if (cmd == "echo") {
    o.command = Command::Echo;
  } else if (cmd == "call") {
    o.command = Command::Call;
    o.timeout = 5.0;
  } else if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    o.command = Command::Help;
    return o;
  } else {
    throw std::invalid_argument("unknown command '" + cmd + "' (pub-event, pub-fsm, echo, call)");
  }

  bool have_id = false, have_status = false, have_sub_status = false, have_type = false;
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw std::invalid_argument(a + ": missing value");
      return args[++i];
    };
    auto allowed = [&](bool ok) {
      if (!ok) throw std::invalid_argument(a + ": not an option of '" + cmd + "'");
    };
    if (a == "--topic") {
      allowed(o.command == Command::PubEvent);
      o.topic = value();
    } else if (a == "--id") {
      allowed(o.command == Command::PubEvent);
      o.id = static_cast<int32_t>(parse_int(a, value(), INT32_MIN, INT32_MAX));
      have_id = true;
    } else if (a == "--status") {
      allowed(o.command == Command::PubEvent || o.command == Command::PubFsm);
      o.status = static_cast<int32_t>(parse_int(a, value(), INT32_MIN, INT32_MAX));
      have_status = true;
    } else if (a == "--sub-status") {
      allowed(o.command == Command::PubFsm);
      o.sub_status = static_cast<int32_t>(parse_int(a, value(), INT32_MIN, INT32_MAX));
      have_sub_status = true;
    } else if (a == "--msg") {
      allowed(o.command == Command::PubEvent);
      o.msg = value();
    } else if (a == "--stamp") {
      allowed(o.command == Command::PubEvent || o.command == Command::PubFsm);
      parse_stamp(value(), o);
    } else if (a == "--wait") {
      allowed(o.command == Command::PubEvent || o.command == Command::PubFsm);
      o.wait = parse_seconds(a, value());
    } else if (a == "--count") {
      allowed(o.command == Command::Echo);
      o.count = parse_int(a, value(), 1, std::numeric_limits<int64_t>::max());
    } else if (a == "--timeout") {
      allowed(o.command == Command::Echo || o.command == Command::Call);
      o.timeout = parse_seconds(a, value());
    } else if (a == "--type") {
      allowed(o.command == Command::Echo);
      const std::string& t = value();
      if (t == "event") {
        o.type = TopicType::Event;
      } else if (t == "fsm") {
        o.type = TopicType::Fsm;
      } else if (t == "exception") {
        o.type = TopicType::ExceptionHandle;
      } else if (t == "failure") {
        o.type = TopicType::CurrentFailure;
      } else {
        throw std::invalid_argument("--type: '" + t + "' is not one of event, fsm, exception, failure");
      }
      have_type = true;
    } else if (!a.empty() && a[0] == '-') {
      throw std::invalid_argument("unknown option '" + a + "'");
    } else {
      positional.push_back(a);
    }
  }

  switch (o.command) {
    case Command::PubEvent:
      if (o.topic.empty()) throw std::invalid_argument("pub-event: --topic is required");
      if (!have_id) throw std::invalid_argument("pub-event: --id is required");
      if (!have_status) throw std::invalid_argument("pub-event: --status is required");
      break;
    case Command::PubFsm:
      if (!have_status) throw std::invalid_argument("pub-fsm: --status is required");
      if (!have_sub_status) throw std::invalid_argument("pub-fsm: --sub-status is required");
      break;
    case Command::Echo:
      if (positional.size() != 1) throw std::invalid_argument("echo: exactly one TOPIC is required");
      o.topic = positional[0];
      if (!have_type) o.type = type_for_topic(o.topic);
      positional.clear();
      break;
    default:
      break;
  }
  if (!positional.empty()) throw std::invalid_argument("unexpected argument '" + positional[0] + "'");
  return o;
}

const char* usage() {
  return "usage: diagctl COMMAND [options] [--ros-args ...]\n"
         "  pub-event --topic T --id N --status S [--msg TEXT] [--stamp SEC[.FRACTION]] [--wait SEC]\n"
         "      publish one DiagnosticEvent on T once a subscriber is there (waits up to --wait, default 5 s)\n"
         "  pub-fsm --status S --sub-status U [--stamp SEC[.FRACTION]] [--wait SEC]\n"
         "      publish one TaskCenterFsmStatus on fsm_status\n"
         "  echo TOPIC [--count N] [--timeout SEC] [--type event|fsm|exception|failure]\n"
         "      print one JSON object per message on stdout; the type follows from the topic name\n"
         "  call [--timeout SEC]\n"
         "      call diagnostic_srv (default time-out 5 s) and print status, data as hex and the root ids\n"
         "Exit status: 0 done, 1 time-out or failure, 2 bad arguments.\n";
}

}  // namespace diagctl
