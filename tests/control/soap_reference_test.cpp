// docs/soap.md as an operator uses it: sorvend runs on the configuration the
// page gives, every curl example of the page is run as it stands (only the
// ports are moved to free ones), and each must get the reply the page shows
// under it: status line, Content-Type and body. So the page cannot drift
// from the server.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/curl.h"
#include "support/sample_stream.h"
#include "support/sorvend_process.h"
#include "support/wait.h"

namespace {

using TestSupport::SorvendProcess;

// One fenced block of the page: its language and text (lines joined by
// "\n", without the fences).
struct Block {
  std::string language;
  std::string text;
  int line = 0;  // of the opening fence
};

std::vector<Block> fenced_blocks(const std::string& page) {
  std::vector<Block> blocks;
  std::istringstream in(page);
  std::string line;
  Block* open = nullptr;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.rfind("```", 0) == 0) {
      if (open) {
        open = nullptr;
      } else {
        blocks.push_back({line.substr(3), "", number});
        open = &blocks.back();
      }
      continue;
    }
    if (open) open->text += line + "\n";
  }
  return blocks;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// What the page shows of a reply, or what curl -i printed: the status line,
// the Content-Type header and the body.
struct Reply {
  std::string status;
  std::string content_type;
  std::string body;
};

Reply read_reply(const std::string& text) {
  Reply reply;
  std::string::size_type end_of_head = text.find("\r\n\r\n");
  std::string::size_type body_at = end_of_head + 4;
  if (end_of_head == std::string::npos) {
    end_of_head = text.find("\n\n");
    body_at = end_of_head == std::string::npos ? text.size() : end_of_head + 2;
  }
  std::istringstream head(text.substr(0, end_of_head));
  std::string line;
  bool first = true;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      reply.status = line;
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") reply.content_type = trimmed(line.substr(colon + 1).erase(0, 1));
  }
  reply.body = body_at < text.size() ? trimmed(text.substr(body_at)) : "";
  return reply;
}

TEST(SOAPReference, EveryExampleGetsTheReplyThePageShows) {
  std::ifstream file(SORVEND_SOURCE_DIR "/docs/soap.md");
  ASSERT_TRUE(file) << "docs/soap.md";
  const std::string page((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::vector<Block> blocks = fenced_blocks(page);

  std::string config, directory_file;
  struct Example {
    std::string command;
    std::string reply;
    int line;
  };
  std::vector<Example> examples;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& block = blocks[i];
    if (block.language == "xml" && block.text.rfind("<sorvend>", 0) == 0) config = block.text;
    if (block.language == "xml" && block.text.rfind("<directory>", 0) == 0) directory_file = block.text;
    if (block.language != "sh" || block.text.rfind("curl ", 0) != 0) continue;
    ASSERT_LT(i + 1, blocks.size()) << "the example at line " << block.line << " shows no reply";
    ASSERT_EQ(blocks[i + 1].language, "http") << "the example at line " << block.line << " shows no reply";
    examples.push_back({block.text, blocks[i + 1].text, block.line});
  }
  ASSERT_FALSE(config.empty()) << "no <sorvend> configuration on the page";
  ASSERT_FALSE(directory_file.empty()) << "no <directory> file on the page";

  // The page's configuration and directory file, on free ports and this
  // test's directory and sample.
  const std::string sample = TestSupport::sample_stream(TestSupport::SampleVideo::MPEG2);
  ASSERT_FALSE(sample.empty());
  SorvendProcess server(TestSupport::sorvend_program());
  const std::string port = std::to_string(TestSupport::free_port(SOCK_STREAM));
  const std::string udp_port = std::to_string(TestSupport::free_port(SOCK_DGRAM));
  const std::string assets = server.dir() / "assets";
  std::string made;
  ASSERT_EQ(TestSupport::run_command("mkdir '" + assets + "'", made), 0) << made;
  replace_all(config, "port=\"8090\"", "port=\"" + port + "\"");
  replace_all(config, "\"/srv/sorvend/assets/\"", "\"" + assets + "/\"");
  replace_all(directory_file, "\"sample.ts\"", "\"" + sample + "\"");
  server.dir().write("assets/assets.xml", directory_file);
  server.start(config);
  const std::string base = "http://127.0.0.1:" + port;
  // The messages are bound once the server has set itself up; until then
  // the SOAP server answers 404.
  const std::string probe =
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><h:server-status-request "
      "xmlns:h=\"urn:halvern:sorvend\"/></e:Body></e:Envelope>";
  ASSERT_TRUE(TestSupport::wait_until(
      [&] { return TestSupport::curl_post(base + "/soap/server-status", probe).code == 200; }, 30))
      << server.log();

  std::string id;
  std::set<std::string> answered;  // URLs that gave a reply, not a fault
  for (const Example& example : examples) {
    SCOPED_TRACE("docs/soap.md line " + std::to_string(example.line));
    std::string command = example.command;
    replace_all(command, "127.0.0.1:8090", "127.0.0.1:" + port);
    replace_all(command, "port=\"5004\"", "port=\"" + udp_port + "\"");
    const std::string script = server.dir().write("example.sh", command);
    std::string output;
    ASSERT_EQ(TestSupport::run_command("cd '" + server.dir().path() + "' && no_proxy='*' NO_PROXY='*' ID='" + id +
                                           "' timeout 30 bash '" + script + "'",
                                       output),
              0)
        << output;
    const Reply got = read_reply(output);

    // The stream-start example's id stands as $ID on the rest of the page.
    std::smatch match;
    static const std::regex started("<hv:stream-start-response id=\"([0-9a-f]+)\"");
    if (std::regex_search(got.body, match, started)) id = match[1].str();

    std::string shown = example.reply;
    replace_all(shown, "$ID", id);
    replace_all(shown, "port=\"5004\"", "port=\"" + udp_port + "\"");
    const Reply want = read_reply(shown);
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.content_type, want.content_type);
    EXPECT_EQ(got.body, want.body);
    if (got.status == "HTTP/1.1 200 OK") {
      static const std::regex url("/soap/[a-z-]+");
      if (std::regex_search(example.command, match, url)) answered.insert(match[0].str());
    }
  }
  EXPECT_FALSE(id.empty()) << "no example started a stream";
  // Each of the six messages has an example that it answers.
  EXPECT_EQ(answered, (std::set<std::string>{"/soap/stream-start", "/soap/stream-status", "/soap/stream-control",
                                             "/soap/stream-stop", "/soap/server-status", "/soap/server-control"}));
  EXPECT_EQ(server.stop(), 0);
  if (::testing::Test::HasFailure()) std::cerr << "sorvend log:\n" << server.log() << std::endl;
}

}  // namespace
