// Wire behaviour of the diagnostic record schemas: exact bytes of the
// records the node sends, parsing rules (unpacked lists, repeated records,
// oneofs, maps, unknown data, UTF-8) and merging.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "atlas/query/v1/collection_operators.pb.h"
#include "cloud/operate_diagnostic.pb.h"
#include "robot/diag_srv.pb.h"
#include "schemas_common/wire_bytes.h"
#include "utils/uuid.pb.h"

namespace {

using schema_wire::FromHex;
using schema_wire::ToHex;

namespace gp = google::protobuf;
namespace api = infoblox::api;
namespace mtm = manage_task_map;

using Maker = std::function<std::unique_ptr<gp::Message>()>;

// Build wraps a filler into a Maker. Each call makes a fresh M, runs fill on it and returns it
// through the Message base, so one table can mix message types. fill is copied into the lambda. A
// generic lambda taking auto& is instantiated for M at this point.
template <class M, class F>
Maker Build(F fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<gp::Message>(std::move(m));
  };
}

// The record the node uploads when a configured failure is raised.
void FillRaisedRecord(mtm::DiagEventInfo& r) {
  // event_id is field 2, so it is written as tag 10. The value 1001 is 7·128 + 105, so the varint
  // is E9 07: the low group 0x69 with the continuation bit set, then 07.
  r.set_event_id(1001);
  r.set_level(mtm::LEVEL_SLIGHT);
  r.set_model(mtm::MODEL_CHASSIS);
  // occur_time is field 5, so its tag is 2A. Its seconds value takes a five-byte varint after the
  // nested tag 08, which makes the sub-message six bytes long ("2A 06").
  r.mutable_occur_time()->set_seconds(1700000000);
  r.set_event_desc("d");
  r.set_status(mtm::EXIST_STATUS);
  // HISTORY is its enum's zero value, as the empty bytes of the "ENGINEER, HISTORY" case show. So
  // failure_type is absent from the raised record's expected bytes. Only fields that differ from
  // their default reach the wire.
  r.set_failure_type(mtm::HISTORY);
  r.set_event_influence("i");
  r.set_handle_advise("a");
  // visible_level is field 16. It is the first number here whose tag needs two bytes: 16 << 3 =
  // 128 encodes as 80 01, and the value follows.
  r.set_visible_level(mtm::FAE);
}

// Messages of the four own files, default and partly filled, against their
// exact bytes; each expected byte string must also parse back to an equal
// message that writes the same bytes again.
TEST(DiagWireFormat, EncodesExactBytes) {
  // name goes into SCOPED_TRACE, make builds the message, and hex is the expected serialization as
  // space-separated bytes.
  struct Case {
    const char* name;
    Maker make;
    const char* hex;
  };
  // The expected bytes follow the varint rules. Packed root_cause_list 5 and 300 gives tag 0A,
  // length 03, then 05 and AC 02 (300 = 2·128 + 44). A negative id takes ten bytes because it is
  // sign-extended to 64 bits before encoding. LogicalOperator fields come out in field-number
  // order whatever order they were set in.
  const std::vector<Case> cases = {
      {"uuid empty", Build<utils::UUID>([](auto&) {}), ""},
      {"uuid 16 bytes, not UTF-8", Build<utils::UUID>([](auto& m) {
         m.set_uuid(FromHex("FF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D FE"));
       }),
       "0A 10 FF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D FE"},
      {"uuids with one empty element", Build<utils::UUIDs>([](auto& m) { m.add_uuids(); }),
       "0A 00"},
      {"diag srv empty", Build<diag_srv::DiagSrvResp>([](auto&) {}), ""},
      {"diag srv 5, 300", Build<diag_srv::DiagSrvResp>([](auto& m) {
         m.add_root_cause_list(5);
         m.add_root_cause_list(300);
       }),
       "0A 03 05 AC 02"},
      {"diag srv negative id takes ten bytes",
       Build<diag_srv::DiagSrvResp>([](auto& m) { m.add_root_cause_list(-1); }),
       "0A 0A FF FF FF FF FF FF FF FF FF 01"},
      {"record negative event id", Build<mtm::DiagEventInfo>([](auto& m) { m.set_event_id(-1); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"record present empty id", Build<mtm::DiagEventInfo>([](auto& m) { m.mutable_id(); }),
       "0A 00"},
      {"record id cleared again", Build<mtm::DiagEventInfo>([](auto& m) {
         m.mutable_id();
         m.clear_id();
       }),
       ""},
      {"record FAE has a two-byte tag",
       Build<mtm::DiagEventInfo>([](auto& m) { m.set_visible_level(mtm::FAE); }), "80 01 01"},
      {"record ENGINEER, HISTORY, empty description not written",
       Build<mtm::DiagEventInfo>([](auto& m) {
         m.set_visible_level(mtm::ENGINEER);
         m.set_failure_type(mtm::HISTORY);
         m.set_event_desc("");
       }),
       ""},
      {"record current entry",
       Build<mtm::DiagEventInfo>([](auto& m) { m.set_failure_type(mtm::CURRENT); }), "40 01"},
      {"record raised, fields in number order", Build<mtm::DiagEventInfo>(FillRaisedRecord),
       "10 E9 07 18 03 20 01 2A 06 08 80 E2 CF AA 06 32 01 64 38 01 6A 01 69 7A 01 61 80 01 01"},
      {"record cleared with whole-second recover time", Build<mtm::DiagEventInfo>([](auto& m) {
         m.set_event_id(7);
         m.set_status(mtm::RECOVER_STATUS);
         m.mutable_recover_time()->set_seconds(300);
       }),
       "10 07 38 02 5A 03 08 AC 02"},
      {"record list empty", Build<mtm::DiagEventInfoList>([](auto&) {}), ""},
      {"record list keeps empty elements", Build<mtm::DiagEventInfoList>([](auto& m) {
         m.add_diag_event_infos();
         m.add_diag_event_infos()->set_event_id(1);
       }),
       "0A 00 0A 02 10 01"},
      {"filtering empty", Build<api::Filtering>([](auto&) {}), ""},
      {"filtering normal condition value x",
       Build<api::Filtering>([](auto& m) { m.mutable_normal_condition()->set_value("x"); }),
       "3A 03 12 01 78"},
      {"filtering switched member drops the earlier one", Build<api::Filtering>([](auto& m) {
         m.mutable_string_condition()->set_value("s");
         m.mutable_normal_condition();
       }),
       "3A 00"},
      {"operator scalars only", Build<api::LogicalOperator>([](auto& m) {
         m.set_type(api::LogicalOperator::OR);
         m.set_is_negative(true);
       }),
       "48 01 50 01"},
      {"operator empty normal operands, left first", Build<api::LogicalOperator>([](auto& m) {
         m.mutable_left_normal_condition();
         m.mutable_right_normal_condition();
       }),
       "7A 00 82 01 00"},
      {"operator written in number order across oneofs", Build<api::LogicalOperator>([](auto& m) {
         m.mutable_left_number_array_condition();
         m.mutable_right_operator();
         m.set_type(api::LogicalOperator::OR);
       }),
       "2A 00 48 01 62 00"},
      {"number array packed doubles",
       Build<api::NumberArrayCondition>([](auto& m) { m.add_values(1.0); }),
       "12 08 00 00 00 00 00 00 F0 3F"},
      {"number condition value", Build<api::NumberCondition>([](auto& m) { m.set_value(-2.5); }),
       "11 00 00 00 00 00 00 04 C0"},
      {"field selection one entry, empty key and value still written",
       Build<api::FieldSelection>([](auto& m) { (*m.mutable_fields())["a"]; }),
       "0A 05 0A 01 61 12 00"},
      {"field selection empty key",
       Build<api::FieldSelection>([](auto& m) { (*m.mutable_fields())[""]; }), "0A 04 0A 00 12 00"},
      {"sort criteria undeclared order", Build<api::SortCriteria>([](auto& m) {
         m.set_order(static_cast<api::SortCriteria::Order>(7));
       }),
       "10 07"},
      {"pagination offset is field 2", Build<api::Pagination>([](auto& m) { m.set_offset(1); }),
       "10 01"},
      {"page info offset is field 3", Build<api::PageInfo>([](auto& m) { m.set_offset(1); }),
       "18 01"},
  };
  // Each case is checked in both directions. The written bytes must equal hex and ByteSizeLong
  // must match their length. Parsing hex must then give an equal message that writes the same
  // bytes again, so canonical input round-trips exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto msg = c.make();
    const std::string bytes = msg->SerializeAsString();
    EXPECT_EQ(ToHex(bytes), c.hex);
    // ByteSizeLong must predict exactly the length that SerializeAsString produced.
    EXPECT_EQ(static_cast<size_t>(msg->ByteSizeLong()), bytes.size());

    // New() gives an empty message of msg's concrete type, so one loop serves every message type
    // in the table.
    std::unique_ptr<gp::Message> back(msg->New());
    ASSERT_TRUE(back->ParseFromString(FromHex(c.hex)));
    // MessageDifferencer compares set fields, present empty sub-messages included. So the "present
    // empty id" and "record list keeps empty elements" cases fail here if parsing drops an empty
    // element. ShortDebugString shows what was actually parsed.
    EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*back, *msg)) << back->ShortDebugString();
    EXPECT_EQ(ToHex(back->SerializeAsString()), c.hex);
  }
}

// Every message of the own files writes nothing when empty, and zero bytes
// parse to a message equal to the default instance.
TEST(DiagWireFormat, DefaultMessagesAreZeroBytes) {
  // Each of the four files is reached through one known message. The generated factory then
  // supplies every top-level message the file declares.
  const std::vector<const gp::FileDescriptor*> files = {
      utils::UUID::descriptor()->file(), diag_srv::DiagSrvResp::descriptor()->file(),
      mtm::DiagEventInfo::descriptor()->file(), api::Filtering::descriptor()->file()};
  int seen = 0;
  for (const auto* file : files) {
    for (int i = 0; i < file->message_type_count(); ++i) {
      const gp::Descriptor* d = file->message_type(i);
      SCOPED_TRACE(d->full_name());
      // GetPrototype returns the generated default instance for the descriptor. Nothing is set on
      // it, so its serialization must be empty.
      const gp::Message* proto = gp::MessageFactory::generated_factory()->GetPrototype(d);
      ASSERT_NE(proto, nullptr);
      EXPECT_EQ(proto->SerializeAsString(), "");
      std::unique_ptr<gp::Message> parsed(proto->New());
      ASSERT_TRUE(parsed->ParseFromString(""));
      EXPECT_TRUE(gp::util::MessageDifferencer::Equals(*parsed, *proto));
      ++seen;
    }
  }
  // The sum is the top-level message count per file, in the order listed; nested types are not
  // visited. Adding or removing a top-level message in any of the four files changes the total and
  // fails here.
  EXPECT_EQ(seen, 2 + 1 + 23 + 15);
}

// Input that is not in canonical form: what the parser keeps and how it is
// written back.
TEST(DiagWireFormat, ParsesNonCanonicalInput) {
  // in is fed to the parser. text shows what the parser kept, and out shows the canonical bytes
  // written back.
  struct Case {
    const char* name;
    const gp::Message* proto;
    const char* in;
    const char* text;  // ShortDebugString of the result
    const char* out;   // bytes written back
  };
  // "08 05 08 AC 02" sends root_cause_list as plain varints (wire type 0) rather than packed. The
  // parser accepts this, and the list is written back packed. Unknown data such as field 2 of
  // DiagSrvResp is kept and written after all known fields. A known number with the wrong wire
  // type is also treated as unknown.
  const std::vector<Case> cases = {
      {"unpacked ids", &diag_srv::DiagSrvResp::default_instance(), "08 05 08 AC 02",
       "root_cause_list: 5 root_cause_list: 300", "0A 03 05 AC 02"},
      {"packed and unpacked mixed", &diag_srv::DiagSrvResp::default_instance(),
       "0A 01 05 08 AC 02 0A 01 06", "root_cause_list: 5 root_cause_list: 300 root_cause_list: 6",
       "0A 04 05 AC 02 06"},
      {"unknown field kept after known ones", &diag_srv::DiagSrvResp::default_instance(),
       "10 07 0A 01 05", "root_cause_list: 5 2: 7", "0A 01 05 10 07"},
      {"known number with wrong wire type is unknown", &mtm::DiagEventInfo::default_instance(),
       "12 01 41", "2: \"A\"", "12 01 41"},
      {"scalar read again overwrites", &mtm::DiagEventInfo::default_instance(), "10 01 10 02",
       "event_id: 2", "10 02"},
      {"sub-message read again merges", &mtm::DiagEventInfo::default_instance(),
       "2A 02 08 05 2A 02 10 07", "occur_time { seconds: 5 nanos: 7 }", "2A 04 08 05 10 07"},
      {"undeclared enum number kept", &mtm::DiagEventInfo::default_instance(), "18 09 80 01 05",
       "level: 9 visible_level: 5", "18 09 80 01 05"},
      {"list element per record", &mtm::DiagEventInfoList::default_instance(), "0A 00 0A 00",
       "diag_event_infos { } diag_event_infos { }", "0A 00 0A 00"},
      {"last oneof member wins", &api::LogicalOperator::default_instance(), "12 00 22 00",
       "left_null_condition { }", "22 00"},
      {"same oneof member merges", &api::LogicalOperator::default_instance(),
       "0A 02 48 01 0A 02 50 01", "left_operator { type: OR is_negative: true }",
       "0A 04 48 01 50 01"},
      {"oneofs are independent", &api::LogicalOperator::default_instance(), "2A 00 0A 00",
       "left_operator { } right_operator { }", "0A 00 2A 00"},
      {"unpacked double", &api::NumberArrayCondition::default_instance(),
       "11 00 00 00 00 00 00 F0 3F", "values: 1", "12 08 00 00 00 00 00 00 F0 3F"},
      {"map key repeated, last value wins", &api::FieldSelection::default_instance(),
       "0A 08 0A 01 61 12 03 0A 01 31 0A 08 0A 01 61 12 03 0A 01 32",
       "fields { key: \"a\" value { name: \"2\" } }", "0A 08 0A 01 61 12 03 0A 01 32"},
      {"map entry missing key and value", &api::FieldSelection::default_instance(), "0A 00",
       "fields { key: \"\" value { } }", "0A 04 0A 00 12 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty message of proto's type, so no state carries over between
    // rows.
    std::unique_ptr<gp::Message> m(c.proto->New());
    ASSERT_TRUE(m->ParseFromString(FromHex(c.in)));
    EXPECT_EQ(m->ShortDebugString(), c.text);
    EXPECT_EQ(ToHex(m->SerializeAsString()), c.out);
  }
}

// Every input is cut short or has an invalid tag, so ParseFromString must return false for each.
// "10 FF" ends with a varint's continuation bit set. "32 05 61" announces five bytes but has one.
// Tag 00 means field 0. "0C" closes a group that was never opened. "11 00 00" has two of the eight
// bytes a double needs.
TEST(DiagWireFormat, RejectsMalformedInput) {
  struct Case {
    const char* name;
    const gp::Message* proto;
    const char* in;
  };
  const std::vector<Case> cases = {
      {"truncated varint", &mtm::DiagEventInfo::default_instance(), "10 FF"},
      {"length past the end", &mtm::DiagEventInfo::default_instance(), "32 05 61"},
      {"zero tag", &mtm::DiagEventInfo::default_instance(), "00 01"},
      {"end-group tag", &mtm::DiagEventInfo::default_instance(), "0C"},
      {"truncated packed list", &diag_srv::DiagSrvResp::default_instance(), "0A 02 05"},
      {"truncated double", &api::NumberCondition::default_instance(), "11 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<gp::Message> m(c.proto->New());
    EXPECT_FALSE(m->ParseFromString(FromHex(c.in)));
  }
}

// String fields and map keys must hold UTF-8 when parsed; bytes fields may
// hold anything.
TEST(DiagWireFormat, Utf8CheckedInStringFieldsOnly) {
  // ok says whether the parse must succeed. Byte FF in a string field or map key must fail, while
  // the same byte in a bytes field must parse.
  struct Case {
    const char* name;
    const gp::Message* proto;
    const char* in;
    bool ok;
  };
  // In "0A 03 0A 01 FF" the FF sits inside the id sub-message and still parses. In the
  // DiagEventInfoList case it sits in a nested record's description and fails. Together they show
  // the check follows repeated sub-messages and map entries down.
  const std::vector<Case> cases = {
      {"search query", &api::Searching::default_instance(), "0A 01 FF", false},
      {"search query ascii", &api::Searching::default_instance(), "0A 01 61", true},
      {"search query two-byte UTF-8", &api::Searching::default_instance(), "0A 02 C3 A9", true},
      {"uuid bytes", &utils::UUID::default_instance(), "0A 01 FF", true},
      {"record description", &mtm::DiagEventInfo::default_instance(), "32 01 FF", false},
      {"record device name", &mtm::DiagEventInfo::default_instance(), "52 01 FF", false},
      {"record influence", &mtm::DiagEventInfo::default_instance(), "6A 01 FF", false},
      {"record advice", &mtm::DiagEventInfo::default_instance(), "7A 01 FF", false},
      {"record id bytes", &mtm::DiagEventInfo::default_instance(), "0A 03 0A 01 FF", true},
      {"filter search", &mtm::ListDiagEventInfoReqFilter::default_instance(), "52 01 FF", false},
      {"nested in list", &mtm::DiagEventInfoList::default_instance(), "0A 03 32 01 FF", false},
      {"map key", &api::FieldSelection::default_instance(), "0A 05 0A 01 FF 12 00", false},
      {"sub map key", &api::Field::default_instance(), "12 05 0A 01 FF 12 00", false},
      {"repeated string element", &api::StringArrayCondition::default_instance(),
       "12 01 61 12 01 FF", false},
      {"field path element", &api::NullCondition::default_instance(), "0A 01 FF", false},
  };
  // Passing nullptr discards the line each rejected string would log. The returned handler is
  // restored after the loop; the loop uses only EXPECT, so that restore is always reached.
  gp::LogHandler* previous = gp::SetLogHandler(nullptr);  // each rejection logs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<gp::Message> m(c.proto->New());
    // Comparing the bool against ok checks acceptance and rejection in one assertion.
    EXPECT_EQ(m->ParseFromString(FromHex(c.in)), c.ok);
  }
  gp::SetLogHandler(previous);
}

// LogHandler is a plain function pointer and cannot capture, so CaptureLog reaches the test's
// vector through this global. It is non-null only while a test has the handler installed;
// otherwise CaptureLog drops the message.
std::vector<std::string>* g_logged = nullptr;

void CaptureLog(gp::LogLevel, const char*, int, const std::string& message) {
  if (g_logged != nullptr) g_logged->push_back(message);
}

// A record with invalid UTF-8 is still sent as it stands; the runtime names
// the field in its log, and a receiver built from the schema rejects it.
TEST(DiagWireFormat, InvalidUtf8IsWrittenAndLogged) {
  // The handler is installed only around SerializeAsString, so exactly one line is expected.
  // Handler and global are both reset before any ASSERT can leave the test early.
  std::vector<std::string> logged;
  g_logged = &logged;
  gp::LogHandler* previous = gp::SetLogHandler(&CaptureLog);
  mtm::DiagEventInfo r;
  r.set_event_desc("\xFF");
  const std::string bytes = r.SerializeAsString();
  gp::SetLogHandler(previous);
  g_logged = nullptr;

  // On the writing side the invalid byte goes out unchanged; the UTF-8 check there only logs.
  EXPECT_EQ(ToHex(bytes), "32 01 FF");
  ASSERT_EQ(logged.size(), 1u);
  // Searching for the field's full name rather than the whole line keeps the check independent of
  // the rest of the log wording.
  EXPECT_NE(logged[0].find("manage_task_map.DiagEventInfo.event_desc"), std::string::npos)
      << logged[0];

  mtm::DiagEventInfo received;
  previous = gp::SetLogHandler(nullptr);
  // Parsing the same bytes fails, so a receiver using the generated code rejects what this side
  // sent. The log for that rejection is silenced.
  EXPECT_FALSE(received.ParseFromString(bytes));
  gp::SetLogHandler(previous);
}

// NaN is unequal to itself, so the value cannot be compared with EXPECT_EQ. The bytes after tag 11
// pin the little-endian form of 0x7FF8000000000000, and isnan confirms the value read back is
// still NaN.
TEST(DiagWireFormat, NanIsWrittenAndReadBack) {
  api::NumberCondition c;
  c.set_value(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(ToHex(c.SerializeAsString()), "11 00 00 00 00 00 00 F8 7F");
  api::NumberCondition back;
  ASSERT_TRUE(back.ParseFromString(c.SerializeAsString()));
  EXPECT_TRUE(std::isnan(back.value()));
}

// With deterministic serialization, map entries are written sorted by key bytes: "a" < "ab" < "b",
// even though they were inserted as b, ab, a.
TEST(DiagWireFormat, MapEntriesSortedWhenDeterministic) {
  api::FieldSelection s;
  (*s.mutable_fields())["b"];
  (*s.mutable_fields())["ab"];
  (*s.mutable_fields())["a"];
  // The inner block destroys the CodedOutputStream and the StringOutputStream before out is read,
  // so all written bytes are flushed and out is trimmed to the written length.
  std::string out;
  {
    gp::io::StringOutputStream stream(&out);
    gp::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    ASSERT_TRUE(s.SerializeToCodedStream(&coded));
  }
  EXPECT_EQ(ToHex(out), "0A 05 0A 01 61 12 00 0A 06 0A 02 61 62 12 00 0A 05 0A 01 62 12 00");
}

// Builds a chain of `depth` operators nested through left_operator.
api::LogicalOperator OperatorChain(int depth) {
  // depth counts levels including the root. OperatorChain(1) is one operator with is_negative set;
  // OperatorChain(3) adds two left_operator levels below it. Only the innermost level gets
  // is_negative, while each outer level is non-empty because it holds its child. A depth below 1
  // behaves like 1.
  api::LogicalOperator root;
  api::LogicalOperator* cur = &root;
  for (int i = 1; i < depth; ++i) cur = cur->mutable_left_operator();
  cur->set_is_negative(true);
  return root;
}

TEST(DiagWireFormat, RecursiveTrees) {
  // A field-selection tree several levels deep survives a round trip.
  api::FieldSelection sel;
  // f walks down the tree. Each level gets a name, a sibling "other<i>" leaf and a "next" child,
  // and f then moves into that child. Later insertions go into the child's own subs map, never
  // into the map holding f, so f stays valid.
  api::Field* f = &(*sel.mutable_fields())["root"];
  for (int i = 0; i < 6; ++i) {
    f->set_name("level" + std::to_string(i));
    (*f->mutable_subs())["other" + std::to_string(i)].set_name("leaf");
    f = &(*f->mutable_subs())["next"];
  }
  api::FieldSelection back;
  ASSERT_TRUE(back.ParseFromString(sel.SerializeAsString()));
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(back, sel));

  // Operators nest freely up to the parser's depth limit; beyond it the
  // parse fails instead of exhausting the stack.
  api::LogicalOperator shallow = OperatorChain(50), parsed;
  // Fifty levels stay within the parser's default recursion limit, so the chain parses back equal.
  ASSERT_TRUE(parsed.ParseFromString(shallow.SerializeAsString()));
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(parsed, shallow));

  // A thousand levels exceed the parser's recursion limit, so ParseFromString returns false and
  // logs. The log is silenced around the call.
  const std::string deep = OperatorChain(1000).SerializeAsString();
  gp::LogHandler* previous = gp::SetLogHandler(nullptr);
  EXPECT_FALSE(parsed.ParseFromString(deep));
  gp::SetLogHandler(previous);
}

TEST(DiagMerge, ScalarsStringsAndSubMessages) {
  mtm::DiagEventInfo target;
  target.set_event_id(7);
  target.set_level(mtm::LEVEL_IMPORTANT);
  target.set_event_desc("kept");
  target.mutable_occur_time()->set_seconds(5);

  mtm::DiagEventInfo source;  // zero scalars and empty strings leave the target alone
  source.mutable_occur_time()->set_nanos(3);
  source.set_status(mtm::RECOVER_STATUS);
  source.set_handle_advise("new");
  // mutable_device_id makes an empty sub-message present. Merging carries that presence into the
  // target, shown as "device_id { }".
  source.mutable_device_id();
  // Reparsing the source's own bytes with "A0 01 09" appended adds unknown field 20 (20 << 3 =
  // 160, varint A0 01) with value 9. This lets the merge be seen copying unknown data too.
  ASSERT_TRUE(source.ParseFromString(source.SerializeAsString() +
                                     FromHex("A0 01 09")));  // unknown field 20

  // event_id, level and event_desc stay because the source holds defaults there. occur_time merges
  // field by field: seconds 5 from the target, nanos 3 from the source. status and handle_advise
  // are overwritten, and field 20 is appended.
  target.MergeFrom(source);
  EXPECT_EQ(
      target.ShortDebugString(),
      "event_id: 7 level: LEVEL_IMPORTANT occur_time { seconds: 5 nanos: 3 } event_desc: \"kept\" "
      "status: RECOVER_STATUS device_id { } handle_advise: \"new\" 20: 9");

  // The generic path (through Message&) follows the same rules.
  mtm::DiagEventInfo generic;
  generic.set_event_id(7);
  // Casting both sides to Message calls the MergeFrom(const Message&) overload instead of the
  // typed one. The checks confirm it keeps the defaulted scalar and merges the sub-message the
  // same way.
  static_cast<gp::Message&>(generic).MergeFrom(static_cast<const gp::Message&>(source));
  EXPECT_EQ(generic.event_id(), 7);
  EXPECT_EQ(generic.occur_time().nanos(), 3);

  // Repeated fields append copies.
  diag_srv::DiagSrvResp a, b;
  a.add_root_cause_list(1);
  b.add_root_cause_list(2);
  b.add_root_cause_list(1);
  // a ends as 1, 2, 1: b's values are appended in order, and duplicates are not removed.
  a.MergeFrom(b);
  EXPECT_EQ(a.ShortDebugString(), "root_cause_list: 1 root_cause_list: 2 root_cause_list: 1");
}

TEST(DiagMerge, OneofsAndMaps) {
  // A held member of another field is replaced; an empty source oneof
  // leaves the target's member as it was.
  api::Filtering target, source;
  target.mutable_string_condition()->set_value("s");
  source.mutable_normal_condition()->set_value("n");
  // The source holds a different member of the same oneof, so the target's string_condition is
  // dropped and normal_condition is copied in.
  target.MergeFrom(source);
  EXPECT_EQ(target.ShortDebugString(), "normal_condition { value: \"n\" }");
  // A default Filtering has no oneof case set, so merging it leaves kNormalCondition in place.
  target.MergeFrom(api::Filtering());
  EXPECT_EQ(target.root_case(), api::Filtering::kNormalCondition);

  // The same member merges recursively, through nested operators.
  api::LogicalOperator lt, ls;
  lt.mutable_left_operator()->mutable_right_operator()->set_type(api::LogicalOperator::OR);
  ls.mutable_left_operator()->mutable_right_operator()->set_is_negative(true);
  ls.mutable_right_null_condition();
  // Both sides hold left_operator, so the merge descends into it and then into right_operator,
  // joining type from lt with is_negative from ls. right_null_condition is only in ls and is added
  // as a present empty member.
  lt.MergeFrom(ls);
  EXPECT_EQ(
      lt.ShortDebugString(),
      "left_operator { right_operator { type: OR is_negative: true } } right_null_condition { }");

  // Map entries are replaced whole, not merged.
  api::FieldSelection mt, ms;
  (*mt.mutable_fields())["a"].set_name("1");
  (*(*mt.mutable_fields())["a"].mutable_subs())["x"];
  (*mt.mutable_fields())["b"].set_name("b");
  (*ms.mutable_fields())["a"].set_name("2");
  // Key "a" takes ms's value as a whole, so mt loses the "x" entry it had under subs. Key "b" is
  // absent from ms and stays.
  mt.MergeFrom(ms);
  EXPECT_EQ(
      mt.ShortDebugString(),
      "fields { key: \"a\" value { name: \"2\" } } fields { key: \"b\" value { name: \"b\" } }");

  // A copy carries the oneof member and the map.
  api::Filtering copy(target);
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(copy, target));
  api::FieldSelection map_copy(mt);
  EXPECT_TRUE(gp::util::MessageDifferencer::Equals(map_copy, mt));
}

TEST(DiagMerge, ClearEmptiesEverything) {
  api::LogicalOperator op;
  op.mutable_left_operator()->set_is_negative(true);
  op.mutable_right_string_condition()->add_field_path("p");
  op.set_type(api::LogicalOperator::OR);
  op.set_is_negative(true);
  // MergeFromString adds to op without clearing it first, so op keeps its fields and gains unknown
  // field 22 (tag B0 01).
  ASSERT_TRUE(op.MergeFromString(FromHex("B0 01 01")));  // unknown field 22
  // Clear resets both oneof cases, the scalars and the unknown field. The empty serialization
  // below shows no unknown data survives.
  op.Clear();
  EXPECT_EQ(op.left_case(), api::LogicalOperator::LEFT_NOT_SET);
  EXPECT_EQ(op.right_case(), api::LogicalOperator::RIGHT_NOT_SET);
  EXPECT_EQ(op.SerializeAsString(), "");
  // An unheld member reads as its type's default instance.
  EXPECT_EQ(&op.left_operator(), &api::LogicalOperator::default_instance());
}

}  // namespace
