// Wire bytes of the robot API messages where the schema makes them unusual:
// gaps in field numbers, a two-byte tag, floats beside ints of the same
// name, the one oneof, present-but-empty sub-messages and string versus
// bytes fields. Each row pins bytes a peer would see.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "cloud/robot_api_server.pb.h"
#include "schemas_common/wire_bytes.h"

namespace {

namespace api = robot_api_server;
using google::protobuf::Message;
using schema_wire::FromHex;
using schema_wire::ToHex;

// One serialization row: build returns a freshly filled message, and hex is compared as text with
// ToHex of its serialized bytes, so it must use the same spacing and letter case as the other
// rows. An empty hex means the message writes nothing.
struct WriteCase {
  const char* label;
  std::function<std::unique_ptr<Message>()> build;
  const char* hex;
};

// Wraps a fill callback into a heap message of type T so rows of different message types share one
// vector. T is always named at the call, because a lambda cannot deduce it through std::function.
template <typename T>
std::unique_ptr<Message> Make(std::function<void(T&)> fill) {
  auto m = std::make_unique<T>();
  fill(*m);
  return m;
}

TEST(RobotApiServerWire, SerializesToExpectedBytes) {
  const std::vector<WriteCase> cases = {
      {"remind level only",
       [] {
         // The tag is field number times 8 plus wire type, so 10 is field 2 as a varint. The other
         // fields stay at their defaults and are left out.
         return Make<api::AddMsgRemindReq>([](auto& m) { m.set_level(api::MsgRemindLevelWarn); });
       },
       "10 02"},
      {"remind all fields in number order",
       [] {
         // The setters run out of field order, yet the bytes come out by field number: tags 0A,
         // 10, 1A and 22 are fields 1 to 4, with robotid first.
         return Make<api::AddMsgRemindReq>([](auto& m) {
           m.set_img_path("p");
           m.set_msg("m");
           m.set_level(api::MsgRemindLevelError);
           m.set_robotid("r");
         });
       },
       "0A 01 72 10 03 1A 01 6D 22 01 70"},
      {"default remind and empty answers write nothing",
       [] { return Make<api::AddMsgRemindReq>([](auto&) {}); }, ""},
      {"robotName before version",
       [] {
         // Calling mutable_version alone makes the sub-message present. It is therefore written
         // after the name as field 2 with length 00, even though it holds nothing.
         return Make<api::SetVersionReq>([](auto& m) {
           m.mutable_version();
           m.set_robotname("ab");
         });
       },
       "0A 02 61 62 12 00"},
      {"version list wraps one empty version",
       [] {
         // Two nested length-delimited records: the outer field 1, of length 2, holds the inner
         // items record 0A 00.
         return Make<api::CheckNewVersionResp>(
             [](auto& m) { m.mutable_version_list()->add_items(); });
       },
       "0A 02 0A 00"},
      {"image names keep an empty element",
       [] {
         // Each element of a repeated string is its own record, so the empty first name is still
         // written as 0A 00.
         return Make<api::ImageNamesResp>([](auto& m) {
           m.add_images("");
           m.add_images("x");
         });
       },
       "0A 00 0A 01 78"},
      {"status skips number 8",
       [] {
         // Tags 38, 48 and 5A are fields 7, 9 and 11; no record is written at number 8.
         return Make<api::RobotStatusResp>([](auto& m) {
           m.set_sub_status(1);
           m.set_task_map_id(2);
           m.set_task_map_id_str("s");
         });
       },
       "38 01 48 02 5A 01 73"},
      {"nm_timestamp beyond 32 bits",
       [] {
         // The value 2^32 needs 33 bits, so the varint takes five 7-bit groups. Four 80 bytes
         // carry the zero low 28 bits, and 10 carries bit 32 as 1 shifted left by 4.
         return Make<api::RobotStatusResp>([](auto& m) { m.set_nm_timestamp(int64_t{1} << 32); });
       },
       "18 80 80 80 80 10"},
      {"negative int32 takes ten bytes",
       [] { return Make<api::CleanListReq>([](auto& m) { m.set_page(-1); }); },
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"negative int64 UpdateAt",
       [] { return Make<api::UploadOTAStatusReq>([](auto& m) { m.set_updateat(-1); }); },
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"float task_area of the clean list",
       [] { return Make<api::CleanListData>([](auto& m) { m.set_task_area(1.0f); }); },
       "1D 00 00 80 3F"},
      {"int32 task_area of the clean info",
       [] { return Make<api::APICleanInfoData>([](auto& m) { m.set_task_area(1); }); }, "10 01"},
      {"robot info floats",
       [] {
         // The device status is a varint at field 2. Tag 35 is field 6 with wire type 5 (32-bit),
         // and 00 00 80 3F is 1.0f as little-endian IEEE 754.
         return Make<api::UploadRobotInfoReq>([](auto& m) {
           m.set_devicestatus(api::DeviceStatusTypeCharging);
           m.set_rubbish(1.0f);
         });
       },
       "10 04 35 00 00 80 3F"},
      {"origin packed as doubles",
       [] {
         // Repeated doubles are written packed: one field 2 record (12) of length 16 holds two
         // 8-byte little-endian values.
         return Make<api::MapMetaData>([](auto& m) {
           m.add_origin(1.0);
           m.add_origin(2.0);
         });
       },
       "12 10 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40"},
      {"Auth at 255 takes a two-byte tag",
       [] {
         // The tag value 255*8+2 = 2042 does not fit in 7 bits, so it becomes the two varint bytes
         // FA 0F. The length 01 and the single byte follow.
         return Make<api::GenRobotInitConfigResp>(
             [](auto& m) { m.set_auth(std::string("\x01", 1)); });
       },
       "FA 0F 01 01"},
      {"list resource starts at 2",
       [] { return Make<api::ListResourceResp>([](auto& m) { m.set_index(1); }); }, "18 01"},
      {"empty customer id present",
       [] { return Make<api::RobotInitReq>([](auto& m) { m.mutable_customerid(); }); }, "1A 00"},
      {"robot ids keep an empty element",
       [] {
         return Make<api::GetRobotInfosReq>([](auto& m) {
           m.add_robotids("");
           m.add_robotids("a");
         });
       },
       "0A 00 0A 01 61"},
      {"map pose sub-messages present but empty",
       [] {
         // Each mutable_ or add_ call creates an empty sub-message that is still written, giving
         // fields 2, 7 and 8, each with length 00.
         return Make<api::MapPose>([](auto& m) {
           m.mutable_clean_mode();
           m.add_poses();
           m.add_zone();
         });
       },
       "12 00 3A 00 42 00"},
      {"oneof member written even at zero",
       [] {
         // A oneof member counts as set even at value 0, so 18 00 is written where a plain proto3
         // scalar at 0 would be omitted. The static_cast forms the enum value from a number.
         return Make<api::CreateDeviceReq>([](auto& m) {
           m.set_name("a");
           m.set_robotversion(static_cast<device_info::RobotVersionEnum>(0));
         });
       },
       "0A 01 61 18 00"},
      {"station version 65535",
       [] {
         return Make<api::CreateDeviceReq>([](auto& m) {
           // 65535 spans three varint bytes (7+7+2 bits), so field 4 is written as FF FF 03.
           m.set_stationversion(static_cast<quelvar_base_station_manager::StationType>(65535));
         });
       },
       "20 FF FF 03"},
      {"board without id and type zero", [] { return Make<api::HardwareBoardInfo>([](auto&) {}); },
       ""},
      {"board with empty id",
       [] { return Make<api::HardwareBoardInfo>([](auto& m) { m.mutable_boardid(); }); }, "0A 00"},
      {"heartbeat answer with zero timestamp",
       [] { return Make<api::HeartbeatResponse>([](auto& m) { m.mutable_server_timestamp(); }); },
       "0A 00"},
  };
  for (const auto& c : cases) {
    // Each row builds a new message, so no state carries between rows; the label names the row
    // that differs.
    EXPECT_EQ(ToHex(c.build()->SerializeAsString()), c.hex) << c.label;
  }
}

// One round-trip row: make gives an empty message, in is parsed into it and check inspects the
// result. out is what serializing it gives back, which shows how unknown records, merges and oneof
// clashes are written.
struct ParseCase {
  const char* label;
  std::function<std::unique_ptr<Message>()> make;
  const char* in;
  const char* out;  // bytes written back after the parse
  std::function<void(const Message&)> check;
};

TEST(RobotApiServerWire, ParsesAndWritesBack) {
  // Rows that only compare bytes use this check, which does nothing.
  auto none = [](const Message&) {};
  const std::vector<ParseCase> cases = {
      {"undeclared level value kept", [] { return std::make_unique<api::AddMsgRemindReq>(); },
       "10 07", "10 07",
       [](const Message& m) { EXPECT_EQ(static_cast<const api::AddMsgRemindReq&>(m).level(), 7); }},
      {"empty answer keeps unknown records in order",
       [] { return std::make_unique<api::AddMsgRemindResp>(); }, "28 01 0A 01 61", "28 01 0A 01 61",
       none},
      {"undeclared records of a fieldless answer",
       [] { return std::make_unique<api::SetVersionResp>(); }, "18 05 12 00", "18 05 12 00", none},
      {"field 8 of the status answer follows field 11",
       [] { return std::make_unique<api::RobotStatusResp>(); }, "40 03 5A 01 73", "5A 01 73 40 03",
       [](const Message& m) {
         // Field 8 is not known to this message, so its record is kept as an unknown field.
         // Unknown fields are written after all known ones, and task_map_id at field 9 stays 0.
         EXPECT_EQ(static_cast<const api::RobotStatusResp&>(m).task_map_id(), 0);
       }},
      {"field 1 of the resource answer follows total",
       [] { return std::make_unique<api::ListResourceResp>(); }, "08 01 20 02", "20 02 08 01",
       none},
      {"fields 2 and 3 of a resource follow msg_pack",
       [] { return std::make_unique<api::Resource>(); }, "0A 00 10 05 22 01 FF",
       "0A 00 22 01 FF 10 05", none},
      {"varint 3 is not the float task_area", [] { return std::make_unique<api::CleanListData>(); },
       "18 05", "18 05",
       [](const Message& m) {
         // Field 3 here is the float task_area, but the record is a varint. With the wire type
         // mismatched, the record is kept as unknown and written back unchanged, and neither field
         // is set.
         const auto& d = static_cast<const api::CleanListData&>(m);
         EXPECT_EQ(d.task_area(), 0.0f);
         EXPECT_EQ(d.task_time(), 0);
       }},
      {"varint 3 is task_time of the clean info",
       [] { return std::make_unique<api::APICleanInfoData>(); }, "18 05", "18 05",
       [](const Message& m) {
         // In this message field 3 is the int32 task_time, so the same two bytes set it to 5.
         EXPECT_EQ(static_cast<const api::APICleanInfoData&>(m).task_time(), 5);
       }},
      {"unpacked origin accepted", [] { return std::make_unique<api::MapMetaData>(); },
       "11 00 00 00 00 00 00 F0 3F 11 00 00 00 00 00 00 00 40",
       "12 10 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 00 40", none},
      {"undeclared device status kept", [] { return std::make_unique<api::UploadRobotInfoReq>(); },
       "10 09", "10 09", none},
      {"empty version present after parse",
       [] { return std::make_unique<api::EdgeNodeVersionResp>(); }, "0A 00", "0A 00",
       [](const Message& m) {
         // A zero-length record is enough to make the sub-message present.
         EXPECT_TRUE(static_cast<const api::EdgeNodeVersionResp&>(m).has_version());
       }},
      {"absent data stays absent", [] { return std::make_unique<api::MapPGMResp>(); }, "08 01",
       "08 01",
       [](const Message& m) { EXPECT_FALSE(static_cast<const api::MapPGMResp&>(m).has_data()); }},
      {"two version_status records merge",
       [] { return std::make_unique<api::VersionStatusResp>(); }, "0A 03 0A 01 69 0A 03 12 01 6D",
       "0A 06 0A 01 69 12 01 6D",
       [](const Message& m) {
         // Two records of one singular message field merge into one. It is written back as a
         // single record of length 3+3 = 6.
         const auto& v = static_cast<const api::VersionStatusResp&>(m).version_status();
         EXPECT_EQ(v.id(), "i");
         EXPECT_EQ(v.major_version(), "m");
       }},
      {"two clean info records merge their map poses",
       [] { return std::make_unique<api::APICleanInfoResp>(); }, "1A 02 2A 00 1A 04 2A 02 08 01",
       "1A 06 2A 00 2A 02 08 01",
       [](const Message& m) {
         // Merging appends repeated fields, so the map_pose entries from both records survive
         // inside one data record.
         EXPECT_EQ(static_cast<const api::APICleanInfoResp&>(m).data().map_pose_size(), 2);
       }},
      {"robot list keeps order", [] { return std::make_unique<api::RobotList>(); },
       "0A 03 0A 01 61 0A 03 0A 01 62 0A 03 0A 01 63",
       "0A 03 0A 01 61 0A 03 0A 01 62 0A 03 0A 01 63",
       [](const Message& m) {
         const auto& l = static_cast<const api::RobotList&>(m);
         ASSERT_EQ(l.robot_list_size(), 3);
         // Repeated message entries keep their wire order, so the third entry holds "c".
         EXPECT_EQ(l.robot_list(2).g_id(), "c");
       }},
      {"later oneof member wins: station", [] { return std::make_unique<api::CreateDeviceReq>(); },
       "18 01 20 01", "20 01",
       [](const Message& m) {
         const auto& d = static_cast<const api::CreateDeviceReq&>(m);
         // When both oneof members arrive, the later one wins and only it is written back.
         EXPECT_EQ(d.DeviceVersion_case(), api::CreateDeviceReq::kStationVersion);
         EXPECT_EQ(d.stationversion(), 1);
       }},
      {"later oneof member wins: robot", [] { return std::make_unique<api::CreateDeviceReq>(); },
       "20 01 18 02", "18 02",
       [](const Message& m) {
         const auto& d = static_cast<const api::CreateDeviceReq&>(m);
         EXPECT_EQ(d.DeviceVersion_case(), api::CreateDeviceReq::kRobotVersion);
         EXPECT_EQ(d.robotversion(), 2);
       }},
      {"undeclared robot version kept", [] { return std::make_unique<api::CreateDeviceReq>(); },
       "18 03", "18 03", none},
      {"bytes fields take any bytes: status data",
       [] { return std::make_unique<api::UploadRobotStatusReq>(); }, "12 01 FF", "12 01 FF", none},
      {"bytes fields take any bytes: frame", [] { return std::make_unique<api::FrameRequest>(); },
       "0A 02 FF FE", "0A 02 FF FE", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = c.make();
    // ASSERT ends the whole test at the first row that fails to parse. check runs before the
    // write-back, so it sees the parsed state.
    ASSERT_TRUE(m->ParseFromString(FromHex(c.in)));
    c.check(*m);
    EXPECT_EQ(ToHex(m->SerializeAsString()), c.out);
  }
}

// Collects protobuf's error log so the failing field's full name can be read.
class LogCapture {
 public:
  // Installs Handle as protobuf's log handler and empties the shared text, so each capture sees
  // only its own messages. The handler is a plain function pointer, which is why the text lives in
  // a function-local static.
  LogCapture() {
    previous_ = google::protobuf::SetLogHandler(&LogCapture::Handle);
    text().clear();
  }
  // Puts back the handler that was active before, so nested captures must end in reverse order.
  ~LogCapture() { google::protobuf::SetLogHandler(previous_); }
  static std::string& text() {
    static std::string t;
    return t;
  }

 private:
  // Level, file and line are dropped; each message is kept on its own line.
  static void Handle(google::protobuf::LogLevel, const char*, int, const std::string& message) {
    text() += message + "\n";
  }
  google::protobuf::LogHandler* previous_;
};

TEST(RobotApiServerWire, InvalidUtf8InStringFieldFailsNamingIt) {
  struct Case {
    std::function<std::unique_ptr<Message>()> make;
    const char* in;
    const char* field;
  };
  // Each row puts the byte FF, which is not valid UTF-8, into a string field. The expected text is
  // that field's full name as the parse error logs it.
  const std::vector<Case> cases = {
      {[] { return std::make_unique<api::AddMsgRemindReq>(); }, "1A 01 FF",
       "robot_api_server.AddMsgRemindReq.msg"},
      {[] { return std::make_unique<api::ImageNamesResp>(); }, "0A 01 FF",
       "robot_api_server.ImageNamesResp.Images"},
      {[] { return std::make_unique<api::UpsertTaskRecordReq>(); }, "1A 01 FF",
       "robot_api_server.UpsertTaskRecordReq.Data"},
      {[] { return std::make_unique<api::HeartbeatRequest>(); }, "0A 01 FF",
       "robot_api_server.HeartbeatRequest.robot_id"},
      // Nested two levels down: the whole answer fails.
      {[] { return std::make_unique<api::APICleanInfoResp>(); }, "1A 05 2A 03 2A 01 FF",
       "robot_api_server.MapPose.map_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // A fresh capture per row clears the text, so one row's log cannot satisfy the next row's
    // check.
    LogCapture log;
    auto m = c.make();
    EXPECT_FALSE(m->ParseFromString(FromHex(c.in)));
    EXPECT_NE(LogCapture::text().find(c.field), std::string::npos) << LogCapture::text();
  }
}

TEST(RobotApiServerWire, InvalidUtf8IsStillWrittenOnSerialize) {
  LogCapture log;
  api::DoReq req;
  // Serializing logs the bad string under the field's full name but still writes the byte. A peer
  // can thus receive bytes that the parse tests above reject.
  req.set_gid(std::string("\xFF", 1));
  EXPECT_EQ(ToHex(req.SerializeAsString()), "0A 01 FF");
  EXPECT_NE(LogCapture::text().find("robot_api_server.DoReq.Gid"), std::string::npos)
      << LogCapture::text();
}

TEST(RobotApiServerWire, MalformedInputFails) {
  api::AddMsgRemindReq req;
  EXPECT_FALSE(req.ParseFromString(FromHex("0A 05 61")));  // length past the end
  EXPECT_FALSE(req.ParseFromString(FromHex("00 01")));     // zero tag
  api::CreateDeviceBoardsAssociationReq assoc;
  // Inner board claims more bytes than its enclosing record holds.
  EXPECT_FALSE(assoc.ParseFromString(FromHex("12 02 0A 05")));
}

TEST(RobotApiServerWire, OneofSwitchAndClear) {
  api::CreateDeviceReq req;
  // Setting the station member after the robot member switches the oneof case and drops the robot
  // value.
  req.set_robotversion(static_cast<device_info::RobotVersionEnum>(5));
  req.set_stationversion(static_cast<quelvar_base_station_manager::StationType>(1));
  EXPECT_EQ(req.DeviceVersion_case(), api::CreateDeviceReq::kStationVersion);
  EXPECT_EQ(req.robotversion(), 0);  // the other member reads its default
  req.clear_DeviceVersion();
  EXPECT_EQ(req.DeviceVersion_case(), api::CreateDeviceReq::DEVICEVERSION_NOT_SET);
  // With no member set, the message has nothing to write.
  EXPECT_EQ(req.SerializeAsString(), "");
}

}  // namespace
