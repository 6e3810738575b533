// Wire form of the cloud type schemas and the task-management messages at
// the points a peer can tell apart: tag bytes, packing, sign extension,
// present-but-empty messages, open enums, UTF-8 checks and unknown fields.
#include <google/protobuf/message.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cloud/map_types.pb.h"
#include "cloud/robot_api_server.pb.h"
#include "cloud/task_manage.pb.h"
#include "cloud/task_types.pb.h"
#include "cloud/trash_types.pb.h"
#include "cloud/version_types.pb.h"
#include "schemas_common/wire_bytes.h"

namespace {

using schema_wire::FromHex;
using schema_wire::ToHex;

using google::protobuf::Message;
namespace ras = robot_api_server;

// A negative int32, int64 or enum is sign-extended to 64 bits on the wire, so -1 takes ten varint
// bytes: these nine followed by 01.
const std::string kNineFF = "FF FF FF FF FF FF FF FF FF";

struct SerializeCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> make;
  std::string hex;
};

// Wraps a fill lambda for a concrete type T into a factory that yields a fresh T as a Message, so
// cases of different types fit one vector. The factory holds its own copy of fill and can be
// called any number of times.
template <typename T>
std::function<std::unique_ptr<Message>()> Build(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return std::unique_ptr<Message>(std::move(m));
  };
}

// Each case serializes to the stated bytes; parsing those bytes into a
// fresh message and writing it again must give them back unchanged.
TEST(CloudWire, SerializesToExactBytesAndRoundTrips) {
  // A tag byte is field number times 8 plus wire type. For example, 18 is field 3 as a varint, and
  // 65535 in seven-bit groups writes as FF FF 03.
  const std::vector<SerializeCase> cases = {
      {"RobotVersion ROBOT_VERSION_UNKNOWN is 65535, three varint bytes",
       Build<ras::CreateDeviceReq>(
           [](auto& m) { m.set_robotversion(device_info::ROBOT_VERSION_UNKNOWN); }),
       "18 FF FF 03"},
      {"VersionConf.version_init",
       Build<ras::VersionConf>([](auto& m) { m.set_version_init(true); }), "08 01"},
      {"Version.customization", Build<ras::Version>([](auto& m) { m.set_customization(true); }),
       "38 01"},
      {"Version.arch amd64", Build<ras::Version>([](auto& m) { m.set_arch(ras::amd64); }), "40 02"},
      {"Version.arch negative takes ten bytes",
       Build<ras::Version>([](auto& m) { m.set_arch(static_cast<ras::ArchType>(-1)); }),
       "40 " + kNineFF + " 01"},
      {"Version app_versions between arch and status, set in reverse",
       Build<ras::Version>([](auto& m) {
         // Fields are set out of order, but output follows field numbers: id 1 (0A 01 76), arch 8
         // (40 01), both app_versions 9 (4A ...), then status 10 (50 02).
         m.set_status(ras::OK);
         m.add_app_versions()->set_app_name("a");
         m.add_app_versions()->set_app_name("b");
         m.set_arch(ras::arm64);
         m.set_id("v");
       }),
       "0A 01 76 40 01 4A 03 0A 01 61 4A 03 0A 01 62 50 02"},
      {"PolyPath id and two poses", Build<ras::PolyPath>([](auto& m) {
         // 12 is field 2 length-delimited. The first pose holds x as fixed64 under tag 09,
         // followed by 1.0 as a little-endian double. The second pose is left empty but is still
         // written as 12 00, because elements of a repeated message field are always sent.
         m.set_id(5);
         m.add_paths()->set_x(1.0);
         m.add_paths();
       }),
       "08 05 12 09 09 00 00 00 00 00 00 F0 3F 12 00"},
      {"PolyPath.id -1", Build<ras::PolyPath>([](auto& m) { m.set_id(-1); }),
       "08 " + kNineFF + " 01"},
      {"PolyPaths one record per path", Build<ras::PolyPaths>([](auto& m) {
         m.add_poly_path()->set_id(1);
         m.add_poly_path();
       }),
       "0A 02 08 01 0A 00"},
      {"Image.data packed", Build<ras::Image>([](auto& m) {
         // 300 writes as AC 02: its low seven bits, 0x2C, plus the continuation bit give AC, and
         // 300 >> 7 gives 2. All three values share one packed record, 32 04.
         m.add_data(1);
         m.add_data(2);
         m.add_data(300);
       }),
       "32 04 01 02 AC 02"},
      {"Image uint32 max and isBigendian", Build<ras::Image>([](auto& m) {
         // uint32 is not sign-extended, so its maximum takes five bytes ending in 0F, not ten.
         m.set_height(0xFFFFFFFFu);
         m.set_isbigendian(1);
       }),
       "08 FF FF FF FF 0F 20 01"},
      {"Trash.x NaN is written",
       Build<ras::Trash>([](auto& m) { m.set_x(std::numeric_limits<float>::quiet_NaN()); }),
       "15 00 00 C0 7F"},
      {"Trash.y 1.5", Build<ras::Trash>([](auto& m) { m.set_y(1.5f); }), "1D 00 00 C0 3F"},
      {"Trash with empty image", Build<ras::Trash>([](auto& m) { m.mutable_image(); }), "0A 00"},
      {"Zone.map_id -1", Build<ras::Zone>([](auto& m) { m.set_map_id(-1); }),
       "10 " + kNineFF + " 01"},
      {"Zone empty wait_lift_point", Build<ras::Zone>([](auto& m) { m.mutable_wait_lift_point(); }),
       "5A 00"},
      {"Zone empty guard_target_pose",
       Build<ras::Zone>([](auto& m) { m.mutable_guard_target_pose(); }), "72 00"},
      {"EditLayout.radius 1.0 as float",
       Build<ras::EditLayout>([](auto& m) { m.set_radius(1.0f); }), "45 00 00 80 3F"},
      {"MapPGMData.rotation 1.0 as double",
       Build<ras::MapPGMData>([](auto& m) { m.set_rotation(1.0); }), "41 00 00 00 00 00 00 F0 3F"},
      {"MapPGMData zones between resolution and building", Build<ras::MapPGMData>([](auto& m) {
         // Set in reverse but written by number: resolution 2 (11), the zones 3 (1A), then
         // building 4 (22).
         m.set_building("b");
         m.add_zones()->set_id("1");
         m.add_zones()->set_id("2");
         m.set_resolution(1.0);
       }),
       "11 00 00 00 00 00 00 F0 3F 1A 03 0A 01 31 1A 03 0A 01 32 22 01 62"},
      {"MapPGMData empty segmentation",
       Build<ras::MapPGMData>([](auto& m) { m.mutable_segmentation(); }), "4A 00"},
      {"Polygon.HAIC_level polluted",
       Build<ras::Polygon>([](auto& m) { m.set_haic_level(task_center::HAICLevel_polluted); }),
       "30 03"},
      {"Polygon.disinfectant_mgL", Build<ras::Polygon>([](auto& m) { m.set_disinfectant_mgl(2); }),
       "28 02"},
      {"UpdateRecordStatusReq.RecordStatus CFail",
       Build<task_manage::UpdateRecordStatusReq>(
           [](auto& m) { m.set_recordstatus(task_manage::TaskRecordStatusCFail); }),
       "10 05"},
      {"UpdateRecordStatusReq cover_points one record each",
       Build<task_manage::UpdateRecordStatusReq>([](auto& m) {
         // The empty cover point is still written as 22 00. The second carries yaw as fixed64
         // field 3 under tag 19.
         m.add_cover_points();
         m.add_cover_points()->set_yaw(1.0);
       }),
       "22 00 22 09 19 00 00 00 00 00 00 F0 3F"},
      {"TaskDataManageReq CMD_NONE without payload",
       Build<task_manage::TaskDataManageReq>([](auto& m) { m.set_cmd(task_manage::CMD_NONE); }),
       ""},
      {"TaskDataManageReq empty BsRecordData",
       Build<task_manage::TaskDataManageReq>([](auto& m) { m.mutable_bsrecorddata(); }), "12 00"},
      {"BsRecordData.Status -1",
       Build<task_manage::BsRecordData>([](auto& m) { m.set_status(-1); }),
       "18 " + kNineFF + " 01"},
      {"BsRecordData int64 costs", Build<task_manage::BsRecordData>([](auto& m) {
         // powercost (field 8, tag 40) is set first but follows startat (field 5, tag 28) on the
         // wire. startat, an int64 of -1, takes ten bytes.
         m.set_powercost(1);
         m.set_startat(-1);
       }),
       "28 " + kNineFF + " 01 40 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.make();
    const std::string wire = m->SerializeAsString();
    EXPECT_EQ(ToHex(wire), c.hex);

    // New() gives an empty message of the same type. Parsing the expected bytes and writing them
    // again shows the parser keeps every field the case set.
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(FromHex(c.hex)));
    EXPECT_EQ(ToHex(back->SerializeAsString()), c.hex);
  }
}

// Open enums, packed/unpacked mixing, last-wins scalars and merged
// sub-messages, as a peer's bytes arrive.
TEST(CloudWire, ParsesWhatPeersMaySend) {
  // Open enums: a number outside the declared values, 7 here, stays in the field itself rather
  // than being dropped, and is written back unchanged.
  ras::Version version;
  ASSERT_TRUE(version.ParseFromString(FromHex("40 07")));
  EXPECT_EQ(version.arch(), 7);

  ras::HardwareBoardInfo board;
  ASSERT_TRUE(board.ParseFromString(FromHex("10 07")));
  EXPECT_EQ(board.boardtype(), 7);
  EXPECT_EQ(ToHex(board.SerializeAsString()), "10 07");

  ras::Polygon polygon;
  ASSERT_TRUE(polygon.ParseFromString(FromHex("30 07")));
  EXPECT_EQ(polygon.haic_level(), 7);
  EXPECT_EQ(ToHex(polygon.SerializeAsString()), "30 07");

  task_manage::TaskDataManageReq req;
  ASSERT_TRUE(req.ParseFromString(FromHex("08 07")));
  EXPECT_EQ(req.cmd(), 7);

  ras::Image image;
  // 30 is field 6 as a single varint, and 32 is field 6 as a packed run. Both forms are accepted
  // and appended in arrival order to give 1 through 5. Writing emits one packed record.
  ASSERT_TRUE(image.ParseFromString(FromHex("30 01 30 02 32 02 03 04 30 05")));
  EXPECT_EQ(std::vector<uint32_t>(image.data().begin(), image.data().end()),
            (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(ToHex(image.SerializeAsString()), "32 05 01 02 03 04 05");

  ras::PolyPath path;
  // A scalar field sent twice keeps the last value.
  ASSERT_TRUE(path.ParseFromString(FromHex("08 01 08 02")));
  EXPECT_EQ(path.id(), 2);

  ras::Trash trash;
  // Two records for image (field 1) merge: height comes from the first and width from the second.
  ASSERT_TRUE(trash.ParseFromString(FromHex("0A 02 08 01 0A 02 10 02")));
  EXPECT_EQ(trash.image().height(), 1u);
  EXPECT_EQ(trash.image().width(), 2u);

  // Undeclared numbers, and declared numbers with a foreign wire type,
  // stay with the message and follow the declared fields.
  ras::Image unknown;
  // 7A is field 15, which is not declared. 0D is field 1 sent as fixed32, though height is a
  // varint. Both are kept as unknown fields. On writing, the known height (08 01) comes first and
  // the unknown fields follow in arrival order.
  ASSERT_TRUE(unknown.ParseFromString(FromHex("7A 01 FF 0D 01 00 00 00 08 01")));
  EXPECT_EQ(unknown.height(), 1u);
  EXPECT_EQ(ToHex(unknown.SerializeAsString()), "08 01 7A 01 FF 0D 01 00 00 00");
}

// LiftPoint and PoseVector are two messages with one wire form.
TEST(CloudWire, LiftPointAndPoseVectorShareTheirWireForm) {
  ras::LiftPoint lift;
  lift.mutable_start_point()->set_x(1.0);
  lift.mutable_end_point()->set_y(-2.0);
  ras::PoseVector vec;
  // Both messages declare the same numbers and types for start_point and end_point, so each side
  // reads the other's bytes.
  ASSERT_TRUE(vec.ParseFromString(lift.SerializeAsString()));
  EXPECT_EQ(vec.start_point().x(), 1.0);
  EXPECT_EQ(vec.end_point().y(), -2.0);
  EXPECT_EQ(vec.SerializeAsString(), lift.SerializeAsString());
  // No unknown fields remain, so every field found a declared match.
  EXPECT_EQ(vec.GetReflection()->GetUnknownFields(vec).field_count(), 0);
}

struct Malformed {
  const char* name;
  // make returns a pointer to a message owned by the test body, so several cases can share one
  // object.
  std::function<Message*()> make;
  std::string hex;
};

TEST(CloudWire, RejectsInvalidUtf8AtAnyDepthAndMalformedInput) {
  ras::Version version;
  ras::Image image;
  ras::Trash trash;
  ras::TrashList trash_list;
  ras::MapPGMData map;
  task_manage::BsRecordData bs;
  task_manage::UpdateRecordStatusReq record;
  task_manage::TaskDataManageReq data_req;
  ras::PolyPath path;
  // Messages are reused across cases; ParseFromString clears each before parsing. FF is never
  // valid UTF-8. C3 needs a continuation byte from 80 to BF, and 28 is not one. A length of 5 with
  // one byte left, a pose record of 2 bytes whose fixed64 needs 8, and a tag naming field 0 are
  // each rejected.
  const std::vector<Malformed> cases = {
      {"Version.hash", [&] { return &version; }, "2A 01 FF"},
      {"AppVersionInfo inside Version", [&] { return &version; }, "4A 03 0A 01 FF"},
      {"Image.encoding", [&] { return &image; }, "1A 01 FF"},
      {"Image.encoding inside Trash", [&] { return &trash; }, "0A 03 1A 01 FF"},
      {"Image.encoding inside TrashList", [&] { return &trash_list; }, "0A 05 0A 03 1A 01 FF"},
      {"Zone.name inside MapPGMData", [&] { return &map; }, "1A 03 22 01 FF"},
      {"MapPGMData.map_data", [&] { return &map; }, "0A 02 C3 28"},
      {"BsRecordData.FailMsg", [&] { return &bs; }, "22 01 FF"},
      {"UpdateRecordStatusReq.RecordId inside TaskDataManageReq", [&] { return &data_req; },
       "22 03 0A 01 FF"},
      {"length beyond the input", [&] { return &record; }, "0A 05 61"},
      {"nested pose longer than its record", [&] { return &path; }, "12 02 09 00"},
      {"field number 0", [&] { return &path; }, "00 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must fail to parse.
    EXPECT_FALSE(c.make()->ParseFromString(FromHex(c.hex)));
  }
}

// Writing invalid UTF-8 still writes the bytes and logs the field's full
// name, which is how a bad record is traced back to its source.
TEST(CloudWire, SerializingInvalidUtf8WritesBytesAndNamesTheField) {
  // SetLogHandler takes a plain function pointer, and only a lambda without captures converts to
  // one. That lambda can reach only static storage, hence the static vector, cleared in case the
  // test runs more than once.
  static std::vector<std::string> logged;
  logged.clear();
  auto previous =
      google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int,
                                         const std::string& msg) { logged.push_back(msg); });

  ras::Image image;
  image.set_encoding("\xFF");
  ras::Zone zone;
  zone.set_lift_id("\xFF");
  const std::string image_wire = image.SerializeAsString();
  const std::string zone_wire = zone.SerializeAsString();
  // The previous handler is restored before any assertion, so a failing check never leaves the
  // capture installed for later tests.
  google::protobuf::SetLogHandler(previous);

  EXPECT_EQ(ToHex(image_wire), "1A 01 FF");
  EXPECT_EQ(ToHex(zone_wire), "52 01 FF");
  // One log line per bad field, in the order the two messages were serialized.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("'robot_api_server.Image.encoding'"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("'robot_api_server.Zone.lift_id'"), std::string::npos) << logged[1];
}

}  // namespace
