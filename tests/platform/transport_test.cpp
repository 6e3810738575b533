// Publishers, subscriptions and services over Cyclone DDS, and the bytes
// they put on the wire compared with idlc-generated code.
#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ParticipantEntitiesInfo.h"
#include "quelvar_protocol/msg/current_failure.hpp"
#include "quelvar_protocol/msg/diagnostic_event.hpp"
#include "quelvar_protocol/msg/exception_handle.hpp"
#include "quelvar_protocol/msg/task_center_fsm_status.hpp"
#include "quelvar_protocol/srv/diagnostic_srv.hpp"
#include "rclcpp/rclcpp.hpp"
#include "ros_test_support.hpp"
#include "wire_reference.h"

namespace {

using namespace std::chrono_literals;
using platform_test::RosTest;
using platform_test::Spinner;
using quelvar_protocol::msg::CurrentFailure;
using quelvar_protocol::msg::DiagnosticEvent;
using quelvar_protocol::msg::ExceptionHandle;
using quelvar_protocol::msg::TaskCenterFsmStatus;
using quelvar_protocol::srv::DiagnosticSrv;
using test_support::WaitFor;
using Bytes = std::vector<uint8_t>;

const char kLoopback[] =
    "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
    "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
    "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>32</MaxAutoParticipantIndex>"
    "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";

// Fixture that puts the layer's node and a plain Cyclone participant on the same domain. Call
// start() first, then create entities, then call spin(); TearDown() releases everything in reverse
// order.
class TransportTest : public RosTest {
 protected:
  // CYCLONEDDS_URI is set before init so that every participant created afterwards, from the layer
  // or from raw(), reads the loopback configuration.
  void start(int domain) {
    // Raw participants of the test read CYCLONEDDS_URI: loopback only.
    ::setenv("CYCLONEDDS_URI", kLoopback, 1);
    init_on_domain(domain);
    domain_ = domain;
    node_ =
        std::make_shared<rclcpp::Node>("diagnostic_center");  // creates the loopback domain first
    executor_ =
        std::make_unique<rclcpp::executors::MultiThreadedExecutor>(rclcpp::ExecutorOptions(), 4);
    executor_->add_node(node_);
  }
  // The spinner is stopped first so that no callback runs against a node being destroyed. Deleting
  // the raw participant also deletes the topics, readers and writers created under it, and only
  // then is the context shut down.
  void TearDown() override {
    spinner_.reset();
    executor_.reset();
    node_.reset();
    if (raw_ > 0) dds_delete(raw_);
    RosTest::TearDown();
  }
  // Spinning is separate from start(), so a test can publish before any callback can run. Calling
  // it again replaces the Spinner, whose destructor cancels and joins the previous thread.
  void spin() { spinner_ = std::make_unique<Spinner>(*executor_); }

  // A participant of plain Cyclone code in the same domain.
  dds_entity_t raw() {
    // The participant is created lazily on first use. A failed creation leaves a negative code,
    // which the `<= 0` test retries on the next call.
    if (raw_ <= 0)
      raw_ = dds_create_participant(static_cast<dds_domainid_t>(domain_), nullptr, nullptr);
    return raw_;
  }
  // A reader of "ros_discovery_info" as ROS 2 tools read it.
  dds_entity_t graph_reader() {
    // This reader uses the rmw_dds_common descriptor for the graph topic that ROS 2 tools read.
    const dds_entity_t topic =
        dds_create_topic(raw(), &rmw_dds_common_msg_dds__ParticipantEntitiesInfo__desc,
                         "ros_discovery_info", nullptr, nullptr);
    dds_qos_t* q = dds_create_qos();
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
    // Transient-local durability means a reader created after the node still receives the last
    // graph sample each participant published.
    dds_qset_durability(q, DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 1);
    const dds_entity_t reader = dds_create_reader(raw(), topic, q, nullptr);
    dds_delete_qos(q);
    return reader;
  }
  dds_entity_t raw_topic(const dds_topic_descriptor_t& ref, const char* wire_type,
                         const std::string& name) {
    // The descriptor is copied and kept in descriptors_ for the fixture's lifetime, behind a
    // unique_ptr so vector growth does not move it. Its type name is replaced by the name the
    // layer announces, for example "quelvar_protocol::msg::dds_::DiagnosticEvent_", so that the
    // raw endpoints match the layer's.
    descriptors_.push_back(std::make_unique<dds_topic_descriptor_t>(ref));
    descriptors_.back()->m_typename = wire_type;
    dds_entity_t t =
        dds_create_topic(raw(), descriptors_.back().get(), name.c_str(), nullptr, nullptr);
    // EXPECT is used rather than ASSERT because this function returns a value. The Cyclone return
    // code is printed in readable form.
    EXPECT_GT(t, 0) << dds_strretcode(t);
    return t;
  }
  dds_entity_t raw_reader(dds_entity_t topic) {
    dds_qos_t* q = dds_create_qos();
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 10);
    dds_entity_t r = dds_create_reader(raw(), topic, q, nullptr);
    dds_delete_qos(q);
    return r;
  }
  dds_entity_t raw_writer(dds_entity_t topic) {
    dds_qos_t* q = dds_create_qos();
    dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
    dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 10);
    dds_entity_t w = dds_create_writer(raw(), topic, q, nullptr);
    dds_delete_qos(q);
    return w;
  }
  // Polls for up to 5 s for one sample in serialized form, including the 4-byte encapsulation
  // header. It returns an empty vector if nothing arrives.
  static Bytes take_bytes(dds_entity_t reader) {
    Bytes out;
    WaitFor(
        [&] {
          struct ddsi_serdata* sd = nullptr;
          dds_sample_info_t si;
          if (dds_takecdr(reader, &sd, 1, &si, DDS_ANY_STATE) != 1) return false;
          out.resize(ddsi_serdata_size(sd));
          ddsi_serdata_to_ser(sd, 0, out.size(), out.data());
          ddsi_serdata_unref(sd);
          return true;
        },
        5s);
    return out;
  }
  // Returns true once at least one reader has matched. A failing status call counts as unmatched.
  static bool publication_matched(dds_entity_t writer) {
    dds_publication_matched_status_t st;
    return dds_get_publication_matched_status(writer, &st) == 0 && st.current_count > 0;
  }

  // Captures every message a layer subscription receives.
  template <class Msg>
  struct Inbox {
    // The mutex guards messages between the executor thread that appends and the test thread that
    // reads.
    std::mutex mutex;
    std::vector<Msg> messages;
    // The inbox owns its subscription, so the subscription lives exactly as long as the inbox.
    typename rclcpp::Subscription<Msg>::SharedPtr sub;
    size_t size() {
      std::lock_guard<std::mutex> lock(mutex);
      return messages.size();
    }
  };
  // The callback captures a raw pointer instead of the shared_ptr, which avoids a cycle from inbox
  // to subscription to callback and back to inbox. This is sound because the inbox owns the
  // subscription. Depth 0 is passed through unchanged, and HistoryDepthIsMappedAsRmwCycloneddsDoes
  // relies on that.
  template <class Msg>
  std::shared_ptr<Inbox<Msg>> subscribe(const std::string& topic, size_t depth = 100) {
    auto inbox = std::make_shared<Inbox<Msg>>();
    inbox->sub = node_->create_subscription<Msg>(topic, rclcpp::QoS(rclcpp::KeepLast(depth)),
                                                 [inbox = inbox.get()](std::shared_ptr<Msg> m) {
                                                   std::lock_guard<std::mutex> lock(inbox->mutex);
                                                   inbox->messages.push_back(*m);
                                                 });
    return inbox;
  }

  // The domain ID passed to start(); raw() creates its participant on this domain.
  int domain_ = 0;
  // Zero means no raw participant has been made yet; a negative value means creation failed.
  dds_entity_t raw_ = 0;
  std::vector<std::unique_ptr<dds_topic_descriptor_t>> descriptors_;
  rclcpp::Node::SharedPtr node_;
  std::unique_ptr<rclcpp::executors::MultiThreadedExecutor> executor_;
  std::unique_ptr<Spinner> spinner_;
};

// Returns the 256 byte values 0 to 255 in order, including NUL and bytes above 127.
std::string all_byte_values() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST_F(TransportTest, StringsRoundTripByteExactIncludingEmbeddedNuls) {
  start(20);
  auto inbox = subscribe<DiagnosticEvent>("arm_event");
  auto pub =
      node_->create_publisher<DiagnosticEvent>("arm_event", rclcpp::QoS(rclcpp::KeepLast(100)));
  spin();
  ASSERT_TRUE(WaitFor([&] { return pub->get_subscription_count() > 0; }, 5s));
  // The cases are: an empty string, a leading, embedded or trailing NUL, every byte value, and a
  // 100005-byte string ending in "\0tail". frame_id carries the same list in reverse, so each
  // message holds two different strings.
  const std::vector<std::string> texts = {"",
                                          "plain",
                                          std::string("a\0b", 3),
                                          std::string("\0", 1),
                                          std::string("ends with nul\0", 14),
                                          all_byte_values(),
                                          std::string(100000, 'x') + std::string("\0tail", 5)};
  for (size_t i = 0; i < texts.size(); ++i) {
    DiagnosticEvent m;
    m.header.stamp.sec = static_cast<int32_t>(i);
    m.header.frame_id = texts[texts.size() - 1 - i];
    m.event_id = static_cast<int32_t>(i);
    m.status = 1;
    m.msg = texts[i];
    pub->publish(m);
  }
  // Checking by index relies on reliable, in-order delivery from a single publisher.
  ASSERT_TRUE(WaitFor([&] { return inbox->size() == texts.size(); }, 5s));
  std::lock_guard<std::mutex> lock(inbox->mutex);
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(inbox->messages[i].event_id, static_cast<int32_t>(i));
    EXPECT_EQ(inbox->messages[i].msg, texts[i]) << "case " << i;
    EXPECT_EQ(inbox->messages[i].header.frame_id, texts[texts.size() - 1 - i]) << "case " << i;
  }
}

// take() hands on what the reader holds, in order and without running the
// callback, also after an executor has taken from the same subscription
// (which leaves Cyclone lending larger sample arrays).
TEST_F(TransportTest, TakeHandsOnWaitingMessagesInOrderAfterTheExecutorTookSome) {
  // Each test uses its own domain ID so that participants from different tests never discover each
  // other.
  start(49);
  auto inbox = subscribe<DiagnosticEvent>("arm_event");
  auto pub =
      node_->create_publisher<DiagnosticEvent>("arm_event", rclcpp::QoS(rclcpp::KeepLast(100)));
  spin();
  ASSERT_TRUE(WaitFor([&] { return pub->get_subscription_count() > 0; }, 5s));
  DiagnosticEvent m;
  pub->publish(m);
  ASSERT_TRUE(WaitFor([&] { return inbox->size() == 1; }, 5s));
  // Stopping the spinner leaves the next three messages waiting in the reader, where only take()
  // can reach them.
  spinner_.reset();
  for (int32_t id = 1; id <= 3; ++id) {
    m.event_id = id;
    m.msg = "event " + std::to_string(id);
    pub->publish(m);
  }
  std::vector<std::string> taken;
  rclcpp::MessageInfo info;
  ASSERT_TRUE(WaitFor(
      [&] {
        DiagnosticEvent out;
        while (inbox->sub->take(out, info)) taken.push_back(out.msg);
        return taken.size() >= 3;
      },
      5s));
  EXPECT_EQ(taken, (std::vector<std::string>{"event 1", "event 2", "event 3"}));
  // info holds the last taken message, whose source timestamp must have been filled in.
  EXPECT_GT(info.get_rmw_message_info().source_timestamp, 0);
  DiagnosticEvent out;
  EXPECT_FALSE(inbox->sub->take(out, info));
  // The inbox still holds only the first message, so none of the three taken messages went through
  // the callback.
  EXPECT_EQ(inbox->size(), 1u) << "take() ran the callback";
}

TEST_F(TransportTest, ServiceAnswersEachClientWithItsOwnBinaryReply) {
  start(21);
  std::atomic<int> calls{0};
  // The reply echoes the request number in status and puts it inside data after three bytes that
  // include a NUL. This shows binary data and routing: a reply delivered to the wrong client would
  // carry the other client's number.
  auto service = node_->create_service<DiagnosticSrv>(
      "diagnostic_srv",
      [&](const std::shared_ptr<DiagnosticSrv::Request> req,
          std::shared_ptr<DiagnosticSrv::Response> res) {
        ++calls;
        res->status = req->request;
        res->data =
            std::string("\x08\x00\x10", 3) + std::to_string(req->request) + std::string(1, '\0');
      },
      rmw_qos_profile_services_default);
  spin();
  auto caller = std::make_shared<rclcpp::Node>("caller");
  auto a = caller->create_client<DiagnosticSrv>("diagnostic_srv");
  auto b = caller->create_client<DiagnosticSrv>("diagnostic_srv");
  ASSERT_TRUE(a->wait_for_service(5s));
  ASSERT_TRUE(b->wait_for_service(5s));
  // Client a sends 100 to 104 and client b sends 200 to 204, interleaved, so both clients have
  // requests in flight at the same time.
  std::vector<decltype(a->async_send_request(nullptr))> futures_a, futures_b;
  for (int i = 0; i < 5; ++i) {
    auto ra = std::make_shared<DiagnosticSrv::Request>();
    ra->request = 100 + i;
    futures_a.push_back(a->async_send_request(ra));
    auto rb = std::make_shared<DiagnosticSrv::Request>();
    rb->request = 200 + i;
    futures_b.push_back(b->async_send_request(rb));
  }
  for (int i = 0; i < 5; ++i) {
    for (auto* f : {&futures_a[i], &futures_b[i]}) {
      ASSERT_EQ(f->wait_for(5s), std::future_status::ready);
    }
    auto ra = futures_a[i].get();
    auto rb = futures_b[i].get();
    EXPECT_EQ(ra->status, 100 + i);
    EXPECT_EQ(ra->data,
              std::string("\x08\x00\x10", 3) + std::to_string(100 + i) + std::string(1, '\0'));
    EXPECT_EQ(rb->status, 200 + i);
  }
  // Five requests from each of the two clients mean the service must run exactly ten times.
  EXPECT_EQ(calls.load(), 10);
}

TEST_F(TransportTest, HistoryDepthIsMappedAsRmwCycloneddsDoes) {
  start(22);
  // Depth 0 means the middleware default, one sample.
  auto sub = subscribe<ExceptionHandle>("depth_topic", 0);
  auto pub =
      node_->create_publisher<ExceptionHandle>("depth_topic", rclcpp::QoS(rclcpp::KeepLast(10)));
  // All three samples are published before spin() and followed by a 100 ms pause. The reader
  // therefore holds only the survivor, event 3, when the callback first runs.
  ASSERT_TRUE(WaitFor([&] { return pub->get_subscription_count() > 0; }, 5s));
  for (int i = 1; i <= 3; ++i) {
    ExceptionHandle m;
    m.event_id = i;
    pub->publish(m);
  }
  std::this_thread::sleep_for(100ms);
  spin();
  ASSERT_TRUE(WaitFor([&] { return sub->size() >= 1; }, 5s));
  // The extra 50 ms gives a second delivery time to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sub->size(), 1u);
  EXPECT_EQ(sub->messages.back().event_id, 3);

  // A negative depth widened to size_t does not fit DDS.
  try {
    // static_cast<size_t>(-1) is SIZE_MAX. The error text must match exactly.
    node_->create_publisher<ExceptionHandle>(
        "bad_depth", rclcpp::QoS(rclcpp::KeepLast(static_cast<size_t>(-1))));
    ADD_FAILURE() << "accepted";
  } catch (const rclcpp::exceptions::RCLError& e) {
    EXPECT_STREQ(e.what(), "could not create publisher: unsupported history depth");
  }
  try {
    // INT32_MAX + 1 is 2147483648, one past the largest depth an int32 can hold, and it is
    // rejected the same way for subscriptions.
    subscribe<ExceptionHandle>("bad_depth", static_cast<size_t>(INT32_MAX) + 1);
    ADD_FAILURE() << "accepted";
  } catch (const rclcpp::exceptions::RCLError& e) {
    EXPECT_STREQ(e.what(), "could not create subscription: unsupported history depth");
  }
  // A space makes the topic name invalid, which surfaces as std::invalid_argument rather than an
  // RCLError.
  EXPECT_THROW(node_->create_publisher<ExceptionHandle>("bad name", 10), std::invalid_argument);
  // The topic name comes back fully qualified with a leading slash.
  EXPECT_STREQ(pub->get_topic_name(), "/depth_topic");
}

// Fills a reference sample with the same content as a layer message.
void fill(wire_reference_DiagnosticEvent_& r, const DiagnosticEvent& m) {
  // The reference sample only borrows m's string and sequence buffers. It stays valid only while m
  // is alive and unchanged, which holds in both() until dds_write returns.
  r.header.stamp.sec = m.header.stamp.sec;
  r.header.stamp.nanosec = m.header.stamp.nanosec;
  r.header.frame_id = const_cast<char*>(m.header.frame_id.c_str());
  r.event_id = m.event_id;
  r.status = m.status;
  r.msg = const_cast<char*>(m.msg.c_str());
}
void fill(wire_reference_TaskCenterFsmStatus_& r, const TaskCenterFsmStatus& m) {
  r.header.stamp.sec = m.header.stamp.sec;
  r.header.stamp.nanosec = m.header.stamp.nanosec;
  r.header.frame_id = const_cast<char*>(m.header.frame_id.c_str());
  r.fsm_status = m.fsm_status;
  r.fsm_sub_status = m.fsm_sub_status;
}
void fill(wire_reference_ExceptionHandle_& r, const ExceptionHandle& m) {
  r.header.stamp.sec = m.header.stamp.sec;
  r.header.stamp.nanosec = m.header.stamp.nanosec;
  r.header.frame_id = const_cast<char*>(m.header.frame_id.c_str());
  r.event_id = m.event_id;
}
void fill(wire_reference_CurrentFailure_& r, const CurrentFailure& m) {
  r.header.stamp.sec = m.header.stamp.sec;
  r.header.stamp.nanosec = m.header.stamp.nanosec;
  r.header.frame_id = const_cast<char*>(m.header.frame_id.c_str());
  // The sequence length and maximum both equal the vector size, so an empty vector gives length 0.
  r.event_ids._buffer = const_cast<int32_t*>(m.event_ids.data());
  r.event_ids._length = r.event_ids._maximum = static_cast<uint32_t>(m.event_ids.size());
}

// Compares each message against the C code that idlc generates for the same types, in both
// directions: layer to raw, and raw to layer.
class WireTest : public TransportTest {
 protected:
  // Publishes m through the layer and the same content through idlc code;
  // returns both serialized forms, and checks the layer decodes the
  // reference sample to m.
  template <class Msg, class Ref>
  std::pair<Bytes, Bytes> both(const Msg& m, const dds_topic_descriptor_t& ref_desc,
                               const char* wire_type, const std::string& name) {
    // The layer publishes on name_layer and is read raw under the "rt/" prefix the layer gives
    // topic names. The reference direction writes raw on name_ref to both the layer's subscription
    // and a raw reader.
    auto pub = node_->create_publisher<Msg>(name + "_layer", 10);
    dds_entity_t layer_reader = raw_reader(raw_topic(ref_desc, wire_type, "rt/" + name + "_layer"));
    auto inbox = subscribe<Msg>(name + "_ref");
    dds_entity_t ref_topic = raw_topic(ref_desc, wire_type, "rt/" + name + "_ref");
    dds_entity_t ref_writer = raw_writer(ref_topic);
    dds_entity_t ref_reader = raw_reader(ref_topic);
    EXPECT_TRUE(WaitFor(
        [&] { return pub->get_subscription_count() > 0 && publication_matched(ref_writer); }, 5s));
    // The reference writer must have matched both of its readers before writing. Otherwise a
    // volatile reader that matches late would miss the single sample.
    EXPECT_TRUE(WaitFor(
        [&] {
          dds_publication_matched_status_t st;
          dds_get_publication_matched_status(ref_writer, &st);
          return st.current_count >= 2;  // the layer's subscription and the raw reader
        },
        5s));
    pub->publish(m);
    Ref ref;
    // Zeroing first leaves every field that fill() does not set at 0.
    std::memset(&ref, 0, sizeof ref);
    fill(ref, m);
    EXPECT_EQ(dds_write(ref_writer, &ref), 0);
    std::pair<Bytes, Bytes> out{take_bytes(layer_reader), take_bytes(ref_reader)};
    EXPECT_TRUE(WaitFor([&] { return inbox->size() == 1; }, 5s));
    std::lock_guard<std::mutex> lock(inbox->mutex);
    if (!inbox->messages.empty()) {
      // This uses the generated message's operator==, so every field, including strings and
      // sequences, must decode equal to m.
      EXPECT_TRUE(inbox->messages[0] == m) << "layer decoded the reference sample differently";
    }
    return out;
  }
};

TEST_F(WireTest, LayerBytesMatchIdlcGeneratedCode) {
  start(23);
  spin();
  DiagnosticEvent ev;
  ev.header.stamp.sec = 1700000000;
  ev.header.stamp.nanosec = 123456789;
  ev.header.frame_id = "base";
  ev.event_id = -5;
  ev.status = 1;
  ev.msg = "arm overheated";
  auto e = both<DiagnosticEvent, wire_reference_DiagnosticEvent_>(
      ev, wire_reference_DiagnosticEvent__desc, "quelvar_protocol::msg::dds_::DiagnosticEvent_",
      "ev");
  // Requiring non-empty output keeps two timed-out, empty results from passing as equal.
  EXPECT_FALSE(e.first.empty());
  EXPECT_EQ(e.first, e.second);

  TaskCenterFsmStatus fsm;
  fsm.header.stamp.sec = 3;
  fsm.fsm_status = 2;
  fsm.fsm_sub_status = 2;
  auto f = both<TaskCenterFsmStatus, wire_reference_TaskCenterFsmStatus_>(
      fsm, wire_reference_TaskCenterFsmStatus__desc,
      "quelvar_protocol::msg::dds_::TaskCenterFsmStatus_", "fsm");
  EXPECT_EQ(f.first, f.second);

  ExceptionHandle eh;
  eh.event_id = 7;
  auto x = both<ExceptionHandle, wire_reference_ExceptionHandle_>(
      eh, wire_reference_ExceptionHandle__desc, "quelvar_protocol::msg::dds_::ExceptionHandle_",
      "eh");
  EXPECT_EQ(x.first, x.second);
  // Plain CDR, little endian: encapsulation, sec, nanosec, empty string
  // (length 1 and its NUL, padded to 4), event id.
  const Bytes expected = {0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,
                          1,    0,    0,    0,    0, 0, 0, 0, 7, 0, 0, 0};
  // The 24 bytes add up as 4 for encapsulation, 4 for sec, 4 for nanosec, 4 for the string length
  // 1, 1 for its NUL plus 3 padding bytes, and 4 for event_id 7.
  EXPECT_EQ(x.first, expected);

  // The cases are an empty sequence and one with a negative value and 70000, which does not fit in
  // 16 bits. The topic names cf0 and cf3 give each case fresh topics.
  for (const std::vector<int32_t>& ids :
       {std::vector<int32_t>{}, std::vector<int32_t>{1, -2, 70000}}) {
    CurrentFailure cf;
    cf.header.stamp.nanosec = 999999999;
    cf.event_ids = ids;
    auto c = both<CurrentFailure, wire_reference_CurrentFailure_>(
        cf, wire_reference_CurrentFailure__desc, "quelvar_protocol::msg::dds_::CurrentFailure_",
        "cf" + std::to_string(ids.size()));
    EXPECT_EQ(c.first, c.second);
  }
}

// The raw reader on the reply topic sees the reply the layer's service writes. That reply is then
// written again through idlc code and the two byte strings are compared.
TEST_F(WireTest, ServiceReplyBytesMatchIdlcGeneratedCode) {
  start(24);
  const std::string data("\x0a\x02\x03\x04", 4);
  auto service = node_->create_service<DiagnosticSrv>(
      "wire_srv", [&](std::shared_ptr<DiagnosticSrv::Request>,
                      std::shared_ptr<DiagnosticSrv::Response> res) { res->data = data; });
  spin();
  const char* type = "quelvar_protocol::srv::dds_::DiagnosticSrv_Response_";
  dds_entity_t reply_topic =
      raw_topic(wire_reference_DiagnosticSrv_Response__desc, type, "rr/wire_srvReply");
  dds_entity_t listener = raw_reader(reply_topic);
  auto client = node_->create_client<DiagnosticSrv>("wire_srv");
  ASSERT_TRUE(client->wait_for_service(5s));
  // Waiting for the raw reader to match ensures it does not miss the volatile reply.
  ASSERT_TRUE(WaitFor(
      [&] {
        dds_subscription_matched_status_t st;
        dds_get_subscription_matched_status(listener, &st);
        return st.current_count > 0;
      },
      5s));
  auto future = client->async_send_request(std::make_shared<DiagnosticSrv::Request>());
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(future.get()->data, data);
  Bytes layer = take_bytes(listener);
  // The reply must hold at least 20 bytes: 4 for encapsulation, 8 for client_id and 8 for
  // sequence_number.
  ASSERT_GE(layer.size(), 20u);

  // The same reply written by idlc code, with the header the layer used.
  wire_reference_DiagnosticSrv_Response_ ref;
  std::memset(&ref, 0, sizeof ref);
  // client_id and sequence_number are copied from byte offsets 4 and 12 of the layer's reply,
  // right after the encapsulation header.
  std::memcpy(&ref.client_id, layer.data() + 4, 8);
  std::memcpy(&ref.sequence_number, layer.data() + 12, 8);
  EXPECT_EQ(ref.sequence_number, future.request_id);
  ref.data = const_cast<char*>(data.c_str());
  dds_entity_t writer = raw_writer(reply_topic);
  ASSERT_TRUE(WaitFor([&] { return publication_matched(writer); }, 5s));
  ASSERT_EQ(dds_write(writer, &ref), 0);
  // The listener's next sample is the reference write, which must serialize to the same bytes.
  EXPECT_EQ(take_bytes(listener), layer);
}

TEST_F(WireTest, ServiceWaitsForTheReplyReaderOfARmwCycloneddsClient) {
  start(26);
  auto service = node_->create_service<DiagnosticSrv>(
      "late_srv",
      [&](std::shared_ptr<DiagnosticSrv::Request> req,
          std::shared_ptr<DiagnosticSrv::Response> res) { res->status = req->request; });
  spin();
  // A client as rmw_cyclonedds makes it: "clientid=" in the user data of
  // its request writer and reply reader. Its reply reader shows up only
  // after the request was sent.
  static const char kClient[] = "clientid=01.0f.aa.bb;";
  dds_qos_t* q = dds_create_qos();
  dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_INFINITY);
  dds_qset_history(q, DDS_HISTORY_KEEP_LAST, 10);
  dds_qset_userdata(q, kClient, sizeof kClient - 1);
  dds_entity_t writer = dds_create_writer(
      raw(),
      raw_topic(wire_reference_DiagnosticSrv_Request__desc,
                "quelvar_protocol::srv::dds_::DiagnosticSrv_Request_", "rq/late_srvRequest"),
      q, nullptr);
  ASSERT_TRUE(WaitFor([&] { return publication_matched(writer); }, 5s));
  // The request fields are client_id 77, sequence number 1 and request 5. The check below expects
  // these values echoed back, with status taking the request's value.
  wire_reference_DiagnosticSrv_Request_ request{77, 1, 5};
  ASSERT_EQ(dds_write(writer, &request), 0);
  // The 30 ms gap lets the request reach the service before the reply reader exists.
  std::this_thread::sleep_for(30ms);
  dds_entity_t reader = dds_create_reader(
      raw(),
      raw_topic(wire_reference_DiagnosticSrv_Response__desc,
                "quelvar_protocol::srv::dds_::DiagnosticSrv_Response_", "rr/late_srvReply"),
      q, nullptr);
  dds_delete_qos(q);
  bool got = WaitFor(
      [&] {
        void* samples[1] = {nullptr};
        dds_sample_info_t info;
        // dds_take lends the sample, and the loan is returned before the result is reported.
        if (dds_take(reader, samples, &info, 1, 1) != 1) return false;
        auto* r = static_cast<wire_reference_DiagnosticSrv_Response_*>(samples[0]);
        bool ok =
            info.valid_data && r->client_id == 77 && r->sequence_number == 1 && r->status == 5;
        dds_return_loan(reader, samples, 1);
        return ok;
      },
      2000ms);
  EXPECT_TRUE(got) << "the reply went out before the client's reply reader was matched";
}

// Data arriving shortly before a timer falls due waits for that timer's
// wake-up; a reader that fills up meanwhile must still be taken before its
// keep-last depth pushes samples out.
TEST_F(TransportTest, ReaderFillingUpBeforeTheNextTimerIsTakenBeforeItOverflows) {
  start(48);
  auto tick = node_->create_wall_timer(10ms, [] {});
  // The timer gives the executor a regular wake-up, and the reader keeps only 16 samples.
  constexpr size_t kDepth = 16;
  auto sub = subscribe<ExceptionHandle>("filling", kDepth);
  auto pub =
      node_->create_publisher<ExceptionHandle>("filling", rclcpp::QoS(rclcpp::KeepLast(1000)));
  ASSERT_TRUE(WaitFor([&] { return pub->get_subscription_count() > 0; }, 5s));
  spin();
  // About 24 samples per 10 ms tick, half again the reader's depth. A
  // machine busy enough to hold a wake-up back for milliseconds can still
  // lose some; the fault loses some on every attempt.
  constexpr int kSamples = 200;
  std::vector<int32_t> got;
  // Up to five attempts are made. Offsetting each attempt's IDs by 1000 makes a late sample from
  // an earlier attempt show up as a wrong value.
  for (int attempt = 0; attempt < 5; ++attempt) {
    {
      std::lock_guard<std::mutex> lock(sub->mutex);
      sub->messages.clear();
    }
    for (int i = 1; i <= kSamples; ++i) {
      ExceptionHandle m;
      m.event_id = attempt * 1000 + i;
      pub->publish(m);
      std::this_thread::sleep_for(350us);
    }
    // WaitFor's result is ignored because the count gathered below decides the outcome.
    WaitFor([&] { return sub->size() >= static_cast<size_t>(kSamples); }, 500ms);
    got.clear();
    std::lock_guard<std::mutex> lock(sub->mutex);
    for (const auto& m : sub->messages) got.push_back(m.event_id - attempt * 1000);
    if (got.size() == static_cast<size_t>(kSamples)) break;
    std::fprintf(stderr, "attempt %d: %zu of %d\n", attempt + 1, got.size(), kSamples);
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(kSamples));
  // Every sample must arrive, in order and without gaps.
  for (int i = 0; i < kSamples; ++i) ASSERT_EQ(got[i], i + 1);
}

TEST_F(TransportTest, GraphInformationListsTheNodeAndParticipantCarriesEnclave) {
  start(25);
  auto pub = node_->create_publisher<ExceptionHandle>("exception_handle", 10);
  auto sub = subscribe<DiagnosticEvent>("arm_event");

  const dds_entity_t reader = graph_reader();
  bool found = false;
  WaitFor(
      [&] {
        void* samples[1] = {nullptr};
        dds_sample_info_t info;
        while (dds_take(reader, samples, &info, 1, 1) == 1) {
          auto* s = static_cast<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_*>(samples[0]);
          // Invalid samples are skipped by the loop condition, but their loans are still returned.
          for (uint32_t i = 0; info.valid_data && i < s->node_entities_info_seq._length; ++i) {
            const auto& n = s->node_entities_info_seq._buffer[i];
            if (std::string(n.node_name) == "diagnostic_center" &&
                std::string(n.node_namespace) == "/" && n.writer_gid_seq._length >= 1 &&
                n.reader_gid_seq._length >= 1) {
              found = true;
            }
          }
          dds_return_loan(reader, samples, 1);
        }
        return found;
      },
      5s);
  EXPECT_TRUE(found) << "ros_discovery_info does not list the node with its endpoints";

  // This reads the built-in participant topic, where each participant's user data should carry
  // "enclave=/;".
  dds_entity_t pp_reader =
      dds_create_reader(raw(), DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr);
  bool enclave = false;
  WaitFor(
      [&] {
        void* samples[8] = {nullptr};
        dds_sample_info_t info[8];
        // dds_read leaves the samples in the reader, so every poll sees up to 8 participants
        // again.
        int n = dds_read(pp_reader, samples, info, 8, 8);
        for (int i = 0; i < n; ++i) {
          auto* p = static_cast<dds_builtintopic_participant_t*>(samples[i]);
          void* ud = nullptr;
          size_t sz = 0;
          if (info[i].valid_data && dds_qget_userdata(p->qos, &ud, &sz) && sz > 0) {
            enclave = enclave || std::string(static_cast<char*>(ud), sz) == "enclave=/;";
          }
          dds_free(ud);
        }
        if (n > 0) dds_return_loan(pp_reader, samples, n);
        return enclave;
      },
      5s);
  EXPECT_TRUE(enclave);
}

// A service's request reader and reply writer live on a participant of
// their own, with the node's enclave (a flood on the node's topics cannot
// fill its socket); ROS 2 tools still find them under the node, through
// the node's participant's graph information.
TEST_F(TransportTest, GraphListsTheServiceUnderTheNodeFromTheServicesParticipant) {
  start(82);
  auto pub = node_->create_publisher<ExceptionHandle>("exception_handle", 10);
  auto service = node_->create_service<DiagnosticSrv>(
      "graph_srv",
      [](std::shared_ptr<DiagnosticSrv::Request>, std::shared_ptr<DiagnosticSrv::Response>) {});
  // The endpoints as discovery shows them: GUID and participant.
  auto find_endpoint = [&](dds_entity_t builtin, const std::string& topic,
                           dds_builtintopic_endpoint_t& out) {
    // The discovery reader is read up to 32 samples at a time. Only the GUIDs are copied out,
    // because the samples are loaned and returned right after. The reader is deleted before
    // returning.
    dds_entity_t reader = dds_create_reader(raw(), builtin, nullptr, nullptr);
    const bool found = WaitFor(
        [&] {
          void* samples[32] = {nullptr};
          dds_sample_info_t info[32];
          const int n = dds_read(reader, samples, info, 32, 32);
          bool got = false;
          for (int i = 0; i < n; ++i) {
            auto* ep = static_cast<dds_builtintopic_endpoint_t*>(samples[i]);
            if (info[i].valid_data && topic == ep->topic_name) {
              out.key = ep->key;
              out.participant_key = ep->participant_key;
              got = true;
            }
          }
          if (n > 0) dds_return_loan(reader, samples, n);
          return got;
        },
        10s);
    dds_delete(reader);
    return found;
  };
  dds_builtintopic_endpoint_t request{}, reply{}, node_writer{};
  ASSERT_TRUE(find_endpoint(DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, "rq/graph_srvRequest", request));
  ASSERT_TRUE(find_endpoint(DDS_BUILTIN_TOPIC_DCPSPUBLICATION, "rr/graph_srvReply", reply));
  ASSERT_TRUE(find_endpoint(DDS_BUILTIN_TOPIC_DCPSPUBLICATION, "rt/exception_handle", node_writer));
  auto same = [](const dds_guid_t& a, const dds_guid_t& b) {
    return std::memcmp(a.v, b.v, sizeof a.v) == 0;
  };
  // The request reader and reply writer share one participant, and that participant is not the one
  // carrying the node's topic writer.
  EXPECT_TRUE(same(request.participant_key, reply.participant_key));
  EXPECT_FALSE(same(request.participant_key, node_writer.participant_key))
      << "the service shares the participant (and the receive socket) of the node's topics";

  // The node's participant lists both under the node; the services'
  // participant lists no node of its own.
  const dds_entity_t info_reader = graph_reader();
  // Returns true if the 16-byte GUID g is among the n gids.
  auto has = [&](const rmw_dds_common_msg_dds__Gid_* gids, uint32_t n, const dds_guid_t& g) {
    for (uint32_t i = 0; i < n; ++i) {
      if (std::memcmp(gids[i].data, g.v, sizeof g.v) == 0) return true;
    }
    return false;
  };
  bool listed = false;
  bool services_participant_lists_nodes = false;
  WaitFor(
      [&] {
        void* samples[8] = {nullptr};
        dds_sample_info_t info[8];
        const int n = dds_read(info_reader, samples, info, 8, 8);
        // listed is recomputed on every poll. services_participant_lists_nodes is set by any valid
        // graph sample from the services' participant, so the check below expects that participant
        // to publish no graph sample at all.
        listed = false;
        for (int k = 0; k < n; ++k) {
          auto* s = static_cast<rmw_dds_common_msg_dds__ParticipantEntitiesInfo_*>(samples[k]);
          if (!info[k].valid_data) continue;
          if (std::memcmp(s->gid.data, request.participant_key.v, 16) == 0)
            services_participant_lists_nodes = true;
          if (std::memcmp(s->gid.data, node_writer.participant_key.v, 16) != 0) continue;
          for (uint32_t i = 0; i < s->node_entities_info_seq._length; ++i) {
            const auto& node = s->node_entities_info_seq._buffer[i];
            if (std::string(node.node_name) == "diagnostic_center" &&
                has(node.reader_gid_seq._buffer, node.reader_gid_seq._length, request.key) &&
                has(node.writer_gid_seq._buffer, node.writer_gid_seq._length, reply.key) &&
                has(node.writer_gid_seq._buffer, node.writer_gid_seq._length, node_writer.key)) {
              listed = true;
            }
          }
        }
        if (n > 0) dds_return_loan(info_reader, samples, n);
        return listed;
      },
      10s);
  EXPECT_TRUE(listed) << "ros_discovery_info does not list the service's endpoints under the node";
  EXPECT_FALSE(services_participant_lists_nodes);

  // The services' participant carries the node's enclave.
  dds_entity_t pp_reader =
      dds_create_reader(raw(), DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr);
  bool enclave = false;
  WaitFor(
      [&] {
        void* samples[8] = {nullptr};
        dds_sample_info_t info[8];
        const int n = dds_read(pp_reader, samples, info, 8, 8);
        for (int i = 0; i < n; ++i) {
          auto* p = static_cast<dds_builtintopic_participant_t*>(samples[i]);
          void* ud = nullptr;
          size_t sz = 0;
          if (info[i].valid_data && same(p->key, request.participant_key) &&
              dds_qget_userdata(p->qos, &ud, &sz) && sz > 0) {
            // Only the services' participant is considered, and its user data must be exactly
            // "enclave=/;".
            enclave = std::string(static_cast<char*>(ud), sz) == "enclave=/;";
          }
          dds_free(ud);
        }
        if (n > 0) dds_return_loan(pp_reader, samples, n);
        return enclave;
      },
      10s);
  EXPECT_TRUE(enclave);
}

// The system-default profile as rmw_cyclonedds maps it: reliable (blocking
// without limit), volatile, keep last (1 unless a depth is given); Cyclone's
// own defaults would make the reader best effort and keep only 1.
TEST_F(TransportTest, SystemDefaultQosIsReliableVolatileKeepLast) {
  start(27);
  auto sub = node_->create_subscription<ExceptionHandle>("sysdef", rclcpp::SystemDefaultsQoS(),
                                                         [](ExceptionHandle::SharedPtr) {});
  auto pub = node_->create_publisher<ExceptionHandle>("sysdef", rclcpp::SystemDefaultsQoS());
  auto deep = node_->create_subscription<ExceptionHandle>(
      "sysdef_deep",
      rclcpp::QoS(rclcpp::QoSInitialization(RMW_QOS_POLICY_HISTORY_SYSTEM_DEFAULT, 5),
                  rmw_qos_profile_system_default),
      [](ExceptionHandle::SharedPtr) {});
  struct Seen {
    dds_reliability_kind_t reliability;
    dds_duration_t blocking;
    dds_durability_kind_t durability;
    dds_history_kind_t history;
    int32_t depth;
  };
  // Reads up to 16 discovered endpoints and takes the QoS of the one on `topic`. It returns true
  // only if the reliability, durability and history settings could all be read.
  auto seen = [&](dds_entity_t builtin, const std::string& topic, Seen& out) {
    void* samples[16] = {nullptr};
    dds_sample_info_t info[16];
    const int n = dds_read(builtin, samples, info, 16, 16);
    bool found = false;
    for (int i = 0; i < n; ++i) {
      auto* ep = static_cast<dds_builtintopic_endpoint_t*>(samples[i]);
      if (!info[i].valid_data || ep->topic_name != topic) continue;
      found = dds_qget_reliability(ep->qos, &out.reliability, &out.blocking) &&
              dds_qget_durability(ep->qos, &out.durability) &&
              dds_qget_history(ep->qos, &out.history, &out.depth);
    }
    if (n > 0) dds_return_loan(builtin, samples, n);
    return found;
  };
  dds_entity_t readers =
      dds_create_reader(raw(), DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr);
  dds_entity_t writers =
      dds_create_reader(raw(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr);
  struct Case {
    dds_entity_t builtin;
    const char* topic;
    int32_t depth;
  };
  // The default profile must give depth 1 on both reader and writer. A system-default history kind
  // with an explicit depth of 5 must keep that depth.
  for (const Case& c : {Case{readers, "rt/sysdef", 1}, Case{writers, "rt/sysdef", 1},
                        Case{readers, "rt/sysdef_deep", 5}}) {
    SCOPED_TRACE(std::string(c.builtin == readers ? "subscription " : "publisher ") + c.topic);
    Seen s{};
    ASSERT_TRUE(WaitFor([&] { return seen(c.builtin, c.topic, s); }, 5s));
    EXPECT_EQ(s.reliability, DDS_RELIABILITY_RELIABLE);
    // Only the writer's blocking time is checked.
    if (c.builtin == writers) {
      EXPECT_EQ(s.blocking, DDS_INFINITY);
    }
    EXPECT_EQ(s.durability, DDS_DURABILITY_VOLATILE);
    EXPECT_EQ(s.history, DDS_HISTORY_KEEP_LAST);
    EXPECT_EQ(s.depth, c.depth);
  }
  // Only the rt/sysdef subscription shares the publisher's topic, so the count must be exactly
  // one.
  EXPECT_TRUE(WaitFor([&] { return pub->get_subscription_count() == 1; }, 5s));
}

}  // namespace
