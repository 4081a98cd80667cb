#include "messaging/tessel/bus_interface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/message.h"
#include "messaging/message/broker.h"
#include "messaging/message/handler.h"
#include "messaging/tessel/fault_message.h"
#include "messaging/tessel/kvlp_multi_client.h"
#include "messaging/tessel/published_interface.h"
#include "support/bus_server.h"
#include "support/log_capture.h"
#include "support/wait.h"
#include "support/xml_text.h"

// The daemon's side of the bus: its configuration, and control-message
// handlers served on bus subjects, asked by another participant.
namespace Torvex::Tessel {
namespace {

using TestSupport::BusServer;
using TestSupport::LogCapture;
using TestSupport::parse_xml;
using TestSupport::wait_until;
using Torvex::Tessel::BusInterface;
using Torvex::Tessel::FaultMessage;
using Torvex::Tessel::KVLPMultiClient;
using Torvex::Tessel::Message;
using Code = Torvex::SOAP::Fault::Code;

constexpr const char* HV = "urn:test:hv";

// Answers with its error text, or fills the response; can be held at a
// gate to stand for a handler that takes its time.
class FakeHandler : public Torvex::Message::Handler {
public:
  FakeHandler(const std::string& doc, bool complex) : Handler(doc, doc, complex, "hv", HV) {}

  std::string handle_message(Torvex::XML::Element& request, Torvex::XML::Element& response) override {
    {
      std::unique_lock lock(mutex);
      calls++;
      changed.notify_all();
      changed.wait(lock, [&] { return open; });
    }
    response.set_attr("asked", request.get_attr("id"));
    response.add("hv:detail", "fine");
    finished = true;
    return error;
  }

  void hold() { open = false; }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_for_call() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return calls > 0; });
  }

  std::string error;
  std::atomic<bool> finished{false};

private:
  std::mutex mutex;
  std::condition_variable changed;
  bool open = true;
  int calls = 0;
};

// A stream notification as the SOAP controller announces a stream's end.
std::unique_ptr<Message> stream_ended(int stream) {
  std::ostringstream id;
  id << std::hex << stream;
  auto body = std::make_unique<Torvex::XML::Element>("hv:stream-notification");
  body->set_attr("xmlns:hv", HV);
  body->set_attr("asset", "asset-" + std::to_string(stream));
  body->set_attr("controller", "permanent");
  body->set_attr("event", "ended");
  body->set_attr("id", id.str());
  body->set_attr("output", "udp");
  Torvex::XML::Element* destination = body->add("hv:destination");
  destination->set_attr("address", "127.0.0.1");
  destination->set_attr("port", "5004");
  return std::make_unique<Message>("halvern.stream.notify.ended." + id.str(), std::move(body), false, "");
}

std::string tessel_config(const std::string& host, int port, const std::string& more = "") {
  return "<tessel><server host='" + host + "' port='" + std::to_string(port) + "'" + more + "/></tessel>";
}

class BusInterfaceTest : public ::testing::Test {
protected:
  std::unique_ptr<BusInterface> make(const std::string& xml) {
    auto config = parse_xml(xml);
    return std::make_unique<BusInterface>(*config, broker);
  }

  // Binds a handler to the bus under subject, as the broker does.
  FakeHandler& bind(const std::string& document, bool complex, const std::string& subject) {
    handler_config = parse_xml("<h><tessel subject='" + subject + "'/></h>");
    auto handler = std::make_unique<FakeHandler>(document, complex);
    FakeHandler& bound = *handler;
    handlers.push_back(std::move(handler));
    for (const std::unique_ptr<Torvex::Message::Transport>& transport : broker.get_transports().at("tessel"))
      transport->register_handler(bound, handler_config->get_child("tessel"));
    return bound;
  }

  // Another participant of the bus.
  std::unique_ptr<KVLPMultiClient> asker() {
    Torvex::Tube::Settings settings;
    return std::make_unique<KVLPMultiClient>(server.address(), settings, 10);
  }

  LogCapture log;
  BusServer server;
  std::vector<std::unique_ptr<FakeHandler>> handlers;  // outlive the broker's transports
  Torvex::Message::Broker broker;
  std::unique_ptr<Torvex::XML::Element> handler_config;
};

TEST_F(BusInterfaceTest, WithoutAUsableHostThereIsNoClientAndNoTransport) {
  struct Case {
    std::string xml;
    std::string logged;
  } cases[] = {
      {"<tessel/>", ""},
      {"<tessel><server port='4000'/></tessel>", ""},
      {tessel_config("", 4000), ""},
      {tessel_config("255.255.255.255", 4000),
       "Can't resolve Tessel host: 255.255.255.255 - address \"255.255.255.255\" is the broadcast address"},
      {tessel_config("::1", 4000), "Can't resolve Tessel host: ::1 - address \"::1\": IPv6 is not supported"},
      {tessel_config("127.0.0.1", 70000), "Invalid Tessel port: 70000"},
  };
  for (const Case& c : cases) {
    log.clear();
    auto bus = make(c.xml);
    EXPECT_EQ(bus->get_client(), nullptr) << c.xml;
    EXPECT_TRUE(broker.get_transports().empty()) << c.xml;
    if (c.logged.empty())
      EXPECT_TRUE(log.lines().empty()) << c.xml;
    else
      EXPECT_TRUE(log.contains(c.logged, Torvex::Log::ERROR)) << c.xml;
    Message note("halvern.stream.notify.started.1", std::make_unique<Torvex::XML::Element>("hv:n"), false, "");
    EXPECT_FALSE(bus->publish(note));
  }
}

TEST_F(BusInterfaceTest, AHostConnectsAndRegistersTheTesselTransport) {
  auto bus = make(tessel_config("127.0.0.1", server.port()));
  ASSERT_NE(bus->get_client(), nullptr);
  EXPECT_TRUE(log.contains("Connecting to Tessel at 127.0.0.1:" + std::to_string(server.port()), Torvex::Log::SUMMARY));
  ASSERT_EQ(broker.get_transports().count("tessel"), 1u);
  EXPECT_EQ(broker.get_transports().at("tessel").size(), 1u);
  EXPECT_EQ(bus->get_client()->get_reply_timeout(), BusInterface::DEFAULT_REPLY_TIMEOUT);

  ASSERT_TRUE(server.wait_for_connections(1));
  Message note("halvern.stream.notify.ended.1a2b", std::make_unique<Torvex::XML::Element>("hv:n"), false, "");
  EXPECT_TRUE(bus->publish(note));
  ASSERT_TRUE(server.wait_for_frames(1));
  EXPECT_EQ(server.subjects().back(), "halvern.stream.notify.ended.1a2b");
}

// A burst of stream ends announced from one thread, as the main thread does
// when many streams end at once, reaches a bus server that reads as fast as
// it can, or a thousand frames a second, whole and in order: the
// notifications wait for the connection rather than being dropped, and the
// publisher never waits for the bus.
struct Burst {
  int notifications;
  double rate;  // frames the bus server reads a second; 0: as fast as it can
};

class BusBurstTest : public BusInterfaceTest, public ::testing::WithParamInterface<Burst> {};

TEST_P(BusBurstTest, ReachesABusThatReadsWhole) {
  const Burst& c = GetParam();
  const std::string name = std::to_string(c.notifications) + " notifications to a bus reading " +
                           (c.rate > 0 ? std::to_string(static_cast<int>(c.rate)) + " frames a second" : "at once");
  BusServer bus_server;
  // It records what it reads; routing is not what is measured.
  bus_server.set_silent(true);
  bus_server.set_read_rate(c.rate);
  auto bus = make(tessel_config("127.0.0.1", bus_server.port()));
  ASSERT_TRUE(bus_server.wait_for_connections(1));
  std::vector<std::unique_ptr<Message>> notes;
  for (int i = 0; i < c.notifications; i++) notes.push_back(stream_ended(i));

  const auto start = std::chrono::steady_clock::now();
  int published = 0;
  for (const std::unique_ptr<Message>& note : notes) published += bus->publish(*note) ? 1 : 0;
  const std::chrono::duration<double> publishing = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(published, c.notifications);
  const double reading = c.rate > 0 ? c.notifications / c.rate : 0;
  ASSERT_TRUE(bus_server.wait_for_frames(static_cast<std::size_t>(published), 60 + reading));
  const std::chrono::duration<double> arriving = std::chrono::steady_clock::now() - start;
  std::cout << name << ": published in " << publishing.count() << " s, all arrived after " << arriving.count()
            << " s\n";
  const std::vector<Torvex::Tube::Message> frames = bus_server.frames();
  ASSERT_EQ(frames.size(), notes.size());
  for (std::size_t i = 0; i < notes.size(); i++) ASSERT_EQ(frames[i].data, notes[i]->get_text()) << i;
  EXPECT_FALSE(log.contains("dropp"));
}

INSTANTIATE_TEST_SUITE_P(Bursts, BusBurstTest,
                         ::testing::Values(Burst{2000, 0}, Burst{20000, 0}, Burst{2000, 1000}, Burst{20000, 1000}),
                         [](const ::testing::TestParamInfo<Burst>& param) {
                           const Burst& c = param.param;
                           return std::to_string(c.notifications) +
                                  (c.rate > 0 ? "At" + std::to_string(static_cast<int>(c.rate)) + "PerSecond"
                                              : "AtOnce");
                         });

// A publisher (the main thread, announcing stream ends under the stream
// table's lock) never waits for the bus: with a bus server that reads
// nothing, a burst far past the queue's limit of frames is queued at once,
// every announcement of it. One that waited for room would wait until the
// connection had taken nothing for the send time-out, and then see its
// announcements dropped. A machine slow enough to spend the send time-out
// on the burst sees the connection stall meanwhile, and the rest dropped,
// as it should: then only the bound on each publish holds.
TEST_F(BusInterfaceTest, APublisherNeverWaitsForTheBus) {
  BusServer stalled;
  stalled.set_silent(true);
  auto bus = make(tessel_config("127.0.0.1", stalled.port()));
  ASSERT_TRUE(stalled.wait_for_connections(1));
  stalled.set_reading(false);
  // Several times what the sockets take besides the queue's limit.
  constexpr int burst = 30000;
  std::vector<std::unique_ptr<Message>> notes;
  for (int i = 0; i < burst; i++) {
    notes.push_back(stream_ended(i));
    // Written out now: what is timed is the publishing.
    notes.back()->get_text();
  }

  const Torvex::Tube::Settings settings;
  int published = 0;
  double slowest = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const std::unique_ptr<Message>& note : notes) {
    const auto before = std::chrono::steady_clock::now();
    published += bus->publish(*note) ? 1 : 0;
    slowest = std::max(slowest, std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count());
  }
  const std::chrono::duration<double> publishing = std::chrono::steady_clock::now() - start;
  std::cout << burst << " announcements published to a bus reading nothing in " << publishing.count()
            << " s, the slowest in " << slowest * 1000 << " ms\n";
  // One that waited for room would wait nearly the whole send time-out.
  EXPECT_LT(slowest, settings.send_timeout / 2) << "s a publisher waited for the bus";
  if (publishing.count() < settings.send_timeout) {
    EXPECT_EQ(published, burst);
    EXPECT_FALSE(log.contains("dropp"));
  }
  stalled.set_reading(true);
  EXPECT_TRUE(stalled.wait_for_frames(static_cast<std::size_t>(published), 60));
}

TEST_F(BusInterfaceTest, TheReplyTimeOutAndFrameCapAreSettings) {
  auto capped = make(tessel_config("127.0.0.1", server.port(), " max-frame-length='100'"));
  auto timed = make("<tessel><server host='127.0.0.1' port='" + std::to_string(server.port()) +
                    "'/><request timeout='250ms'/></tessel>");
  EXPECT_DOUBLE_EQ(timed->get_client()->get_reply_timeout(), 0.25);

  // A frame over the cap drops the connection as out of step.
  ASSERT_TRUE(server.wait_for_connections(2));
  server.send_frame(Torvex::Tessel::KVLP::TAG, std::string(101, 'x'));
  EXPECT_TRUE(wait_until([&] { return log.contains("KVLP (recv): Frame length 101 over the limit of 100"); }));
}

TEST_F(BusInterfaceTest, AHandlerIsServedOnItsSubject) {
  auto bus = make(tessel_config("127.0.0.1", server.port()));
  FakeHandler& start = bind("stream-start", true, "a.b");
  FakeHandler& stop = bind("stream-stop", false, "c.d");
  EXPECT_EQ(server.subscriptions(), (std::vector<std::string>{"a.b.request", "c.d.request"}));
  auto client = asker();

  struct Case {
    std::string subject;
    std::string body;
    std::string error;  // the handler's answer
    std::string reply_subject;
    std::string reply_body;
    std::string fault_reason;
  } cases[] = {
      {"a.b.request", "<hv:stream-start-request xmlns:hv='urn:test:hv' id='7'/>", "", "a.b.response",
       "hv:stream-start-response", ""},
      {"c.d.request", "<hv:stream-stop-request xmlns:hv='urn:test:hv' id='7'/>", "", "tessel.ok", "x:ok", ""},
      // Any prefix will do for the handler's namespace.
      {"c.d.request", "<s:stream-stop-request xmlns:s='urn:test:hv' id='7'/>", "", "tessel.ok", "x:ok", ""},
      // The name without its prefix is not the document.
      {"a.b.request", "<stream-start-request id='7'/>", "", "tessel.fault", "env:Fault", "Bad document name"},
      {"a.b.request", "<hv:stream-start-request xmlns:hv='urn:test:hv'/>", "No such stream", "tessel.fault",
       "env:Fault", "No such stream"},
      {"c.d.request", "<hv:stream-stop-request xmlns:hv='urn:test:hv'/>", "No such stream", "tessel.fault", "env:Fault",
       "No such stream"},
  };
  for (const Case& c : cases) {
    start.error = stop.error = c.error;
    Message request(c.subject, c.body, true, "");
    Message reply;
    ASSERT_TRUE(client->request(request, reply)) << c.body;
    EXPECT_EQ(reply.get_subject(), c.reply_subject) << c.body;
    EXPECT_EQ(reply.get_ref(), request.get_id()) << c.body;
    EXPECT_EQ(reply.get_body().name, c.reply_body) << c.body;
    if (!c.fault_reason.empty()) {
      FaultMessage fault(reply);
      EXPECT_EQ(fault.code, Code::CODE_SENDER) << c.body;
      EXPECT_EQ(fault.reason, c.fault_reason) << c.body;
    }
  }

  // The complex response carries what the handler wrote, with its namespace.
  start.error.clear();
  Message request("a.b.request", "<hv:stream-start-request xmlns:hv='urn:test:hv' id='9'/>", true, "");
  Message reply;
  ASSERT_TRUE(client->request(request, reply));
  Torvex::XML::Element& response = reply.get_body();
  EXPECT_EQ(response.get_attr("xmlns:hv"), HV);
  EXPECT_EQ(response.get_attr("asked"), "9");
  EXPECT_EQ(response.get_child("hv:detail").content, "fine");
}

TEST_F(BusInterfaceTest, ShuttingTheBrokerDownLeavesTheSubjectsAfterRunningDeliveries) {
  auto bus = make(tessel_config("127.0.0.1", server.port()));
  FakeHandler& handler = bind("stream-stop", false, "c.d");
  auto client = asker();
  handler.hold();
  auto answered = std::async(std::launch::async, [&] {
    Message request("c.d.request", "<hv:stream-stop-request xmlns:hv='urn:test:hv'/>", true, "");
    return client->request(request);
  });
  ASSERT_TRUE(handler.wait_for_call());

  std::atomic<bool> finished_first{false};
  std::thread closing([&] {
    broker.shutdown();
    finished_first = handler.finished.load();
  });
  ASSERT_TRUE(wait_until([&] { return server.subscriptions().empty(); }));
  handler.release();
  closing.join();
  EXPECT_TRUE(finished_first);
  EXPECT_TRUE(answered.get());
}

TEST_F(BusInterfaceTest, APublishedInterfaceOutlivesItsWithdrawalWhileInUse) {
  Torvex::Tessel::PublishedInterface published;
  EXPECT_EQ(published.get(), nullptr);
  server.set_silent(true);
  auto config = parse_xml(tessel_config("127.0.0.1", server.port()));
  published.publish(std::make_shared<BusInterface>(*config, broker));

  std::shared_ptr<BusInterface> in_use = published.get();
  auto asked = std::async(std::launch::async, [in_use] {
    Message request("halvern.cache.info.request", std::make_unique<Torvex::XML::Element>("hv:q"), true, "");
    return in_use->get_client()->request(request);
  });
  ASSERT_TRUE(server.wait_for_frames(1));

  // The owner's way out: withdraw, shut down, let go.
  std::shared_ptr<BusInterface> owned = published.withdraw();
  EXPECT_EQ(published.get(), nullptr);
  owned->shutdown();
  owned.reset();
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(asked.get());
  EXPECT_FALSE(in_use->get_client()->is_alive());
}

}  // namespace

}  // namespace Torvex::Tessel
