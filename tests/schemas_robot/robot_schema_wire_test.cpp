// Wire cases of the robot-side schemas where the encoding is not the obvious
// one: upper-case pose fields, NaN against the zero test, two-byte tags,
// packed doubles, a field declared out of number order, the full unsigned
// ranges, sign-extended enums, 65535 as a three-byte varint, open enums and
// UTF-8 checks that fail the enclosing messages.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "robot/base_station_cloud.pb.h"
#include "robot/base_station_common.pb.h"
#include "robot/base_station_manager.pb.h"
#include "robot/pose.pb.h"
#include "robot/task_center.pb.h"
#include "schemas_common/wire_bytes.h"

namespace {

using schema_wire::FromHex;
using schema_wire::ToHex;

using google::protobuf::Message;
namespace bsc = quelvar_base_station_common;
namespace bscl = quelvar_base_station_cloud;
namespace bsm = quelvar_base_station_manager;

// Little-endian IEEE-754 words used below.
const std::string kOne = "00 00 00 00 00 00 F0 3F";               // 1.0
const std::string kTwo = "00 00 00 00 00 00 00 40";               // 2.0
// Ten bytes, not five: a negative int32 or enum value is sign-extended to 64 bits before varint
// coding, so nine bytes carry 63 one-bits with the continuation flag and the final 01 carries the
// last bit.
const std::string kMinusOne10 = "FF FF FF FF FF FF FF FF FF 01";  // -1 as a 64-bit varint

// One write case: a label for SCOPED_TRACE, a factory that yields a freshly filled message behind
// the base Message type, and the exact expected serialization as space-separated hex, where an
// empty string means zero bytes.
struct WriteCase {
  const char* what;
  std::function<std::unique_ptr<Message>()> build;
  std::string hex;
};

// Turns a typed fill function into a factory so that cases of different message types fit in one
// vector; each call builds a new M, so no state carries over between calls. The explicit M lets
// the generic lambdas in the table convert to std::function<void(M*)>.
template <typename M>
std::function<std::unique_ptr<Message>()> Build(std::function<void(M*)> fill) {
  // fill is captured by copy, so the factory stays valid after the temporary std::function passed
  // to Build is gone.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(m.get());
    // Ownership moves from the typed pointer to the base-typed one; the object itself stays the
    // same.
    return std::unique_ptr<Message>(std::move(m));
  };
}

// Each case is checked three ways: the computed size, the exact bytes, and that parsing those
// bytes into an empty instance of the same type and writing it again gives the same bytes.
TEST(RobotSchemaWire, WritesDistinctiveEncodingsAndReadsThemBack) {
  const std::vector<WriteCase> cases = {
      {"Pose X=1.0", Build<pose::Pose>([](auto* m) { m->set_x(1.0); }), "09 " + kOne},
      {"Pose Y=-2.5", Build<pose::Pose>([](auto* m) { m->set_y(-2.5); }),
       "11 00 00 00 00 00 00 04 C0"},
      {"Pose of +0.0 writes nothing", Build<pose::Pose>([](auto* m) {
         // With all three pose fields at 0.0 the expected encoding is empty: a scalar equal to
         // zero is left out, unlike the NaN case below, whose value is not zero and so is written.
         m->set_x(0.0);
         m->set_y(0.0);
         m->set_yaw(0.0);
       }),
       ""},
      {"Pose yaw=NaN is written",
       Build<pose::Pose>([](auto* m) { m->set_yaw(std::numeric_limits<double>::quiet_NaN()); }),
       "19 00 00 00 00 00 00 F8 7F"},
      {"Poses keeps an empty element and the order", Build<pose::Poses>([](auto* m) {
         // An element with no fields set still costs a tag and a zero length (0A 00), which keeps
         // the element count and the position of the second pose.
         m->add_poses();
         m->add_poses()->set_x(1.0);
       }),
       "0A 00 0A 09 09 " + kOne},
      {"ThreeDPose rotation w=1.0",
       Build<pose::ThreeDPose>([](auto* m) { m->mutable_rotation()->set_w(1.0); }),
       "0A 09 09 " + kOne},
      {"PoseRequest dims are one packed record", Build<task_center::PoseRequest>([](auto* m) {
         // Both doubles go out under one tag with a length of 0x10 = 16, i.e. 2 × 8 bytes, instead
         // of a tag per element.
         m->add_dims(1.0);
         m->add_dims(2.0);
       }),
       "12 10 " + kOne + " " + kTwo},
      {"PoseRequest dims keep zero elements",
       Build<task_center::PoseRequest>([](auto* m) { m->add_dims(0.0); }),
       "12 08 00 00 00 00 00 00 00 00"},
      {"ActionZone field 7 before field 13 whatever the declaration order",
       Build<task_center::ActionZone>([](auto* m) {
         // Set in this order, yet written by field number: 0x38 = 7 << 3 for dynamic_nav first,
         // then 0x68 = 13 << 3 for self_clean_in_clean_start.
         m->set_dynamic_nav(true);
         m->set_self_clean_in_clean_start(true);
       }),
       "38 01 68 01"},
      {"ActionZone max_speed takes a two-byte tag",
       Build<task_center::ActionZone>([](auto* m) { m->set_max_speed(1.5f); }),
       "85 01 00 00 C0 3F"},
      {"ActionZone path_overlap_distance takes a two-byte tag",
       Build<task_center::ActionZone>([](auto* m) { m->set_path_overlap_distance(3); }),
       "88 01 03"},
      {"ActionZone empty action_data is written",
       Build<task_center::ActionZone>([](auto* m) { m->mutable_action_data(); }), "12 00"},
      {"LocationScore time_stamp at the uint64 maximum",
       Build<task_center::LocationScore>(
           [](auto* m) { m->set_time_stamp(std::numeric_limits<uint64_t>::max()); }),
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"TaskListRequest negative start_index",
       Build<task_center::TaskListRequest>([](auto* m) { m->set_start_index(-1); }),
       "08 " + kMinusOne10},
      {"quelvar UUID is text", Build<bsc::UUID>([](auto* m) { m->set_uuid("abc"); }),
       "0A 03 61 62 63"},
      {"ResponseHeader last error code", Build<bsc::ResponseHeader>([](auto* m) {
         // 0x1E is 30, the highest number EnumErrCode_IsValid accepts in the enum test below,
         // where 31 is rejected.
         m->set_err_code(bsc::ENUM_NO_WATER_IN_ULTRASONIC_WASH_TANK);
       }),
       "18 1E"},
      {"ReportState current_time at the uint32 maximum",
       Build<bscl::BaseStationInfoReportState>([](auto* m) { m->set_current_time(4294967295u); }),
       "20 FF FF FF FF 0F"},
      {"ReportState occupy_state -1",
       Build<bscl::BaseStationInfoReportState>([](auto* m) { m->set_occupy_state(-1); }),
       "18 " + kMinusOne10},
      {"ReportReq default state_info is written",
       Build<bscl::BaseStationInfoReportReq>([](auto* m) { m->mutable_state_info(); }), "12 00"},
      {"BSMBaseStationMeta 65535 station type", Build<bsm::BSMBaseStationMeta>([](auto* m) {
         // The three varint bytes add up as 0x7F + 0x7F × 128 + 3 × 16384 = 127 + 16256 + 49152 =
         // 65535, the largest StationType number the enum test accepts.
         m->set_station_type(bsm::INTEGRATED_BASE_STATION_UNKNOWN);
       }),
       "18 FF FF 03"},
      {"BSMBaseStationMeta station type -1 is sign-extended",
       Build<bsm::BSMBaseStationMeta>(
           [](auto* m) { m->set_station_type(static_cast<bsm::StationType>(-1)); }),
       "18 " + kMinusOne10},
      {"AllocBaseStationRsp station_id",
       Build<bsm::AllocBaseStationRsp>([](auto* m) { m->set_station_id("A1"); }), "1A 02 41 31"},
      {"AllocBaseStationRsp empty valid_time is written",
       Build<bsm::AllocBaseStationRsp>([](auto* m) { m->mutable_valid_time(); }), "2A 00"},
      {"AllocBaseStationReq request header reaches the robot id",
       Build<bsm::AllocBaseStationReq>(
           [](auto* m) { m->mutable_req_header()->mutable_robot_id()->set_uuid("r"); }),
       "0A 05 12 03 0A 01 72"},
      {"BSMRobotMeta carries a pose",
       Build<bsm::BSMRobotMeta>([](auto* m) { m->mutable_pose()->set_x(1.0); }),
       "12 09 09 " + kOne},
  };
  for (const auto& c : cases) {
    // Every failing expectation below is labelled with the case's text.
    SCOPED_TRACE(c.what);
    auto built = c.build();
    // The size is compared separately from the bytes, so a disagreement between ByteSizeLong and
    // what SerializeAsString writes is reported on its own.
    EXPECT_EQ(built->ByteSizeLong(), FromHex(c.hex).size());
    EXPECT_EQ(ToHex(built->SerializeAsString()), c.hex);

    // New() yields an empty message of the built message's concrete type without naming it; the
    // unique_ptr owns it.
    std::unique_ptr<Message> parsed(built->New());
    // ASSERT returns from the whole test, so one case that fails to parse hides the results of
    // every later case.
    ASSERT_TRUE(parsed->ParseFromString(FromHex(c.hex)));
    // Comparing re-serialized bytes checks the round trip without comparing individual fields.
    EXPECT_EQ(ToHex(parsed->SerializeAsString()), c.hex);
  }
}

// One read case: type is a default instance used only as a source for New(), in is the input hex,
// and out is either the expected hex after re-serializing or the kFails marker.
struct ReadCase {
  const char* what;
  const Message* type;
  std::string in;
  std::string out;  // re-serialized bytes
};
// Compared by content against the std::string out field; it cannot be mistaken for real output
// because it is not hex.
const char* const kFails = "parse fails";

TEST(RobotSchemaWire, ParsesForeignEncodingsAndRejectsBadInput) {
  // A length-delimited payload of length 1 holding the byte 0xFF, which never occurs in valid
  // UTF-8.
  const std::string invalid_utf8 = "01 FF";
  // Unknown or mistyped fields (a varint under Pose's fixed64 field 1) are kept and written back
  // after the declared ones; undeclared enum numbers stay in their field; dims is accepted per
  // element, packed or mixed, and written back packed; bad UTF-8 in a string field fails the parse
  // even when nested, as in 22 05 / 1A 03 / 0A 01 FF, two messages deep.
  const std::vector<ReadCase> cases = {
      {"Pose field 1 as varint stays unknown", &pose::Pose::default_instance(), "08 05", "08 05"},
      {"Pose unknown field is written after the declared ones", &pose::Pose::default_instance(),
       "20 07 09 " + kOne, "09 " + kOne + " 20 07"},
      {"Pose double cut short", &pose::Pose::default_instance(), "09 00 00 00", kFails},
      {"FsmStatus keeps an undeclared sub-status", &task_center::FsmStatus::default_instance(),
       "10 FA 01", "10 FA 01"},
      {"PoseRequest dims written element by element", &task_center::PoseRequest::default_instance(),
       "11 " + kOne + " 11 " + kTwo, "12 10 " + kOne + " " + kTwo},
      {"PoseRequest dims packed and unpacked mixed", &task_center::PoseRequest::default_instance(),
       "12 08 " + kOne + " 11 " + kTwo, "12 10 " + kOne + " " + kTwo},
      {"BSMBaseStationMeta keeps an undeclared station type",
       &bsm::BSMBaseStationMeta::default_instance(), "18 05", "18 05"},
      {"AllocBaseStationReq keeps an undeclared supply tag",
       &bsm::AllocBaseStationReq::default_instance(), "18 09", "18 09"},
      {"DeviceResponseHeader err_msg not UTF-8", &bsc::DeviceResponseHeader::default_instance(),
       "22 " + invalid_utf8, kFails},
      {"AbnormalSensor data not UTF-8",
       &bscl::BaseStationInfoReportAbnormal_AbnormalSensor::default_instance(),
       "12 " + invalid_utf8, kFails},
      {"ReportReq fails for a bad sensor name two levels down",
       &bscl::BaseStationInfoReportReq::default_instance(), "22 05 1A 03 0A " + invalid_utf8,
       kFails},
      {"AvailableBaseStationReq fails for a bad map UUID",
       &bscl::AvailableBaseStationReq::default_instance(), "12 03 0A " + invalid_utf8, kFails},
      {"AliveBaseStationReq station_id not UTF-8", &bsm::AliveBaseStationReq::default_instance(),
       "12 " + invalid_utf8, kFails},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool must_parse = c.out != kFails;
    // A fresh instance per case, so unknown fields from an earlier case cannot leak into the next
    // output.
    std::unique_ptr<Message> m(c.type->New());
    // Parse success must match the expectation in both directions; a mismatch ends the whole test.
    ASSERT_EQ(m->ParseFromString(FromHex(c.in)), must_parse);
    if (must_parse) {
      EXPECT_EQ(ToHex(m->SerializeAsString()), c.out);
    }
  }
}

// Peers read poses as text and JSON: X and Y stay upper case there, even
// though the generated accessors are lower case.
TEST(RobotSchemaWire, PoseNamesKeepTheirCaseInTextAndJson) {
  pose::Pose p;
  p.set_x(1.0);
  p.set_y(2.0);
  p.set_yaw(3.0);
  std::string text;
  // Text format prints the field names as declared and whole doubles without a decimal point,
  // hence "X: 1" rather than "x: 1.0".
  google::protobuf::TextFormat::PrintToString(p, &text);
  EXPECT_EQ(text, "X: 1\nY: 2\nyaw: 3\n");

  std::string json;
  // With default options the JSON keys come out as X, Y and yaw, matching the text names; .ok()
  // turns the returned status into a pass or fail.
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(p, &json).ok());
  EXPECT_EQ(json, R"({"X":1,"Y":2,"yaw":3})");
  pose::Pose back;
  // Reading the JSON back and comparing bytes shows the upper-case keys are accepted on input as
  // well.
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &back).ok());
  EXPECT_EQ(back.SerializeAsString(), p.SerializeAsString());
}

TEST(RobotSchemaWire, EveryMessageIsEmptyAtDefaultAndFromNoBytes) {
  for (const char* file :
       {"robot/pose.proto", "robot/task_center.proto", "robot/base_station_common.proto",
        "robot/base_station_cloud.proto", "robot/base_station_manager.proto"}) {
    pose::Pose::descriptor();  // keep the files linked in
    bsm::BSMRobotMeta::descriptor();
    bscl::Point::descriptor();
    // The lookup returns nullptr if the file was not registered in the generated pool, which the
    // next line turns into a failure naming the path.
    const auto* fd = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    std::vector<const google::protobuf::Descriptor*> all;
    for (int i = 0; i < fd->message_type_count(); ++i) all.push_back(fd->message_type(i));
    // Indexing rather than a range loop, because push_back inside the loop can reallocate; all
    // keeps growing, so nested types at any depth are collected, parents before children.
    for (size_t i = 0; i < all.size(); ++i)
      for (int j = 0; j < all[i]->nested_type_count(); ++j) all.push_back(all[i]->nested_type(j));
    for (const auto* d : all) {
      // The prototype is the type's default instance, owned by the factory.
      const Message* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
      ASSERT_NE(proto, nullptr) << d->full_name();
      // Every message type at its defaults must serialize to no bytes, and an empty input must
      // parse and leave a size of zero.
      EXPECT_EQ(proto->SerializeAsString(), "") << d->full_name();
      std::unique_ptr<Message> parsed(proto->New());
      EXPECT_TRUE(parsed->ParseFromString("")) << d->full_name();
      EXPECT_EQ(parsed->ByteSizeLong(), 0u) << d->full_name();
    }
  }
}

TEST(RobotSchemaEnums, ValidityTestsAcceptExactlyTheDeclaredNumbers) {
  struct Row {
    const char* what;
    // Matches the generated Enum_IsValid(int) functions, so one loop can check several enums.
    bool (*is_valid)(int);
    std::vector<int> valid;
    std::vector<int> invalid;
  };
  // The invalid numbers sit just beside the valid ones, such as 12 and 199 around 11 and 200, or
  // 65534 and 65536 around 65535, so an off-by-one in the declared numbers shows up.
  const Row rows[] = {
      {"EnumFsmSubStatus",
       task_center::EnumFsmSubStatus_IsValid,
       {0, 11, 200, 201, 300, 304, 400, 412, 500, 502, 600, 621},
       {-1, 12, 199, 202, 250, 299, 305, 399, 413, 499, 503, 599, 622}},
      {"EnumTaskType", task_center::EnumTaskType_IsValid, {0, 1, 2, 3, 20}, {-1, 4, 19, 21}},
      {"EnumErrCode", bsc::EnumErrCode_IsValid, {0, 8, 28, 30}, {-1, 31}},
      {"StationType", bsm::StationType_IsValid, {0, 1, 65535}, {-1, 2, 65534, 65536}},
  };
  for (const auto& row : rows) {
    // Each failure reports the enum and the number.
    for (int v : row.valid) EXPECT_TRUE(row.is_valid(v)) << row.what << " " << v;
    for (int v : row.invalid) EXPECT_FALSE(row.is_valid(v)) << row.what << " " << v;
  }
}

}  // namespace
