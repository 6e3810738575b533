// Loading the event configuration table from parameter overrides.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dc_text/utf8.h"
#include "diagnostic_center/event_config.h"
#include "diagnostic_center/record_builder.h"
#include "rclcpp/detail/node_parameters.hpp"
#include "utf8_cases.h"

namespace {

using dc_text::ReplaceInvalidUtf8;
using diagnostic_center::EventConfig;
using diagnostic_center::EventConfigMap;
using diagnostic_center::LoadEventConfigInto;
using Overrides = std::map<std::string, rclcpp::ParameterValue>;

// Integer lists are int64_t, as parameter values hold them. This lets the tests pass ids wider
// than 32 bits or negative.
rclcpp::ParameterValue Ids(std::vector<int64_t> ids) { return rclcpp::ParameterValue(ids); }
rclcpp::ParameterValue Text(const std::string& s) { return rclcpp::ParameterValue(s); }
rclcpp::ParameterValue Int(int64_t v) { return rclcpp::ParameterValue(v); }

// The parameters come from these overrides alone and the table starts empty, so every entry comes
// from the given list.
EventConfigMap Load(const Overrides& overrides) {
  rclcpp::detail::NodeParameters params(overrides);
  EventConfigMap table;
  LoadEventConfigInto(params, table);
  return table;
}

// A listed id with no other parameters gets these defaults. Its root cause is itself, so it never
// hangs under another failure.
TEST(EventConfig, DefaultsOfOneListedId) {
  const EventConfigMap table = Load({{"diag_event_list", Ids({1203})}});
  ASSERT_EQ(table.size(), 1u);
  const EventConfig& c = table.at(1203);
  EXPECT_EQ(c.event_id, 1203);
  EXPECT_EQ(c.root_cause, 1203);
  EXPECT_EQ(c.root_cause_time_dis, 500);
  EXPECT_EQ(c.description, "");
  EXPECT_EQ(c.influence, "");
  EXPECT_EQ(c.advice, "");
  EXPECT_EQ(c.level, 3);
  EXPECT_EQ(c.model, 0);
  EXPECT_EQ(c.fae_visible, 0u);
}

// Values nothing else would accept are kept as given: a cause that is not listed, a negative
// window, level 9. Parameters for an unlisted id, here 99, make no entry.
TEST(EventConfig, SuppliedValuesAreKeptUnchecked) {
  const EventConfigMap table = Load({{"diag_event_list", Ids({1203, 17})},
                                     {"1203_root_cause", Int(1100)},  // not listed: kept
                                     {"1203_root_cause_time_dis", Int(-1)},
                                     {"1203_description", Text("arm overheat")},
                                     {"1203_influence", Text("arm stops")},
                                     {"1203_advice", Text("let it cool")},
                                     {"1203_level", Int(9)},
                                     {"1203_model", Int(-2)},
                                     {"99_description", Text("never declared")}});
  ASSERT_EQ(table.size(), 2u);
  const EventConfig& c = table.at(1203);
  EXPECT_EQ(c.root_cause, 1100);
  EXPECT_EQ(c.root_cause_time_dis, -1);
  EXPECT_EQ(c.description, "arm overheat");
  EXPECT_EQ(c.influence, "arm stops");
  EXPECT_EQ(c.advice, "let it cool");
  EXPECT_EQ(c.level, 9);
  EXPECT_EQ(c.model, -2);
  EXPECT_EQ(table.at(17).root_cause, 17);
  EXPECT_EQ(table.count(99), 0u);
}

// The whole value is compared with case: only "FAE" sets fae_visible. Lower case, padding or an
// empty value leave it at 0.
TEST(EventConfig, OnlyExactFaeIsVisible) {
  const std::pair<const char*, uint32_t> rows[] = {{"FAE", 1},  {"fae", 0},      {" FAE", 0},
                                                   {"FAE ", 0}, {"ENGINEER", 0}, {"", 0}};
  for (const auto& row : rows) {
    const EventConfigMap table =
        Load({{"diag_event_list", Ids({1203})}, {"1203_visibility", Text(row.first)}});
    EXPECT_EQ(table.at(1203).fae_visible, row.second) << "'" << row.first << "'";
  }
}

// (1 << 32) + 5 keeps its low 32 bits and becomes 5. -1 becomes the key 4294967295 while event_id
// stays -1, and its per-id parameter names use that unsigned number, as in
// "4294967295_description".
TEST(EventConfig, IdsAreTheLow32BitsReadUnsigned) {
  const EventConfigMap table = Load({{"diag_event_list", Ids({(int64_t{1} << 32) + 5, -1})},
                                     {"5_description", Text("five")},
                                     {"4294967295_description", Text("minus one")},
                                     {"4294967295_root_cause", Int(5)}});
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table.at(5).event_id, 5);
  EXPECT_EQ(table.at(5).description, "five");
  const EventConfig& minus_one = table.at(4294967295u);
  EXPECT_EQ(minus_one.event_id, -1);
  EXPECT_EQ(minus_one.description, "minus one");
  EXPECT_EQ(minus_one.root_cause, 5);
  EXPECT_EQ(table.count(diagnostic_center::ConfigKey(-1)), 1u);
}

// Each refusal is a std::runtime_error whose text holds the given part. entries_kept records what
// the table still has afterwards: for 5 listed twice, the first 5 is already in, so the size is 1.
TEST(EventConfig, RefusedConfigurations) {
  struct Row {
    const char* name;
    Overrides overrides;
    const char* text;  // part of the error text
    size_t entries_kept;
  };
  const Row rows[] = {
      {"missing list", {}, "Statically typed parameter 'diag_event_list' must be initialized.", 0},
      {"duplicate id", {{"diag_event_list", Ids({5, 5})}}, "event id 5 is listed twice", 1},
      {"same low 32 bits",
       {{"diag_event_list", Ids({5, (int64_t{1} << 32) + 5})}},
       "event id 5 is listed twice",
       1},
      {"list of text",
       {{"diag_event_list", Text("17")}},
       "parameter 'diag_event_list' has invalid type",
       0},
      {"text for an integer",
       {{"diag_event_list", Ids({17})}, {"17_level", Text("high")}},
       "parameter '17_level' has invalid type",
       0},
      {"integer for a text",
       {{"diag_event_list", Ids({17})}, {"17_visibility", Int(1)}},
       "parameter '17_visibility' has invalid type",
       0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    rclcpp::detail::NodeParameters params(row.overrides);
    EventConfigMap table;
    try {
      LoadEventConfigInto(params, table);
      // Reached only when loading did not throw.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.text), std::string::npos) << e.what();
    }
    // Checked after the catch, so a refusal's half-filled table is part of what is tested.
    EXPECT_EQ(table.size(), row.entries_kept);
  }
}

// Uploads carry one U+FFFD per ill-formed part (the longest start of a
// sequence that could still have been well-formed, else one byte).
TEST(ReplaceInvalidUtf8, EachIllFormedPartBecomesOneReplacementCharacter) {
  // The cases are shared, so the expected replacements are defined in one place.
  for (const test_support::Utf8Case& c : test_support::Utf8Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplaceInvalidUtf8(c.text), c.replaced);
  }
}

// A configured text that is not UTF-8 is named at start-up and uploaded in a
// record the server can parse; the table keeps its bytes for the record file.
TEST(EventConfig, TextsNotUtf8AreNamedAndUploadedReplaced) {
  // 17 and 5 carry bytes that are not UTF-8. The -1 entry's U+2028 is well-formed and must not be
  // named.
  const EventConfigMap table = Load({{"diag_event_list", Ids({17, 5, -1})},
                                     {"17_description", Text("caf\xE9")},
                                     {"17_influence", Text("ok \u00e9")},
                                     {"17_advice", Text("\xE2\x80")},
                                     {"5_influence", Text("\xC0\xAF")},
                                     {"4294967295_description", Text("fine\u2028")}});
  // Names come in table order, 5 before 17, and within an id in the order description, influence,
  // advice.
  EXPECT_EQ(diagnostic_center::TextsNotUtf8(table),
            (std::vector<std::string>{"5_influence", "17_description", "17_advice"}));
  // The table keeps the raw bytes; only the uploaded record replaces them.
  EXPECT_EQ(table.at(17).description, "caf\xE9");

  const manage_task_map::DiagEventInfo info =
      diagnostic_center::MakePushRecord(table.at(17), 1797169802000000000);
  EXPECT_EQ(info.event_desc(), "caf\uFFFD");
  EXPECT_EQ(info.event_influence(), "ok \u00e9");
  // "\xE2\x80" is the start of a three-byte sequence cut short, so it is one ill-formed part and
  // gives one U+FFFD.
  EXPECT_EQ(info.handle_advise(), "\uFFFD");
  manage_task_map::DiagEventInfo parsed;
  // Serialising the record and parsing it back shows the replaced texts give a record that parses.
  EXPECT_TRUE(parsed.ParseFromString(info.SerializeAsString()));
  const manage_task_map::DiagEventInfo other =
      diagnostic_center::MakePushRecord(table.at(5), 1797169802000000000);
  EXPECT_TRUE(parsed.ParseFromString(other.SerializeAsString()));
  // 0xC0 can never start a well-formed sequence and 0xAF is a lone continuation byte, so each is
  // its own part: two U+FFFD.
  EXPECT_EQ(other.event_influence(), "\uFFFD\uFFFD");
}

}  // namespace
