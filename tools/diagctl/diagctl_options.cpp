#include "diagctl_options.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>

namespace diagctl {

namespace {

const std::string kCommands = "(pub-event, pub-fsm, echo, call)";

// Decimal only: CLI11's own conversion would read "010" as octal and "0x10"
// as hex.
std::optional<int64_t> decimal(const std::string& text, int64_t lo, int64_t hi) {
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

std::optional<double> seconds(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// "SEC" or "SEC.FRACTION": seconds with up to 9 decimal places.
bool stamp(const std::string& text, int32_t* sec, uint32_t* nanosec) {
  size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  if (whole.empty() || whole.find_first_not_of("0123456789") != std::string::npos ||
      frac.size() > 9 || frac.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  auto s = decimal(whole, 0, std::numeric_limits<int32_t>::max());
  if (!s) return false;
  frac.append(9 - frac.size(), '0');
  *sec = static_cast<int32_t>(*s);
  *nanosec = static_cast<uint32_t>(std::strtoul(frac.c_str(), nullptr, 10));
  return true;
}

// An option whose every value is checked as it is read and whose last value
// is stored. `problem` names what is wrong with a value ("" when nothing is);
// CLI11 reports it as "FLAG: <problem>".
CLI::Option* add_checked(CLI::App* cmd, const std::string& flag,
                         std::function<std::string(const std::string&)> problem,
                         std::function<void(const std::string&)> store) {
  return cmd->add_option_function<std::string>(flag, std::move(store))
      ->check(CLI::Validator([problem](std::string& text) { return problem(text); }, ""));
}

template <class T>
CLI::Option* add_integer(CLI::App* cmd, const std::string& flag, T& target, int64_t lo,
                         int64_t hi) {
  return add_checked(
      cmd, flag,
      [lo, hi](const std::string& t) {
        return decimal(t, lo, hi) ? ""
                                  : "'" + t + "' is not an integer from " + std::to_string(lo) +
                                        " to " + std::to_string(hi);
      },
      [&target, lo, hi](const std::string& t) { target = static_cast<T>(*decimal(t, lo, hi)); });
}

CLI::Option* add_seconds(CLI::App* cmd, const std::string& flag, double& target) {
  return add_checked(
      cmd, flag,
      [](const std::string& t) {
        return seconds(t) ? "" : "'" + t + "' is not a number of seconds >= 0";
      },
      [&target](const std::string& t) { target = *seconds(t); });
}

CLI::Option* add_stamp(CLI::App* cmd, Options& o) {
  return add_checked(
      cmd, "--stamp",
      [](const std::string& t) {
        int32_t s;
        uint32_t ns;
        return stamp(t, &s, &ns)
                   ? ""
                   : "'" + t + "' is not SEC[.FRACTION] with SEC from 0 to 2147483647";
      },
      [&o](const std::string& t) {
        int32_t s = 0;
        stamp(t, &s, &o.stamp_nanosec);
        o.stamp_sec = s;
      });
}

std::optional<TopicType> type_named(const std::string& name) {
  if (name == "event") return TopicType::Event;
  if (name == "fsm") return TopicType::Fsm;
  if (name == "exception") return TopicType::ExceptionHandle;
  if (name == "failure") return TopicType::CurrentFailure;
  return std::nullopt;
}

// The reason for the first argument `cmd` left over: an option of another
// command, an unknown option or a stray word.
std::string refusal(const CLI::App& app, const CLI::App& cmd, const std::string& arg) {
  if (arg.empty() || arg[0] != '-') return "unexpected argument '" + arg + "'";
  for (const CLI::App* other : app.get_subcommands([](const CLI::App*) { return true; })) {
    if (other != &cmd && other->get_option_no_throw(arg) != nullptr) {
      return arg + ": not an option of '" + cmd.get_name() + "'";
    }
  }
  return "unknown option '" + arg + "'";
}

// The first argument CLI11 read in a way diagctl never did: a bare "--" as
// the end of the options or "--name=value" as one option. Either is an option
// nobody knows here, unless it was an option's value.
std::optional<std::string> foreign_syntax(const std::vector<std::string>& args,
                                          const CLI::App& cmd) {
  std::vector<std::string> values;
  for (const CLI::Option* opt : cmd.get_options()) {
    values.insert(values.end(), opt->results().begin(), opt->results().end());
  }
  for (const std::string& a : args) {
    if (a != "--" && (a.rfind("--", 0) != 0 || a.find('=') == std::string::npos)) continue;
    if (std::count(args.begin(), args.end(), a) > std::count(values.begin(), values.end(), a))
      return a;
  }
  return std::nullopt;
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
  // Help is a command word, as in "diagctl help"; whatever follows is ignored.
  if (!args.empty() && (args[0] == "help" || args[0] == "--help" || args[0] == "-h")) return o;

  CLI::App app("diagctl", "diagctl");
  app.set_help_flag();  // the usage text is our own
  app.allow_extras();   // leftovers are refused below with our own reasons
  app.require_subcommand(0, 1);
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  CLI::App* pub_event = app.add_subcommand("pub-event");
  pub_event->add_option("--topic", o.topic)->required();
  add_integer(pub_event, "--id", o.id, INT32_MIN, INT32_MAX)->required();
  add_integer(pub_event, "--status", o.status, INT32_MIN, INT32_MAX)->required();
  pub_event->add_option("--msg", o.msg);
  add_stamp(pub_event, o);
  add_seconds(pub_event, "--wait", o.wait);

  CLI::App* pub_fsm = app.add_subcommand("pub-fsm");
  add_integer(pub_fsm, "--status", o.status, INT32_MIN, INT32_MAX)->required();
  add_integer(pub_fsm, "--sub-status", o.sub_status, INT32_MIN, INT32_MAX)->required();
  add_stamp(pub_fsm, o);
  add_seconds(pub_fsm, "--wait", o.wait);

  CLI::App* echo = app.add_subcommand("echo");
  std::vector<std::string> topics;
  echo->add_option("TOPIC", topics);
  add_integer(echo, "--count", o.count, 1, std::numeric_limits<int64_t>::max());
  double echo_timeout = -1.0;
  add_seconds(echo, "--timeout", echo_timeout);
  std::optional<TopicType> type;
  add_checked(
      echo, "--type",
      [](const std::string& t) {
        return type_named(t) ? "" : "'" + t + "' is not one of event, fsm, exception, failure";
      },
      [&type](const std::string& t) { type = type_named(t); });

  CLI::App* call = app.add_subcommand("call");
  double call_timeout = 5.0;
  add_seconds(call, "--timeout", call_timeout);

  // CLI11 reads the arguments from the back.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // A missing option is reported after a wrong one, which is likely its cause.
  std::string missing;
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch&) {
    // Only an option at the very end runs out of values.
    throw std::invalid_argument(args.back() + ": missing value");
  } catch (const CLI::RequiredError& e) {
    missing = e.what();
  } catch (const CLI::ParseError& e) {
    throw std::invalid_argument(e.what());
  }

  const std::vector<CLI::App*> parsed = app.get_subcommands();
  const CLI::App* cmd = parsed.empty() ? nullptr : parsed[0];
  if (cmd != nullptr) {
    if (auto a = foreign_syntax(args, *cmd))
      throw std::invalid_argument("unknown option '" + *a + "'");
  }
  if (!app.remaining().empty()) {
    throw std::invalid_argument("unknown command '" + app.remaining()[0] + "' " + kCommands);
  }
  if (cmd == nullptr) throw std::invalid_argument("missing command " + kCommands);
  // Leftovers, options first. CLI11 takes "-5" for a word, so a TOPIC that
  // looks like an option is one nobody knows.
  std::vector<std::string> extra = cmd->remaining();
  std::copy_if(topics.begin(), topics.end(), std::back_inserter(extra),
               [](const std::string& t) { return t.rfind('-', 0) == 0; });
  if (!extra.empty()) {
    auto option = std::find_if(extra.begin(), extra.end(),
                               [](const std::string& a) { return a.rfind('-', 0) == 0; });
    throw std::invalid_argument(refusal(app, *cmd, option != extra.end() ? *option : extra[0]));
  }
  if (!missing.empty()) throw std::invalid_argument(cmd->get_name() + ": " + missing);

  if (cmd == pub_event) {
    o.command = Command::PubEvent;
    if (o.topic.empty()) throw std::invalid_argument("pub-event: --topic is required");
  } else if (cmd == pub_fsm) {
    o.command = Command::PubFsm;
    o.topic = "fsm_status";
  } else if (cmd == echo) {
    o.command = Command::Echo;
    if (topics.size() != 1) throw std::invalid_argument("echo: exactly one TOPIC is required");
    o.topic = topics[0];
    o.type = type ? *type : type_for_topic(o.topic);
    o.timeout = echo_timeout;
  } else if (cmd == call) {
    o.command = Command::Call;
    o.timeout = call_timeout;
  }
  return o;
}

const char* usage() {
  return "usage: diagctl COMMAND [options] [--ros-args ...]\n"
         "  pub-event --topic T --id N --status S [--msg TEXT] [--stamp SEC[.FRACTION]] [--wait "
         "SEC]\n"
         "      publish one DiagnosticEvent on T once a subscriber is there (waits up to --wait, "
         "default 5 s)\n"
         "  pub-fsm --status S --sub-status U [--stamp SEC[.FRACTION]] [--wait SEC]\n"
         "      publish one TaskCenterFsmStatus on fsm_status\n"
         "  echo TOPIC [--count N] [--timeout SEC] [--type event|fsm|exception|failure]\n"
         "      print one JSON object per message on stdout; the type follows from the topic name\n"
         "  call [--timeout SEC]\n"
         "      call diagnostic_srv (default time-out 5 s) and print status, data as hex and the "
         "root ids\n"
         "Exit status: 0 done, 1 time-out or failure, 2 bad arguments.\n";
}

}  // namespace diagctl
