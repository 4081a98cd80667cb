/*
 * Runs the bus client against an in-process bus server and checks requests, subscriptions, worker
 * limits and shutdown. Requests wait in the calling thread until a reply whose ref equals their id
 * arrives, while other messages go to matching subscribers on worker threads. Recorders note in a
 * shared journal what they were given, and a gate can hold them inside a delivery so that a test
 * decides the order of events. Since client, server and test run on different threads, the tests
 * wait for a condition with a deadline before they check a result. Server state such as silence or
 * held answers must be set before the step it is meant to affect.
 */
#include "messaging/tessel/multi_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/log/message.h"
#include "messaging/tessel/kvlp_client_transport.h"
#include "messaging/tessel/kvlp_multi_client.h"
#include "messaging/tessel/subscription_message.h"
#include "support/bus_server.h"
#include "support/log_capture.h"
#include "support/wait.h"

// The bus client against the test bus server, over its real KVLP transport.
namespace Torvex::Tessel {
namespace {

using TestSupport::BusServer;
using TestSupport::LogCapture;
using TestSupport::wait_until;
using Torvex::Tessel::KVLPClientTransport;
using Torvex::Tessel::KVLPMultiClient;
using Torvex::Tessel::Message;
using Torvex::Tessel::MultiClient;
using Torvex::Tessel::Subscriber;
using Code = Torvex::SOAP::Fault::Code;

using Torvex::Log::ERROR;

// Reconnects within a fraction of a second instead of the bus's back-offs.
Torvex::Tube::Settings quick() {
  Torvex::Tube::Settings settings;
  settings.restart_delay = 0.05;
  settings.retry_delay = 0.1;
  settings.dead_socket_wait = 0.1;
  return settings;
}

std::unique_ptr<Torvex::XML::Element> element_with(const std::string& name, const std::string& attr = "",
                                                   const std::string& value = "") {
  auto e = std::make_unique<Torvex::XML::Element>(name);
  // An empty attribute name means no attribute; an empty value with a name is still set.
  if (!attr.empty()) e->set_attr(attr, value);
  return e;
}

// What the subscribers saw, in order, as "<name>:<subject>".
struct Journal {
  // Guards entries, which the client's workers append to while the test thread waits or reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;

  void add(const std::string& entry) {
    std::lock_guard lock(mutex);
    entries.push_back(entry);
    changed.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    // Waits for at least count entries and gives up with false after 10 seconds. More may have
    // arrived by then, so a test that needs an exact list compares list() afterwards.
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entries.size() >= count; });
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mutex);
    return entries;
  }
};

// Holds every handle that reaches it until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // Never set back to false: after release(), later deliveries pass without stopping.
  bool open = false;
  // Counts arrivals and is never lowered, so wait_for_waiting(2) means two deliveries have reached
  // the gate so far, not that two are held right now.
  int waiting = 0;

  void pass() {
    std::unique_lock lock(mutex);
    waiting++;
    // Announces the arrival before blocking. Both the test and the held deliveries wait on this
    // one condition variable, so a notify_one could wake the wrong side.
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  bool wait_for_waiting(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= count; });
  }
};

// A subscriber that journals its deliveries and its own deletion, so that a test can see which
// came first. The journal and gate are borrowed and must outlive it.
class Recorder : public Subscriber {
public:
  Recorder(MultiClient& owner, const std::string& pattern, const std::string& label, Journal& record,
           Gate* held = nullptr)
      : Subscriber(owner, pattern), name(label), journal(record), gate(held) {}
  ~Recorder() override { journal.add(name + " deleted"); }

  void handle(Message& message) override {
    // The gate comes before the journal entry, so a held delivery leaves no trace in the journal
    // until the gate is opened.
    if (gate) gate->pass();
    journal.add(name + ":" + message.get_subject());
  }

private:
  const std::string name;
  Journal& journal;
  Gate* gate;
};

class MultiClientTest : public ::testing::Test {
protected:
  std::unique_ptr<KVLPMultiClient> connect(double reply_timeout = 5) {
    auto client = std::make_unique<KVLPMultiClient>(server.address(), quick(), reply_timeout);
    // Waiting here means the server has accepted the connection before a test goes on to silence,
    // stop or query it. It is an EXPECT because the ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(server.wait_for_connections(1));
    return client;
  }

  Recorder& subscribe(MultiClient& client, const std::string& pattern, const std::string& name, Gate* gate = nullptr) {
    // The client takes ownership of the recorder. The reference returned is good until the
    // recorder is disconnected or the client is destroyed.
    return static_cast<Recorder&>(client.attach(std::make_unique<Recorder>(client, pattern, name, journal, gate)));
  }

  // A message as another participant of the bus would send it.
  void publish(const std::string& subject) {
    server.publish(Message(subject, element_with("x:event"), false, "").get_text());
  }

  int joins() {
    int count = 0;
    // Adds one for a match and zero otherwise. The server's list of subjects runs on across a
    // restart, so joins made before and after it add up.
    for (const std::string& subject : server.subjects()) count += subject == "tessel.subscription.join";
    return count;
  }

  // Clients are locals of the tests and so are destroyed before these members. The recorders they
  // own can therefore still write to the journal when they are deleted.
  LogCapture log;
  BusServer server;
  Journal journal;
};

TEST_F(MultiClientTest, EachRequestGetsItsOwnReplyWhateverTheOrder) {
  std::mutex mutex;
  std::vector<std::string> requests;  // texts, in arrival order
  server.add_service("test.echo.request", [&](Message& request) {
    // The service runs on a server thread while the test polls the same list. Returning no texts
    // leaves the request unanswered, so the test can reply later.
    std::lock_guard lock(mutex);
    requests.push_back(request.get_text());
    return std::vector<std::string>();
  });
  auto client = connect();

  constexpr int N = 3;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < N; i++)
    answers.push_back(std::async(std::launch::async, [&, i] {
      Message request("test.echo.request", element_with("t:ask", "n", std::to_string(i)), true, "");
      Message response;
      // Failures come back as words that can never equal a number, so the comparison at the end
      // also prints what went wrong.
      if (!client->request(request, response)) return std::string("failed");
      if (response.get_ref() != request.get_id()) return std::string("wrong ref");
      return response.get_body().get_attr("n");
    }));
  // All three requests have to be in before the first answer goes out, or the reversed order would
  // prove nothing.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(mutex);
    return requests.size() == N;
  }));
  // Answered last to first.
  for (int i = N - 1; i >= 0; i--) {
    std::string text;
    {
      std::lock_guard lock(mutex);
      text = requests[static_cast<std::size_t>(i)];
    }
    Message request(text);
    // Arrival order need not follow i. The reply repeats the n of the request it answers, so
    // caller i must get i back whichever place its request took.
    const std::string n = request.get_body().get_attr("n");
    server.publish(BusServer::reply(request, "test.echo.response", "<t:answer xmlns:t='urn:t' n='" + n + "'/>"));
  }
  for (int i = 0; i < N; i++) EXPECT_EQ(answers[static_cast<std::size_t>(i)].get(), std::to_string(i));
}

TEST_F(MultiClientTest, ASimpleRequestSucceedsOnlyOnOk) {
  server.add_service("test.simple.*", [](Message& request) {
    const std::string subject = request.get_subject();
    if (subject == "test.simple.ok") return std::vector<std::string>{BusServer::ok_reply(request)};
    if (subject == "test.simple.fault")
      return std::vector<std::string>{BusServer::fault_reply(request, Code::CODE_SENDER, "No such stream")};
    return std::vector<std::string>{BusServer::reply(request, "test.simple.other", "<t:what xmlns:t='urn:t'/>")};
  });
  auto client = connect();
  struct Case {
    std::string subject;
    bool result;
    std::string logged;
  } cases[] = {
      {"test.simple.ok", true, ""},
      {"test.simple.fault", false, "SOAP Fault: No such stream (env:Sender)"},
      {"test.simple.other", false, "Weird response received:"},
  };
  for (const Case& c : cases) {
    // Clearing per case ties a logged line to its own request. The last case's lines remain, and
    // the check after the loop uses them.
    log.clear();
    Message request(c.subject, element_with("t:ask"), true, "");
    EXPECT_EQ(client->request(request), c.result) << c.subject;
    if (!c.logged.empty()) {
      EXPECT_TRUE(log.contains(c.logged, ERROR)) << c.subject;
    }
  }
  // The weird reply is shown whole.
  EXPECT_TRUE(log.contains("test.simple.other"));
}

TEST_F(MultiClientTest, AnUnansweredRequestTimesOutAndItsLateReplyIsDropped) {
  // The client may give up before the service has run: the reply is made
  // once the request has reached it.
  std::promise<std::string> asked;
  server.add_service("test.slow", [&](Message& request) {
    asked.set_value(request.get_text());
    return std::vector<std::string>();
  });
  auto client = connect(0.3);
  Message request("test.slow", element_with("t:ask"), true, "");
  Message response;
  EXPECT_FALSE(client->request(request, response));
  EXPECT_TRUE(log.contains("No reply to test.slow request " + request.get_id(), ERROR));
  // A timed-out request leaves the caller's response as it was, here still empty.
  EXPECT_EQ(response.get_text(), "");

  // Only a request still waiting takes a reply.
  std::future<std::string> received = asked.get_future();
  ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Message late(received.get());
  // The reply is made from the request's text and carries its id as ref, but the client stopped
  // waiting for that id after 0.3 seconds.
  server.publish(BusServer::ok_reply(late));
  EXPECT_TRUE(
      wait_until([&] { return log.contains("Response with unknown ref ignored: " + request.get_id(), ERROR); }));
  // This ref never belonged to a request; it must be dropped in the same way as one that came too
  // late.
  server.send_frame(Torvex::Tessel::KVLP::TAG, Message("tessel.ok", element_with("x:ok"), false, "feed").get_text());
  EXPECT_TRUE(wait_until([&] { return log.contains("Response with unknown ref ignored: feed", ERROR); }));
}

TEST_F(MultiClientTest, MessagesReachEveryMatchingSubscriberInAttachOrder) {
  auto client = connect();
  subscribe(*client, "news.*", "first");
  subscribe(*client, "news.sport.*", "second");
  subscribe(*client, "weather.*", "third");
  // Checked without waiting: on a live connection, attaching returns once the join has been
  // answered.
  EXPECT_EQ(server.subscriptions(), (std::vector<std::string>{"news.*", "news.sport.*", "weather.*"}));

  publish("news.sport.goal");
  ASSERT_TRUE(journal.wait_for(2));
  // The pattern news.* also covers the deeper subject news.sport.goal, so one message reaches two
  // subscribers. The order is that of attaching, and the weather subscriber gets nothing.
  EXPECT_EQ(journal.list(), (std::vector<std::string>{"first:news.sport.goal", "second:news.sport.goal"}));

  // Delivered by the bus, but nobody here wants it.
  server.send_frame(Torvex::Tessel::KVLP::TAG, Message("traffic.jam", element_with("x:event"), false, "").get_text());
  EXPECT_TRUE(wait_until([&] { return log.contains("Unhandled message received with subject traffic.jam", ERROR); }));
}

TEST_F(MultiClientTest, AJoinTheBusDoesNotAnswerIsLoggedAndRenewedOnReconnection) {
  auto client = connect(0.3);
  server.set_silent(true);
  subscribe(*client, "late.*", "late");
  // The failed join is reported by the time attaching returns, and the subscriber stays attached;
  // otherwise there would be nothing to renew below.
  EXPECT_TRUE(log.contains("Unable to subscribe for late.*", ERROR));
  // The server must answer again before the connection is cut, or the renewed join would go
  // unanswered as well.
  server.set_silent(false);

  server.close_connections();
  ASSERT_TRUE(wait_until([&] { return server.subscriptions() == std::vector<std::string>{"late.*"}; }));
  publish("late.news");
  ASSERT_TRUE(journal.wait_for(1));
}

TEST_F(MultiClientTest, SubscribersAttachedWhileTheBusIsDownAreJoinedOnceItIsUp) {
  server.stop();
  // With a reply time-out of 600 seconds, an attach or a disconnect that waited for the bus would
  // be plain to see as a hang.
  KVLPMultiClient client(server.address(), quick(), 600);
  Recorder& early = subscribe(client, "early.*", "early");  // does not wait for the bus
  EXPECT_TRUE(log.contains("Tessel not connected - early.* is joined once it is", Torvex::Log::SUMMARY));

  ASSERT_TRUE(server.start());
  ASSERT_TRUE(wait_until([&] { return server.subscriptions() == std::vector<std::string>{"early.*"}; }));
  // Exactly one join: attaching while disconnected must not leave a second one queued beside the
  // one sent on connection.
  EXPECT_EQ(joins(), 1);
  publish("early.bird");
  ASSERT_TRUE(journal.wait_for(1));
  EXPECT_FALSE(log.contains("Unable to subscribe"));

  // Gone again: there is nothing to leave, and nothing to wait for.
  log.clear();
  server.stop();
  // A failed attempt to reconnect shows that the client has noticed the loss, so the disconnect
  // below really meets a dead connection.
  ASSERT_TRUE(wait_until([&] { return log.contains("KVLP: Can't open socket to"); }));
  auto left = std::async(std::launch::async, [&] { client.disconnect(early); });
  EXPECT_EQ(left.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(MultiClientTest, SubscriptionsAreRenewedOneByOneAfterTheServerComesBack) {
  server.add_service("test.ping",
                     [](Message& request) { return std::vector<std::string>{BusServer::ok_reply(request)}; });
  auto client = connect();
  // The pattern doubles as the label, which is why the journal entry at the end reads
  // "b.*:b.after".
  for (const char* pattern : {"a.*", "b.*", "c.*"}) subscribe(*client, pattern, pattern);
  ASSERT_EQ(joins(), 3);

  // Set before the restart, so that the very first renewed join is already left without its
  // answer.
  server.hold_answers(true);
  server.stop();
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(wait_until([&] { return joins() == 4; }));
  EXPECT_TRUE(log.contains("Transport restarted - resubscribing", Torvex::Log::SUMMARY));
  // Other requests are answered while a join waits for its answer.
  Message ping("test.ping", element_with("t:ask"), true, "");
  EXPECT_TRUE(client->request(ping));

  for (int answered = 1; answered <= 3; answered++) {
    // The next join goes out only once this one is answered.
    EXPECT_EQ(joins(), 3 + answered);
    ASSERT_TRUE(wait_until([&] { return server.held_answers() == 1; }));
    ASSERT_TRUE(server.release_answer());
    // After the third answer there is no further pattern to join, so nothing more is waited for.
    if (answered < 3) {
      ASSERT_TRUE(wait_until([&] { return joins() == 4 + answered; }));
    }
  }
  server.hold_answers(false);
  EXPECT_EQ(server.subscriptions(), (std::vector<std::string>{"a.*", "b.*", "c.*"}));
  publish("b.after");
  ASSERT_TRUE(journal.wait_for(1));
  EXPECT_EQ(journal.list(), std::vector<std::string>{"b.*:b.after"});
}

TEST_F(MultiClientTest, AMessageWithoutASpareWorkerWaitsForTheFirstToFinish) {
  KVLPClientTransport transport(server.address(), quick());
  // Built from its parts and not through KVLPMultiClient, to set the worker numbers. Two
  // deliveries can run here at once, so a third message has to queue.
  MultiClient client(transport, 1, 2);
  ASSERT_TRUE(client.start());
  Gate gate;
  subscribe(client, "load.*", "worker", &gate);

  for (const char* subject : {"load.1", "load.2", "load.3"}) publish(subject);
  // Both workers are now held inside a delivery, and nothing can take the third message until the
  // gate opens.
  ASSERT_TRUE(gate.wait_for_waiting(2));
  ASSERT_TRUE(wait_until([&] { return client.queued() == 1; }));
  EXPECT_TRUE(log.contains("Tessel client has no spare workers - 'load.3' message queued", ERROR));
  EXPECT_EQ(client.busy_workers(), 2u);

  gate.release();
  ASSERT_TRUE(journal.wait_for(3));
  std::vector<std::string> handled = journal.list();
  // Two workers are released together and may finish in either order, so the entries are sorted
  // before comparing.
  std::sort(handled.begin(), handled.end());
  EXPECT_EQ(handled, (std::vector<std::string>{"worker:load.1", "worker:load.2", "worker:load.3"}));
  EXPECT_TRUE(wait_until([&] { return client.busy_workers() == 0; }));
  // Locals are destroyed in reverse order, the gate before the client. Shutting down here ends the
  // client's work while the gate its recorder points to still exists.
  client.shutdown();
}

TEST_F(MultiClientTest, DisconnectLeavesThePatternAndWaitsForARunningDelivery) {
  auto client = connect();
  Gate gate;
  Recorder& recorder = subscribe(*client, "slow.*", "slow", &gate);
  publish("slow.1");
  ASSERT_TRUE(gate.wait_for_waiting(1));

  // Disconnecting blocks until the running delivery ends, so it needs its own thread; the test
  // thread has to stay free to open the gate.
  std::thread leaving([&] { client->disconnect(recorder); });
  // The leave reaches the server while the delivery is still held, so leaving the pattern comes
  // before waiting for the delivery.
  ASSERT_TRUE(wait_until([&] { return server.subscriptions().empty(); }));
  gate.release();
  leaving.join();
  // Deleted only after its delivery ended.
  EXPECT_EQ(journal.list(), (std::vector<std::string>{"slow:slow.1", "slow deleted"}));

  // Sent straight to the connection, since the server no longer has a subscription for it. The
  // client must not look for the deleted recorder.
  server.send_frame(Torvex::Tessel::KVLP::TAG, Message("slow.3", element_with("x:event"), false, "").get_text());
  EXPECT_TRUE(wait_until([&] { return log.contains("Unhandled message received with subject slow.3", ERROR); }));
}

TEST_F(MultiClientTest, ShutdownFailsAWaitingRequestAtOnce) {
  server.set_silent(true);
  auto client = connect(600);
  auto asked = std::async(std::launch::async, [&] {
    Message request("test.never", element_with("t:ask"), true, "");
    return client->request(request);
  });
  // The request must be on its way before the shutdown, or the test would only repeat the case of
  // a request made afterwards. With a time-out of 600 seconds, only the shutdown can end it in
  // time.
  ASSERT_TRUE(server.wait_for_frames(1));
  client->shutdown();
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(asked.get());

  Message after("test.never", element_with("t:ask"), true, "");
  EXPECT_FALSE(client->request(after));
  EXPECT_FALSE(client->send(after));
}

TEST_F(MultiClientTest, WithTheBusDownAndTheQueueFullSendsAndRequestsFailAtOnce) {
  server.stop();
  Torvex::Tube::Settings settings = quick();
  settings.send_queue_limit = 1;
  settings.send_timeout = 600;  // never waited for while the connection is down
  KVLPMultiClient client(server.address(), settings, 600);
  auto note = [](int i) {
    return Message("halvern.stream.notify.started." + std::to_string(i), element_with("hv:stream-notification"), false,
                   "");
  };
  // Once the send thread holds a frame for the dead connection it takes no
  // other, and the queue can only fill up.
  Message first = note(0);
  // The first note is accepted although the bus is down: it is queued, and the send thread then
  // takes it and waits with it.
  ASSERT_TRUE(client.send(first));
  ASSERT_TRUE(wait_until([&] { return log.contains("KVLP (send): Socket is dead - waiting for improvement"); }));

  bool dropped = false;
  // With a limit of 1 the queue is full after very few notes, so nine tries are ample. The bound
  // keeps the loop finite should nothing ever be dropped.
  for (int i = 1; i < 10 && !dropped; i++) {
    Message next = note(i);
    dropped = !client.send(next);
  }
  EXPECT_TRUE(dropped);
  EXPECT_TRUE(log.contains("KVLP (send): Connection down - dropping frames that find no room", Torvex::Log::SUMMARY));

  Message request("test.down", element_with("t:ask"), true, "");
  // The request cannot even be queued, so it fails at its send and never starts the 600 second
  // wait for a reply.
  EXPECT_FALSE(client.request(request));
  EXPECT_TRUE(log.contains("Sending request failed", ERROR));
}

}  // namespace

}  // namespace Torvex::Tessel
