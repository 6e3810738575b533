// The diagnostic record schemas as registered in the generated pool: files,
// names (letter case and odd spellings included), numbers, types, and the
// option values they carry for the record store and the HTTP gateway.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "atlas/query/v1/collection_operators.pb.h"
#include "cloud/operate_diagnostic.pb.h"
#include "google/api/annotations.pb.h"
#include "options/gorm.pb.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "robot/diag_srv.pb.h"
#include "schemas_common/schema_table.h"
#include "utils/uuid.pb.h"

namespace {

using schema_table::EnumExpect;
using schema_table::FileExpect;
using schema_table::MessageExpect;

// Referencing one class per file links its registration in.
void LinkFiles() {
  (void)utils::UUID::descriptor();
  (void)diag_srv::DiagSrvResp::descriptor();
  (void)manage_task_map::DiagEventInfo::descriptor();
  (void)infoblox::api::Filtering::descriptor();
}

// Each row is file, package, imports, top-level messages, enums and services, and syntax is left
// at the "proto3" default. ExpectFile stops only its own row when a file is not found, so the loop
// still checks the rows after it.
TEST(DiagSchemaFiles, RegisteredWithPackagesImportsAndDeclarations) {
  // The pool finds only files whose generated code is linked in. These four references cover the
  // listed files directly or through their imports; for example, openapiv2.proto comes in as an
  // import of the openapiv2 annotations file.
  LinkFiles();
  // Import and declaration lists are compared as ordered vectors, so moving an import or a message
  // inside a schema fails even when nothing is added or removed. The record file's 23 message
  // names here are the same 23 counted again in MessageFields.
  const std::vector<FileExpect> files = {
      {"utils/uuid.proto", "utils", {}, {"UUID", "UUIDs"}, {}, {}},
      {"robot/diag_srv.proto",
       "diag_srv",
       {},
       {"DiagSrvResp"},
       {"DiagSrvStatus", "DiagSrvCmd"},
       {}},
      {"cloud/operate_diagnostic.proto",
       "manage_task_map",
       {"google/protobuf/timestamp.proto", "utils/uuid.proto", "options/gorm.proto",
        "atlas/query/v1/collection_operators.proto", "google/api/annotations.proto",
        "google/protobuf/field_mask.proto", "google/protobuf/empty.proto"},
       {"DiagEventInfo",
        "DiagEventInfoList",
        "CreateDiagEventInfoReq",
        "CreateDiagEventInfoResp",
        "ReadDiagEventInfoReq",
        "ReadDiagEventInfoResp",
        "UpdateDiagEventInfoReq",
        "UpdateDiagEventInfoResp",
        "DeleteDiagEventInfoReq",
        "ListDiagEventInfoReqFilter",
        "ListDiagEventInfoReq",
        "ListDiagEventInfoResp",
        "LastDiagEventTime",
        "CreateLastDiagEventTimeReq",
        "CreateLastDiagEventTimeResp",
        "ReadLastDiagEventTimeReq",
        "ReadLastDiagEventTimeResp",
        "UpdateLastDiagEventTimeReq",
        "UpdateLastDiagEventTimeResp",
        "DeleteLastDiagEventTimeReq",
        "ListLastDiagEventTimeReqFilter",
        "ListLastDiagEventTimeReq",
        "ListLastDiagEventTimeResp"},
       {"FailureLevel", "FailureModel", "FailureStatus", "FailureType", "VisibleLevel"},
       {"OperateDiagEventInfoServer"}},
      {"atlas/query/v1/collection_operators.proto",
       "infoblox.api",
       {"protoc-gen-openapiv2/options/annotations.proto"},
       {"SortCriteria", "Sorting", "FieldSelection", "Field", "Filtering", "LogicalOperator",
        "NormalCondition", "StringCondition", "NumberCondition", "NullCondition",
        "StringArrayCondition", "NumberArrayCondition", "Pagination", "PageInfo", "Searching"},
       {},
       {}},
      {"options/gorm.proto",
       "gorm",
       {"google/protobuf/descriptor.proto"},
       {"GormFileOptions", "GormMessageOptions", "GormFieldOptions", "GormTag", "AutoServerOptions",
        "MethodOptions"},
       {},
       {}},
      {"protoc-gen-openapiv2/options/annotations.proto",
       "grpc.gateway.protoc_gen_openapiv2.options",
       {"google/protobuf/descriptor.proto", "protoc-gen-openapiv2/options/openapiv2.proto"},
       {},
       {},
       {}},
      {"protoc-gen-openapiv2/options/openapiv2.proto",
       "grpc.gateway.protoc_gen_openapiv2.options",
       {},
       {"Schema", "JSONSchema"},
       {},
       {}},
  };
  // Each row gets its own "file NAME" trace, so every mismatch names the file it came from.
  for (const auto& f : files) schema_table::ExpectFile(f);
}

// Field tables of every message of the record and query-operator files
// (map entries included) and of the id messages, in declaration order.
TEST(DiagSchemaFiles, MessageFields) {
  // Short names for the type spellings that TypeOf renders: full names of messages and enums,
  // without a leading dot.
  const std::string uuid = "utils.UUID", ts = "google.protobuf.Timestamp";
  const std::string mask = "google.protobuf.FieldMask";
  // The package prefixes are kept with their trailing dot, so m + "FailureLevel" gives
  // "manage_task_map.FailureLevel".
  const std::string m = "manage_task_map.", q = "infoblox.api.";
  const std::string info = m + "DiagEventInfo", last = m + "LastDiagEventTime";
  // The spelling TypeOf gives a map field: key and value types inside map<>. Such a field's label
  // is "", so rows using it leave the label at its default.
  const std::string field_map = "map<string, infoblox.api.Field>";
  // Fields are matched by position in declaration order, not by number. LogicalOperator therefore
  // lists 11, 12 and 15 inside the left oneof group, before 5. The FieldsEntry and SubsEntry rows
  // cover the map-entry messages, which the descriptor holds as nested types with key 1 and value
  // 2.
  const std::vector<MessageExpect> messages = {
      {"utils.UUID", {{"uuid", 1, "bytes"}}},
      {"utils.UUIDs", {{"uuids", 1, uuid, "repeated"}}},
      {"diag_srv.DiagSrvResp", {{"root_cause_list", 1, "int32", "repeated"}}},

      {info,
       {{"id", 1, uuid},
        {"event_id", 2, "int32"},
        {"level", 3, m + "FailureLevel"},
        {"model", 4, m + "FailureModel"},
        {"occur_time", 5, ts},
        {"event_desc", 6, "string"},
        {"status", 7, m + "FailureStatus"},
        {"failure_type", 8, m + "FailureType"},
        {"device_id", 9, uuid},
        {"device_name", 10, "string"},
        {"recover_time", 11, ts},
        {"create_time", 12, ts},
        {"event_influence", 13, "string"},
        {"CustomerId", 14, uuid},
        {"handle_advise", 15, "string"},
        {"visible_level", 16, m + "VisibleLevel"}}},
      {m + "DiagEventInfoList", {{"diag_event_infos", 1, info, "repeated"}}},
      {m + "CreateDiagEventInfoReq", {{"payload", 1, info}}},
      {m + "CreateDiagEventInfoResp", {{"result", 1, info}}},
      {m + "ReadDiagEventInfoReq", {{"id", 1, uuid}, {"fields", 2, q + "FieldSelection"}}},
      {m + "ReadDiagEventInfoResp", {{"result", 1, info}}},
      {m + "UpdateDiagEventInfoReq", {{"payload", 1, info}, {"gerogeri_gegege", 2, mask}}},
      {m + "UpdateDiagEventInfoResp", {{"result", 1, info}}},
      {m + "DeleteDiagEventInfoReq", {{"id", 1, uuid}}},
      {m + "ListDiagEventInfoReqFilter",
       {{"last_diag_event_time", 1, ts},
        {"failure_type", 2, m + "FailureType"},
        {"device_id", 3, uuid},
        {"query_start_time", 4, ts},
        {"query_end_time", 5, ts},
        {"event_id", 6, "int32"},
        {"failure_level", 7, "int32"},
        {"failure_model", 8, "int32"},
        {"device_ids", 9, "utils.UUIDs"},
        {"search", 10, "string"},
        {"CustomerId", 11, uuid},
        {"status", 12, m + "FailureStatus"}}},
      {m + "ListDiagEventInfoReq",
       {{"filter", 1, m + "ListDiagEventInfoReqFilter"},
        {"order_by", 2, q + "Sorting"},
        {"fields", 3, q + "FieldSelection"},
        {"paging", 4, q + "Pagination"}}},
      {m + "ListDiagEventInfoResp",
       {{"results", 1, info, "repeated"}, {"page_info", 2, q + "PageInfo"}}},
      {last,
       {{"id", 1, uuid},
        {"last_diag_event_time", 2, ts},
        {"device_id", 3, uuid},
        {"type", 4, m + "FailureType"}}},
      {m + "CreateLastDiagEventTimeReq", {{"payload", 1, last}}},
      {m + "CreateLastDiagEventTimeResp", {{"result", 1, last}}},
      {m + "ReadLastDiagEventTimeReq", {{"id", 1, uuid}, {"fields", 2, q + "FieldSelection"}}},
      {m + "ReadLastDiagEventTimeResp", {{"result", 1, last}}},
      {m + "UpdateLastDiagEventTimeReq", {{"payload", 1, last}, {"gerogeri_gegege", 2, mask}}},
      {m + "UpdateLastDiagEventTimeResp", {{"result", 1, last}}},
      {m + "DeleteLastDiagEventTimeReq", {{"id", 1, uuid}}},
      {m + "ListLastDiagEventTimeReqFilter",
       {{"device_id", 1, uuid}, {"failure_type", 2, m + "FailureType"}, {"limit", 3, "int32"}}},
      {m + "ListLastDiagEventTimeReq",
       {{"filter", 1, m + "ListLastDiagEventTimeReqFilter"},
        {"order_by", 2, q + "Sorting"},
        {"fields", 3, q + "FieldSelection"},
        {"paging", 4, q + "Pagination"}}},
      {m + "ListLastDiagEventTimeResp",
       {{"results", 1, last, "repeated"}, {"page_info", 2, q + "PageInfo"}}},

      {q + "SortCriteria",
       {{"tag", 1, "string"}, {"order", 2, q + "SortCriteria.Order"}},
       {},
       {"Order"}},
      {q + "Sorting", {{"criterias", 1, q + "SortCriteria", "repeated"}}},
      {q + "FieldSelection", {{"fields", 1, field_map}}, {"FieldsEntry"}},
      {q + "FieldSelection.FieldsEntry", {{"key", 1, "string"}, {"value", 2, q + "Field"}}},
      {q + "Field", {{"name", 1, "string"}, {"subs", 2, field_map}}, {"SubsEntry"}},
      {q + "Field.SubsEntry", {{"key", 1, "string"}, {"value", 2, q + "Field"}}},
      {q + "Filtering",
       {{"operator", 1, q + "LogicalOperator", "oneof root"},
        {"string_condition", 2, q + "StringCondition", "oneof root"},
        {"number_condition", 3, q + "NumberCondition", "oneof root"},
        {"null_condition", 4, q + "NullCondition", "oneof root"},
        {"string_array_condition", 5, q + "StringArrayCondition", "oneof root"},
        {"number_array_condition", 6, q + "NumberArrayCondition", "oneof root"},
        {"normal_condition", 7, q + "NormalCondition", "oneof root"}}},
      {q + "LogicalOperator",
       {{"left_operator", 1, q + "LogicalOperator", "oneof left"},
        {"left_string_condition", 2, q + "StringCondition", "oneof left"},
        {"left_number_condition", 3, q + "NumberCondition", "oneof left"},
        {"left_null_condition", 4, q + "NullCondition", "oneof left"},
        {"left_string_array_condition", 11, q + "StringArrayCondition", "oneof left"},
        {"left_number_array_condition", 12, q + "NumberArrayCondition", "oneof left"},
        {"left_normal_condition", 15, q + "NormalCondition", "oneof left"},
        {"right_operator", 5, q + "LogicalOperator", "oneof right"},
        {"right_string_condition", 6, q + "StringCondition", "oneof right"},
        {"right_number_condition", 7, q + "NumberCondition", "oneof right"},
        {"right_null_condition", 8, q + "NullCondition", "oneof right"},
        {"right_string_array_condition", 13, q + "StringArrayCondition", "oneof right"},
        {"right_number_array_condition", 14, q + "NumberArrayCondition", "oneof right"},
        {"right_normal_condition", 16, q + "NormalCondition", "oneof right"},
        {"type", 9, q + "LogicalOperator.Type"},
        {"is_negative", 10, "bool"}},
       {},
       {"Type"}},
      {q + "NormalCondition",
       {{"field_path", 1, "string", "repeated"},
        {"value", 2, "string"},
        {"type", 3, q + "NormalCondition.Type"},
        {"is_negative", 4, "bool"}},
       {},
       {"Type"}},
      {q + "StringCondition",
       {{"field_path", 1, "string", "repeated"},
        {"value", 2, "string"},
        {"type", 3, q + "StringCondition.Type"},
        {"is_negative", 4, "bool"}},
       {},
       {"Type"}},
      {q + "NumberCondition",
       {{"field_path", 1, "string", "repeated"},
        {"value", 2, "double"},
        {"type", 3, q + "NumberCondition.Type"},
        {"is_negative", 4, "bool"}},
       {},
       {"Type"}},
      {q + "NullCondition", {{"field_path", 1, "string", "repeated"}, {"is_negative", 2, "bool"}}},
      {q + "StringArrayCondition",
       {{"field_path", 1, "string", "repeated"},
        {"values", 2, "string", "repeated"},
        {"type", 3, q + "StringArrayCondition.Type"},
        {"is_negative", 4, "bool"}},
       {},
       {"Type"}},
      {q + "NumberArrayCondition",
       {{"field_path", 1, "string", "repeated"},
        {"values", 2, "double", "repeated"},
        {"type", 3, q + "NumberArrayCondition.Type"},
        {"is_negative", 4, "bool"}},
       {},
       {"Type"}},
      {q + "Pagination",
       {{"page_token", 1, "string"}, {"offset", 2, "int32"}, {"limit", 3, "int32"}}},
      {q + "PageInfo", {{"page_token", 1, "string"}, {"size", 2, "int32"}, {"offset", 3, "int32"}}},
      {q + "Searching", {{"query", 1, "string"}}},
  };
  // A message that is not found ends only its own ExpectMessage call, and the remaining rows are
  // still checked.
  for (const auto& msg : messages) schema_table::ExpectMessage(msg);

  // A message added to either file without a row here fails.
  std::set<std::string> listed;
  // These are full names of every row, map entries included, so the completeness check below can
  // look up nested messages as well.
  for (const auto& msg : messages) listed.insert(msg.full_name);
  // The walk starts from the top-level messages of the record file and the query-operator file.
  // The utils and diag_srv rows are outside this completeness check.
  std::vector<const google::protobuf::Descriptor*> all;
  for (const auto* file : {manage_task_map::DiagEventInfo::descriptor()->file(),
                           infoblox::api::Filtering::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) all.push_back(file->message_type(i));
  }
  // The loop reads all.size() again on each pass, so nested types appended here are visited in
  // turn and messages nested at any depth are reached. It indexes instead of iterating because
  // push_back can reallocate the vector.
  for (size_t i = 0; i < all.size(); ++i) {
    for (int n = 0; n < all[i]->nested_type_count(); ++n) all.push_back(all[i]->nested_type(n));
  }
  // The record file has 23 top-level messages and no nested ones. The query-operator file has 15
  // top-level messages plus the FieldsEntry and SubsEntry map entries, 17 in all. Nested enums are
  // not messages and are not counted.
  EXPECT_EQ(all.size(), 23u + 17u);
  // Each message found in the walk must have exactly one row in the table.
  for (const auto* md : all) EXPECT_EQ(listed.count(md->full_name()), 1u) << md->full_name();

  // Repeated scalars go packed on the wire.
  EXPECT_TRUE(diag_srv::DiagSrvResp::descriptor()->field(0)->is_packed());
  // Both are repeated numeric fields in proto3 files, where packed encoding is the default.
  // DiagSrvResp's field at index 0 is root_cause_list, an int32 list.
  EXPECT_TRUE(
      infoblox::api::NumberArrayCondition::descriptor()->FindFieldByName("values")->is_packed());
}

// Unlike the file test, this test does not call LinkFiles. It relies on the generated classes that
// other tests in this binary reference being linked in.
TEST(DiagSchemaFiles, EnumValues) {
  const std::string m = "manage_task_map.", q = "infoblox.api.";
  // NormalCondition.Type and StringCondition.Type share this list. NumberCondition.Type has no
  // MATCH or IEQ, so its numbers shift: GT is 2 here but 1 there.
  const std::vector<std::pair<std::string, int>> text_ops = {
      {"EQ", 0}, {"MATCH", 1}, {"GT", 2}, {"GE", 3}, {"LT", 4}, {"LE", 5}, {"IEQ", 6}};
  // Values are compared as an ordered list of (name, number) pairs, so a renamed, renumbered or
  // reordered value fails. Nested enums use the parent's full name, a dot, then the enum name.
  const std::vector<EnumExpect> enums = {
      {"diag_srv.DiagSrvStatus", {{"DIAG_SRV_SUCCESS", 0}, {"DIAG_SRV_ERROR", 1}}},
      {"diag_srv.DiagSrvCmd", {{"QUERY_DIAG_ROOT_CAUSE", 0}}},
      {m + "FailureLevel",
       {{"NONE_LEVEL", 0}, {"LEVEL_EMERGENCY", 1}, {"LEVEL_IMPORTANT", 2}, {"LEVEL_SLIGHT", 3}}},
      {m + "FailureModel",
       {{"NONE_MODEL", 0},
        {"MODEL_CHASSIS", 1},
        {"MODEL_SENSOR", 2},
        {"MODEL_ROBOT", 3},
        {"MODEL_ARM_TASK_MANAGER", 4},
        {"MODEL_ARM_AND_END_TOOL", 5},
        {"MODEL_SYSTEMD_MONITOR", 6}}},
      {m + "FailureStatus", {{"NONE_STATUS", 0}, {"EXIST_STATUS", 1}, {"RECOVER_STATUS", 2}}},
      {m + "FailureType", {{"HISTORY", 0}, {"CURRENT", 1}}},
      {m + "VisibleLevel", {{"ENGINEER", 0}, {"FAE", 1}}},
      {q + "SortCriteria.Order", {{"ASC", 0}, {"DESC", 1}}},
      {q + "LogicalOperator.Type", {{"AND", 0}, {"OR", 1}}},
      {q + "NormalCondition.Type", text_ops},
      {q + "StringCondition.Type", text_ops},
      {q + "NumberCondition.Type", {{"EQ", 0}, {"GT", 1}, {"GE", 2}, {"LT", 3}, {"LE", 4}}},
      {q + "StringArrayCondition.Type", {{"IN", 0}}},
      {q + "NumberArrayCondition.Type", {{"IN", 0}}},
      {"grpc.gateway.protoc_gen_openapiv2.options.JSONSchema.JSONSchemaSimpleTypes",
       {{"UNKNOWN", 0},
        {"ARRAY", 1},
        {"BOOLEAN", 2},
        {"INTEGER", 3},
        {"NULL", 4},
        {"NUMBER", 5},
        {"OBJECT", 6},
        {"STRING", 7}}},
  };
  // ExpectEnum builds its list from value(i) in declaration order and compares the whole list with
  // one expectation.
  for (const auto& e : enums) schema_table::ExpectEnum(e);
}

// Each rpc with its request, answer, HTTP rule and delete object type.
TEST(DiagSchemaOptions, RecordServiceMethodsCarryHttpRulesAndGormOptions) {
  // If verb is "get" the test expects a get rule; any other verb is checked as a post rule. An
  // empty object_type means the method must carry no gorm method option.
  struct Row {
    std::string name, input, output, verb, path, object_type;
  };
  const std::string m = "manage_task_map.", empty = "google.protobuf.Empty";
  // Both HTTP path prefixes end in a slash, so adding "create" gives the full route, for example
  // "/api/v1/gorm/diag_event_info/create".
  const std::string di = "/api/v1/gorm/diag_event_info/", lt = "/api/v1/gorm/last_diag_event_time/";
  // In each row, input is a short name that gets the package prefix below. Output is already a
  // full name, because the delete rpcs answer with google.protobuf.Empty from outside the package.
  const std::vector<Row> rows = {
      {"CreateDiagEventInfo", "CreateDiagEventInfoReq", m + "CreateDiagEventInfoResp", "post",
       di + "create", ""},
      {"ReadDiagEventInfo", "ReadDiagEventInfoReq", m + "ReadDiagEventInfoResp", "get", di + "read",
       ""},
      {"UpdateDiagEventInfo", "UpdateDiagEventInfoReq", m + "UpdateDiagEventInfoResp", "post",
       di + "update", ""},
      {"DeleteDiagEventInfo", "DeleteDiagEventInfoReq", empty, "post", di + "delete",
       "DiagEventInfo"},
      {"ListDiagEventInfo", "ListDiagEventInfoReq", m + "ListDiagEventInfoResp", "post",
       di + "list", ""},
      {"CreateLastDiagEventTime", "CreateLastDiagEventTimeReq", m + "CreateLastDiagEventTimeResp",
       "post", lt + "create", ""},
      {"ReadLastDiagEventTime", "ReadLastDiagEventTimeReq", m + "ReadLastDiagEventTimeResp", "get",
       lt + "read", ""},
      {"UpdateLastDiagEventTime", "UpdateLastDiagEventTimeReq", m + "UpdateLastDiagEventTimeResp",
       "post", lt + "update", ""},
      {"DeleteLastDiagEventTime", "DeleteLastDiagEventTimeReq", empty, "post", lt + "delete",
       "LastDiagEventTime"},
      {"ListLastDiagEventTime", "ListLastDiagEventTimeReq", m + "ListLastDiagEventTimeResp", "post",
       lt + "list", ""},
  };

  // The streaming flags stay at their false defaults, so every rpc must be unary. Methods are
  // matched by position in the same order as rows.
  schema_table::ServiceExpect service{m + "OperateDiagEventInfoServer", {}};
  for (const auto& r : rows) service.methods.push_back({r.name, m + r.input, r.output});
  schema_table::ExpectService(service);

  // ExpectService's own assertion returns only from that helper, so the service is looked up again
  // here before its options are read.
  const auto* sd = manage_task_map::DiagEventInfo::descriptor()->file()->FindServiceByName(
      "OperateDiagEventInfoServer");
  ASSERT_NE(sd, nullptr);
  // GetExtension on an unset extension gives the default message, whose autogen is false.
  // Expecting true therefore also requires the option to be set.
  EXPECT_TRUE(sd->options().GetExtension(gorm::server).autogen());
  // An ASSERT is used here instead of ExpectService's EXPECT because the loop below calls
  // method(i) by row position, and fewer methods would mean reading out of range.
  ASSERT_EQ(sd->method_count(), static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    const auto& opts = sd->method(static_cast<int>(i))->options();
    // An ASSERT inside the loop returns from the whole test body, so one rpc without an HTTP rule
    // ends the checks for all later rows.
    ASSERT_TRUE(opts.HasExtension(google::api::http));
    const google::api::HttpRule& rule = opts.GetExtension(google::api::http);
    if (r.verb == "get") {
      // pattern_case confirms which oneof arm is set. Calling get() on a post rule returns an
      // empty string rather than failing, so the path check alone could not tell the arms apart.
      EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kGet);
      EXPECT_EQ(rule.get(), r.path);
      EXPECT_EQ(rule.body(), "");
    } else {
      EXPECT_EQ(rule.pattern_case(), google::api::HttpRule::kPost);
      EXPECT_EQ(rule.post(), r.path);
      // A body of "*" maps the whole request message onto the post body. Get rules carry no body.
      EXPECT_EQ(rule.body(), "*");
    }
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    EXPECT_EQ(rule.response_body(), "");
    // Only the delete rows carry a gorm method option.
    EXPECT_EQ(opts.HasExtension(gorm::method), !r.object_type.empty());
    // On rows without the option, GetExtension returns the default message with an empty
    // object_type, which matches the row's "".
    EXPECT_EQ(opts.GetExtension(gorm::method).object_type(), r.object_type);
  }
}

// Only top-level messages of the record file are walked. Nested messages are not checked here.
TEST(DiagSchemaOptions, RecordsAreOrmableWithBinaryPrimaryKey) {
  const auto* file = manage_task_map::DiagEventInfo::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* md = file->message_type(i);
    SCOPED_TRACE(md->full_name());
    // Records are picked by short name. Every other message, including request messages with an id
    // field, must carry no gorm message or field options.
    const bool record = md->name() == "DiagEventInfo" || md->name() == "LastDiagEventTime";
    EXPECT_EQ(md->options().HasExtension(gorm::opts), record);
    // For non-records this reads the default message, whose ormable is false, so both cases
    // compare against the same flag.
    EXPECT_EQ(md->options().GetExtension(gorm::opts).ormable(), record);
    for (int f = 0; f < md->field_count(); ++f) {
      const auto& fo = md->field(f)->options();
      // A key field is one named "id" inside a record message.
      const bool key = record && md->field(f)->name() == "id";
      EXPECT_EQ(fo.HasExtension(gorm::field), key) << md->field(f)->name();
      if (key) {
        const gorm::GormTag& tag = fo.GetExtension(gorm::field).tag();
        // The tag type is compared as an exact string, so any change in spacing or letter case
        // fails.
        EXPECT_EQ(tag.type(), "binary(16);default:(UUID_TO_BIN(UUID()))");
        EXPECT_TRUE(tag.primary_key());
      }
    }
  }
  // The record file carries its ORM settings on messages, fields and the service only, and has no
  // file-level gorm option.
  EXPECT_FALSE(file->options().HasExtension(gorm::file_opts));
}

// Each top-level query-operator message is checked: only the five listed in the map carry an
// openapiv2 schema option, with the mapped description and exactly one type, STRING.
TEST(DiagSchemaOptions, QueryOperatorsCarryOpenApiDescriptions) {
  namespace oa = grpc::gateway::protoc_gen_openapiv2::options;
  // Keys are the messages' short names, because the loop looks them up by md->name().
  const std::map<std::string, std::string> described = {
      {"Sorting", "atlas.api.sorting"},     {"FieldSelection", "atlas.api.field_selection"},
      {"Filtering", "atlas.api.filtering"}, {"Pagination", "atlas.api.paging"},
      {"Searching", "atlas.api.search_by"},
  };
  const auto* file = infoblox::api::Filtering::descriptor()->file();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const auto* md = file->message_type(i);
    SCOPED_TRACE(md->name());
    const auto it = described.find(md->name());
    // ASSERT_EQ ends the whole test at the first message whose option presence is wrong, so later
    // messages in that run are not checked.
    ASSERT_EQ(md->options().HasExtension(oa::openapiv2_schema), it != described.end());
    if (it == described.end()) continue;
    const oa::JSONSchema& js = md->options().GetExtension(oa::openapiv2_schema).json_schema();
    EXPECT_EQ(js.description(), it->second);
    // This is asserted before type(0) is read so that an empty type list does not lead to an
    // out-of-range read.
    ASSERT_EQ(js.type_size(), 1);
    EXPECT_EQ(js.type(0), oa::JSONSchema::STRING);
  }
}

}  // namespace
