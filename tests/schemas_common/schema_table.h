// Table-driven checks of registered schema files against the generated
// descriptor pool. Header-only; link the test with the `schema_table`
// target (dc_proto + gtest) and include "schemas_common/schema_table.h".
//
// Every check reports through non-fatal gtest failures that name the file,
// message, field or method concerned, so one table row shows all its
// mismatches at once.
//
// Type spelling used by FieldExpect::type and the rendered descriptors:
//   scalars as written in a schema ("int32", "bytes", "double", ...),
//   messages and enums by full name without leading dot ("utils.UUID"),
//   maps as "map<KEY, VALUE>" ("map<string, infoblox.api.Field>").
// Label spelling used by FieldExpect::label:
//   "" singular, "repeated", "optional" (proto3 optional), "oneof NAME";
//   a map field's label is "" (the map<> type says it all).
//
// Example:
//   schema_table::ExpectFile({"robot/pose.proto", "pose", {}, {"Pose"}, {}, {}});
//   schema_table::ExpectMessage({"pose.Pose", {{"X", 1, "double"}, {"Y", 2, "double"}}});
//   schema_table::ExpectEnum({"diag_srv.DiagSrvCmd", {{"QUERY_DIAG_ROOT_CAUSE", 0}}});
// The file must be linked in (reference one of its generated classes) for
// the pool to find it.
#pragma once

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace schema_table {

// One schema file as registered: import paths and top-level declarations,
// each list in declaration order. Names are short (unqualified).
struct FileExpect {
  std::string file;
  std::string package;
  std::vector<std::string> imports;
  std::vector<std::string> messages;
  std::vector<std::string> enums;
  std::vector<std::string> services;
  std::string syntax = "proto3";
};

// One field of a message, in declaration order.
struct FieldExpect {
  std::string name;
  int number;
  std::string type;
  std::string label = "";
};

// One message by full name: its fields, nested messages and nested enums
// (short names, declaration order). Generated map-entry messages count as
// nested messages, as the descriptor holds them.
struct MessageExpect {
  std::string full_name;
  std::vector<FieldExpect> fields;
  std::vector<std::string> nested_messages = {};
  std::vector<std::string> nested_enums = {};
};

// One enum by full name with its values in declaration order.
struct EnumExpect {
  std::string full_name;
  std::vector<std::pair<std::string, int>> values;
};

struct MethodExpect {
  std::string name;
  std::string input;   // full name
  std::string output;  // full name
  bool client_streaming = false;
  bool server_streaming = false;
};

// One service by full name with its methods in declaration order.
struct ServiceExpect {
  std::string full_name;
  std::vector<MethodExpect> methods;
};

inline const google::protobuf::DescriptorPool* Pool() {
  return google::protobuf::DescriptorPool::generated_pool();
}

// Renders a field's type in the spelling described at the top.
inline std::string TypeOf(const google::protobuf::FieldDescriptor* f) {
  using google::protobuf::FieldDescriptor;
  if (f->is_map()) {
    return "map<" + TypeOf(f->message_type()->map_key()) + ", " +
           TypeOf(f->message_type()->map_value()) + ">";
  }
  switch (f->type()) {
    case FieldDescriptor::TYPE_MESSAGE:
    case FieldDescriptor::TYPE_GROUP:
      return f->message_type()->full_name();
    case FieldDescriptor::TYPE_ENUM:
      return f->enum_type()->full_name();
    default:
      return FieldDescriptor::TypeName(f->type());
  }
}

// Renders a field's label in the spelling described at the top.
inline std::string LabelOf(const google::protobuf::FieldDescriptor* f) {
  if (f->is_map()) return "";
  if (f->is_repeated()) return "repeated";
  if (f->has_optional_keyword()) return "optional";
  if (f->real_containing_oneof() != nullptr) {
    return "oneof " + f->real_containing_oneof()->name();
  }
  return "";
}

template <typename Desc, typename Count, typename At>
std::vector<std::string> Names(const Desc* d, Count count, At at) {
  std::vector<std::string> out;
  for (int i = 0; i < (d->*count)(); ++i) out.push_back((d->*at)(i)->name());
  return out;
}

inline void ExpectFile(const FileExpect& e) {
  SCOPED_TRACE("file " + e.file);
  const auto* fd = Pool()->FindFileByName(e.file);
  ASSERT_NE(fd, nullptr) << e.file << " is not registered";
  EXPECT_EQ(fd->package(), e.package);
  EXPECT_EQ(google::protobuf::FileDescriptor::SyntaxName(fd->syntax()), e.syntax);
  std::vector<std::string> imports;
  for (int i = 0; i < fd->dependency_count(); ++i) imports.push_back(fd->dependency(i)->name());
  EXPECT_EQ(imports, e.imports);
  using FD = google::protobuf::FileDescriptor;
  EXPECT_EQ(Names(fd, &FD::message_type_count, &FD::message_type), e.messages);
  EXPECT_EQ(Names(fd, &FD::enum_type_count, &FD::enum_type), e.enums);
  EXPECT_EQ(Names(fd, &FD::service_count, &FD::service), e.services);
}

inline void ExpectMessage(const MessageExpect& e) {
  SCOPED_TRACE("message " + e.full_name);
  const auto* md = Pool()->FindMessageTypeByName(e.full_name);
  ASSERT_NE(md, nullptr) << e.full_name << " is not registered";
  EXPECT_EQ(md->field_count(), static_cast<int>(e.fields.size())) << "field count";
  for (size_t i = 0; i < e.fields.size(); ++i) {
    const FieldExpect& fe = e.fields[i];
    if (static_cast<int>(i) >= md->field_count()) {
      ADD_FAILURE() << "missing field " << fe.name;
      continue;
    }
    const auto* f = md->field(static_cast<int>(i));
    SCOPED_TRACE("field #" + std::to_string(i) + " " + fe.name);
    EXPECT_EQ(f->name(), fe.name);
    EXPECT_EQ(f->number(), fe.number);
    EXPECT_EQ(TypeOf(f), fe.type);
    EXPECT_EQ(LabelOf(f), fe.label);
  }
  using D = google::protobuf::Descriptor;
  EXPECT_EQ(Names(md, &D::nested_type_count, &D::nested_type), e.nested_messages);
  EXPECT_EQ(Names(md, &D::enum_type_count, &D::enum_type), e.nested_enums);
}

inline void ExpectEnum(const EnumExpect& e) {
  SCOPED_TRACE("enum " + e.full_name);
  const auto* ed = Pool()->FindEnumTypeByName(e.full_name);
  ASSERT_NE(ed, nullptr) << e.full_name << " is not registered";
  std::vector<std::pair<std::string, int>> values;
  for (int i = 0; i < ed->value_count(); ++i) {
    values.emplace_back(ed->value(i)->name(), ed->value(i)->number());
  }
  EXPECT_EQ(values, e.values);
}

inline void ExpectService(const ServiceExpect& e) {
  SCOPED_TRACE("service " + e.full_name);
  const auto* sd = Pool()->FindServiceByName(e.full_name);
  ASSERT_NE(sd, nullptr) << e.full_name << " is not registered";
  EXPECT_EQ(sd->method_count(), static_cast<int>(e.methods.size())) << "method count";
  for (size_t i = 0; i < e.methods.size() && static_cast<int>(i) < sd->method_count(); ++i) {
    const MethodExpect& me = e.methods[i];
    const auto* m = sd->method(static_cast<int>(i));
    SCOPED_TRACE("method #" + std::to_string(i) + " " + me.name);
    EXPECT_EQ(m->name(), me.name);
    EXPECT_EQ(m->input_type()->full_name(), me.input);
    EXPECT_EQ(m->output_type()->full_name(), me.output);
    EXPECT_EQ(m->client_streaming(), me.client_streaming);
    EXPECT_EQ(m->server_streaming(), me.server_streaming);
  }
}

}  // namespace schema_table
