// The process's DDS participant and the endpoints built on it. Internal to
// the layer: nothing outside platform/rclcpp/src includes this.
#ifndef RCLCPP_SRC_DDS_PARTICIPANT_HPP_
#define RCLCPP_SRC_DDS_PARTICIPANT_HPP_

#include <dds/dds.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rclcpp/type_support.hpp"
#include "rmw/types.h"

namespace rclcpp {
namespace detail {

// Where the participant lives, from the environment as rmw_cyclonedds reads
// it. Throws std::runtime_error naming the variable on a bad value.
struct DomainSettings {
  uint32_t domain_id = 0;
  // Loopback-only discovery unless ROS_LOCALHOST_ONLY is "0".
  bool localhost_only = true;
  static DomainSettings from_environment();
};

// Cyclone configuration for loopback-only discovery with room for 32
// processes on one machine.
extern const char* const kLoopbackConfig;

// The configuration the participant's domain is created with: loopback
// mode gives kLoopbackConfig followed by CYCLONEDDS_URI (so it can still
// add peers or tracing, as with rmw_cyclonedds); empty otherwise, leaving
// Cyclone to read CYCLONEDDS_URI itself. Cyclone refuses an interface
// selected twice, so when CYCLONEDDS_URI selects one itself the loopback
// settings leave theirs out and *interface_from_uri is set. `uri_text` is
// CYCLONEDDS_URI's text and the files it names, in lower case (read once
// by the caller).
std::string domain_config(const DomainSettings& settings, const std::string& uri_text,
                          bool* interface_from_uri = nullptr);

// One DDS participant per context, with the graph information that
// ROS 2 tools read from "ros_discovery_info".
class Participant {
 public:
  // enclave goes into the participant's user data as rcl passes it on.
  // Logs where discovery looks. Throws std::runtime_error with the
  // middleware's reason on failure.
  Participant(const DomainSettings& settings, const std::string& enclave);
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  dds_entity_t handle() const { return participant_; }
  uint32_t domain_id() const { return domain_id_; }
  // The participant that carries the service servers, made with the first
  // one: a second Cyclone domain of this process that appears on the ROS
  // domain, so that requests arrive on sockets and a receive thread of
  // their own, which a flood on the node's topics does not fill. Its
  // endpoints are listed under their nodes in this participant's graph
  // information. Throws RCLError ("could not create <what>: ...").
  dds_entity_t service_handle(const char* what);

  uint64_t add_node(const std::string& node_namespace, const std::string& node_name);
  void remove_node(uint64_t node_id);
  void add_endpoint(uint64_t node_id, dds_entity_t entity, bool is_reader);
  void remove_endpoint(uint64_t node_id, dds_entity_t entity, bool is_reader);

  // "clientid=<id>;" for the user data of a new client's request writer and
  // reply reader: the participant's GUID prefix and a per-participant
  // counter, written as rmw_cyclonedds writes them.
  std::string next_client_user_data();

 private:
  struct NodeEntry {
    std::string ns;
    std::string name;
    std::vector<dds_guid_t> readers;
    std::vector<dds_guid_t> writers;
  };
  void publish_graph_locked();

  DomainSettings settings_;
  std::string enclave_;
  std::string uri_text_;
  std::string trace_file_;  // where CYCLONEDDS_URI sends Cyclone's trace, if a file
  uint32_t domain_id_ = 0;
  dds_entity_t domain_ = 0;  // set only when this participant created the domain
  dds_entity_t participant_ = 0;
  std::mutex service_mutex_;
  dds_entity_t service_domain_ = 0;  // as domain_
  dds_entity_t service_participant_ = 0;
  dds_entity_t info_writer_ = 0;
  dds_guid_t guid_{};
  std::mutex mutex_;
  uint64_t next_node_id_ = 1;
  uint32_t next_client_id_ = 1;
  std::map<uint64_t, NodeEntry> nodes_;
};

// DDS QoS for a ROS QoS profile, mapped as rmw_cyclonedds does: system
// defaults become keep-last (depth 1 when unset), reliable, volatile, and
// writers never dispose their instances. Throws
// std::runtime_error("unsupported history depth") for depths that do not fit.
dds_qos_t* create_endpoint_qos(const rmw_qos_profile_t& profile);

// Which of a context's participants an endpoint is made on.
enum class EndpointHost { kNode, kServices };

// A DDS writer of one ROS type on one DDS topic.
class DdsWriter {
 public:
  // user_data, when not empty, is set in the writer's QoS.
  DdsWriter(const std::shared_ptr<Participant>& participant, uint64_t node_id,
            const TypeSupport& ts, const std::string& dds_topic, const rmw_qos_profile_t& qos,
            const char* what, const std::string& user_data = std::string(),
            EndpointHost host = EndpointHost::kNode);
  ~DdsWriter();
  DdsWriter(const DdsWriter&) = delete;
  DdsWriter& operator=(const DdsWriter&) = delete;

  // Writes one message; header16, when given, overwrites the sample's first
  // 16 bytes (the request header of service types). Inside an executor
  // callback the write joins the others of that callback and all go out
  // together when it returns; elsewhere it goes out at once.
  void write(const void* msg, const void* header16 = nullptr);
  dds_instance_handle_t instance_handle() const;
  size_t matched_count() const;
  dds_entity_t handle() const { return writer_; }

 private:
  std::shared_ptr<Participant> participant_;
  uint64_t node_id_;
  const TypeSupport& ts_;
  dds_entity_t topic_ = 0;
  dds_entity_t writer_ = 0;
};

// A DDS reader of one ROS type on one DDS topic. The data callback runs on
// the middleware's thread: with filling false for the first sample after
// begin_take(), with filling true once the samples waiting reach a quarter
// of a keep-last depth (left waiting much longer, later samples would push
// out older ones).
class DdsReader {
 public:
  DdsReader(const std::shared_ptr<Participant>& participant, uint64_t node_id,
            const TypeSupport& ts, const std::string& dds_topic, const rmw_qos_profile_t& qos,
            const char* what, std::function<void(bool filling)> on_data,
            const std::string& user_data = std::string(), EndpointHost host = EndpointHost::kNode);
  ~DdsReader();
  DdsReader(const DdsReader&) = delete;
  DdsReader& operator=(const DdsReader&) = delete;

  // Takes the next valid sample and passes it to f while it is on loan.
  // False when nothing is left.
  bool take_one(const std::function<void(const void* sample)>& f);
  bool take_one(const std::function<void(const void* sample, const dds_sample_info_t& info)>& f);
  // Takes every valid sample waiting, in order, passing each to f while it
  // is on loan, looking at no more than `most` samples (0: no limit).
  // Returns how many it looked at, valid or not.
  size_t take_all(const std::function<void(const void* sample, const dds_sample_info_t& info)>& f,
                  size_t most = 0);
  dds_entity_t handle() const { return reader_; }
  size_t matched_count() const;
  const TypeSupport& type_support() const { return ts_; }
  // The depth of the reader's keep-last history as the middleware applied
  // it; 0 for keep-all.
  size_t keep_last_depth() const;

  // Clears has_data and the count of waiting samples; called before taking.
  void begin_take() {
    has_data.store(false);
    waiting_.store(0, std::memory_order_relaxed);
  }

  // Set by the data callback, cleared before a take: an executor's hint.
  // on_data runs only when the data callback sets it (or the reader is
  // filling up), so one burst of samples wakes once.
  std::atomic_bool has_data{true};
  // Steady-clock nanoseconds at which has_data was last set.
  std::atomic<int64_t> data_since_ns{0};

 private:
  static void on_data_available(dds_entity_t reader, void* arg);

  std::shared_ptr<Participant> participant_;
  uint64_t node_id_;
  const TypeSupport& ts_;
  std::function<void(bool filling)> on_data_;
  // Samples arrived since begin_take(), and the count that means filling.
  std::atomic<uint32_t> waiting_{0};
  uint32_t filling_at_;
  dds_entity_t topic_ = 0;
  dds_entity_t reader_ = 0;
};

// The value of "clientid=...;" in the user data of a matched endpoint
// (rmw_cyclonedds clients set it on their request writer and reply
// reader); empty when absent.
std::string matched_publication_client_id(dds_entity_t reader, dds_instance_handle_t publication);
// Waits up to timeout until writer has matched a reader whose user data
// carries client_id.
bool wait_for_matched_client_reader(dds_entity_t writer, const std::string& client_id,
                                    std::chrono::milliseconds timeout);

// The 16 bytes in front of every request and reply.
struct RequestHeader {
  uint64_t client_id;
  int64_t sequence;
};

}  // namespace detail
}  // namespace rclcpp

#endif  // RCLCPP_SRC_DDS_PARTICIPANT_HPP_
