#include "dds_participant.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ParticipantEntitiesInfo.h"
#include "rclcpp/detail/executable.hpp"
#include "rclcpp/detail/library_log.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/logging.hpp"

namespace rclcpp {
namespace detail {

const char* const kLoopbackConfig =
    "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
    "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
    "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>32</MaxAutoParticipantIndex>"
    "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";

namespace {

// Cyclone's port mapping leaves no room for higher domain ids.
constexpr unsigned long kMaxDomainId = 232;

// The process-internal id of the services' domain is this plus the ROS
// domain id: above every ROS domain id, one per ROS domain.
constexpr uint32_t kServiceDomainBase = 0x40000000u;

std::string dds_error(const char* what, dds_return_t rc) {
  return std::string(what) + ": " + dds_strretcode(rc);
}

void set_xcdr1(dds_qos_t* qos) {
  dds_data_representation_id_t xcdr1 = DDS_DATA_REPRESENTATION_XCDR1;
  dds_qset_data_representation(qos, 1, &xcdr1);
}

const char* cyclonedds_uri() {
  const char* uri = std::getenv("CYCLONEDDS_URI");
  return (uri != nullptr && *uri != '\0') ? uri : nullptr;
}

// CYCLONEDDS_URI, inline XML and the files it names.
std::string uri_config_raw(const std::string& uri) {
  std::string text = uri;
  std::stringstream items(uri);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t start = item.find_first_not_of(" \t\n");
    if (start == std::string::npos || item[start] == '<') continue;
    std::string path = item.substr(start, item.find_last_not_of(" \t\n") + 1 - start);
    if (path.compare(0, 7, "file://") == 0) path.erase(0, 7);
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    text += content.str();
  }
  return text;
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The file the configuration sends Cyclone's trace to, as written there;
// empty when it traces to the console or not at all. The last setting
// counts, and Cyclone's default file is "cyclonedds.log".
std::string trace_file(const std::string& raw) {
  static const std::regex kOutput(R"(<outputfile>\s*([^<]*?)\s*</outputfile>)", std::regex::icase);
  static const std::regex kVerbosity(R"(<verbosity>\s*([^<]*?)\s*</verbosity>)", std::regex::icase);
  static const std::regex kCategory(R"(<category>\s*[^<\s])", std::regex::icase);
  auto last = [&raw](const std::regex& re) {
    std::string value;
    for (auto it = std::sregex_iterator(raw.begin(), raw.end(), re); it != std::sregex_iterator();
         ++it) {
      value = (*it)[1];
    }
    return value;
  };
  const std::string verbosity = lower_case(last(kVerbosity));
  const bool traces =
      (!verbosity.empty() && verbosity != "none") || std::regex_search(raw, kCategory);
  if (!traces) return {};
  const std::string file = last(kOutput);
  const std::string lower = lower_case(file);
  if (lower == "stderr" || lower == "stdout") return {};
  return file.empty() ? "cyclonedds.log" : file;
}

// Whether the configuration selects a network interface; this covers
// NetworkInterface and the older NetworkInterfaceAddress.
bool selects_interface(const std::string& config_text) {
  return config_text.find("<networkinterface") != std::string::npos;
}

// Whether the configuration sends Cyclone's trace to stderr or stdout.
bool traces_to_console(const std::string& config_text) {
  static const std::regex kConsoleTrace(R"(<outputfile>\s*std(err|out)\s*</outputfile>)");
  return std::regex_search(config_text, kConsoleTrace);
}

}  // namespace

DomainSettings DomainSettings::from_environment() {
  DomainSettings s;
  const char* id = std::getenv("ROS_DOMAIN_ID");
  if (id != nullptr && *id != '\0') {
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(id, &end, 0);
    if (errno != 0 || end == id || *end != '\0' || id[0] == '-' || v > kMaxDomainId) {
      throw std::runtime_error(std::string("ROS_DOMAIN_ID '") + id +
                               "' is not a domain id from 0 to " + std::to_string(kMaxDomainId));
    }
    s.domain_id = static_cast<uint32_t>(v);
  }
  const char* local = std::getenv("ROS_LOCALHOST_ONLY");
  s.localhost_only = !(local != nullptr && std::strcmp(local, "0") == 0);
  return s;
}

std::string domain_config(const DomainSettings& settings, const std::string& uri_text,
                          bool* interface_from_uri) {
  if (interface_from_uri != nullptr) *interface_from_uri = false;
  if (!settings.localhost_only) return std::string();
  std::string config = kLoopbackConfig;
  const char* uri = cyclonedds_uri();
  if (uri == nullptr) return config;
  if (selects_interface(uri_text)) {
    const size_t from = config.find("<Interfaces>");
    const std::string end = "</Interfaces>";
    config.erase(from, config.find(end) + end.size() - from);
    if (interface_from_uri != nullptr) *interface_from_uri = true;
  }
  // Later fragments override earlier ones.
  return config + "," + uri;
}

Participant::Participant(const DomainSettings& settings, const std::string& enclave)
    : settings_(settings), enclave_(enclave), domain_id_(settings.domain_id) {
  // Before Cyclone's first line: a refused interface is logged while the
  // domain is made.
  const char* uri = cyclonedds_uri();
  const std::string uri_raw = uri != nullptr ? uri_config_raw(uri) : std::string();
  // Cyclone reads element names in any case.
  uri_text_ = lower_case(uri_raw);
  trace_file_ = trace_file(uri_raw);
  const std::string& uri_text = uri_text_;
  route_dds_log(traces_to_console(uri_text));
  bool interface_from_uri = false;
  if (settings.localhost_only) {
    dds_entity_t d = dds_create_domain(
        domain_id_, domain_config(settings, uri_text, &interface_from_uri).c_str());
    if (d >= 0) {
      domain_ = d;
    } else if (d != DDS_RETCODE_PRECONDITION_NOT_MET) {  // already exists in this process: share it
      throw std::runtime_error(dds_error(
          cyclonedds_uri() != nullptr
              ? "could not create DDS domain from the loopback settings and CYCLONEDDS_URI"
              : "could not create DDS domain",
          d));
    }
  }
  dds_qos_t* qos = dds_create_qos();
  const std::string user_data = "enclave=" + enclave + ";";
  dds_qset_userdata(qos, user_data.data(), user_data.size());
  participant_ = dds_create_participant(domain_id_, qos, nullptr);
  dds_delete_qos(qos);
  if (participant_ < 0) {
    dds_return_t rc = participant_;
    if (domain_ > 0) dds_delete(domain_);
    throw std::runtime_error(dds_error("could not create DDS participant", rc));
  }
  dds_get_guid(participant_, &guid_);
  // Cyclone fixes a writer's batching when the writer is made, from the
  // setting of its domain, which exists from here on: switch it on before
  // the first writer (see DdsWriter).
  dds_write_set_batch(true);

  dds_entity_t topic =
      dds_create_topic(participant_, &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc,
                       "ros_discovery_info", nullptr, nullptr);
  if (topic >= 0) {
    dds_qos_t* wq = dds_create_qos();
    dds_qset_reliability(wq, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
    dds_qset_durability(wq, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_history(wq, DDS_HISTORY_KEEP_LAST, 1);
    dds_qset_writer_data_lifecycle(wq, false);
    set_xcdr1(wq);
    info_writer_ = dds_create_writer(participant_, topic, wq, nullptr);
    dds_delete_qos(wq);
  }
  // The graph information only serves ROS 2 tools; the node works without it.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publish_graph_locked();
  }
  // A ROS 2 node on its defaults discovers over the network interfaces: say
  // which side of that this process is on.
  if (interface_from_uri) {
    RCLCPP_INFO(rclcpp::get_logger("rclcpp"),
                "DDS discovery on the network interface CYCLONEDDS_URI selects, without multicast "
                "(domain %u); set "
                "ROS_LOCALHOST_ONLY=0 to apply CYCLONEDDS_URI alone",
                static_cast<unsigned>(domain_id_));
  } else if (settings.localhost_only) {
    RCLCPP_INFO(
        rclcpp::get_logger("rclcpp"),
        "DDS discovery on loopback only (domain %u); set ROS_LOCALHOST_ONLY=0 to discover over the "
        "network interfaces",
        static_cast<unsigned>(domain_id_));
  } else {
    RCLCPP_INFO(rclcpp::get_logger("rclcpp"),
                "DDS discovery over the network interfaces (domain %u%s); set "
                "ROS_LOCALHOST_ONLY=1 to keep it on loopback",
                static_cast<unsigned>(domain_id_),
                cyclonedds_uri() != nullptr ? ", CYCLONEDDS_URI applies" : "");
  }
}

Participant::~Participant() {
  // Every endpoint holds this object, so none is left on either participant.
  if (service_participant_ > 0) dds_delete(service_participant_);
  if (service_domain_ > 0) dds_delete(service_domain_);
  dds_delete(participant_);
  if (domain_ > 0) dds_delete(domain_);
}

dds_entity_t Participant::service_handle(const char* what) {
  std::lock_guard<std::mutex> lock(service_mutex_);
  if (service_participant_ > 0) return service_participant_;
  auto fail = [what](dds_return_t rc) {
    return exceptions::RCLError(std::string("could not create ") + what +
                                ": services' DDS participant: " + dds_strretcode(rc));
  };
  // The node's configuration, then the ROS domain for discovery and ports.
  // Outside loopback mode Cyclone would read CYCLONEDDS_URI itself; a
  // configuration given here replaces that, so it comes first.
  std::string config;
  if (settings_.localhost_only) {
    config = domain_config(settings_, uri_text_);
  } else if (const char* uri = cyclonedds_uri()) {
    config = uri;
  }
  if (!config.empty()) config += ",";
  config += "<CycloneDDS><Domain Id=\"any\"><Discovery><ExternalDomainId>" +
            std::to_string(domain_id_) + "</ExternalDomainId></Discovery>";
  // Two domains writing one trace file overwrite each other's lines.
  if (!trace_file_.empty())
    config += "<Tracing><OutputFile>" + trace_file_ + ".services</OutputFile></Tracing>";
  config += "</Domain></CycloneDDS>";
  const uint32_t id = kServiceDomainBase + domain_id_;
  dds_entity_t d = dds_create_domain(id, config.c_str());
  if (d >= 0) {
    service_domain_ = d;
  } else if (d != DDS_RETCODE_PRECONDITION_NOT_MET) {  // another context's: share it
    throw fail(d);
  }
  dds_qos_t* qos = dds_create_qos();
  const std::string user_data = "enclave=" + enclave_ + ";";
  dds_qset_userdata(qos, user_data.data(), user_data.size());
  dds_entity_t pp = dds_create_participant(id, qos, nullptr);
  dds_delete_qos(qos);
  if (pp < 0) {
    if (service_domain_ > 0) dds_delete(service_domain_);
    service_domain_ = 0;
    throw fail(pp);
  }
  // Batching is read per domain when a writer is made (see DdsWriter).
  dds_write_set_batch(true);
  service_participant_ = pp;
  return pp;
}

uint64_t Participant::add_node(const std::string& node_namespace, const std::string& node_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t id = next_node_id_++;
  nodes_[id] = NodeEntry{node_namespace, node_name, {}, {}};
  publish_graph_locked();
  return id;
}

void Participant::remove_node(uint64_t node_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  nodes_.erase(node_id);
  publish_graph_locked();
}

void Participant::add_endpoint(uint64_t node_id, dds_entity_t entity, bool is_reader) {
  dds_guid_t g;
  if (dds_get_guid(entity, &g) < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  (is_reader ? it->second.readers : it->second.writers).push_back(g);
  publish_graph_locked();
}

void Participant::remove_endpoint(uint64_t node_id, dds_entity_t entity, bool is_reader) {
  dds_guid_t g;
  if (dds_get_guid(entity, &g) < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return;
  auto& v = is_reader ? it->second.readers : it->second.writers;
  for (auto i = v.begin(); i != v.end(); ++i) {
    if (std::memcmp(i->v, g.v, sizeof g.v) == 0) {
      v.erase(i);
      break;
    }
  }
  publish_graph_locked();
}

std::string Participant::next_client_user_data() {
  uint32_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = next_client_id_++;
  }
  // 16 bytes: the GUID prefix, then the counter big-endian; hex without
  // leading zeros, dot-separated, the first byte padded to two places with a
  // space (the text rmw_cyclonedds writes).
  unsigned char id[16];
  std::memcpy(id, guid_.v, 12);
  for (int i = 0; i < 4; ++i) id[12 + i] = static_cast<unsigned char>(n >> (24 - 8 * i));
  std::string out = "clientid=";
  char part[8];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%2x" : ".%x", static_cast<unsigned>(id[i]));
    out += part;
  }
  out += ';';
  return out;
}

void Participant::publish_graph_locked() {
  if (info_writer_ <= 0) return;
  using Gid = rmw_dds_common_msg_dds__Gid_;
  using NodeInfo = rmw_dds_common_msg_dds__NodeEntitiesInfo_;
  auto to_gid = [](const dds_guid_t& g) {
    Gid out;
    std::memset(&out, 0, sizeof out);
    std::memcpy(out.data, g.v, sizeof g.v);
    return out;
  };
  std::vector<NodeInfo> infos(nodes_.size());
  std::vector<std::vector<Gid>> gids;
  gids.reserve(nodes_.size() * 2);
  size_t i = 0;
  for (const auto& kv : nodes_) {
    NodeInfo& ni = infos[i++];
    std::memset(&ni, 0, sizeof ni);
    std::strncpy(ni.node_namespace, kv.second.ns.c_str(), sizeof ni.node_namespace - 1);
    std::strncpy(ni.node_name, kv.second.name.c_str(), sizeof ni.node_name - 1);
    gids.emplace_back();
    for (const auto& g : kv.second.readers) gids.back().push_back(to_gid(g));
    ni.reader_gid_seq._length = ni.reader_gid_seq._maximum =
        static_cast<uint32_t>(gids.back().size());
    ni.reader_gid_seq._buffer = gids.back().data();
    gids.emplace_back();
    for (const auto& g : kv.second.writers) gids.back().push_back(to_gid(g));
    ni.writer_gid_seq._length = ni.writer_gid_seq._maximum =
        static_cast<uint32_t>(gids.back().size());
    ni.writer_gid_seq._buffer = gids.back().data();
  }
  rmw_dds_common_msg_dds__ParticipantEntitiesInfo_ msg;
  std::memset(&msg, 0, sizeof msg);
  msg.gid = to_gid(guid_);
  msg.node_entities_info_seq._length = msg.node_entities_info_seq._maximum =
      static_cast<uint32_t>(infos.size());
  msg.node_entities_info_seq._buffer = infos.data();
  dds_write(info_writer_, &msg);
  dds_write_flush(info_writer_);  // writers batch (see DdsWriter)
}

dds_qos_t* create_endpoint_qos(const rmw_qos_profile_t& p) {
  dds_qos_t* qos = dds_create_qos();
  // A deleted writer would otherwise hand every reader an invalid sample.
  dds_qset_writer_data_lifecycle(qos, false);
  switch (p.history) {
    case RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_HISTORY_KEEP_LAST:
      if (p.depth == RMW_QOS_POLICY_DEPTH_SYSTEM_DEFAULT) {
        dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
      } else if (p.depth > static_cast<size_t>(INT32_MAX)) {
        dds_delete_qos(qos);
        throw std::runtime_error("unsupported history depth");
      } else {
        dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, static_cast<int32_t>(p.depth));
      }
      break;
    case RMW_QOS_POLICY_HISTORY_KEEP_ALL:
      dds_qset_history(qos, DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
      break;
    default:
      break;
  }
  switch (p.reliability) {
    case RMW_QOS_POLICY_RELIABILITY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_RELIABILITY_RELIABLE:
      dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
      break;
    case RMW_QOS_POLICY_RELIABILITY_BEST_EFFORT:
      dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
      break;
    default:
      break;
  }
  switch (p.durability) {
    case RMW_QOS_POLICY_DURABILITY_SYSTEM_DEFAULT:
    case RMW_QOS_POLICY_DURABILITY_VOLATILE:
      dds_qset_durability(qos, DDS_DURABILITY_VOLATILE);
      break;
    case RMW_QOS_POLICY_DURABILITY_TRANSIENT_LOCAL:
      dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
      break;
    default:
      break;
  }
  set_xcdr1(qos);
  return qos;
}

namespace {

// Creates the topic and a reader or writer on it; throws "could not create
// <what>: <reason>".
dds_entity_t make_topic(dds_entity_t pp, const TypeSupport& ts, const std::string& name,
                        const char* what) {
  dds_entity_t t = dds_create_topic(pp, ts.descriptor, name.c_str(), nullptr, nullptr);
  if (t < 0)
    throw exceptions::RCLError(std::string("could not create ") + what + ": " + dds_strretcode(t));
  return t;
}

dds_qos_t* make_qos_or_throw(const rmw_qos_profile_t& qos, const char* what) {
  try {
    return create_endpoint_qos(qos);
  } catch (const std::exception& e) {
    throw exceptions::RCLError(std::string("could not create ") + what + ": " + e.what());
  }
}

}  // namespace

namespace {

// Writers whose batched writes wait for the end of the callback running on
// this thread.
thread_local std::vector<dds_entity_t> unflushed_writers;

void flush_unflushed_writers() {
  for (dds_entity_t w : unflushed_writers) dds_write_flush(w);
  unflushed_writers.clear();
}

}  // namespace

DdsWriter::DdsWriter(const std::shared_ptr<Participant>& participant, uint64_t node_id,
                     const TypeSupport& ts, const std::string& dds_topic,
                     const rmw_qos_profile_t& qos, const char* what, const std::string& user_data,
                     EndpointHost host)
    : participant_(participant), node_id_(node_id), ts_(ts) {
  const dds_entity_t pp =
      host == EndpointHost::kServices ? participant_->service_handle(what) : participant_->handle();
  dds_qos_t* q = make_qos_or_throw(qos, what);
  if (!user_data.empty()) dds_qset_userdata(q, user_data.data(), user_data.size());
  topic_ = make_topic(pp, ts, dds_topic, what);
  writer_ = dds_create_writer(pp, topic_, q, nullptr);
  dds_delete_qos(q);
  if (writer_ < 0) {
    dds_return_t rc = writer_;
    dds_delete(topic_);
    throw exceptions::RCLError(std::string("could not create ") + what + ": " + dds_strretcode(rc));
  }
  // Writes collect in the writer's packet until flushed: a callback's
  // writes leave in as few packets as fit, still each reliable and in
  // order. The switch is per domain and read when a writer is made (the
  // participant sets it before its first writer), so each write here is
  // flushed, and the layer's other writer too.
  add_callback_end_hook(&flush_unflushed_writers);
  participant_->add_endpoint(node_id_, writer_, false);
}

DdsWriter::~DdsWriter() {
  dds_write_flush(writer_);
  participant_->remove_endpoint(node_id_, writer_, false);
  dds_delete(writer_);
  dds_delete(topic_);
}

void DdsWriter::write(const void* msg, const void* header16) {
  const size_t size = ts_.descriptor->m_size;
  alignas(std::max_align_t) unsigned char local[512];
  std::unique_ptr<unsigned char[]> heap;
  unsigned char* sample = local;
  if (size > sizeof local) {
    heap.reset(new unsigned char[size]);
    sample = heap.get();
  }
  std::memset(sample, 0, size);
  ts_.to_sample(msg, sample);
  if (header16 != nullptr) std::memcpy(sample, header16, sizeof(RequestHeader));
  dds_return_t rc = dds_write(writer_, sample);
  if (rc < 0)
    throw std::runtime_error(std::string("failed to publish message: ") + dds_strretcode(rc));
  if (!in_executor_callback()) {
    dds_write_flush(writer_);
  } else if (std::find(unflushed_writers.begin(), unflushed_writers.end(), writer_) ==
             unflushed_writers.end()) {
    unflushed_writers.push_back(writer_);
  }
}

dds_instance_handle_t DdsWriter::instance_handle() const {
  dds_instance_handle_t h = 0;
  dds_get_instance_handle(writer_, &h);
  return h;
}

size_t DdsWriter::matched_count() const {
  dds_publication_matched_status_t st;
  if (dds_get_publication_matched_status(writer_, &st) < 0) return 0;
  return st.current_count;
}

namespace {

// Waiting samples from which a reader counts as filling up: a quarter of a
// keep-last depth leaves room for three times as many before the oldest
// are pushed out. Keep-all readers lose nothing by waiting.
uint32_t filling_threshold(const rmw_qos_profile_t& qos) {
  constexpr uint32_t kKeepAll = 256;
  if (qos.history == RMW_QOS_POLICY_HISTORY_KEEP_ALL) return kKeepAll;
  if (qos.depth == RMW_QOS_POLICY_DEPTH_SYSTEM_DEFAULT) return 1;
  return static_cast<uint32_t>(std::clamp<size_t>(qos.depth / 4, 1, kKeepAll));
}

}  // namespace

DdsReader::DdsReader(const std::shared_ptr<Participant>& participant, uint64_t node_id,
                     const TypeSupport& ts, const std::string& dds_topic,
                     const rmw_qos_profile_t& qos, const char* what,
                     std::function<void(bool filling)> on_data, const std::string& user_data,
                     EndpointHost host)
    : participant_(participant),
      node_id_(node_id),
      ts_(ts),
      on_data_(std::move(on_data)),
      filling_at_(filling_threshold(qos)) {
  const dds_entity_t pp =
      host == EndpointHost::kServices ? participant_->service_handle(what) : participant_->handle();
  dds_qos_t* q = make_qos_or_throw(qos, what);
  if (!user_data.empty()) dds_qset_userdata(q, user_data.data(), user_data.size());
  topic_ = make_topic(pp, ts, dds_topic, what);
  dds_listener_t* listener = dds_create_listener(this);
  dds_lset_data_available(listener, &DdsReader::on_data_available);
  reader_ = dds_create_reader(pp, topic_, q, listener);
  dds_delete_listener(listener);
  dds_delete_qos(q);
  if (reader_ < 0) {
    dds_return_t rc = reader_;
    dds_delete(topic_);
    throw exceptions::RCLError(std::string("could not create ") + what + ": " + dds_strretcode(rc));
  }
  participant_->add_endpoint(node_id_, reader_, true);
}

DdsReader::~DdsReader() {
  participant_->remove_endpoint(node_id_, reader_, true);
  // Deleting the reader waits for a data callback in progress.
  dds_delete(reader_);
  dds_delete(topic_);
}

void DdsReader::on_data_available(dds_entity_t, void* arg) {
  auto* self = static_cast<DdsReader*>(arg);
  // Cyclone calls this once per sample, never for one reader at once.
  const uint32_t waiting = self->waiting_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (self->has_data.exchange(true)) {
    if (waiting == self->filling_at_ && self->on_data_) self->on_data_(true);
    return;
  }
  self->data_since_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
  if (self->on_data_) self->on_data_(waiting >= self->filling_at_);
}

namespace {

// Samples taken at a time by take_all.
constexpr size_t kTakeChunk = 64;

// Hands borrowed samples back to the reader however the take loop is left.
struct LoanReturn {
  dds_entity_t reader;
  void** samples;
  dds_return_t count;
  ~LoanReturn() { dds_return_loan(reader, samples, count); }
};

}  // namespace

bool DdsReader::take_one(const std::function<void(const void* sample)>& f) {
  return take_one([&f](const void* sample, const dds_sample_info_t&) { f(sample); });
}

bool DdsReader::take_one(
    const std::function<void(const void* sample, const dds_sample_info_t& info)>& f) {
  for (;;) {
    // Room for as many as take_all takes: Cyclone 0.10 fills the sample
    // array up to the size of the reader's cached loan, which an earlier
    // take_all made that large, however few samples are asked for.
    void* samples[kTakeChunk] = {nullptr};
    dds_sample_info_t info;
    dds_return_t n = dds_take(reader_, samples, &info, 1, 1);
    if (n <= 0) return false;
    const LoanReturn loan{reader_, samples, n};
    if (info.valid_data) {
      f(samples[0], info);
      return true;
    }
  }
}

size_t DdsReader::take_all(
    const std::function<void(const void* sample, const dds_sample_info_t& info)>& f, size_t most) {
  size_t seen = 0;
  for (;;) {
    void* samples[kTakeChunk] = {nullptr};
    dds_sample_info_t infos[kTakeChunk];
    size_t chunk = kTakeChunk;
    if (most > 0) {
      if (seen >= most) return seen;
      chunk = std::min(chunk, most - seen);
    }
    dds_return_t n = dds_take(reader_, samples, infos, chunk, static_cast<uint32_t>(chunk));
    if (n <= 0) return seen;
    const LoanReturn loan{reader_, samples, n};
    seen += static_cast<size_t>(n);
    for (dds_return_t i = 0; i < n; ++i) {
      if (infos[i].valid_data) f(samples[i], infos[i]);
    }
    if (static_cast<size_t>(n) < chunk) return seen;
  }
}

size_t DdsReader::matched_count() const {
  dds_subscription_matched_status_t st;
  if (dds_get_subscription_matched_status(reader_, &st) < 0) return 0;
  return st.current_count;
}

size_t DdsReader::keep_last_depth() const {
  dds_qos_t* qos = dds_create_qos();
  dds_history_kind_t kind = DDS_HISTORY_KEEP_ALL;
  int32_t depth = 0;
  const bool got =
      dds_get_qos(reader_, qos) == DDS_RETCODE_OK && dds_qget_history(qos, &kind, &depth);
  dds_delete_qos(qos);
  return got && kind == DDS_HISTORY_KEEP_LAST && depth > 0 ? static_cast<size_t>(depth) : 0;
}

namespace {

std::string client_id_of(const dds_builtintopic_endpoint_t* ep) {
  if (ep == nullptr) return {};
  void* data = nullptr;
  size_t size = 0;
  std::string id;
  if (dds_qget_userdata(ep->qos, &data, &size) && data != nullptr) {
    std::string ud(static_cast<const char*>(data), size);
    static const std::string key = "clientid=";
    size_t at = ud.find(key);
    if (at != std::string::npos && (at == 0 || ud[at - 1] == ';')) {
      size_t end = ud.find(';', at);
      id = ud.substr(at + key.size(),
                     end == std::string::npos ? std::string::npos : end - at - key.size());
    }
  }
  dds_free(data);
  return id;
}

}  // namespace

std::string matched_publication_client_id(dds_entity_t reader, dds_instance_handle_t publication) {
  dds_builtintopic_endpoint_t* ep = dds_get_matched_publication_data(reader, publication);
  std::string id = client_id_of(ep);
  if (ep != nullptr) dds_builtintopic_free_endpoint(ep);
  return id;
}

bool wait_for_matched_client_reader(dds_entity_t writer, const std::string& client_id,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    dds_instance_handle_t handles[64];
    dds_return_t n = dds_get_matched_subscriptions(writer, handles, 64);
    for (dds_return_t i = 0; i < n && i < 64; ++i) {
      dds_builtintopic_endpoint_t* ep = dds_get_matched_subscription_data(writer, handles[i]);
      bool same = client_id_of(ep) == client_id;
      if (ep != nullptr) dds_builtintopic_free_endpoint(ep);
      if (same) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace detail
}  // namespace rclcpp
