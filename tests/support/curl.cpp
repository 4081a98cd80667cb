/*
 * Drives the curl program: the body goes to a file in a temporary directory, while the status and
 * content type come back on standard output, so binary bodies cannot mix with them.
 */
#include "support/curl.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/command.h"
#include "support/temp_dir.h"

namespace TestSupport {

namespace {

std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

CurlReply run(const TempDir& dir, const std::string& url, const std::string& options) {
  CurlReply reply;
  std::string out;
  reply.exit_status = run_command("curl -s --noproxy '*' --max-time 20 -o " + dir / "reply" +
                                      " -w '%{http_code} %{content_type}' " + options + " '" + url + "'",
                                  out);
  std::istringstream fields(out);
  // From "200 text/xml; charset=utf-8", code becomes 200 and getline takes the rest, spaces
  // included; std::ws drops the blank between them.
  fields >> reply.code;
  std::getline(fields >> std::ws, reply.content_type);
  reply.body = read_file(dir / "reply");
  return reply;
}

}  // namespace

CurlReply curl(const std::string& url, const std::string& options) {
  TempDir dir;
  return run(dir, url, options);
}

CurlReply curl_post(const std::string& url, const std::string& body, const std::string& options) {
  TempDir dir;
  // The body travels through a file, so it needs no shell quoting, and --data-binary keeps its
  // newlines.
  const std::string file = dir.write("request", body);
  return run(dir, url, "-H 'Content-Type: text/xml' --data-binary @" + file + " " + options);
}

}  // namespace TestSupport
