// The robot API service exists only in the file's descriptor, so the
// descriptor is checked as a table: imports, declaration order, the names
// that look like typos but are not, and per rpc its types, streaming flags
// and options.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "cloud/robot_api_server.pb.h"
#include "google/api/annotations.pb.h"
#include "schemas_common/schema_table.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;

// Every test calls this and checks for nullptr before going on, since the lookup yields nullptr
// when the file is not in the generated pool.
const FileDescriptor* ApiFile() {
  // Touch a generated class so the linker keeps the file's registration.
  (void)robot_api_server::AddMsgRemindReq::descriptor();
  // Looked up by the path the file was registered under, which is also the first entry ExpectFile
  // is given below.
  return DescriptorPool::generated_pool()->FindFileByName("cloud/robot_api_server.proto");
}

// Expected message names, unqualified, in the order they are declared in the file; the range
// comments count positions, so inserting a name shifts every later range.
const std::vector<std::string> kMessages = {
    // 1-11
    "VersionList", "EdgeNodeVersionReq", "EdgeNodeVersionResp", "CheckNewVersionReq",
    "CheckNewVersionResp", "ImageNamesReq", "ImageNamesResp", "SetVersionReq", "SetVersionResp",
    "VersionStatusReq", "VersionStatusResp",
    // 12-24
    "DefaultRobotReq", "DefaultRobotResp", "RobotStaticInfoReq", "RobotStaticInfoResp",
    "RobotStatusReq", "RobotStatusResp", "CurMapPGMReq", "MapPGMReq", "MapPGMResp",
    "CurTaskPathReq", "CurTaskPathResp", "RobotLoginReq", "EmptyResp",
    // 25-30
    "CleanSumData", "APICleanSumReq", "APICleanSumResp", "TaskRecordInfoReq", "TaskRecordInfo",
    "TaskRecordInfoResp",
    // 31-36
    "DoReq", "CleanListData", "CleanListReq", "CleanListResp", "RobotTopicReq", "RobotTopicResp",
    // 37-47
    "TrashListReq", "TrashListResp", "APICleanInfoReq", "CleanMode", "MapPose", "APICleanInfoData",
    "APICleanInfoResp", "RobotListReq", "RobotListResp", "RobotList", "RobotBaseInfo",
    // 48-66
    "MapMetaData", "UploadMapReq", "UploadMapResp", "ResourceDesc", "Resource", "ListResourceReq",
    "ListResourceResp", "UpsertTaskRecordReq", "UpsertTaskRecordResp", "UploadRobotInfoReq",
    "UploadRobotInfoResp", "UploadworkMapReq", "UploadworkMapResp", "UploadOTAStatusReq",
    "UploadOTAStatusResp", "UploadRobotStatusReq", "UploadRobotStatusResp", "GenRobotInitConfigReq",
    "GenRobotInitConfigResp",
    // 67-73
    "AddMsgRemindReq", "AddMsgRemindResp", "RobotInitReq", "RobotInfo", "GetRobotInfosReq",
    "GetRobotInfosResp", "UpdateCurZoneConfReq",
    // 74-85
    "CreateDeviceReq", "CreateDeviceResp", "HardwareBoardInfo", "CreateDeviceBoardsAssociationReq",
    "GetBoardInfoReq", "GetBoardInfoResp", "ActivateBoardByBoardIdReq",
    "ActivateBoardByBoardIdResp", "ActivateBoardByDeviceIdReq", "FrameRequest", "HeartbeatRequest",
    "HeartbeatResponse"};

// Checks the file as a whole: name, package, imports, top-level messages, enums and service, then
// that every message is flat and that go_package is the only option.
TEST(RobotApiServerFile, ImportsAndDeclarationOrder) {
  const FileDescriptor* file = ApiFile();
  ASSERT_NE(file, nullptr);
  // The expectation is positional: file path, package, imports, message names, enum names, service
  // names.
  schema_table::ExpectFile(
      {"cloud/robot_api_server.proto",
       "robot_api_server",
       {"cloud/map_types.proto", "cloud/version_types.proto", "cloud/task_types.proto",
        "cloud/trash_types.proto", "robot/pose.proto", "robot/base_station_cloud.proto",
        "google/protobuf/empty.proto", "google/api/annotations.proto", "utils/uuid.proto",
        "cloud/device_info.proto", "robot/base_station_manager.proto",
        "google/protobuf/timestamp.proto"},
       kMessages,
       {"ResourceType", "DeviceStatusType", "MsgRemindLevel"},
       {"RobotApiServer"}});
  // Plain imports only: nothing is re-exported or weak, and the file defines no extensions of its
  // own; it only uses the http option from annotations.proto.
  EXPECT_EQ(file->public_dependency_count(), 0);
  EXPECT_EQ(file->weak_dependency_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);

  // Top-level messages only; none may hold nested messages or enums, so kMessages names every
  // message in the file.
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* m = file->message_type(i);
    EXPECT_EQ(m->nested_type_count(), 0) << m->name();
    EXPECT_EQ(m->enum_type_count(), 0) << m->name();
    // CreateDeviceReq holds the file's only oneof.
    EXPECT_EQ(m->oneof_decl_count(), m->name() == "CreateDeviceReq" ? 1 : 0) << m->name();
  }

  // go_package is the only file option.
  FileDescriptorProto proto;
  // Copying into a FileDescriptorProto gives the options as an ordinary message whose fields and
  // byte size can be inspected.
  file->CopyTo(&proto);
  EXPECT_TRUE(proto.options().has_go_package());
  // Once go_package is cleared, a byte size of zero leaves no room for any other option, extension
  // or unknown field.
  proto.mutable_options()->clear_go_package();
  EXPECT_EQ(proto.options().ByteSizeLong(), 0u);
}

// The odd spellings (Unknow, Auto_maintain) are part of the contract.
TEST(RobotApiServerFile, EnumValues) {
  ASSERT_NE(ApiFile(), nullptr);
  // Each expectation gives the full enum name and its values as name and number pairs.
  schema_table::ExpectEnum(
      {"robot_api_server.ResourceType",
       {{"ResourceTypeUnknown", 0}, {"ResourceTypeMap", 1}, {"ResourceTypeCronTask", 2}}});
  schema_table::ExpectEnum({"robot_api_server.DeviceStatusType",
                            {{"DeviceStatusTypeUnknow", 0},
                             {"DeviceStatusTypeIdle", 1},
                             {"DeviceStatusTypeCleaning", 2},
                             {"DeviceStatusTypeMoving", 3},
                             {"DeviceStatusTypeCharging", 4},
                             {"DeviceStatusTypeAuto_maintain", 5},
                             {"DeviceStatusTypeFailure", 6}}});
  schema_table::ExpectEnum({"robot_api_server.MsgRemindLevel",
                            {{"MsgRemindLevelNone", 0},
                             {"MsgRemindLevelInfo", 1},
                             {"MsgRemindLevelWarn", 2},
                             {"MsgRemindLevelError", 3}}});
}

// Fields whose name, number or type departs from the pattern of their
// neighbours, where a "tidy" edit would silently break the wire contract.
TEST(RobotApiServerFile, IrregularFieldsStayAsDeclared) {
  // One expected field: the message-qualified name without the package, its number, and its type
  // and label as the schema_table helpers spell them; the rows use an empty label for singular
  // fields outside a oneof.
  struct Row {
    const char* field;  // message.field
    int number;
    const char* type;   // spelled as schema_table::TypeOf renders it
    const char* label;  // spelled as schema_table::LabelOf renders it
  };
  // The rows pin spellings that break their neighbours' pattern (Images, robotName, PGM_location),
  // numbers that skip ahead (nm_timestamp at 3 and sub_status at 7 in RobotStatusResp, Auth at
  // 255), types that differ between similar fields (task_area is float in CleanListData but int32
  // in APICleanInfoData), and the fields of the oneof.
  const std::vector<Row> rows = {
      {"ImageNamesResp.Images", 1, "string", "repeated"},
      {"EdgeNodeVersionReq.robotName", 1, "string", ""},
      {"CheckNewVersionResp.version_list", 1, "robot_api_server.VersionList", ""},
      {"VersionStatusResp.version_status", 1, "robot_api_server.Version", ""},
      {"RobotStatusResp.sub_status", 7, "int32", ""},
      {"RobotStatusResp.task_map_id", 9, "int32", ""},
      {"RobotStatusResp.task_map_id_str", 11, "string", ""},
      {"RobotStatusResp.nm_timestamp", 3, "int64", ""},
      {"MapPGMResp.data", 3, "robot_api_server.MapPGMData", ""},
      {"CurTaskPathResp.data", 3, "robot_api_server.PolyPaths", ""},
      {"DoReq.Gid", 1, "string", ""},
      {"DoReq.OperationCode", 2, "int32", ""},
      {"RobotTopicReq.topicName", 2, "string", ""},
      {"RobotTopicResp.status", 1, "string", ""},
      {"TaskRecordInfoReq.g_id", 2, "string", ""},
      {"TaskRecordInfo.clean_area", 4, "int32", ""},
      {"CleanListData.task_area", 3, "float", ""},
      {"APICleanInfoData.task_area", 2, "int32", ""},
      {"TrashListResp.data", 3, "robot_api_server.TrashList", ""},
      {"MapPose.zone", 8, "pose.Pose", "repeated"},
      {"MapPose.map_id_str", 9, "string", ""},
      {"MapMetaData.origin", 2, "double", "repeated"},
      {"MapMetaData.PGM_location", 5, "string", ""},
      {"MapMetaData.PBStream_location", 6, "string", ""},
      {"UploadMapResp.success", 1, "int32", ""},
      {"ResourceDesc.type", 1, "robot_api_server.ResourceType", ""},
      {"ResourceDesc.uuid", 3, "string", ""},
      {"Resource.msg_pack", 4, "bytes", ""},
      {"ListResourceResp.resource", 2, "robot_api_server.Resource", ""},
      {"UpsertTaskRecordReq.Data", 3, "string", ""},
      {"UploadRobotInfoReq.deviceStatus", 2, "robot_api_server.DeviceStatusType", ""},
      {"UploadRobotInfoReq.Rubbish", 6, "float", ""},
      {"UploadworkMapReq.Workmap", 1, "string", ""},
      {"UploadworkMapResp.Success", 1, "string", ""},
      {"UploadOTAStatusReq.UpdateAt", 3, "int64", ""},
      {"UploadRobotStatusReq.Data", 2, "bytes", ""},
      {"GenRobotInitConfigResp.Auth", 255, "bytes", ""},
      {"AddMsgRemindReq.RobotId", 1, "string", ""},
      {"AddMsgRemindReq.level", 2, "robot_api_server.MsgRemindLevel", ""},
      {"RobotInitReq.CustomerId", 3, "utils.UUID", ""},
      {"RobotInfo.CurZoneId", 5, "utils.UUID", ""},
      {"GetRobotInfosReq.robotIds", 1, "string", "repeated"},
      {"GetRobotInfosResp.robotInfos", 1, "robot_api_server.RobotInfo", "repeated"},
      {"UpdateCurZoneConfReq.DeviceId", 1, "string", ""},
      {"CreateDeviceReq.RobotVersion", 3, "device_info.RobotVersionEnum", "oneof DeviceVersion"},
      {"CreateDeviceReq.StationVersion", 4, "quelvar_base_station_manager.StationType",
       "oneof DeviceVersion"},
      {"HardwareBoardInfo.BoardType", 2, "device_info.HardwareBoardType", ""},
      {"CreateDeviceBoardsAssociationReq.BoardInfos", 2, "robot_api_server.HardwareBoardInfo",
       "repeated"},
      {"HeartbeatRequest.timestamp", 2, "google.protobuf.Timestamp", ""},
      {"HeartbeatResponse.server_timestamp", 1, "google.protobuf.Timestamp", ""},
  };
  // The pool lookups below rely on the file being registered, so a missing file stops the test
  // here.
  ASSERT_NE(ApiFile(), nullptr);
  for (const Row& row : rows) {
    // Prefixing the package turns "Message.field" into the full field name the pool looks up.
    const FieldDescriptor* f =
        schema_table::Pool()->FindFieldByName(std::string("robot_api_server.") + row.field);
    // ASSERT inside the loop ends the test at the first missing field, so later rows go unchecked.
    ASSERT_NE(f, nullptr) << row.field;
    EXPECT_EQ(f->number(), row.number) << row.field;
    EXPECT_EQ(schema_table::TypeOf(f), row.type) << row.field;
    EXPECT_EQ(schema_table::LabelOf(f), row.label) << row.field;
  }

  // Numbers that were never assigned stay free: no field takes them.
  const auto* status = robot_api_server::RobotStatusResp::descriptor();
  // RobotStatusResp has fields 7 and 9 in the table above but nothing at 8.
  EXPECT_EQ(status->FindFieldByNumber(8), nullptr);
  const auto* resource = robot_api_server::Resource::descriptor();
  // Resource has msg_pack at 4 yet only two fields, so at most one of 1 to 3 is taken.
  EXPECT_EQ(resource->field_count(), 2);
  // resource sits at 2, and 1 must stay empty.
  EXPECT_EQ(robot_api_server::ListResourceResp::descriptor()->FindFieldByNumber(1), nullptr);
  // With Auth at 255, three fields in total leave nearly every number up to 255 free.
  EXPECT_EQ(robot_api_server::GenRobotInitConfigResp::descriptor()->field_count(), 3);

  const auto* oneof =
      robot_api_server::CreateDeviceReq::descriptor()->FindOneofByName("DeviceVersion");
  // The ASSERTs stop the test before field(0) and field(1) could be read out of range.
  ASSERT_NE(oneof, nullptr);
  // Exactly the two oneof rows from the table, in this order.
  ASSERT_EQ(oneof->field_count(), 2);
  EXPECT_EQ(oneof->field(0)->name(), "RobotVersion");
  EXPECT_EQ(oneof->field(1)->name(), "StationVersion");
}

// Per rpc: types, streaming, and what its options hold. "empty" means an
// options message is present with nothing in it ("{}" after the rpc),
// "none" that there is no options message at all.
TEST(RobotApiServerService, RpcTable) {
  // kGet and kPost mean the options hold only a google.api.http rule with that verb and the row's
  // path; kEmpty and kNone follow the comment above the test.
  enum class Opt { kEmpty, kNone, kGet, kPost };
  // One rpc: unqualified type names are taken as robot_api_server messages, qualified ones are
  // used as written; path is empty unless opt is kGet or kPost.
  struct Rpc {
    const char* name;
    const char* in;
    const char* out;
    bool client_stream;
    bool server_stream;
    Opt opt;
    const char* path;
  };
  // Already qualified, so qualified() leaves it as written; it does not clash with Opt::kEmpty,
  // which lives in the scoped enum.
  const char* kEmpty = "google.protobuf.Empty";
  // Row i must be method i of the service, since the option loop below pairs them by index. Both
  // streaming flags are set only for RobotStatusTopic and HeartbeatStream, and only GetResources
  // streams on the server side alone.
  const std::vector<Rpc> rpcs = {
      {"UpsertTaskRecord", "UpsertTaskRecordReq", "UpsertTaskRecordResp", false, false, Opt::kEmpty,
       ""},
      {"GetEdgeNodeVersion", "EdgeNodeVersionReq", "EdgeNodeVersionResp", false, false, Opt::kEmpty,
       ""},
      {"GetNewVersions", "CheckNewVersionReq", "CheckNewVersionResp", false, false, Opt::kEmpty,
       ""},
      {"GetImageNames", "ImageNamesReq", "ImageNamesResp", false, false, Opt::kEmpty, ""},
      {"SetEdgeNodeNewVersion", "SetVersionReq", "SetVersionResp", false, false, Opt::kEmpty, ""},
      {"GetVersionStatus", "VersionStatusReq", "VersionStatusResp", false, false, Opt::kEmpty, ""},
      {"AvailableBaseStation", "quelvar_base_station_cloud.AvailableBaseStationReq",
       "quelvar_base_station_cloud.AvailableBaseStationRsp", false, false, Opt::kEmpty, ""},
      {"UploadRobotStatus", "UploadRobotStatusReq", "UploadRobotStatusResp", false, false,
       Opt::kEmpty, ""},
      {"UploadOTAStatus", "UploadOTAStatusReq", "UploadOTAStatusResp", false, false, Opt::kEmpty,
       ""},
      {"GenRobotInitConfig", "GenRobotInitConfigReq", "GenRobotInitConfigResp", false, false,
       Opt::kEmpty, ""},
      {"AddMsgRemind", "AddMsgRemindReq", "AddMsgRemindResp", false, false, Opt::kEmpty, ""},
      {"GetRobotList", "RobotListReq", "RobotListResp", false, false, Opt::kGet,
       "/api/v1/server/robot/list"},
      {"GetDefaultRobot", "DefaultRobotReq", "DefaultRobotResp", false, false, Opt::kGet,
       "/api/v1/server/robot/default"},
      {"GetRobotInfo", "RobotStaticInfoReq", "RobotStaticInfoResp", false, false, Opt::kGet,
       "/api/v1/server/robot/info"},
      {"GetRobotStatus", "RobotStatusReq", "RobotStatusResp", false, false, Opt::kGet,
       "/api/v1/server/robot/status"},
      {"GetCurMapPGM", "CurMapPGMReq", "MapPGMResp", false, false, Opt::kGet,
       "/api/v1/server/robot/get_cur_map"},
      {"GetMapPGM", "MapPGMReq", "MapPGMResp", false, false, Opt::kGet,
       "/api/v1/server/robot/get_map"},
      {"GetCurTaskPaths", "CurTaskPathReq", "CurTaskPathResp", false, false, Opt::kGet,
       "/api/v1/server/robot/get_cur_task_paths"},
      {"LoginRobot", "RobotLoginReq", "EmptyResp", false, false, Opt::kGet,
       "/api/v1/server/robot/login"},
      {"GetCleanSum", "APICleanSumReq", "APICleanSumResp", false, false, Opt::kGet,
       "/api/v1/server/robot/clean_sum"},
      {"GetCleanInfo", "APICleanInfoReq", "APICleanInfoResp", false, false, Opt::kGet,
       "/api/v1/server/robot/clean_info"},
      {"GetTaskRecordInfo", "TaskRecordInfoReq", "TaskRecordInfoResp", false, false, Opt::kGet,
       "/api/v1/server/robot/task_info"},
      {"DoAction", "DoReq", "EmptyResp", false, false, Opt::kPost, "/api/v1/server/robot/do"},
      {"GetCleanList", "CleanListReq", "CleanListResp", false, false, Opt::kGet,
       "/api/v1/server/robot/clean_list"},
      {"RobotStatusTopic", "RobotTopicReq", "RobotTopicResp", true, true, Opt::kGet,
       "/api/v1/server/robot/robot_topic"},
      {"GetTrashList", "TrashListReq", "TrashListResp", false, false, Opt::kGet,
       "/api/v1/server/robot/waste_list"},
      {"UploadMap", "UploadMapReq", "UploadMapResp", false, false, Opt::kEmpty, ""},
      {"GetResources", "ListResourceReq", "ListResourceResp", false, true, Opt::kEmpty, ""},
      {"UploadRobotInfo", "UploadRobotInfoReq", "UploadRobotInfoResp", false, false, Opt::kEmpty,
       ""},
      {"UploadWorkMap", "UploadworkMapReq", "UploadworkMapResp", false, false, Opt::kEmpty, ""},
      {"RobotInit", "RobotInitReq", kEmpty, false, false, Opt::kEmpty, ""},
      {"GetRobotInfos", "GetRobotInfosReq", "GetRobotInfosResp", false, false, Opt::kEmpty, ""},
      {"UpdateCurZoneConf", "UpdateCurZoneConfReq", kEmpty, false, false, Opt::kEmpty, ""},
      {"CreateDevice", "CreateDeviceReq", "CreateDeviceResp", false, false, Opt::kNone, ""},
      {"CreateDeviceBoardAssociation", "CreateDeviceBoardsAssociationReq", kEmpty, false, false,
       Opt::kNone, ""},
      {"GetBoardInfo", "GetBoardInfoReq", "GetBoardInfoResp", false, false, Opt::kNone, ""},
      {"ActivateBoardByBoardId", "ActivateBoardByBoardIdReq", "ActivateBoardByBoardIdResp", false,
       false, Opt::kNone, ""},
      {"ActivateBoardByDeviceId", "ActivateBoardByDeviceIdReq", kEmpty, false, false, Opt::kNone,
       ""},
      {"UploadFrame", "FrameRequest", kEmpty, false, false, Opt::kNone, ""},
      {"HeartbeatStream", "HeartbeatRequest", "HeartbeatResponse", true, true, Opt::kNone, ""},
  };

  const FileDescriptor* file = ApiFile();
  ASSERT_NE(file, nullptr);
  // A name containing a dot is taken as already qualified, e.g.
  // quelvar_base_station_cloud.AvailableBaseStationReq; any other name gets the robot_api_server.
  // prefix.
  auto qualified = [](const std::string& name) {
    return name.find('.') == std::string::npos ? "robot_api_server." + name : name;
  };
  // The method list starts empty and is filled from the table, so one table drives both the type
  // check and the option check.
  schema_table::ServiceExpect expect{"robot_api_server.RobotApiServer", {}};
  for (const Rpc& r : rpcs) {
    expect.methods.push_back(
        {r.name, qualified(r.in), qualified(r.out), r.client_stream, r.server_stream});
  }
  // Only names, types and streaming flags go into ServiceExpect, so the options are checked
  // separately below.
  schema_table::ExpectService(expect);

  // Presence of an options message shows only in the descriptor proto.
  FileDescriptorProto proto;
  file->CopyTo(&proto);
  ASSERT_EQ(proto.service_size(), 1);
  // The service itself carries no options message at all.
  EXPECT_FALSE(proto.service(0).has_options());
  const auto* service = file->service(0);
  // Asserting the count first keeps the rpcs[i] lookup below in range.
  ASSERT_EQ(proto.service(0).method_size(), static_cast<int>(rpcs.size()));
  for (int i = 0; i < proto.service(0).method_size(); ++i) {
    const Rpc& want = rpcs[static_cast<size_t>(i)];
    SCOPED_TRACE(want.name);
    const auto& mp = proto.service(0).method(i);
    // kNone rows must have no options message, and there is nothing further to compare.
    if (want.opt == Opt::kNone) {
      EXPECT_FALSE(mp.has_options());
      continue;
    }
    // Every other row needs an options message present, even when it is empty.
    ASSERT_TRUE(mp.has_options());
    // The options must hold the rule and nothing else: no body, no
    // response body, no extra bindings, no other option.
    google::protobuf::MethodOptions expected;
    // For kEmpty neither line runs, so the expected options stay empty and serialize to no bytes;
    // for kGet or kPost the single http rule carries just the verb and the path.
    if (want.opt == Opt::kGet) expected.MutableExtension(google::api::http)->set_get(want.path);
    if (want.opt == Opt::kPost) expected.MutableExtension(google::api::http)->set_post(want.path);
    // Comparing bytes means any extra field, known or unknown, makes the two differ, which
    // checking the http rule alone would miss.
    EXPECT_EQ(mp.options().SerializeAsString(), expected.SerializeAsString());
    // The live descriptor must also report the http extension for kGet and kPost and not for
    // kEmpty, the only three values that reach this line.
    EXPECT_EQ(service->method(i)->options().HasExtension(google::api::http),
              want.opt != Opt::kEmpty);
  }
}

}  // namespace
