// Checks the registered descriptors of the robot-side schemas against the
// names, numbers, types and order that peers on the robot depend on. A
// misspelt or renumbered field compiles fine and only breaks the peers, so
// the expectations are written out in full here.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "robot/base_station_cloud.pb.h"
#include "robot/base_station_common.pb.h"
#include "robot/base_station_manager.pb.h"
#include "robot/pose.pb.h"
#include "robot/task_center.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MethodDescriptor;
using google::protobuf::MethodDescriptorProto;

// Touches one class per file so the linker keeps every file's registration.
void LinkAllFiles() {
  // Calling descriptor() on one class per file makes the binary reference that file's generated
  // code. This registers the file in the generated pool before any lookup by name. Without a
  // reference, FindFileByName may find nothing for the file.
  pose::Pose::descriptor();
  task_center::TaskDesc::descriptor();
  quelvar_base_station_common::UUID::descriptor();
  quelvar_base_station_cloud::Point::descriptor();
  quelvar_base_station_manager::BSMRobotMeta::descriptor();
}

// Every lookup in the tests goes through Pool(), so the link calls always run before the pool is
// consulted.
const DescriptorPool* Pool() {
  LinkAllFiles();
  return DescriptorPool::generated_pool();
}

// Parts are joined with single spaces and no trailing space. An empty vector gives "", which is
// how files without enums or services match an empty row entry.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Names of the options that are set on an options message.
std::vector<std::string> SetOptionNames(const Message& options) {
  // ListFields reports only fields that are set, ordered by field number. An options message with
  // nothing set therefore yields an empty list.
  std::vector<const FieldDescriptor*> set;
  options.GetReflection()->ListFields(options, &set);
  std::vector<std::string> names;
  for (const auto* f : set) names.push_back(f->name());
  return names;
}

// "name=number:type", "[]" marking a list, message and enum types by their
// full name.
std::string FieldsOf(const Descriptor* m) {
  // Fields are iterated in declaration order, not number order. That is why the ActionZone row
  // lists dynamic_nav=13 between self_clean_in_clean_start=7 and name=8.
  std::vector<std::string> parts;
  for (int i = 0; i < m->field_count(); ++i) {
    const FieldDescriptor* f = m->field(i);
    // type_name() gives scalar names such as "double" or "int32", but only "message" or "enum" for
    // those kinds. Those two are replaced by the full type name. A repeated message field thus
    // reads "zone=3:[]pose.Pose".
    std::string type = f->type_name();
    if (f->message_type()) type = f->message_type()->full_name();
    if (f->enum_type()) type = f->enum_type()->full_name();
    parts.push_back(f->name() + "=" + std::to_string(f->number()) + ":" +
                    (f->is_repeated() ? "[]" : "") + type);
  }
  return Join(parts);
}

std::string ValuesOf(const EnumDescriptor* e) {
  // Values come out in declaration order as NAME=number, for example "TASK_IDLE=0 TASK_RUNNING=1
  // TASK_PENDING=2".
  std::vector<std::string> parts;
  for (int i = 0; i < e->value_count(); ++i)
    parts.push_back(e->value(i)->name() + "=" + std::to_string(e->value(i)->number()));
  return Join(parts);
}

// Pre-order list of the file's messages, relative to the package.
void CollectMessages(const Descriptor* m, const std::string& pkg, std::vector<std::string>* out) {
  // The package and its dot are stripped, so "task_center.TaskDesc" becomes "TaskDesc" and nested
  // types keep their dotted outer names. Each message is pushed before recursing into its nested
  // types, so a parent always precedes its children. Every package in the table is non-empty,
  // which the + 1 for the dot needs.
  out->push_back(m->full_name().substr(pkg.size() + 1));
  for (int i = 0; i < m->nested_type_count(); ++i) CollectMessages(m->nested_type(i), pkg, out);
}

// One expected file: its path in the pool, its package, imports in declared order, and
// space-joined names of its messages (pre-order), top-level enums and services.
struct FileRow {
  const char* file;
  const char* package;
  std::vector<std::string> imports;
  std::string messages;  // pre-order, nested as Outer.Inner
  std::string enums;
  std::string services;
};

const std::vector<FileRow>& Files() {
  // The table is built on the first call and shared by the three tests that loop over files. Row
  // order only sets the order in which files are checked.
  static const std::vector<FileRow> rows = {
      {"robot/pose.proto",
       "pose",
       {},
       "Pose Poses RotationInfo TranslationInfo ThreeDPose",
       "",
       ""},
      {"robot/task_center.proto",
       "task_center",
       {"robot/pose.proto"},
       "Euler PoseRequest FsmStatus ActionPoint ActionData ActionZone SubTaskStationDesc "
       "SubTaskDesc TaskDesc TaskInfo TaskListRequest TaskListResponse SlamWork TaskIdInfo "
       "DelMapRequest LocationScore SetDefaultMap RobotInfoLevelZero EmcRequest SetMainSwitch "
       "TakeElevatorInfo SupplyTagMessage",
       "EnumTaskStatus EnumFsmStatus EnumFsmSubStatus EnumWorkMode EnumMoveMode EnumTaskType "
       "EnumCleanType EnumCleanSpeedMode HAICLevelType SubTaskDescType EnumEmcAction "
       "EnumEmcModule SupplyTag",
       ""},
      {"robot/base_station_common.proto",
       "quelvar_base_station_common",
       {},
       "UUID RequestHeader ResponseHeader DeviceRequestHeader DeviceResponseHeader",
       "EnumErrCode",
       ""},
      {"robot/base_station_cloud.proto",
       "quelvar_base_station_cloud",
       {"robot/base_station_common.proto"},
       "BaseStationInfoReportState BaseStationInfoReportState.ReadyState "
       "BaseStationInfoReportState.WorkState BaseStationInfoReportState.WorkState.AbnormalTask "
       "BaseStationInfoReportConsumablesState BaseStationInfoReportAbnormal "
       "BaseStationInfoReportAbnormal.AbnormalSensor BaseStationInfoReportReq "
       "BaseStationInfoReportRsp Point BaseStation AvailableBaseStationReq "
       "AvailableBaseStationRsp",
       "",
       "BaseStationService"},
      {"robot/base_station_manager.proto",
       "quelvar_base_station_manager",
       {"robot/base_station_common.proto", "robot/pose.proto", "google/protobuf/timestamp.proto",
        "robot/task_center.proto"},
       "BSMRobotMeta BSMBaseStationMeta AllocBaseStationReq AllocBaseStationRsp "
       "AliveBaseStationReq AliveBaseStationRsp FreeBaseStationReq FreeBaseStationRsp",
       "StationType",
       "BaseStationManager"},
  };
  return rows;
}

TEST(RobotSchemaDescriptors, FilesHaveTheirPackageImportsAndTopLevelOrder) {
  // Each file is checked against its row. SCOPED_TRACE names the file in any failure.
  for (const auto& row : Files()) {
    SCOPED_TRACE(row.file);
    // ASSERT_NE ends the test on a missing file, since everything below dereferences file.
    const FileDescriptor* file = Pool()->FindFileByName(row.file);
    ASSERT_NE(file, nullptr);
    // Proto3 syntax fixes the defaults the other tests rely on: no field defaults and implicit
    // presence unless optional is written.
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), row.package);

    std::vector<std::string> imports;
    // dependency(i) follows the import order of the .proto file. Whole vectors are compared, so
    // reordering imports fails here too.
    for (int i = 0; i < file->dependency_count(); ++i)
      imports.push_back(file->dependency(i)->name());
    EXPECT_EQ(imports, row.imports);
    // Public and weak imports would change what peers see through this file, so both counts must
    // be zero.
    EXPECT_EQ(file->public_dependency_count(), 0);
    EXPECT_EQ(file->weak_dependency_count(), 0);

    std::vector<std::string> messages, enums, services;
    // Nested messages are appended right after their parent, matching the dotted names in
    // row.messages.
    for (int i = 0; i < file->message_type_count(); ++i)
      CollectMessages(file->message_type(i), file->package(), &messages);
    // Only top-level enums are listed here. The next test asserts that no message declares an enum
    // inside it.
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i)->name());
    for (int i = 0; i < file->service_count(); ++i) services.push_back(file->service(i)->name());
    EXPECT_EQ(Join(messages), row.messages);
    EXPECT_EQ(Join(enums), row.enums);
    EXPECT_EQ(Join(services), row.services);
    // No file may declare extensions; together with the option check this keeps the files free of
    // anything beyond messages, enums and services.
    EXPECT_EQ(file->extension_count(), 0);

    // go_package is the one file option.
    EXPECT_EQ(SetOptionNames(file->options()), std::vector<std::string>{"go_package"});
    EXPECT_FALSE(file->options().go_package().empty());
  }
}

// Plain proto3 everywhere: no options below file level, no oneofs, maps,
// explicit presence, JSON names, reserved ranges or enum aliases.
TEST(RobotSchemaDescriptors, NoOptionsOrSpecialFieldKindsBelowFileLevel) {
  for (const auto& row : Files()) {
    SCOPED_TRACE(row.file);
    google::protobuf::FileDescriptorProto proto;
    // CopyTo turns the file into a FileDescriptorProto. There, declared options, defaults,
    // reserved ranges and proto3_optional show up as has/size checks.
    Pool()->FindFileByName(row.file)->CopyTo(&proto);
    std::vector<const google::protobuf::DescriptorProto*> all;
    // all grows while it is scanned by index, giving a breadth-first walk over messages at any
    // depth. An index is used because push_back may reallocate and would break iterators. The
    // pointers stay valid because proto is not changed during the walk.
    for (const auto& m : proto.message_type()) all.push_back(&m);
    for (size_t i = 0; i < all.size(); ++i)
      for (const auto& n : all[i]->nested_type()) all.push_back(&n);
    for (const auto* m : all) {
      SCOPED_TRACE(m->name());
      EXPECT_FALSE(m->has_options());
      // A oneof would change merge and presence rules that peers depend on, so none may be
      // declared anywhere in these files.
      EXPECT_EQ(m->oneof_decl_size(), 0);
      EXPECT_EQ(m->enum_type_size(), 0);
      // Summing the two sizes lets one check cover both reserved numbers and reserved names.
      EXPECT_EQ(m->reserved_range_size() + m->reserved_name_size(), 0);
      for (const auto& f : m->field()) {
        EXPECT_FALSE(f.has_options()) << f.name();
        EXPECT_FALSE(f.has_default_value()) << f.name();
        // proto3_optional marks a field declared with the optional keyword, which would give it
        // explicit presence.
        EXPECT_FALSE(f.proto3_optional()) << f.name();
      }
    }
    // Only top-level enums are walked here. Nested enums are already excluded by the
    // enum_type_size check above.
    for (const auto& e : proto.enum_type()) {
      EXPECT_FALSE(e.has_options()) << e.name();
      for (const auto& v : e.value()) EXPECT_FALSE(v.has_options()) << v.name();
    }
    // The json_name check uses the live descriptors. has_json_name is true only when the .proto
    // sets json_name explicitly.
    const FileDescriptor* file = Pool()->FindFileByName(row.file);
    std::vector<const Descriptor*> messages;
    for (int i = 0; i < file->message_type_count(); ++i) messages.push_back(file->message_type(i));
    // This repeats the breadth-first walk, over Descriptor pointers, so nested messages' fields
    // are checked as well.
    for (size_t i = 0; i < messages.size(); ++i) {
      for (int j = 0; j < messages[i]->nested_type_count(); ++j)
        messages.push_back(messages[i]->nested_type(j));
      for (int j = 0; j < messages[i]->field_count(); ++j)
        EXPECT_FALSE(messages[i]->field(j)->has_json_name()) << messages[i]->field(j)->full_name();
    }
  }
}

// A row pairs a full type name with its expected string. It is reused for enums, where fields
// holds the values string.
struct MessageRow {
  const char* message;
  const char* fields;
};

TEST(RobotSchemaDescriptors, MessagesHaveTheirFieldsInDeclarationOrder) {
  static const MessageRow rows[] = {
      {"pose.Pose", "X=1:double Y=2:double yaw=3:double"},
      {"pose.Poses", "poses=1:[]pose.Pose"},
      {"pose.RotationInfo", "w=1:double x=2:double y=3:double z=4:double"},
      {"pose.TranslationInfo", "x=1:double y=2:double z=3:double"},
      {"pose.ThreeDPose", "rotation=1:pose.RotationInfo translation=2:pose.TranslationInfo"},

      {"task_center.Euler", "phi=1:double theta=2:double psi=3:double"},
      {"task_center.PoseRequest",
       "map_id=1:int32 dims=2:[]double euler=3:task_center.Euler map_id_str=4:string "
       "percise=5:bool"},
      {"task_center.FsmStatus",
       "status=1:task_center.EnumFsmStatus sub_status=2:task_center.EnumFsmSubStatus"},
      {"task_center.ActionPoint",
       "angle=1:double x=2:double y=3:double z=4:double move_speed=5:double "
       "work_mode=6:task_center.EnumWorkMode move_mode=7:task_center.EnumMoveMode edgeflg=8:int32"},
      {"task_center.ActionData", "num_of_points=1:int32 action_pts=2:[]task_center.ActionPoint"},
      {"task_center.ActionZone",
       "map_id=1:int32 action_data=2:task_center.ActionData zone=3:[]pose.Pose "
       "sweep=4:task_center.EnumCleanType vacuum=5:task_center.EnumCleanType "
       "mop=6:task_center.EnumCleanType self_clean_in_clean_start=7:bool dynamic_nav=13:bool "
       "name=8:string rectangle_hash=9:string disinfectant_mgL=10:int32 "
       "HAIC_level=11:task_center.HAICLevelType map_id_str=12:string edgeflg=14:int32 "
       "clean_speed_mode=15:task_center.EnumCleanSpeedMode max_speed=16:float "
       "path_overlap_distance=17:int32"},
      {"task_center.SubTaskStationDesc",
       "clean_time_sec=1:int32 disinfectant=2:float tag=3:task_center.SupplyTag"},
      {"task_center.SubTaskDesc",
       "uuid=1:string type=2:task_center.SubTaskDescType action_zone=3:task_center.ActionZone "
       "station_desc=4:task_center.SubTaskStationDesc"},
      {"task_center.TaskDesc",
       "id=1:string name=2:string action_zone=3:[]task_center.ActionZone "
       "task_type=4:task_center.EnumTaskType cron_id=5:int32 sub_task=6:[]task_center.SubTaskDesc"},
      {"task_center.TaskInfo",
       "task_id=1:string task_status=2:task_center.EnumTaskStatus complete_rate=3:int32 "
       "commit_time=4:int32 active_time=5:int32 complete_time=6:int32 committer=7:string "
       "task_desc=8:string"},
      {"task_center.TaskListRequest", "start_index=1:int32 page_size=2:int32 need_history=3:bool"},
      {"task_center.TaskListResponse",
       "task_list=1:[]task_center.TaskInfo total=2:int32 has_more=3:bool"},
      {"task_center.SlamWork", "map_id=1:int32 map_id_str=2:string"},
      {"task_center.TaskIdInfo", "task_id=1:string map_id=2:int32 map_id_str=3:string"},
      {"task_center.DelMapRequest", "map_id=1:int32 map_id_str=2:string"},
      {"task_center.LocationScore", "score=1:double time_stamp=2:uint64"},
      {"task_center.SetDefaultMap", "map_id=1:int32 map_id_str=2:string"},
      {"task_center.RobotInfoLevelZero",
       "power=1:int32 clean_water_can=2:int32 dirty_water_can=3:int32 dust_box=4:int32 "
       "mop_water_speed=5:int32 in_charge=6:int32 voltage=7:int32 current=8:int32 "
       "charge_circle=9:int32 emergency_stop=10:bool bumper_trig=11:bool"},
      {"task_center.EmcRequest",
       "action=1:task_center.EnumEmcAction module=2:task_center.EnumEmcModule"},
      {"task_center.SetMainSwitch", "open_switch=1:bool"},
      {"task_center.TakeElevatorInfo",
       "origin_map=1:int32 target_map=2:int32 origin_map_str=3:string target_map_str=4:string"},
      {"task_center.SupplyTagMessage", "tag=1:task_center.SupplyTag"},

      {"quelvar_base_station_common.UUID", "uuid=1:string"},
      {"quelvar_base_station_common.RequestHeader",
       "msg_id=1:quelvar_base_station_common.UUID robot_id=2:quelvar_base_station_common.UUID"},
      {"quelvar_base_station_common.ResponseHeader",
       "msg_id=1:quelvar_base_station_common.UUID robot_id=2:quelvar_base_station_common.UUID "
       "err_code=3:quelvar_base_station_common.EnumErrCode err_msg=4:string"},
      {"quelvar_base_station_common.DeviceRequestHeader",
       "msg_id=1:quelvar_base_station_common.UUID device_id=2:quelvar_base_station_common.UUID"},
      {"quelvar_base_station_common.DeviceResponseHeader",
       "msg_id=1:quelvar_base_station_common.UUID device_id=2:quelvar_base_station_common.UUID "
       "err_code=3:quelvar_base_station_common.EnumErrCode err_msg=4:string"},

      {"quelvar_base_station_cloud.BaseStationInfoReportState",
       "ready_state=1:quelvar_base_station_cloud.BaseStationInfoReportState.ReadyState "
       "online_time=2:uint32 occupy_state=3:int32 current_time=4:uint32 "
       "work_state=5:quelvar_base_station_cloud.BaseStationInfoReportState.WorkState"},
      {"quelvar_base_station_cloud.BaseStationInfoReportState.ReadyState",
       "ntp_state=1:int32 sensor_state=2:int32 driver_state=3:int32 self_test_state=4:int32"},
      {"quelvar_base_station_cloud.BaseStationInfoReportState.WorkState",
       "manual_charge_state=1:int32 abnormal_task_list=2:"
       "[]quelvar_base_station_cloud.BaseStationInfoReportState.WorkState.AbnormalTask"},
      {"quelvar_base_station_cloud.BaseStationInfoReportState.WorkState.AbnormalTask",
       "task_id=1:int32"},
      {"quelvar_base_station_cloud.BaseStationInfoReportConsumablesState",
       "disinfectant_tables=1:int32 tap_water=2:int32 dust_bag=3:int32"},
      {"quelvar_base_station_cloud.BaseStationInfoReportAbnormal",
       "emergency_stop=1:int32 abnormal_sensor_num=2:uint32 abnormal_sensor_list=3:"
       "[]quelvar_base_station_cloud.BaseStationInfoReportAbnormal.AbnormalSensor"},
      {"quelvar_base_station_cloud.BaseStationInfoReportAbnormal.AbnormalSensor",
       "name=1:string data=2:string msg=3:string"},
      {"quelvar_base_station_cloud.BaseStationInfoReportReq",
       "req_header=1:quelvar_base_station_common.DeviceRequestHeader "
       "state_info=2:quelvar_base_station_cloud.BaseStationInfoReportState "
       "consumables_state=3:quelvar_base_station_cloud.BaseStationInfoReportConsumablesState "
       "abnormal_info=4:quelvar_base_station_cloud.BaseStationInfoReportAbnormal"},
      {"quelvar_base_station_cloud.BaseStationInfoReportRsp",
       "rsp_header=1:quelvar_base_station_common.DeviceResponseHeader result=2:int32 "
       "consumables_reply_state=3:quelvar_base_station_cloud."
       "BaseStationInfoReportConsumablesState"},
      {"quelvar_base_station_cloud.Point", "x=1:double y=2:double z=3:double yaw=4:double"},
      {"quelvar_base_station_cloud.BaseStation",
       "base_station_id=1:quelvar_base_station_common.UUID "
       "map_id=2:quelvar_base_station_common.UUID "
       "point=3:quelvar_base_station_cloud.Point"},
      {"quelvar_base_station_cloud.AvailableBaseStationReq",
       "req_header=1:quelvar_base_station_common.RequestHeader "
       "map_id=2:quelvar_base_station_common.UUID point=3:quelvar_base_station_cloud.Point"},
      {"quelvar_base_station_cloud.AvailableBaseStationRsp",
       "rsp_header=1:quelvar_base_station_common.ResponseHeader "
       "base_station_info=2:quelvar_base_station_cloud.BaseStation"},

      {"quelvar_base_station_manager.BSMRobotMeta", "map_id=1:string pose=2:pose.Pose"},
      {"quelvar_base_station_manager.BSMBaseStationMeta",
       "map_id=1:string pose=2:pose.Pose station_type=3:quelvar_base_station_manager.StationType"},
      {"quelvar_base_station_manager.AllocBaseStationReq",
       "req_header=1:quelvar_base_station_common.RequestHeader "
       "robot_meta=2:quelvar_base_station_manager.BSMRobotMeta supply_tag=3:task_center.SupplyTag"},
      {"quelvar_base_station_manager.AllocBaseStationRsp",
       "rsp_header=1:quelvar_base_station_common.ResponseHeader alloc_status=2:bool "
       "station_id=3:string station_meta=4:quelvar_base_station_manager.BSMBaseStationMeta "
       "valid_time=5:google.protobuf.Timestamp"},
      {"quelvar_base_station_manager.AliveBaseStationReq",
       "req_header=1:quelvar_base_station_common.RequestHeader station_id=2:string "
       "already_in_station=3:bool"},
      {"quelvar_base_station_manager.AliveBaseStationRsp",
       "rsp_header=1:quelvar_base_station_common.ResponseHeader alive_status=2:bool "
       "valid_time=3:google.protobuf.Timestamp"},
      {"quelvar_base_station_manager.FreeBaseStationReq",
       "req_header=1:quelvar_base_station_common.RequestHeader station_id=2:string"},
      {"quelvar_base_station_manager.FreeBaseStationRsp",
       "rsp_header=1:quelvar_base_station_common.ResponseHeader free_status=2:bool"},
  };
  // Every message of the five files is counted, nested ones included, with the same pre-order
  // walk. Since the count must equal the number of rows, a message added to any file needs a row
  // here. A renamed one fails the lookup below.
  size_t total = 0;
  for (const auto& row : Files()) {
    const FileDescriptor* file = Pool()->FindFileByName(row.file);
    ASSERT_NE(file, nullptr) << row.file;
    std::vector<std::string> names;
    for (int i = 0; i < file->message_type_count(); ++i)
      CollectMessages(file->message_type(i), file->package(), &names);
    total += names.size();
  }
  EXPECT_EQ(total, std::size(rows)) << "every message of the five files has a row";
  for (const auto& row : rows) {
    // FindMessageTypeByName needs the full name including the package, which every row gives.
    const Descriptor* m = Pool()->FindMessageTypeByName(row.message);
    ASSERT_NE(m, nullptr) << row.message;
    // The whole field string is compared, so a change of name, number, type, repeatedness or
    // declaration position all fail here.
    EXPECT_EQ(FieldsOf(m), row.fields) << row.message;
  }
}

TEST(RobotSchemaDescriptors, EnumsHaveTheirValuesInDeclarationOrder) {
  // message holds the enum's full name and fields its values. Numbers need not be contiguous; gaps
  // such as 11 to 200, or 4 to 20, are pinned as written.
  static const MessageRow rows[] = {
      {"task_center.EnumTaskStatus", "TASK_IDLE=0 TASK_RUNNING=1 TASK_PENDING=2"},
      {"task_center.EnumFsmStatus",
       "FSM_IGNORE=0 FSM_IDLE=1 FSM_WORKING=2 FSM_CHARGING=3 FSM_REPAIR=4 FSM_EMERGENCY=5 "
       "FSM_PAUSE=6 FSM_STATION=7 FSM_LIFT=8 FSM_DOCKING=9"},
      {"task_center.EnumFsmSubStatus",
       "FSM_SUB_STATUS_IGNORE=0 FSM_SUB_STATUS_TELE=1 FSM_SUB_STATUS_SLAM=2 FSM_SUB_STATUS_TEMP=3 "
       "FSM_SUB_STATUS_CRON=4 FSM_SUB_STATUS_CRUISE=5 FSM_SUB_STATUS_PROCESSING=6 "
       "FSM_SUB_STATUS_NAVIGATION=7 FSM_SUB_STATUS_ARM_TELE=8 FSM_SUB_STATUS_COMPARTMENT_SLAM=9 "
       "FSM_SUB_STATUS_ARM_CHANGE_TOOL=10 FSM_SUB_STATUS_TRACK_TEACHING=11 "
       "FSM_SUB_STATUS_PRECHARGING=200 FSM_SUB_STATUS_CHARGING=201 "
       "FSM_SUB_STATUS_RETURNNING=300 FSM_SUB_STATUS_SUPPLYING=301 "
       "FSM_SUB_STATUS_SELFCLEANNING=302 FSM_SUB_STATUS_IDLE=303 FSM_SUB_STATUS_OUT=304 "
       "FSM_GO_WAIT_POINT=400 FSM_ORDER_LIFT=401 FSM_WAIT_LIFT=402 FSM_ENTRY_LIFT=403 "
       "FSM_GOBACK_WAIT_POINT=404 FSM_GO_TAKE_POINT=405 FSM_WAIT_ARRIVE_TARGET_FLOOR=406 "
       "FSM_OUT_LIFT=407 FSM_WAIT_NEXT_ORDER=408 FSM_TAKE_LIFT=409 FSM_GO_WAIT_LIFT_POINT=410 "
       "FSM_WAIT_LIFT_ASSIGN=411 FSM_GET_TAKE_WAIT_LIFT=412 "
       "FSM_SUB_STATUS_GO_DOCKING_POINT=500 FSM_SUB_STATUS_DOCKING_STOP=501 "
       "FSM_SUB_REST_IN_WAIT_POINT=502 "
       "FSM_SUB_WC_CLEAN=600 FSM_SUB_NAV_WC_OBSERVE_POINT=601 FSM_SUB_OBSERVE_BEFORE_WC_CLEAN=602 "
       "FSM_SUB_ZONE_CLEAN=603 FSM_SUB_URINAL_CLEAN=604 FSM_SUB_COMPARTMENT_CLEAN=605 "
       "FSM_SUB_NAV_WC_COMPARTMENT=606 FSM_SUB_NAV_WC_PUBLIC_ZONE_CLEAN_START_POINT=607 "
       "FSM_SUB_NAV_URINAL_CLEAN_POINT=608 FSM_SUB_CYCLE_EXECUTE=609 "
       "FSM_SUB_ARM_BRUSH_SELF_CLEAN=610 FSM_SUB_ARM_MOP_SELF_CLEAN=611 "
       "FSM_SUB_WC_SEAT_COVERAGE_CLEAN=612 FSM_SUB_WC_SEAT_SPOT_CLEAN=613 "
       "FSM_SUB_WC_UPPER_EDGE_COVERAGE_CLEAN=614 FSM_SUB_WC_UPPER_EDGE_SPOT_CLEAN=615 "
       "FSM_SUB_WC_INNER_WALL_COVERAGE_CLEAN=616 FSM_SUB_WC_INNER_WALL_SPOT_CLEAN=617 "
       "FSM_SUB_WC_FLUSH=618 FSM_SUB_ADJUST_TOILET_STATUS=619 FSM_SUB_DIRTY_CHECK=620 "
       "FSM_SUB_OBSERVE_TOILET=621"},
      {"task_center.EnumWorkMode", "WORK_MODE_IDLE=0 WORK_MODE_NORMAL_CLEAN=1"},
      {"task_center.EnumMoveMode", "MOVE_MODE_IDLE=0 MOVE_MODE_AUTO=1"},
      {"task_center.EnumTaskType",
       "TASK_TYPE_CRON=0 TASK_TYPE_TEMP=1 TASK_TYPE_CRUISE=2 TASK_TYPE_DEEP_CLEAN=3 "
       "TASK_TYPE_PATROL_CLEANING=20"},
      {"task_center.EnumCleanType",
       "CLEAN_TYPE_OFF=0 CLEAN_TYPE_SOFT=1 CLEAN_TYPE_STANDARD=2 CLEAN_TYPE_STRONG=3"},
      {"task_center.EnumCleanSpeedMode",
       "CLEAN_SPEED_LOW=0 CLEAN_SPEED_MEDIUM=1 CLEAN_SPEED_HIGH=2 CLEAN_SPEED_DIY=3"},
      {"task_center.HAICLevelType",
       "HAICLevel_unknown=0 HAICLevel_clean=1 HAICLevel_semi_polluted=2 HAICLevel_polluted=3"},
      {"task_center.SubTaskDescType",
       "SubTaskDescTypeClean=0 SubTaskDescTypeStation=1 SubTaskDescTypeWaitStationPointRest=2"},
      {"task_center.EnumEmcAction", "EMC_ACTION_IGNORE=0 EMC_ACTION_OPEN=1 EMC_ACTION_CLOSE=2"},
      {"task_center.EnumEmcModule",
       "EMC_MODULE_IGNORE=0 EMC_MODULE_ENGINE=1 EMC_MODULE_CHARGING=2"},
      {"task_center.SupplyTag",
       "SUPPLY_ALL=0 SUPPLY_POWER_OUT=1 DEEP_SELF_CLEAN_INSERT=2 DEEP_SELF_CLEAN_FINAL=3 "
       "SUPPLY_PURE_CHARGE=4"},
      {"quelvar_base_station_common.EnumErrCode",
       "ENUM_SUCCESS=0 ENUM_ERROR_UNKNOW=1 ENUM_SERIALIZE_DATA_FAILED=2 "
       "ENUM_DESERIALIZE_DATA_FAILED=3 ENUM_MESSAGE_EMPTY=4 ENUM_EMERGENCY_STOP_PRESSED=5 "
       "ENUM_CONFLICT_WITH_MANUAL_CHARGE=6 ENUM_CONFLICT_WITH_DISINFECTANT_PREPARE=7 "
       "ENUM_CONFLICT_WITH_CLEAN_LIQUEID_PREPARE=8 ENUM_CONFLICT_WITH_PERFUME_LIQUEID_PREPARE=9 "
       "ENUM_CONFLICT_WITH_DRAIN_WATER=10 ENUM_CONFLICT_WITH_WATER_SPRAY=11 "
       "ENUM_CONFLICT_WITH_DUST_COLLECTION=12 ENUM_CONFLICT_WITH_SEWAGE_DRAIN=13 "
       "ENUM_CONFLICT_WITH_HEAT_WIRE=14 ENUM_CONFLICT_WITH_ADD_WATER=15 "
       "ENUM_CONFLICT_WITH_AUTO_CHARGE=16 ENUM_CONFLICT_WITH_DRY_FAN=17 "
       "ENUM_UP_ELECTRODE_PLATE_OVER_TEMP=18 ENUM_DOWN_ELECTRODE_PLATE_OVER_TEMP=19 "
       "ENUM_DUST_BOX_CAP_OUT=20 ENUM_DUST_BAG_OUT=21 ENUM_NEGATIVE_PRESSURE_OVER_LIMIT=22 "
       "ENUM_HEATING_WIRE_OVER_TEMP=23 ENUM_ROBOT_NOT_IN_POSITION=24 ENUM_DRY_FAN_NOT_OPEN=25 "
       "ENUM_SEWAGE_PUMP_NOT_OPEN=26 ENUM_DISINFECTANT_WATER_NOT_READY=27 "
       "ENUM_WATER_PREPART_NOT_READY=28 ENUM_ADD_WATER_FINISHED=29 "
       "ENUM_NO_WATER_IN_ULTRASONIC_WASH_TANK=30"},
      {"quelvar_base_station_manager.StationType",
       "INTEGRATED_BASE_STATION_OLD_VERSION=0 INTEGRATED_BASE_STATION_2024_930_VERSION=1 "
       "INTEGRATED_BASE_STATION_UNKNOWN=65535"},
  };
  // Each row's enum is looked up by full name, and its values are compared as one string in
  // declared order.
  for (const auto& row : rows) {
    const EnumDescriptor* e = Pool()->FindEnumTypeByName(row.message);
    ASSERT_NE(e, nullptr) << row.message;
    EXPECT_EQ(ValuesOf(e), row.fields) << row.message;
    // allow_alias off means no two value names in the enum may share a number.
    EXPECT_FALSE(e->options().allow_alias()) << row.message;
  }
  // These counts repeat what the two longest rows spell out. A change there is then also reported
  // as a plain number, which is easier to read than a diff of the long strings.
  EXPECT_EQ(task_center::EnumFsmSubStatus_descriptor()->value_count(), 57);
  EXPECT_EQ(quelvar_base_station_common::EnumErrCode_descriptor()->value_count(), 31);
}

// "name(in)->out", "{}" when the method carries an (empty) options message,
// "+cs"/"+ss" for client/server streaming.
std::string MethodsOf(const google::protobuf::ServiceDescriptor* s) {
  // has_options on the copied proto separates methods declared with an options message from those
  // without. The EXPECT inside then requires that message to set no option. So "{}" means an empty
  // options block, never a real option.
  std::vector<std::string> parts;
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    MethodDescriptorProto proto;
    m->CopyTo(&proto);
    // Each method reads name(input)->output with full type names. The cloud method, for example,
    // gives UploadStationInfo, its report request type, an arrow, and its report response type.
    std::string text =
        m->name() + "(" + m->input_type()->full_name() + ")->" + m->output_type()->full_name();
    if (proto.has_options()) {
      text += "{}";
      EXPECT_TRUE(SetOptionNames(m->options()).empty()) << m->name();
    }
    // Neither service streams in either direction, so no "+cs" or "+ss" suffix appears in the
    // expected strings.
    if (m->client_streaming()) text += "+cs";
    if (m->server_streaming()) text += "+ss";
    parts.push_back(text);
  }
  return Join(parts);
}

TEST(RobotSchemaDescriptors, ServicesExistInDescriptorsWithTheirMethodShapes) {
  // The services exist here only as descriptors. The test checks method names in declared order,
  // their request and response types, and their option and streaming markers.
  const auto* cloud = Pool()->FindServiceByName("quelvar_base_station_cloud.BaseStationService");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(MethodsOf(cloud),
            "UploadStationInfo(quelvar_base_station_cloud.BaseStationInfoReportReq)->"
            "quelvar_base_station_cloud.BaseStationInfoReportRsp");

  // Each of the manager's three methods carries the empty options marker "{}", while the cloud
  // method does not.
  const auto* manager =
      Pool()->FindServiceByName("quelvar_base_station_manager.BaseStationManager");
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(MethodsOf(manager),
            "alloc(quelvar_base_station_manager.AllocBaseStationReq)->"
            "quelvar_base_station_manager.AllocBaseStationRsp{} "
            "keep(quelvar_base_station_manager.AliveBaseStationReq)->"
            "quelvar_base_station_manager.AliveBaseStationRsp{} "
            "free(quelvar_base_station_manager.FreeBaseStationReq)->"
            "quelvar_base_station_manager.FreeBaseStationRsp{}");
}

}  // namespace
