/*
 * Builds configuration text for a server under test, cuts one output out of an existing
 * configuration, and polls an RTSP port until a DESCRIBE succeeds. The generated text and the
 * directory file belong together: the text makes the server search the same temporary directory
 * that receives directory.xml, so that directory must outlive the server. A test starts the server
 * on the text, then waits for the description before it asks for the stream.
 */
#include "support/rtsp_config.h"

#include "foundation/xml/element.h"
#include "support/raw_client.h"
#include "support/sample_stream.h"
#include "support/wait.h"
#include "support/xml_text.h"

namespace TestSupport {

std::string rtsp_sorvend_config(const TempDir& dir, int port, const std::string& media, const std::string& udp) {
  // The path is joined into the attribute as it stands, so it must hold no character that XML
  // needs escaped. The rate is the one the sample was muxed at, which keeps play time proportional
  // to byte offset.
  dir.write("directory.xml", "<directory><assets><asset id=\"sample\" file=\"" + media + "\" rate=\"" +
                                 std::to_string(sample_mux_rate) + "\"/></assets></directory>\n");
  return "  <streams><keepalive timeout=\"3\"/></streams>\n"
         // Buffers smaller than the sample, so that a seek after the first
         // second still finds the file being read.
         "  <groups><group><threads min=\"1\" max=\"4\"/><buffer size=\"65536\"/></group></groups>\n"
         "  <inputs><file><direct read=\"no\"/></file></inputs>\n"
         "  <outputs>\n"
         "    " +
         udp +
         "\n"
         "    <udp id=\"rtp\"><filters><rtp/></filters></udp>\n"
         "    <tcp id=\"interleaved\"><filters><rtp/><rtsp-interleave/></filters></tcp>\n"
         "  </outputs>\n"
         "  <directory><config-files><search directory=\"" +
         dir / "" +
         "\" pattern=\"directory.xml\"/></config-files></directory>\n"
         "  <controllers><rtsp>\n"
         "    <server address=\"127.0.0.1\" port=\"" +
         std::to_string(port) +
         "\" timeout=\"3\"/>\n"
         "    <sessions><announce header=\"x-notice\" value=\"2101 End-of-Stream Reached\"/>"
         "<disconnect teardown=\"yes\"/><timeout parameter=\"2\"/></sessions>\n"
         "    <transports>\n"
         "      <map transport=\"RTP/AVP\" output=\"rtp\" score=\"3\"/>\n"
         "      <map transport=\"RTP/AVP/UDP\" output=\"rtp\" score=\"3\"/>\n"
         "      <map transport=\"MP2T/H2221/UDP\" output=\"udp\" score=\"2\"/>\n"
         "      <map transport=\"RTP/AVP/TCP\" output=\"interleaved\" score=\"1\"/>\n"
         "    </transports>\n"
         "    <describe><response type=\"application/sdp\" crlf=\"yes\">\n"
         "      v=0\n"
         "      o=- $ntp_time $ntp_time IN IP4 $server_ip\n"
         "      s=$asset\n"
         "      c=IN IP4 0.0.0.0\n"
         "      t=0 0\n"
         "      a=range:npt=0-$duration\n"
         "      m=video 0 RTP/AVP 33\n"
         "      a=rtpmap:33 MP2T/90000\n"
         "    </response></describe>\n"
         "  </rtsp></controllers>\n";
}

const char* const MP2T_DESCRIBE =
    "    <describe><response type='application/sdp' crlf='yes'>\n"
    "      v=0\n"
    "      s=$asset\n"
    "      t=0 0\n"
    "      m=video 0 RTP/AVP 33\n"
    "    </response></describe>\n";

std::string configured_output(const std::string& configuration, const std::string& id) {
  const auto config = parse_xml(configuration);
  for (Torvex::XML::Element* output : config->get_child("outputs").children) {
    if (output->get_attr("id") != id) continue;
    // Removed before the element is turned into text, and only in the tree parsed here; the
    // caller's configuration is unchanged. Returning from inside the loop means that the first of
    // several outputs with the same id wins.
    output->remove_children("group");
    return output->to_string();
  }
  return "";
}

bool wait_until_described(int port, const std::string& url, double seconds) {
  return wait_until(
      [&] {
        // Each attempt opens its own connection, so a refused connect, a failed read or a status
        // other than 200 only means not yet, and leaves nothing behind for the next attempt.
        RawClient probe(port);
        Torvex::Web::HTTPMessage reply;
        if (!probe.connected) return false;
        probe.send("DESCRIBE " + url + " RTSP/1.0\r\n\r\n");
        return probe.read(reply) && reply.code == 200;
      },
      seconds);
}

}  // namespace TestSupport
