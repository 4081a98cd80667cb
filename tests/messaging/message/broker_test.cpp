/*
 * Tests how a message broker turns a config tree into handlers and binds them to its registered
 * transports, and the order in which it tears both down. Fake handlers and transports append a
 * line to the shared `events` list when they are bound or destroyed, so one comparison checks both
 * what happened and in which order. Tests register transports first, then configure, since binding
 * looks up the transports already present. Failures are checked through the captured log.
 */
#include "messaging/message/broker.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/init/new_factory.h"
#include "support/log_capture.h"

namespace {

using Torvex::Message::Broker;
using Torvex::Message::Handler;
using Torvex::Message::Transport;
using Torvex::XML::Element;

// What happened to the fakes, in order: "bind <transport>#<n> <handler> <url>",
// "delete transport <name>#<n>", "delete handler <name>".
std::vector<std::string> events;

class FakeHandler : public Handler {
public:
  explicit FakeHandler(Element& config) : Handler(config.name, config.name, false, "hv", "urn:test") {}
  ~FakeHandler() override { events.push_back("delete handler " + name); }
  std::string handle_message(Element&, Element&) override { return ""; }
};

class FakeTransport : public Transport {
public:
  FakeTransport(const std::string& name_, int n_) : Transport(name_), n(n_) {}
  ~FakeTransport() override { events.push_back("delete transport " + label()); }
  // `config` is the transport's own child element, such as `<soap url="/a"/>`, not the handler
  // element around it. Without a url attribute the event ends in a space.
  void register_handler(Handler& handler, Element& config) override {
    events.push_back("bind " + label() + " " + handler.name + " " + config.get_attr("url"));
  }

private:
  std::string label() const { return name + "#" + std::to_string(n); }
  // Tells apart transports that share a name, as in "soap#1" and "soap#2".
  int n;
};

class NullFactory : public Torvex::Init::Factory<Handler, Element&> {
public:
  // Stands for a factory that is found but makes nothing, as opposed to an element name with no
  // factory at all.
  std::unique_ptr<Handler> create(Element&) override { return nullptr; }
};

class BrokerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The list is global, and the previous test's broker adds delete events when its fixture is
    // destroyed, after that test's body has ended.
    events.clear();
    broker.handler_registry.add("stream-status", &status_factory);
    broker.handler_registry.add("server-status", &server_factory);
    broker.handler_registry.add("broken", &null_factory);
  }

  void configure(const std::string& xml) {
    std::ostringstream serr;
    Element& messages = holder.add_parsed(xml, serr);
    // A failed ASSERT returns from this helper only: the broker stays unconfigured and the calling
    // test runs on.
    ASSERT_NE(&messages, &Element::none) << serr.str();
    broker.configure(messages);
  }

  std::vector<std::string> log_texts() {
    std::vector<std::string> texts;
    for (const auto& message : log.lines()) texts.push_back(message.text);
    return texts;
  }

  // Members are destroyed in reverse order, so the broker, declared last, goes before the
  // factories its registry points to.
  Torvex::Init::NewFactory<Handler, FakeHandler, Element&> status_factory;
  Torvex::Init::NewFactory<Handler, FakeHandler, Element&> server_factory;
  NullFactory null_factory;
  Element holder;
  TestSupport::LogCapture log;
  Broker broker;
};

TEST_F(BrokerTest, BindsEachHandlerElementToTheTransportsItsChildrenName) {
  broker.register_transport(std::make_unique<FakeTransport>("soap", 1));
  broker.register_transport(std::make_unique<FakeTransport>("tessel", 1));
  broker.register_transport(std::make_unique<FakeTransport>("soap", 2));
  configure(R"(<messages>
      <stream-status><soap url="/a"/></stream-status>
      some text
      <stream-status>text inside<tessel/></stream-status>
      <server-status><soap url="/b"/><soap url="/c"/></server-status>
      <server-status/>
    </messages>)");

  // The childless `<server-status/>` counts too: a handler needs no binding to exist.
  EXPECT_EQ(broker.get_handlers().size(), 4u);
  // Order is by handler element, then by its children, then by the transports of that name as
  // registered. Two soap children and two soap transports give the last handler with children four
  // bindings.
  EXPECT_EQ(events, (std::vector<std::string>{"bind soap#1 stream-status /a", "bind soap#2 stream-status /a",
                                              "bind tessel#1 stream-status ", "bind soap#1 server-status /b",
                                              "bind soap#2 server-status /b", "bind soap#1 server-status /c",
                                              "bind soap#2 server-status /c"}));
  EXPECT_EQ(log_texts(), std::vector<std::string>{});
}

TEST_F(BrokerTest, UnknownTransportIsLoggedAndTheHandlerKeepsItsOtherBindings) {
  broker.register_transport(std::make_unique<FakeTransport>("soap", 1));
  configure(R"(<messages><stream-status><tessel subject="s"/><soap url="/x"/></stream-status></messages>)");

  EXPECT_EQ(broker.get_handlers().size(), 1u);
  EXPECT_EQ(events, std::vector<std::string>{"bind soap#1 stream-status /x"});
  EXPECT_EQ(log_texts(), std::vector<std::string>{"No matching message transport: tessel"});
}

TEST_F(BrokerTest, HandlersThatCannotBeMadeAreLoggedWithTheirElementAndSkipped) {
  configure(R"(<messages><nothing-known a="1"/><broken/><server-status/></messages>)");

  ASSERT_EQ(broker.get_handlers().size(), 1u);
  EXPECT_EQ(broker.get_handlers().front()->name, "server-status");
  // Each failure logs two lines, the message and then the element as XML. Both kinds of failure
  // read the same.
  EXPECT_EQ(log_texts(),
            (std::vector<std::string>{"Failed to create message handler from XML:", "<nothing-known a=\"1\"/>",
                                      "Failed to create message handler from XML:", "<broken/>"}));
}

TEST_F(BrokerTest, ShutdownDeletesTransportsBeforeHandlersAndCanRunTwice) {
  broker.register_transport(std::make_unique<FakeTransport>("tessel", 1));
  broker.register_transport(std::make_unique<FakeTransport>("soap", 1));
  broker.register_transport(std::make_unique<FakeTransport>("soap", 2));
  configure(R"(<messages><stream-status/><server-status/></messages>)");

  broker.shutdown();
  // Transports go by name, then by registration: tessel was registered first but is deleted last.
  // They are handed handlers by reference, so deleting them first leaves none with a handler that
  // is gone.
  EXPECT_EQ(events,
            (std::vector<std::string>{"delete transport soap#1", "delete transport soap#2", "delete transport tessel#1",
                                      "delete handler stream-status", "delete handler server-status"}));
  EXPECT_TRUE(broker.get_transports().empty());
  EXPECT_TRUE(broker.get_handlers().empty());

  events.clear();
  broker.shutdown();
  EXPECT_TRUE(events.empty());
}

TEST_F(BrokerTest, DestructionShutsDown) {
  {
    // The inner scope destroys this broker before the events are compared.
    Broker local;
    local.handler_registry.add("stream-status", &status_factory);
    local.register_transport(std::make_unique<FakeTransport>("soap", 1));
    Element config("stream-status");
    EXPECT_TRUE(local.create_handler(config));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"delete transport soap#1", "delete handler stream-status"}));
}

}  // namespace
