// Publishers, subscriptions, services and clients on top of the DDS
// readers and writers.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dds_participant.hpp"
#include "rclcpp/client.hpp"
#include "rclcpp/exceptions.hpp"
#include "rclcpp/publisher.hpp"
#include "rclcpp/service.hpp"
#include "rclcpp/subscription.hpp"

namespace rclcpp {

namespace {

std::string topic_dds_name(const std::string& resolved) { return "rt" + resolved; }

std::shared_ptr<detail::Participant> participant_of(
    const node_interfaces::NodeBaseInterface::SharedPtr& node) {
  if (!node) throw std::invalid_argument("node is null");
  return node->get_participant();
}

}  // namespace

// ---------------------------------------------------------------- publisher

PublisherBase::PublisherBase(const node_interfaces::NodeBaseInterface::SharedPtr& node,
                             const TypeSupport& type_support, const std::string& topic,
                             const QoS& qos)
    : topic_(node->resolve_topic_or_service_name(topic, false)) {
  writer_ = std::make_unique<detail::DdsWriter>(participant_of(node), node->get_graph_id(),
                                                type_support, topic_dds_name(topic_),
                                                qos.get_rmw_qos_profile(), "publisher");
}

PublisherBase::~PublisherBase() = default;

const char* PublisherBase::get_topic_name() const { return topic_.c_str(); }

size_t PublisherBase::get_subscription_count() const { return writer_->matched_count(); }

void PublisherBase::publish_erased(const void* msg) { writer_->write(msg); }

// ------------------------------------------------------------- subscription

SubscriptionBase::SubscriptionBase(const node_interfaces::NodeBaseInterface::SharedPtr& node,
                                   const TypeSupport& type_support, const std::string& topic,
                                   const QoS& qos)
    : topic_(node->resolve_topic_or_service_name(topic, false)), qos_(qos) {
  reader_ = std::make_unique<detail::DdsReader>(
      participant_of(node), node->get_graph_id(), type_support, topic_dds_name(topic_),
      qos.get_rmw_qos_profile(), "subscription",
      [](bool filling) { detail::notify_executors_of_data(filling); });
  take_most_ = reader_->keep_last_depth();
}

SubscriptionBase::~SubscriptionBase() = default;

const char* SubscriptionBase::get_topic_name() const { return topic_.c_str(); }

size_t SubscriptionBase::get_publisher_count() const { return reader_->matched_count(); }

QoS SubscriptionBase::get_actual_qos() const {
  QoS qos = qos_;
  const size_t depth = reader_->keep_last_depth();
  if (depth > 0) {
    qos.keep_last(depth);
  } else {
    qos.keep_all();
  }
  return qos;
}

bool SubscriptionBase::take_type_erased(void* message_out, MessageInfo& message_info_out) {
  const TypeSupport& ts = reader_->type_support();
  return reader_->take_one([&](const void* sample, const dds_sample_info_t& info) {
    ts.from_sample(sample, message_out);
    rmw_message_info_t& out = message_info_out.get_rmw_message_info();
    out.source_timestamp = info.source_timestamp;
    out.from_intra_process = false;
  });
}

void SubscriptionBase::resume_taking() {
  // The data hint stays set while paused, so a scan after this finds it.
  if (paused_.exchange(false) && reader_->has_data.load()) detail::notify_executors();
}

bool SubscriptionBase::maybe_ready(int64_t) const {
  return !paused_.load(std::memory_order_relaxed) && reader_->has_data.load();
}

int64_t SubscriptionBase::ready_since_ns() const { return reader_->data_since_ns.load(); }

namespace {

// Messages taken from a reader at a time while a claim runs: a pause in a
// callback stops the taking within this many, whatever their size.
constexpr size_t kClaimChunk = 4;

// One claim's work: the messages taken so far and what execute needs to
// go on taking.
struct ClaimWork {
  int64_t since_ns;
  size_t seen;
  bool more;  // the last take was full: more may wait
  std::vector<std::shared_ptr<void>> messages;
};

}  // namespace

size_t SubscriptionBase::take_chunk(std::vector<std::shared_ptr<void>>& out, size_t seen) {
  size_t chunk = kClaimChunk;
  if (take_most_ > 0) chunk = std::min(chunk, take_most_ - seen);
  const TypeSupport& ts = reader_->type_support();
  return reader_->take_all(
      [&](const void* sample, const dds_sample_info_t&) {
        std::shared_ptr<void> msg = create_message();
        ts.from_sample(sample, msg.get());
        out.push_back(std::move(msg));
      },
      chunk);
}

bool SubscriptionBase::claim(int64_t now_ns, std::shared_ptr<void>& work) {
  // Paused since the scan that found it ready.
  if (paused_.load()) return false;
  // Clear the hint before taking, so data arriving meanwhile sets it again
  // (and wakes an executor). What waits is taken in one claim, up to one
  // history: publishers that keep sending cannot make a claim endless. It
  // is taken a few at a time, each handed on before the next are taken, so
  // a callback that pauses the subscription ends the taking at once.
  reader_->begin_take();
  auto claimed = std::make_shared<ClaimWork>();
  claimed->since_ns = now_ns;
  claimed->seen = take_chunk(claimed->messages, 0);
  claimed->more = claimed->seen >= kClaimChunk || (take_most_ > 0 && claimed->seen >= take_most_);
  if (claimed->messages.empty()) {
    if (claimed->more) reader_->has_data.store(true);
    return false;
  }
  work = std::move(claimed);
  return true;
}

void SubscriptionBase::execute(std::shared_ptr<void>& work) {
  auto& claimed = *std::static_pointer_cast<ClaimWork>(work);
  for (;;) {
    // Each freed once handled: a text may be large.
    for (auto& msg : claimed.messages) {
      handle_message(msg);
      msg.reset();
    }
    claimed.messages.clear();
    if (!claimed.more) return;
    if (paused_.load() || (take_most_ > 0 && claimed.seen >= take_most_)) {
      // More may wait, which arrived before this claim began at the latest.
      reader_->data_since_ns.store(claimed.since_ns);
      reader_->has_data.store(true);
      return;
    }
    const size_t taken = take_chunk(claimed.messages, claimed.seen);
    claimed.seen += taken;
    claimed.more = taken >= kClaimChunk || (take_most_ > 0 && claimed.seen >= take_most_);
  }
}

// ------------------------------------------------------------------ service

namespace detail {

class DdsServiceServer {
 public:
  DdsServiceServer(const node_interfaces::NodeBaseInterface::SharedPtr& node,
                   const ServiceTypeSupport& ts, const std::string& resolved,
                   const rmw_qos_profile_t& qos)
      : ts_(ts),
        reader_(
            participant_of(node), node->get_graph_id(), *ts.request, "rq" + resolved + "Request",
            qos, "service", [](bool) { notify_executors(); }, std::string(),
            EndpointHost::kServices),
        writer_(participant_of(node), node->get_graph_id(), *ts.response, "rr" + resolved + "Reply",
                qos, "service", std::string(), EndpointHost::kServices) {}

  const ServiceTypeSupport& ts_;
  DdsReader reader_;
  DdsWriter writer_;
};

}  // namespace detail

namespace {

struct ServiceWork {
  detail::RequestHeader header;
  dds_instance_handle_t publication = 0;
  std::shared_ptr<rmw_request_id_t> request_id;
  std::shared_ptr<void> request;
};

}  // namespace

ServiceBase::ServiceBase(const node_interfaces::NodeBaseInterface::SharedPtr& node,
                         const ServiceTypeSupport& type_support, const std::string& service_name,
                         const rmw_qos_profile_t& qos)
    : name_(node->resolve_topic_or_service_name(service_name, true)) {
  server_ = std::make_unique<detail::DdsServiceServer>(node, type_support, name_, qos);
}

ServiceBase::~ServiceBase() = default;

const char* ServiceBase::get_service_name() const { return name_.c_str(); }

bool ServiceBase::maybe_ready(int64_t) const { return server_->reader_.has_data.load(); }

int64_t ServiceBase::ready_since_ns() const { return server_->reader_.data_since_ns.load(); }

bool ServiceBase::claim(int64_t, std::shared_ptr<void>& work) {
  server_->reader_.begin_take();
  auto w = std::make_shared<ServiceWork>();
  const TypeSupport& ts = *server_->ts_.request;
  bool got = server_->reader_.take_one([&](const void* sample, const dds_sample_info_t& info) {
    std::memcpy(&w->header, sample, sizeof w->header);
    w->publication = info.publication_handle;
    w->request = create_request();
    ts.from_sample(sample, w->request.get());
  });
  if (!got) return false;
  server_->reader_.has_data.store(true);
  w->request_id = std::make_shared<rmw_request_id_t>();
  std::memset(w->request_id.get(), 0, sizeof(rmw_request_id_t));
  std::memcpy(w->request_id->writer_guid, &w->header.client_id, sizeof w->header.client_id);
  w->request_id->sequence_number = w->header.sequence;
  work = std::move(w);
  return true;
}

void ServiceBase::execute(std::shared_ptr<void>& work) {
  auto w = std::static_pointer_cast<ServiceWork>(work);
  std::shared_ptr<void> response = handle_request(w->request_id, w->request);
  // A ROS 2 client on rmw_cyclonedds names itself in the user data of its
  // request writer and reply reader; as rmw_cyclonedds does, give discovery
  // up to 100 ms to match that reader so the reply is not lost.
  std::string client =
      detail::matched_publication_client_id(server_->reader_.handle(), w->publication);
  if (!client.empty()) {
    detail::wait_for_matched_client_reader(server_->writer_.handle(), client,
                                           std::chrono::milliseconds(100));
  }
  server_->writer_.write(response.get(), &w->header);
}

// ------------------------------------------------------------------- client

namespace detail {

class DdsServiceClient {
 public:
  DdsServiceClient(ClientBase* owner, const node_interfaces::NodeBaseInterface::SharedPtr& node,
                   const ServiceTypeSupport& ts, const std::string& resolved,
                   const rmw_qos_profile_t& qos)
      : owner_(owner),
        ts_(ts),
        user_data_(participant_of(node)->next_client_user_data()),
        writer_(participant_of(node), node->get_graph_id(), *ts.request,
                "rq" + resolved + "Request", qos, "client", user_data_),
        client_id_(writer_.instance_handle()),
        reader_(
            participant_of(node), node->get_graph_id(), *ts.response, "rr" + resolved + "Reply",
            qos, "client", [this](bool) { on_reply(); }, user_data_) {
    // No executor takes from this reader: the data callback does, on the
    // first reply after each drain. Replies already here are taken with
    // the first one.
    reader_.begin_take();
  }

  // Members are destroyed in reverse order: the reader first, so no reply
  // callback runs on a half-destroyed client.

  int64_t send(const void* request, ClientBase::ReplyHandler handler) {
    static std::atomic<int64_t> next_sequence{1};  // process-wide, as rmw_cyclonedds
    RequestHeader header{client_id_, next_sequence.fetch_add(1)};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_[header.sequence] = std::move(handler);
    }
    try {
      writer_.write(request, &header);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.erase(header.sequence);
      throw;
    }
    return header.sequence;
  }

  bool forget(int64_t sequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.erase(sequence) > 0;
  }

  // Runs on the middleware's thread. Replies of other clients, and of
  // requests nobody waits for any more, are dropped.
  void on_reply() {
    reader_.begin_take();
    for (;;) {
      std::shared_ptr<void> response;
      ClientBase::ReplyHandler handler;
      bool got = reader_.take_one([&](const void* sample) {
        RequestHeader header;
        std::memcpy(&header, sample, sizeof header);
        if (header.client_id != client_id_) return;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          auto it = pending_.find(header.sequence);
          if (it == pending_.end()) return;
          handler = std::move(it->second);
          pending_.erase(it);
        }
        response = owner_->create_response();
        ts_.response->from_sample(sample, response.get());
      });
      if (!got) return;
      if (handler) handler(std::move(response));
    }
  }

  bool ready() const { return writer_.matched_count() > 0 && reader_.matched_count() > 0; }

  ClientBase* owner_;
  const ServiceTypeSupport& ts_;
  std::mutex mutex_;
  std::map<int64_t, ClientBase::ReplyHandler> pending_;
  // "clientid=...;" on both the request writer and the reply reader, so a
  // ROS 2 server waits for this reader before it replies.
  std::string user_data_;
  DdsWriter writer_;
  uint64_t client_id_;
  DdsReader reader_;
};

}  // namespace detail

ClientBase::ClientBase(const node_interfaces::NodeBaseInterface::SharedPtr& node,
                       const ServiceTypeSupport& type_support, const std::string& service_name,
                       const rmw_qos_profile_t& qos)
    : name_(node->resolve_topic_or_service_name(service_name, true)) {
  client_ = std::make_unique<detail::DdsServiceClient>(this, node, type_support, name_, qos);
}

ClientBase::~ClientBase() = default;

const char* ClientBase::get_service_name() const { return name_.c_str(); }

bool ClientBase::service_is_ready() const { return client_->ready(); }

bool ClientBase::wait_for_service_nanoseconds(std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (client_->ready()) return true;
    if (timeout >= std::chrono::nanoseconds::zero() && std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool ClientBase::remove_pending_request(int64_t request_id) { return client_->forget(request_id); }

int64_t ClientBase::send_request_erased(const void* request, ReplyHandler handler) {
  return client_->send(request, std::move(handler));
}

}  // namespace rclcpp
