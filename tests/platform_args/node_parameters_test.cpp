// Parameter declaration: types fixed by the declaration, overrides, and the
// exceptions (with their texts, which a failed start-up prints).
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "rcl_interfaces/msg/parameter_descriptor.hpp"
#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/detail/node_parameters.hpp"
#include "rclcpp/exceptions.hpp"

namespace {

using rclcpp::ParameterValue;
using rclcpp::detail::NodeParameters;
using Descriptor = rcl_interfaces::msg::ParameterDescriptor;

// Runs `f`, expecting exception E with exactly `text`.
template <typename E, typename F>
void expect_throw_text(F f, const std::string &text) {
  // Non-fatal check: when f returns normally a failure is added and the caller goes on. An
  // exception of a type other than E is not caught here and leaves the helper.
  try {
    f();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const E &e) {
    // what() gives a const char*, and comparing it with the std::string compares contents, so the
    // whole message must match, not just a prefix.
    EXPECT_EQ(e.what(), text);
  }
}

// The vector is taken by value, so the caller's list is not changed. The program name and
// --ros-args go in front so every following entry is read as a ROS argument. Only the overrides
// that apply to the node "/diagnostic_center" reach the store.
NodeParameters from_command_line(std::vector<const char *> args) {
  args.insert(args.begin(), {"prog", "--ros-args"});
  // The pointers are string literals, so they outlive the parse.
  const auto parsed = rclcpp::detail::parse_arguments(static_cast<int>(args.size()), args.data());
  return NodeParameters(rclcpp::detail::parameter_overrides_for(parsed, "/diagnostic_center"));
}

// With an override of the matching type, a declaration returns the override; without one, it
// returns its default.
TEST(NodeParameters, DefaultsAndOverridesOfTheDeclaredType) {
  NodeParameters params =
      from_command_line({"-p", "diag_event_list:=[1203, 5]", "-p", "1203_level:=9", "-p",
                         "1203_visibility:=FAE", "-p", "fault_record_dir:='/tmp/x'"});

  // Declared by type alone, with no default, the value comes only from the override, here the list
  // [1203, 5].
  const auto ids = params.declare_parameter<std::vector<int64_t>>("diag_event_list", Descriptor{});
  EXPECT_EQ(ids, (std::vector<int64_t>{1203, 5}));

  // The int default 3 declares an integer parameter, and the override 9 replaces it.
  const auto level = params.declare_parameter("1203_level", 3, Descriptor{});
  static_assert(std::is_same<decltype(level), const int64_t>::value,
                "integers come back as int64_t");
  EXPECT_EQ(level, 9);
  // There is no override for this name, so the default 0 comes back.
  EXPECT_EQ(params.declare_parameter("1203_model", 0, Descriptor{}), 0);
  // A 32-bit default still declares an integer parameter, and 1203 is returned unchanged.
  EXPECT_EQ(params.declare_parameter("1203_root_cause", int32_t{1203}, Descriptor{}), 1203);

  const std::string visibility =
      params.declare_parameter("1203_visibility", std::string("ENGINEER"), Descriptor{});
  EXPECT_EQ(visibility, "FAE");
  // A string-literal default declares a string parameter; the empty text comes back as it is.
  EXPECT_EQ(params.declare_parameter("1203_advice", "", Descriptor{}), "");
  // The override was quoted on the command line, so it is a string and matches the declared type;
  // the quotes are not part of the value.
  EXPECT_EQ(params.declare_parameter("fault_record_dir", "/opt", Descriptor{}), "/tmp/x");

  // ignore_override keeps the default.
  EXPECT_EQ(params.declare_parameter("1203_level_copy", 3, Descriptor{}, true), 3);

  EXPECT_TRUE(params.has_parameter("1203_level"));
  // A name that was never declared is not reported, even though other names with the same prefix
  // are.
  EXPECT_FALSE(params.has_parameter("1203_influence"));
  EXPECT_EQ(params.get_parameter("1203_level").as_int(), 9);
  // The descriptor reports the type fixed by the default, which is integer here.
  EXPECT_EQ(params.describe_parameter("1203_level").type, rclcpp::PARAMETER_INTEGER);
}

// Each override below has a type the declaration does not allow: "high" is a string, "12" an
// integer and [1.5, 2.5] a double array. The message gives the declared type after "is of type"
// and the override's type after "setting it to".
TEST(NodeParameters, OverrideOfAnotherTypeIsRefused) {
  NodeParameters params =
      from_command_line({"-p", "1203_level:=high", "-p", "5_description:=12", "-p",
                         "diag_event_list:=[1.5, 2.5]", "-p", "ctrl_handle_space:=10.0"});
  expect_throw_text<rclcpp::exceptions::InvalidParameterTypeException>(
      [&] { params.declare_parameter("1203_level", 3, Descriptor{}); },
      "parameter '1203_level' has invalid type: Wrong parameter type, parameter {1203_level} is of "
      "type {integer}, setting it to {string} is not allowed.");
  expect_throw_text<rclcpp::exceptions::InvalidParameterTypeException>(
      [&] { params.declare_parameter("5_description", std::string(), Descriptor{}); },
      "parameter '5_description' has invalid type: Wrong parameter type, parameter {5_description} "
      "is of type {string}, setting it to {integer} is not allowed.");
  expect_throw_text<rclcpp::exceptions::InvalidParameterTypeException>(
      [&] { params.declare_parameter<std::vector<int64_t>>("diag_event_list", Descriptor{}); },
      "parameter 'diag_event_list' has invalid type: Wrong parameter type, parameter "
      "{diag_event_list} is of type {integer_array}, setting it to {double_array} is not allowed.");
  // 10.0 is a double, so it is refused even though its value is whole; the default 10 makes an
  // integer parameter.
  EXPECT_THROW(params.declare_parameter("ctrl_handle_space", 10, Descriptor{}),
               rclcpp::exceptions::InvalidParameterTypeException);
  // A refused declaration declares nothing.
  EXPECT_FALSE(params.has_parameter("1203_level"));

  // Dynamic typing takes the override as it is.
  Descriptor dynamic;
  // With dynamic_typing set, the default's type is not enforced, so the string override "high"
  // replaces the integer default 3.
  dynamic.dynamic_typing = true;
  EXPECT_EQ(params.declare_parameter("1203_level", ParameterValue(3), dynamic).get<std::string>(),
            "high");
}

// A statically typed parameter declared with no default needs an override, or the declaration
// fails.
TEST(NodeParameters, StaticallyTypedWithoutValueMustBeInitialized) {
  // Built with no overrides at all.
  NodeParameters params;
  expect_throw_text<rclcpp::exceptions::UninitializedStaticallyTypedParameterException>(
      [&] { params.declare_parameter<std::vector<int64_t>>("diag_event_list", Descriptor{}); },
      "Statically typed parameter 'diag_event_list' must be initialized.");
  // It stays declared, without a value.
  EXPECT_TRUE(params.has_parameter("diag_event_list"));
  // The name is declared but has no value, so reading it throws ParameterUninitializedException
  // rather than the not-declared exception.
  EXPECT_THROW(params.get_parameter("diag_event_list"),
               rclcpp::exceptions::ParameterUninitializedException);

  // An empty list on the command line is no value either.
  NodeParameters empty_list = from_command_line({"-p", "diag_event_list:=[]"});
  // "[]" produces no override at all, so this declaration has nothing to take and fails as if
  // there were no override; this overload takes no descriptor.
  EXPECT_THROW(empty_list.declare_parameter<std::vector<int64_t>>("diag_event_list"),
               rclcpp::exceptions::UninitializedStaticallyTypedParameterException);

  // An explicitly unset default is refused with InvalidParameterTypeException and a different
  // text, not as an uninitialized static parameter.
  expect_throw_text<rclcpp::exceptions::InvalidParameterTypeException>(
      [&] { params.declare_parameter("unset", ParameterValue(), Descriptor{}); },
      "parameter 'unset' has invalid type: cannot declare a statically typed parameter with an "
      "uninitialized value");
}

// Any second declaration of a name is refused, whatever its type or the outcome of the first.
TEST(NodeParameters, SecondDeclarationIsRefused) {
  NodeParameters params = from_command_line({"-p", "5_root_cause:=7"});
  // On the first declaration the override 7 beats the default 5.
  EXPECT_EQ(params.declare_parameter("5_root_cause", 5, Descriptor{}), 7);
  expect_throw_text<rclcpp::exceptions::ParameterAlreadyDeclaredException>(
      [&] { params.declare_parameter("5_root_cause", 5, Descriptor{}); },
      "parameter '5_root_cause' has already been declared");
  // Also with another type, and after an uninitialized declaration.
  EXPECT_THROW(params.declare_parameter("5_root_cause", std::string("x")),
               rclcpp::exceptions::ParameterAlreadyDeclaredException);
  // This first declaration of "list" fails for lack of a value, yet the name stays declared, so
  // the next one fails as a duplicate. The static_assert below shows that this exception derives
  // from std::runtime_error.
  EXPECT_THROW(params.declare_parameter<std::vector<int64_t>>("list"), std::runtime_error);
  EXPECT_THROW(params.declare_parameter<std::vector<int64_t>>("list"),
               rclcpp::exceptions::ParameterAlreadyDeclaredException);
  // Every exception of the store is a std::runtime_error.
  static_assert(std::is_base_of<std::runtime_error,
                                rclcpp::exceptions::ParameterAlreadyDeclaredException>::value &&
                    std::is_base_of<std::runtime_error,
                                    rclcpp::exceptions::InvalidParameterTypeException>::value &&
                    std::is_base_of<
                        std::runtime_error,
                        rclcpp::exceptions::UninitializedStaticallyTypedParameterException>::value,
                "runtime_error");
}

TEST(NodeParameters, NamesAndLookupErrors) {
  NodeParameters params;
  // An empty name is refused.
  EXPECT_THROW(params.declare_parameter("", 1), rclcpp::exceptions::InvalidParametersException);
  // Asking for an undeclared name throws, with just the name as its text.
  expect_throw_text<rclcpp::exceptions::ParameterNotDeclaredException>(
      [&] { params.get_parameter("17_root_cause"); }, "17_root_cause");
  params.declare_parameter("17_root_cause", 17);
  // get_parameter returns a parameter that carries its own name.
  EXPECT_EQ(params.get_parameter("17_root_cause").get_name(), "17_root_cause");
}

// In each round eight threads race to declare the same name; the store must let one succeed and
// refuse the other seven.
TEST(NodeParameters, ConcurrentDeclarationsOfOneNameLetExactlyOneWin) {
  NodeParameters params;
  // Each round uses a fresh name, so earlier rounds do not decide later ones.
  for (int round = 0; round < 50; ++round) {
    const std::string name = "p" + std::to_string(round);
    // The counters are atomic because all eight threads add to them at once.
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      // t is copied because the loop variable changes. The rest is captured by reference, which
      // holds because every thread is joined before the round ends.
      threads.emplace_back([&, t] {
        try {
          // Each thread passes its own default, but only the counts are checked.
          params.declare_parameter(name, t);
          ++won;
        } catch (const rclcpp::exceptions::ParameterAlreadyDeclaredException &) {
          ++refused;
        }
      });
    }
    // Joining first makes the counts below final and keeps the captured locals alive while the
    // threads run.
    for (auto &thread : threads) {
      thread.join();
    }
    // ASSERT stops at the first bad round, and the name in the message shows which round it was.
    ASSERT_EQ(won.load(), 1) << name;
    ASSERT_EQ(refused.load(), 7) << name;
  }
  // One name per round is declared, 50 in all.
  EXPECT_EQ(params.list_parameters().size(), 50u);
}

}  // namespace
