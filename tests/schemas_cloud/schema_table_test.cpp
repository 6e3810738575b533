// The cloud type schemas and the task-management schema as registered in
// the generated pool: names letter for letter, numbers, types, order,
// imports and options. Peers decode these by number and name, so any slip
// here breaks them silently.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "cloud/device_info.pb.h"
#include "cloud/map_types.pb.h"
#include "cloud/task_manage.pb.h"
#include "cloud/task_types.pb.h"
#include "cloud/trash_types.pb.h"
#include "cloud/version_types.pb.h"
#include "schemas_common/schema_table.h"

namespace {

using schema_table::EnumExpect;
using schema_table::FileExpect;
using schema_table::MessageExpect;
using schema_table::MethodExpect;
using schema_table::ServiceExpect;

// Full name of the pose message, used for every field typed by it so the long tables below spell
// it one way.
const char kPose[] = "pose.Pose";

// Built once on first call as a function-local static and shared by the file test and the options
// test, so a file added here is checked by both.
const std::vector<FileExpect>& Files() {
  // device_info.proto and task_manage.proto have packages of their own; the other four share
  // robot_api_server, which is why their messages are named robot_api_server.X in the tables
  // below.
  static const std::vector<FileExpect> files = {
      {"cloud/device_info.proto",
       "device_info",
       {},
       {},
       {"RobotStatusEnum", "RobotVersionEnum", "HardwareBoardType"},
       {}},
      {"cloud/version_types.proto",
       "robot_api_server",
       {},
       {"AppVersionInfo", "Version", "VersionConf"},
       {"ArchType", "VersionType", "UpdateStatus"},
       {}},
      {"cloud/task_types.proto",
       "robot_api_server",
       {"robot/pose.proto"},
       {"PolyPath", "PolyPaths"},
       {},
       {}},
      {"cloud/trash_types.proto", "robot_api_server", {}, {"Image", "Trash", "TrashList"}, {}, {}},
      {"cloud/map_types.proto",
       "robot_api_server",
       {"robot/pose.proto", "robot/task_center.proto", "utils/uuid.proto"},
       {"LiftPoint", "PoseVector", "Zone", "EditLayout", "Polygon", "Segmentation", "MapPGMData"},
       {},
       {}},
      {"cloud/task_manage.proto",
       "task_manage",
       {"robot/pose.proto", "robot/task_center.proto", "google/protobuf/duration.proto",
        "google/protobuf/timestamp.proto", "google/protobuf/empty.proto",
        "cloud/operate_diagnostic.proto", "cloud/robot_api_server.proto"},
       {"SyncCronTaskReq", "SyncCronTaskResp", "UpdateRecordStatusReq", "UpdateRecordStatusResp",
        "BsRecordData", "TaskDataManageReq", "TaskDataManageResp"},
       {"TaskRecordStatus", "CompartmentCleanResult", "TaskDataManageCmd"},
       {"TaskManage"}},
  };
  return files;
}

// Each entry goes to ExpectFile in turn, in the list's order.
TEST(CloudSchemaTable, FilesPackagesImportsAndDeclarationOrder) {
  for (const auto& f : Files()) schema_table::ExpectFile(f);
}

// Each entry is a message's full name and its fields in declaration order as name, number and
// type, with "repeated" added for list fields. Field names keep their mixed case letter for letter
// (RecordId, isBigendian, disinfectant_mgL, HAIC_level), while the generated accessors used
// elsewhere lower-case them (set_recordstatus). The request and response messages given {} are
// listed with no fields at all.
TEST(CloudSchemaTable, MessagesFieldForField) {
  const std::vector<MessageExpect> messages = {
      {"robot_api_server.AppVersionInfo",
       {{"app_name", 1, "string"},
        {"app_version", 2, "string"},
        {"status", 3, "robot_api_server.UpdateStatus"}}},
      {"robot_api_server.Version",
       {{"id", 1, "string"},
        {"major_version", 2, "string"},
        {"minor_version", 3, "string"},
        {"patch_version", 4, "string"},
        {"hash", 5, "string"},
        {"date", 6, "string"},
        {"customization", 7, "bool"},
        {"arch", 8, "robot_api_server.ArchType"},
        {"app_versions", 9, "robot_api_server.AppVersionInfo", "repeated"},
        {"status", 10, "robot_api_server.UpdateStatus"}}},
      {"robot_api_server.VersionConf",
       {{"version_init", 1, "bool"},
        {"version_type", 2, "robot_api_server.VersionType"},
        {"arch", 3, "robot_api_server.ArchType"}}},
      {"robot_api_server.PolyPath", {{"id", 1, "int32"}, {"paths", 2, kPose, "repeated"}}},
      {"robot_api_server.PolyPaths", {{"poly_path", 1, "robot_api_server.PolyPath", "repeated"}}},
      {"robot_api_server.Image",
       {{"height", 1, "uint32"},
        {"width", 2, "uint32"},
        {"encoding", 3, "string"},
        {"isBigendian", 4, "uint32"},
        {"step", 5, "uint32"},
        {"data", 6, "uint32", "repeated"}}},
      {"robot_api_server.Trash",
       {{"image", 1, "robot_api_server.Image"}, {"x", 2, "float"}, {"y", 3, "float"}}},
      {"robot_api_server.TrashList", {{"trashes", 1, "robot_api_server.Trash", "repeated"}}},
      {"robot_api_server.LiftPoint", {{"start_point", 1, kPose}, {"end_point", 2, kPose}}},
      {"robot_api_server.PoseVector", {{"start_point", 1, kPose}, {"end_point", 2, kPose}}},
      {"robot_api_server.Zone",
       {{"id", 1, "string"},
        {"map_id", 2, "int32"},
        {"type", 3, "string"},
        {"name", 4, "string"},
        {"desc_type", 5, "string"},
        {"start_point", 6, kPose},
        {"end_point", 7, kPose},
        {"rectangle", 8, kPose, "repeated"},
        {"map_id_str", 9, "string"},
        {"lift_id", 10, "string"},
        {"wait_lift_point", 11, "robot_api_server.LiftPoint"},
        {"take_lift_point", 12, "robot_api_server.LiftPoint"},
        {"guard_source_pose", 13, "robot_api_server.PoseVector"},
        {"guard_target_pose", 14, "robot_api_server.PoseVector"}}},
      {"robot_api_server.EditLayout",
       {{"id", 1, "string"},
        {"order", 2, "int32"},
        {"type", 3, "string"},
        {"desc_type", 4, "string"},
        {"start_point", 5, kPose},
        {"end_point", 6, kPose},
        {"rectangle", 7, kPose, "repeated"},
        {"radius", 8, "float"},
        {"points", 9, kPose, "repeated"},
        {"uuid", 10, "utils.UUID"},
        {"name", 11, "string"}}},
      {"robot_api_server.Polygon",
       {{"id", 1, "int32"},
        {"rectangle", 2, kPose, "repeated"},
        {"rectangle_hash", 3, "string"},
        {"name", 4, "string"},
        {"disinfectant_mgL", 5, "int32"},
        {"HAIC_level", 6, "task_center.HAICLevelType"},
        {"id_str", 7, "string"}}},
      {"robot_api_server.Segmentation", {{"polygon", 1, "robot_api_server.Polygon", "repeated"}}},
      {"robot_api_server.MapPGMData",
       {{"map_data", 1, "string"},
        {"resolution", 2, "double"},
        {"zones", 3, "robot_api_server.Zone", "repeated"},
        {"building", 4, "string"},
        {"name", 5, "string"},
        {"floor", 6, "string"},
        {"edit_layouts", 7, "robot_api_server.EditLayout", "repeated"},
        {"rotation", 8, "double"},
        {"segmentation", 9, "robot_api_server.Segmentation"}}},
      {"task_manage.SyncCronTaskReq", {}},
      {"task_manage.SyncCronTaskResp", {}},
      {"task_manage.UpdateRecordStatusReq",
       {{"RecordId", 1, "string"},
        {"RecordStatus", 2, "task_manage.TaskRecordStatus"},
        {"execution_time", 3, "google.protobuf.Duration"},
        {"cover_points", 4, kPose, "repeated"},
        {"task_start_time", 5, "google.protobuf.Timestamp"},
        {"task_end_time", 6, "google.protobuf.Timestamp"},
        {"compartment_clean_result", 7, "task_manage.CompartmentCleanResult"}}},
      {"task_manage.UpdateRecordStatusResp", {}},
      {"task_manage.BsRecordData",
       {{"BsId", 1, "string"},
        {"Tag", 2, "task_center.SupplyTag"},
        {"Status", 3, "int32"},
        {"FailMsg", 4, "string"},
        {"StartAt", 5, "int64"},
        {"EndAt", 6, "int64"},
        {"WaterCost", 7, "int64"},
        {"PowerCost", 8, "int64"}}},
      {"task_manage.TaskDataManageReq",
       {{"Cmd", 1, "task_manage.TaskDataManageCmd"},
        {"BsRecordData", 2, "task_manage.BsRecordData"},
        {"TaskDesc", 3, "task_center.TaskDesc"},
        {"UpdateRecordStatusReq", 4, "task_manage.UpdateRecordStatusReq"}}},
      {"task_manage.TaskDataManageResp", {}},
  };
  // Messages are checked one by one in table order.
  for (const auto& m : messages) schema_table::ExpectMessage(m);
}

// Values are listed in declaration order. RobotVersionEnum jumps from 2 to 10 and then to 65535.
// Every other enum here runs without a gap from 0.
TEST(CloudSchemaTable, EnumsValueForValue) {
  // Enum values are named by the enum's package, not by the enum, so robot_api_server values such
  // as unknown and OK sit directly in that package.
  const std::vector<EnumExpect> enums = {
      {"device_info.RobotStatusEnum",
       {{"STATUS_UNKNOWN", 0},
        {"STATUS_MACHINE_TEST", 1},
        {"STATUS_TESTING", 2},
        {"STATUS_QA_TEST", 3},
        {"STATUS_PRE_RELEASE", 4},
        {"STATUS_RELEASE", 5},
        {"STATUS_PROD_0", 6},
        {"STATUS_PROD_1", 7},
        {"STATUS_PROD_2", 8}}},
      {"device_info.RobotVersionEnum",
       {{"ROBOT_VERSION_QUELVAR_DONOT_USE", 0},
        {"ROBOT_VERSION_QUELVAR_DVT1", 1},
        {"ROBOT_VERSION_QUELVAR_DVT2", 2},
        {"ROBOT_VERSION_QUELVAR_PRO_EVT", 10},
        {"ROBOT_VERSION_UNKNOWN", 65535}}},
      {"device_info.HardwareBoardType",
       {{"BOARD_UNKNOWN", 0}, {"BOARD_ROBOT", 1}, {"BOARD_AI", 2}, {"BOARD_STATION", 3}}},
      {"robot_api_server.ArchType", {{"unknown", 0}, {"arm64", 1}, {"amd64", 2}}},
      {"robot_api_server.VersionType", {{"devel", 0}, {"release", 1}}},
      {"robot_api_server.UpdateStatus", {{"Unknown", 0}, {"Updating", 1}, {"OK", 2}}},
      {"task_manage.TaskRecordStatus",
       {{"TaskRecordStatusWait", 0},
        {"TaskRecordStatusWorking", 1},
        {"TaskRecordStatusPause", 2},
        {"TaskRecordStatusDone", 3},
        {"TaskRecordStatusCancel", 4},
        {"TaskRecordStatusCFail", 5}}},
      {"task_manage.CompartmentCleanResult",
       {{"COMPARTMENT_CLEAN_RESULT_UNSET", 0},
        {"COMPARTMENT_CLEAN_RESULT_SUCCESS", 1},
        {"COMPARTMENT_CLEAN_RESULT_ABNORMAL", 2},
        {"COMPARTMENT_CLEAN_RESULT_SKIPPED", 3}}},
      {"task_manage.TaskDataManageCmd",
       {{"CMD_NONE", 0},
        {"CMD_UPDATE_RECORD_STATUS", 1},
        {"CMD_UPLOAD_RECORD_DESC", 2},
        {"CMD_UPLOAD_BS_RECORD", 3}}},
  };
  // Enums are checked one by one in table order.
  for (const auto& e : enums) schema_table::ExpectEnum(e);
}

// Six methods in declaration order, each with its full request and response type names. The last
// three take types from other packages (manage_task_map, google.protobuf, robot_api_server), which
// task_manage.proto reaches through its imports.
TEST(CloudSchemaTable, TaskManageServiceIsSixUnaryCalls) {
  schema_table::ExpectService(
      {"task_manage.TaskManage",
       {{"SyncCronTask", "task_manage.SyncCronTaskReq", "task_manage.SyncCronTaskResp"},
        {"UpdateRecordStatus", "task_manage.UpdateRecordStatusReq",
         "task_manage.UpdateRecordStatusResp"},
        {"TaskDataManage", "task_manage.TaskDataManageReq", "task_manage.TaskDataManageResp"},
        {"UploadHistoryFailure", "manage_task_map.DiagEventInfo", "google.protobuf.Empty"},
        {"UploadCurrentFailures", "manage_task_map.DiagEventInfoList", "google.protobuf.Empty"},
        {"AddMsgRemind", "robot_api_server.AddMsgRemindReq",
         "robot_api_server.AddMsgRemindResp"}}});
}

// go_package is the only file option, and nothing else in these files
// carries options, oneofs or nested types. The calls declared with a body
// block carry an empty options record; the one ended by ';' carries none.
TEST(CloudSchemaTable, OptionsOnlyWhereDeclared) {
  // The file is looked up by name in the generated pool and copied into a FileDescriptorProto.
  // This makes options, oneof declarations and proto3_optional flags readable as plain fields.
  for (const auto& f : Files()) {
    SCOPED_TRACE(f.file);
    const auto* fd = schema_table::Pool()->FindFileByName(f.file);
    ASSERT_NE(fd, nullptr);
    google::protobuf::FileDescriptorProto proto;
    fd->CopyTo(&proto);

    std::vector<const google::protobuf::FieldDescriptor*> set;
    // ListFields returns only the option fields that are set. A count of 1 named go_package
    // therefore rules out every other file option, even one set explicitly to its default.
    proto.options().GetReflection()->ListFields(proto.options(), &set);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0]->name(), "go_package");
    // go_package must carry a value, not merely be present.
    EXPECT_FALSE(proto.options().go_package().empty());

    // Only top-level messages are walked. The checks below require that none has nested messages
    // or enums, so there is nothing deeper to visit.
    for (const auto& m : proto.message_type()) {
      EXPECT_FALSE(m.has_options()) << m.name();
      EXPECT_EQ(m.oneof_decl_size(), 0) << m.name();
      EXPECT_EQ(m.nested_type_size(), 0) << m.name();
      EXPECT_EQ(m.enum_type_size(), 0) << m.name();
      for (const auto& fld : m.field()) {
        EXPECT_FALSE(fld.has_options()) << m.name() << "." << fld.name();
        // has_proto3_optional is true only for fields declared with the optional keyword. Such a
        // field would gain presence and a synthetic oneof, which the oneof check above would also
        // catch.
        EXPECT_FALSE(fld.has_proto3_optional()) << m.name() << "." << fld.name();
      }
    }
    // Enums may carry neither options nor reserved ranges.
    for (const auto& e : proto.enum_type()) {
      EXPECT_FALSE(e.has_options()) << e.name();
      EXPECT_EQ(e.reserved_range_size(), 0) << e.name();
    }
  }

  // Methods are checked in task_manage.proto alone, the only file in the list that declares a
  // service.
  const auto* fd = schema_table::Pool()->FindFileByName("cloud/task_manage.proto");
  ASSERT_NE(fd, nullptr);
  google::protobuf::FileDescriptorProto proto;
  fd->CopyTo(&proto);
  // Exactly one service, TaskManage, and exactly six methods are expected.
  ASSERT_EQ(proto.service_size(), 1);
  const auto& methods = proto.service(0).method();
  ASSERT_EQ(methods.size(), 6);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(methods[i].name());
    // The first five methods must carry an options record and the sixth must not. The size check
    // below holds for all six: a present record must be empty, and an absent one reads as the
    // default instance of size 0.
    EXPECT_EQ(methods[i].has_options(), i < 5);
    EXPECT_EQ(methods[i].options().ByteSizeLong(), 0u);
  }
}

// Validity checks accept exactly the declared numbers; the gaps in
// RobotVersionEnum and its 65535 are where a slip would hide.
TEST(CloudSchemaTable, EnumValidityChecks) {
  // One row pairs a generated _IsValid function with a value and the result expected. The function
  // pointer lets a single table probe several enums.
  struct Case {
    bool (*valid)(int);
    int value;
    bool expected;
  };
  // RobotVersionEnum is probed at every declared number and in each gap around them: 3, 9 and 11,
  // plus 255, 65536 and -1. The other enums are probed at their last value, one past it, and -1.
  const Case cases[] = {
      {device_info::RobotVersionEnum_IsValid, 0, true},
      {device_info::RobotVersionEnum_IsValid, 1, true},
      {device_info::RobotVersionEnum_IsValid, 2, true},
      {device_info::RobotVersionEnum_IsValid, 10, true},
      {device_info::RobotVersionEnum_IsValid, 65535, true},
      {device_info::RobotVersionEnum_IsValid, 3, false},
      {device_info::RobotVersionEnum_IsValid, 9, false},
      {device_info::RobotVersionEnum_IsValid, 11, false},
      {device_info::RobotVersionEnum_IsValid, 255, false},
      {device_info::RobotVersionEnum_IsValid, 65536, false},
      {device_info::RobotVersionEnum_IsValid, -1, false},
      {device_info::RobotStatusEnum_IsValid, 8, true},
      {device_info::RobotStatusEnum_IsValid, 9, false},
      {device_info::RobotStatusEnum_IsValid, -1, false},
      {device_info::HardwareBoardType_IsValid, 3, true},
      {device_info::HardwareBoardType_IsValid, 4, false},
      {device_info::HardwareBoardType_IsValid, -1, false},
      {task_manage::TaskRecordStatus_IsValid, 5, true},
      {task_manage::TaskRecordStatus_IsValid, 6, false},
  };
  for (const auto& c : cases) {
    // &c - cases gives the row index, so a failure names the failing row.
    EXPECT_EQ(c.valid(c.value), c.expected) << "case " << (&c - cases) << ", value " << c.value;
  }
  // Values of the robot_api_server enums are constants of the namespace.
  EXPECT_EQ(robot_api_server::unknown, 0);
  // ArchType's unknown and UpdateStatus's Unknown live in one namespace and stay distinct only by
  // case. amd64 and OK are likewise two enums' constants that share the number 2.
  EXPECT_EQ(robot_api_server::Unknown, 0);
  EXPECT_EQ(robot_api_server::amd64, 2);
  EXPECT_EQ(robot_api_server::OK, 2);
}

}  // namespace
