// libFuzzer target: what the node takes from the network. A sample's CDR
// body (the bytes after the 4-byte CDR header) goes through Cyclone's
// validation and deserialisation, as the body of a received DATA
// submessage does, and the decoded sample through the layer's conversion
// into the C++ message the node's callbacks see. The first input byte
// picks the type: DiagnosticEvent, TaskCenterFsmStatus, the DiagnosticSrv
// request (what the node receives) and, for the peers' side,
// ExceptionHandle, CurrentFailure and the DiagnosticSrv response. No DDS
// entity is created: nothing is sent anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dds/dds.h"
#include "dds/ddsi/ddsi_cdrstream.h"
#include "dds/ddsi/ddsi_serdata_default.h"
#include "dds/ddsi/q_protocol.h"
#include "quelvar_protocol/msg/current_failure.hpp"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/msg/task_center_fsm_status.hpp"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"

namespace {

struct Kind {
  const rclcpp::TypeSupport* ts;
  ddsi_sertype_default sertype;
  void (*convert)(const rclcpp::TypeSupport&, const void* sample);
};

template <class Msg>
void Convert(const rclcpp::TypeSupport& ts, const void* sample) {
  Msg msg;
  ts.from_sample(sample, &msg);
}

// The parts of Cyclone's default sertype that its stream functions read,
// filled from the type's idlc descriptor.
ddsi_sertype_default SertypeOf(const dds_topic_descriptor_t& d) {
  ddsi_sertype_default st;
  std::memset(&st, 0, sizeof(st));
  st.encoding_format = CDR_ENC_FORMAT_PLAIN;
  st.write_encoding_version = CDR_ENC_VERSION_1;
  st.type.size = d.m_size;
  st.type.align = d.m_align;
  st.type.flagset = d.m_flagset;
  st.type.ops.nops = d.m_nops;
  st.type.ops.ops = const_cast<uint32_t*>(d.m_ops);
  return st;
}

std::vector<Kind>& Kinds() {
  static std::vector<Kind> kinds = [] {
    std::vector<Kind> k;
    auto add = [&](const rclcpp::TypeSupport& ts,
                   void (*convert)(const rclcpp::TypeSupport&, const void*)) {
      k.push_back({&ts, SertypeOf(*ts.descriptor), convert});
    };
    using namespace quelvar_protocol;
    add(rclcpp::get_message_type_support<msg::DiagnosticEvent>(), &Convert<msg::DiagnosticEvent>);
    add(rclcpp::get_message_type_support<msg::TaskCenterFsmStatus>(),
        &Convert<msg::TaskCenterFsmStatus>);
    add(*rclcpp::get_service_type_support<srv::DiagnosticSrv>().request,
        &Convert<srv::DiagnosticSrv::Request>);
    add(rclcpp::get_message_type_support<msg::ExceptionHandle>(), &Convert<msg::ExceptionHandle>);
    add(rclcpp::get_message_type_support<msg::CurrentFailure>(), &Convert<msg::CurrentFailure>);
    add(*rclcpp::get_service_type_support<srv::DiagnosticSrv>().response,
        &Convert<srv::DiagnosticSrv::Response>);
    return k;
  }();
  return kinds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  std::vector<Kind>& kinds = Kinds();
  const Kind& kind = kinds[data[0] % kinds.size()];
  // A copy the validator may rewrite (it byte-swaps in place when asked);
  // little-endian, as every ROS 2 peer here sends.
  std::vector<unsigned char> body(data + 1, data + size);
  body.reserve(body.size() + 8);
  uint32_t actual = 0;
  if (!dds_stream_normalize(body.data(), static_cast<uint32_t>(body.size()), false,
                            CDR_ENC_VERSION_1, &kind.sertype, false, &actual)) {
    return 0;  // refused, as a malformed sample on the wire is
  }
  dds_istream_t is;
  dds_istream_init(&is, actual, body.data(), CDR_ENC_VERSION_1);
  void* sample = std::calloc(1, kind.ts->descriptor->m_size);
  dds_stream_read_sample(&is, sample, &kind.sertype);
  kind.convert(*kind.ts, sample);
  dds_sample_free(sample, kind.ts->descriptor, DDS_FREE_ALL);
  dds_istream_fini(&is);
  return 0;
}
