/*
 * Turns diagctl's argument list into one Options record using CLI11. Each of the four subcommands
 * binds its flags either to fields of the record or to locals that are converted once parsing
 * ends. Integers, seconds and stamps go through local validators that read decimal only, and
 * integer validators rewrite the text before CLI11 converts it. After the parse, the stamp is
 * split into seconds and nanoseconds, and the chosen subcommand sets the command, the fixed topic,
 * the type and the time-out. "help", -h and --help yield a default record whose command is Help,
 * and every parse error becomes std::invalid_argument.
 */
#include "diagctl_options.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace diagctl {

namespace {

// Decimal only: CLI11's own conversion would read "010" as octal and "0x10"
// as hex.
std::optional<int64_t> decimal(const std::string& text, int64_t lo, int64_t hi) {
  // strtoll sets errno only on overflow, so a stale value left from earlier would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // strtoll reads "" as 0 with end at the terminator, so the empty check is what rejects it. "12x"
  // fails on *end, and a value past long long fails on ERANGE.
  if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<double> seconds(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod accepts "inf" and "nan", which isfinite turns away.
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// "SEC" or "SEC.FRACTION": seconds with up to 9 decimal places.
bool stamp(const std::string& text, int32_t* sec, uint32_t* nanosec) {
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  // With no dot, substr(0, npos) takes the whole text and frac stays empty, so "12" and "12." both
  // mean 12 s and 0 ns.
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  // The digit-only test also keeps out signs and spaces, which strtoll would accept.
  if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
      frac.size() > 9 || frac.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  // "2147483648" fails here, because the seconds must fit int32_t.
  auto s = decimal(whole, 0, std::numeric_limits<int32_t>::max());
  if (!s) return false;
  // Padding to nine digits makes the fraction a count of nanoseconds: "1.5" gives 500000000 and
  // "1.000000001" gives 1.
  frac.append(9 - frac.size(), '0');
  *sec = static_cast<int32_t>(*s);
  *nanosec = static_cast<uint32_t>(std::strtoul(frac.c_str(), nullptr, 10));
  return true;
}

// Value checks for CLI11, whose messages read "FLAG: <reason>". An integer
// is passed on in plain decimal, so the library's own conversion never
// sees a leading zero.
CLI::Validator integer(int64_t lo, int64_t hi) {
  // An empty returned string means accepted. Used through transform, the rewritten text ("010"
  // becomes "10") is what CLI11 then converts.
  return CLI::Validator(
      [lo, hi](std::string& text) {
        auto v = decimal(text, lo, hi);
        if (!v) {
          return "'" + text + "' is not an integer from " + std::to_string(lo) + " to " +
                 std::to_string(hi);
        }
        text = std::to_string(*v);
        return std::string();
      },
      "");
}

const CLI::Validator kSeconds(
    [](std::string& text) {
      return seconds(text) ? std::string() : "'" + text + "' is not a number of seconds >= 0";
    },
    "");

// Only validates and discards the result; parse_options splits the stamp again after the parse.
const CLI::Validator kStamp(
    [](std::string& text) {
      int32_t s;
      uint32_t ns;
      return stamp(text, &s, &ns)
                 ? std::string()
                 : "'" + text + "' is not SEC[.FRACTION] with SEC from 0 to 2147483647";
    },
    "");

// Only reached with a name IsMember admitted, so the fallback stands for "event".
TopicType type_named(const std::string& name) {
  if (name == "fsm") return TopicType::Fsm;
  if (name == "exception") return TopicType::ExceptionHandle;
  if (name == "failure") return TopicType::CurrentFailure;
  return TopicType::Event;
}

}  // namespace

TopicType type_for_topic(const std::string& topic) {
  // The last token, so that a namespaced name ("/robot1/current_failure")
  // carries the same type as the plain one.
  const std::string name = topic.substr(topic.rfind('/') + 1);
  // With no '/', rfind gives npos and npos + 1 wraps to 0, so the whole topic is the name;
  // "/robot1/fsm_status" gives "fsm_status".
  if (name == "fsm_status") return TopicType::Fsm;
  if (name == "exception_handle") return TopicType::ExceptionHandle;
  if (name == "current_failure") return TopicType::CurrentFailure;
  return TopicType::Event;
}

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  // "diagctl help" as well as -h/--help; whatever follows is ignored.
  if (!args.empty() && args[0] == "help") return o;

  CLI::App app("diagctl", "diagctl");
  app.set_help_flag("-h,--help");  // handled below: the usage text is our own
  // Zero is allowed so that a bare command line reaches the record's own "a command is required"
  // message instead of CLI11's.
  app.require_subcommand(0, 1);
  // A repeated flag keeps its last value rather than failing.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Shared by both pub subcommands; at most one subcommand is parsed, so they never clash.
  std::string stamp_text;
  CLI::App* pub_event = app.add_subcommand("pub-event");
  pub_event->add_option("--topic", o.topic)->required();
  pub_event->add_option("--id", o.id)->transform(integer(INT32_MIN, INT32_MAX))->required();
  pub_event->add_option("--status", o.status)->transform(integer(INT32_MIN, INT32_MAX))->required();
  pub_event->add_option("--msg", o.msg);
  pub_event->add_option("--stamp", stamp_text)->check(kStamp);
  pub_event->add_option("--wait", o.wait)->check(kSeconds);

  CLI::App* pub_fsm = app.add_subcommand("pub-fsm");
  pub_fsm->add_option("--status", o.status)->transform(integer(INT32_MIN, INT32_MAX))->required();
  pub_fsm->add_option("--sub-status", o.sub_status)
      ->transform(integer(INT32_MIN, INT32_MAX))
      ->required();
  pub_fsm->add_option("--stamp", stamp_text)->check(kStamp);
  pub_fsm->add_option("--wait", o.wait)->check(kSeconds);

  CLI::App* echo = app.add_subcommand("echo");
  echo->add_option("TOPIC", o.topic)->required();
  echo->add_option("--count", o.count)->transform(integer(1, std::numeric_limits<int64_t>::max()));
  // Kept apart from call's 5 s default; -1 carries "no limit" into o.timeout.
  double echo_timeout = -1.0;
  echo->add_option("--timeout", echo_timeout)->check(kSeconds);
  std::string type;
  echo->add_option("--type", type)->check(CLI::IsMember({"event", "fsm", "exception", "failure"}));

  CLI::App* call = app.add_subcommand("call");
  call->add_option("SERVICE", o.service);
  double call_timeout = 5.0;
  call->add_option("--timeout", call_timeout)->check(kSeconds);

  // CLI11 expects a program name first. The c_str pointers stay valid because args outlives the
  // parse.
  std::vector<const char*> argv{"diagctl"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    return Options();
  } catch (const CLI::ParseError& e) {
    throw std::invalid_argument(e.what());
  }

  if (!stamp_text.empty()) {
    int32_t sec = 0;
    // kStamp has already accepted this text, so the result is not checked again.
    stamp(stamp_text, &sec, &o.stamp_nanosec);
    o.stamp_sec = sec;
  }
  // A CLI::App converts to true when that subcommand was given.
  if (*pub_event) {
    o.command = Command::PubEvent;
  } else if (*pub_fsm) {
    o.command = Command::PubFsm;
    // pub-fsm has no --topic option, so its topic is fixed.
    o.topic = "fsm_status";
  } else if (*echo) {
    o.command = Command::Echo;
    // An explicit --type wins over the type read from the topic name.
    o.type = type.empty() ? type_for_topic(o.topic) : type_named(type);
    o.timeout = echo_timeout;
  } else if (*call) {
    o.command = Command::Call;
    o.timeout = call_timeout;
  } else {
    throw std::invalid_argument("a command is required");
  }
  return o;
}

// The exit statuses listed here match kExitFailure (1) and kExitUsage (2) in main.
const char* usage() {
  return "usage: diagctl COMMAND [options] [--ros-args ...]\n"
         "  pub-event --topic T --id N --status S [--msg TEXT] [--stamp SEC[.FRACTION]] [--wait "
         "SEC]\n"
         "      publish one DiagnosticEvent on T once a subscriber is there (waits up to --wait, "
         "default 5 s)\n"
         "  pub-fsm --status S --sub-status U [--stamp SEC[.FRACTION]] [--wait SEC]\n"
         "      publish one TaskCenterFsmStatus on fsm_status\n"
         "  echo TOPIC [--count N] [--timeout SEC] [--type event|fsm|exception|failure]\n"
         "      print one JSON object per message on stdout; the type follows from the last token\n"
         "      of the topic name (current_failure, exception_handle, fsm_status, else an event)\n"
         "  call [SERVICE] [--timeout SEC]\n"
         "      call SERVICE (default diagnostic_srv; /robot1/diagnostic_srv for a node in a\n"
         "      namespace) within --timeout (default 5 s) and print status, data as hex and the "
         "root ids\n"
         "Exit status: 0 done, 1 time-out or failure, 2 bad arguments.\n";
}

}  // namespace diagctl
