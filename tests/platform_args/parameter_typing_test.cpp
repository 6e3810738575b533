// How command-line parameter values are typed (YAML read the way rcl does),
// and how ParameterValue hands them out.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "rclcpp/detail/arguments.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/parameter_value.hpp"

namespace {

using rclcpp::ParameterValue;

// One row of the table. When error is set, the parse must fail. Otherwise an unset expected means
// no override is made, and a set one must match in both type and value.
struct TypingCase {
  const char* text;         // what follows "x:=" after -p
  ParameterValue expected;  // not set: no value is produced
  const char* error;        // non-null: the parse fails with this in the message
};

ParameterValue I(int64_t v) { return ParameterValue(v); }
ParameterValue D(double v) { return ParameterValue(v); }
ParameterValue B(bool v) { return ParameterValue(v); }
ParameterValue S(const char* v) { return ParameterValue(v); }

// Used by the ".inf" rows.
const double kInf = std::numeric_limits<double>::infinity();

// Worked cases: for "08", base 0 reads the leading 0 as octal and stops at 8, so the integer match
// is not whole and strtod reads 8.0. "9223372036854775808" is INT64_MAX + 1, too large for an
// integer, so it becomes a double. "1e999" overflows a double too and is kept as text. An empty
// list gives no value, and an empty text is refused.
const TypingCase kCases[] = {
    // integers: a whole strtoll base-0 match
    {"42", I(42), nullptr},
    {"-7", I(-7), nullptr},
    {"+5", I(5), nullptr},
    {"0x10", I(16), nullptr},
    {"010", I(8), nullptr},
    {"9223372036854775807", I(INT64_MAX), nullptr},
    // not a whole integer match, but a whole strtod match
    {"08", D(8.0), nullptr},
    {"9223372036854775808", D(9223372036854775808.0), nullptr},
    {"1.5", D(1.5), nullptr},
    {"1e3", D(1000.0), nullptr},
    {".inf", D(kInf), nullptr},
    {"-.Inf", D(-kInf), nullptr},
    // a double that overflows is text
    {"1e999", S("1e999"), nullptr},
    // bools, in any letter case
    {"true", B(true), nullptr},
    {"True", B(true), nullptr},
    {"YES", B(true), nullptr},
    {"on", B(true), nullptr},
    {"y", B(true), nullptr},
    {"off", B(false), nullptr},
    {"N", B(false), nullptr},
    {"FaLsE", B(false), nullptr},
    // strings: quoted, or anything else
    {"'5'", S("5"), nullptr},
    {"\"true\"", S("true"), nullptr},
    {"''", S(""), nullptr},
    {"hello world", S("hello world"), nullptr},
    {"12abc", S("12abc"), nullptr},
    {"127.0.0.1:8899", S("127.0.0.1:8899"), nullptr},
    {"/opt/quelvar/fault_record", S("/opt/quelvar/fault_record"), nullptr},
    {"~", S("~"), nullptr},
    {"null", S("null"), nullptr},
    // arrays of one type
    {"[1, 2, 3]", ParameterValue(std::vector<int64_t>{1, 2, 3}), nullptr},
    {"[0x10, 010, -1]", ParameterValue(std::vector<int64_t>{16, 8, -1}), nullptr},
    {"[1.0, 2.5]", ParameterValue(std::vector<double>{1.0, 2.5}), nullptr},
    {"[true, no]", ParameterValue(std::vector<bool>{true, false}), nullptr},
    {"[a, 'b', \"7\"]", ParameterValue(std::vector<std::string>{"a", "b", "7"}), nullptr},
    {"[]", ParameterValue(), nullptr},
    // refused
    {"[1, 2.0]", ParameterValue(), "Sequence should be of same type"},
    {"[1, a]", ParameterValue(), "Sequence should be of same type"},
    {"['1', 1]", ParameterValue(), "Sequence should be of same type"},
    {"[1, [2]]", ParameterValue(), "nested"},
    {"{a: 1}", ParameterValue(), "map"},
    {"[1, 2", ParameterValue(), "not valid YAML"},
    {"", ParameterValue(), "no value"},
};

// Each row is run as its own "-p x:=<text>" rule.
TEST(ParameterTyping, CommandLineValuesAreTypedAsRclDoes) {
  for (const TypingCase& c : kCases) {
    // For the empty row this is "x:=", which must be refused.
    const std::string rule = std::string("x:=") + c.text;
    // Every failure inside the loop names the rule that caused it.
    SCOPED_TRACE("-p " + rule);
    // rule outlives the parse, so the pointer from c_str() stays valid.
    const char* argv[] = {"prog", "--ros-args", "-p", rule.c_str()};
    // For a failing row, the RCLInvalidROSArgsError text must hold the row's reason, name the
    // parameter as 'x' and fit on one line.
    if (c.error != nullptr) {
      try {
        rclcpp::detail::parse_arguments(4, argv);
        // The parse returned, which a failing row must not do; the loop then goes on with the next
        // row.
        ADD_FAILURE() << "accepted";
      } catch (const rclcpp::exceptions::RCLInvalidROSArgsError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(c.error), std::string::npos) << what;
        EXPECT_NE(what.find("'x'"), std::string::npos) << "names the parameter: " << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << "one line: " << what;
      }
      continue;
    }
    const auto parsed = rclcpp::detail::parse_arguments(4, argv);
    // An unset expected value means the rule adds nothing, as in the "[]" row.
    if (c.expected.get_type() == rclcpp::PARAMETER_NOT_SET) {
      EXPECT_TRUE(parsed.parameter_overrides.empty());
      continue;
    }
    // ASSERT is used because indexing [0] below would be out of range otherwise.
    ASSERT_EQ(parsed.parameter_overrides.size(), 1u);
    const ParameterValue& got = parsed.parameter_overrides[0].value;
    // The type is compared on its own so that a value of the wrong kind shows up as a type
    // mismatch; to_string prints what was read.
    EXPECT_EQ(got.get_type(), c.expected.get_type()) << rclcpp::to_string(got);
    EXPECT_EQ(got, c.expected) << rclcpp::to_string(got);
  }
}

// NaN never equals itself, so these rules cannot be checked by the table's equality and are
// checked with isnan instead.
TEST(ParameterTyping, NanIsADouble) {
  for (const char* text : {".nan", ".NaN", "nan"}) {
    const std::string rule = std::string("x:=") + text;
    const char* argv[] = {"prog", "--ros-args", "-p", rule.c_str()};
    const auto parsed = rclcpp::detail::parse_arguments(4, argv);
    ASSERT_EQ(parsed.parameter_overrides.size(), 1u) << text;
    // get<double> throws for any other type, so this also checks that the value is a double.
    EXPECT_TRUE(std::isnan(parsed.parameter_overrides[0].value.get<double>())) << text;
  }
}

TEST(ParameterValue, GetMapsCppTypesOntoParameterTypes) {
  // A 32-bit value is stored as an integer parameter.
  const ParameterValue integer(int32_t{-3});
  EXPECT_EQ(integer.get_type(), rclcpp::PARAMETER_INTEGER);
  // get on any integral type, signed or not, returns int64_t.
  static_assert(std::is_same<decltype(integer.get<int>()), int64_t>::value, "int -> int64_t");
  static_assert(std::is_same<decltype(integer.get<uint16_t>()), int64_t>::value, "any integral");
  EXPECT_EQ(integer.get<int>(), -3);
  // uint32_t is asked for, but the result is int64_t, so -3 is not wrapped to an unsigned value.
  EXPECT_EQ(integer.get<uint32_t>(), -3);

  // vector<int> becomes an integer array, read back as int64_t elements.
  const ParameterValue ids(std::vector<int>{5, 1203});
  EXPECT_EQ(ids.get_type(), rclcpp::PARAMETER_INTEGER_ARRAY);
  EXPECT_EQ(ids.get<std::vector<int64_t>>(), (std::vector<int64_t>{5, 1203}));

  // A string literal makes a string parameter.
  const ParameterValue text("ENGINEER");
  EXPECT_EQ(text.get_type(), rclcpp::PARAMETER_STRING);
  EXPECT_EQ(text.get<std::string>(), "ENGINEER");
  EXPECT_EQ(ParameterValue(true).get_type(), rclcpp::PARAMETER_BOOL);
  // A float makes a double parameter.
  EXPECT_EQ(ParameterValue(2.5f).get_type(), rclcpp::PARAMETER_DOUBLE);
}

TEST(ParameterValue, GetOfAnotherTypeThrowsNamingBothTypes) {
  try {
    ParameterValue("x").get<int64_t>();
    FAIL() << "no exception";
  } catch (const rclcpp::ParameterTypeException& e) {
    // The first bracket is the type asked for and the second is the stored one.
    EXPECT_STREQ(e.what(), "expected [integer] got [string]");
  }
  // Reading an unset value throws too.
  EXPECT_THROW(ParameterValue().get<std::vector<int64_t>>(), rclcpp::ParameterTypeException);
  // An integer is not converted to bool or double on get.
  EXPECT_THROW(ParameterValue(int64_t{1}).get<bool>(), rclcpp::ParameterTypeException);
  EXPECT_THROW(ParameterValue(int64_t{1}).get<double>(), rclcpp::ParameterTypeException);
}

TEST(ParameterValue, TextForms) {
  // An unset value prints as "not set".
  EXPECT_EQ(rclcpp::to_string(ParameterValue()), "not set");
  EXPECT_EQ(rclcpp::to_string(ParameterValue(false)), "false");
  EXPECT_EQ(rclcpp::to_string(ParameterValue(-12)), "-12");
  // Arrays print in brackets, with ", " between elements.
  EXPECT_EQ(rclcpp::to_string(ParameterValue(std::vector<int64_t>{1, 2})), "[1, 2]");
  // Type names print in the same form the exception texts use.
  EXPECT_EQ(rclcpp::to_string(rclcpp::PARAMETER_INTEGER_ARRAY), "integer_array");
}

}  // namespace
