#pragma once

// The control message handlers driven without a server: a stream table kept
// in memory behind StreamAccess and a server behind ServerAccess that
// records what it was asked to do.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "control/control_handler.h"
#include "control/rtsp_fixture.h"
#include "control/server_access.h"
#include "core/stream_controller.h"
#include "core/xml_namespace.h"
#include "foundation/xml/element.h"
#include "support/log_capture.h"
#include "support/xml_text.h"

namespace HandlerTest {

using Halvern::Streamer::StreamController;
using Torvex::XML::Element;

// Calls, in order: "shutdown", "reconfigure", "reload-directory",
// "reload <controller id>", "admission".
class FakeServerAccess : public Halvern::Streamer::ServerAccess {
public:
  // A controller whose reload is recorded.
  class Controller : public StreamController {
  public:
    Controller(Element& element, std::vector<std::string>& log) : StreamController(element), calls(log) {}
    void reload() override { calls.push_back("reload " + get_id()); }

  private:
    std::vector<std::string>& calls;
  };

  // Adds a controller under the id.
  StreamController* add_controller(const std::string& id) {
    Element config("test");
    config.set_attr("id", id);
    auto& slot = controllers[id];
    slot = std::make_unique<Controller>(config, calls);
    return slot.get();
  }

  StreamController* get_controller(const std::string& id) override {
    auto found = controllers.find(id);
    return found == controllers.end() ? nullptr : found->second.get();
  }
  void reconfigure() override { calls.push_back("reconfigure"); }
  void reload_directory() override { calls.push_back("reload-directory"); }
  void get_admission_status(Element& parent) override {
    calls.push_back("admission");
    parent.add("hv:admission")->add("hv:capacity");
  }
  void shut_down() override { calls.push_back("shutdown"); }

  std::vector<std::string> calls;
  std::map<std::string, std::unique_ptr<Controller>> controllers;
};

// What one handler call gave: its error text and the reply element as the
// transport prepared and the handler filled it.
struct Answer {
  std::string error;
  std::unique_ptr<Element> response;
};

class HandlerFixture : public ::testing::Test {
protected:
  // The handler T made from its configuration element on the fakes.
  template <class T>
  std::unique_ptr<T> make(const std::string& name) {
    Element config(name);
    return std::make_unique<T>(config, streams, server);
  }

  // request is the body element's text, read as the SOAP transport reads it
  // (the prefix hv bound to the system namespace).
  static Answer call(Torvex::Message::Handler& handler, const std::string& request) {
    auto element = TestSupport::parse_xml(request);
    Answer answer;
    answer.response = std::make_unique<Element>(
        handler.complex_response ? handler.prefix + ":" + handler.document + "-response" : handler.prefix + ":ok");
    answer.response->set_attr("xmlns:hv", handler.ns);
    answer.error = handler.handle_message(*element, *answer.response);
    return answer;
  }

  // Log lines of the level whose text is exactly `text`.
  int lines(const std::string& text, int level) {
    int n = 0;
    for (const auto& message : log.lines())
      if (message.level == level && message.text == text) ++n;
    return n;
  }

  TestSupport::LogCapture log;
  RTSPTest::FakeStreamAccess streams;
  FakeServerAccess server;
};

}  // namespace HandlerTest
