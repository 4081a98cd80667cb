#include "net/web/url.h"

#include <cstdio>
#include <cstring>

#include "foundation/text/lines.h"

namespace Torvex::Web {

namespace {

const char RESERVED[] = "!#$%&'()*+,/:;=?@[]";

}  // namespace

URL::URL(const XML::Element& xml) {
  auto part = [&](const char* name) { return xml.get_child(name).get_content(); };
  std::string scheme = part("scheme"), host = part("host");
  if (!scheme.empty()) {
    text = scheme + ":";
    if (!host.empty()) {
      text += "//";
      std::string user = part("user"), password = part("password"), port = part("port");
      if (!user.empty()) {
        text += user;
        if (!password.empty()) text += ":" + password;
        text += "@";
      }
      text += host;
      if (!port.empty()) text += ":" + port;
    }
  }
  text += part("path");
  std::string query = part("query"), fragment = part("fragment");
  if (!query.empty()) text += "?" + query;
  if (!fragment.empty()) text += "#" + fragment;
}

bool URL::split(XML::Element& xml) const {
  xml.name = "url";
  const std::string& t = text;
  const size_t n = t.size();
  size_t pos = 0;
  size_t colon = t.find(':');
  bool has_scheme = colon != std::string::npos && t.find('/') > colon;
  if (has_scheme) {
    xml.add("scheme", t.substr(0, colon));
    pos = colon + 1;
    if (pos + 1 < n && t[pos] == '/' && t[pos + 1] == '/') {
      pos += 2;
      if (pos == n) return false;
      size_t end = t.find_first_of("/?#", pos);
      if (end == std::string::npos) end = n;
      std::string authority = t.substr(pos, end - pos);
      std::string host_part = authority;
      size_t at = authority.find('@');
      if (at != std::string::npos) {
        size_t c = authority.find(':');
        if (c != std::string::npos && c < at) {
          xml.add("user", authority.substr(0, c));
          xml.add("password", authority.substr(c + 1, at - c - 1));
        } else {
          xml.add("user", authority.substr(0, at));
        }
        host_part = authority.substr(at + 1);
      }
      size_t c = host_part.find(':');
      xml.add("host", host_part.substr(0, c));
      if (c != std::string::npos) xml.add("port", host_part.substr(c + 1));
      pos = end;
      if (pos == n) return true;
    }
  }
  if (pos < n) {
    size_t hash = t.find('#', pos);
    size_t query_end = hash == std::string::npos ? n : hash;
    size_t question = t.find('?', pos);
    if (question != std::string::npos && question >= query_end) question = std::string::npos;
    size_t path_end = question != std::string::npos ? question : query_end;
    xml.add("path", t.substr(pos, path_end - pos));
    if (question != std::string::npos) xml.add("query", t.substr(question + 1, query_end - question - 1));
    if (hash != std::string::npos) xml.add("fragment", t.substr(hash + 1));
  }
  return true;
}

std::string URL::get_part(const char* name) const {
  XML::Element xml;
  if (!split(xml)) return "";
  return xml.get_child(name).get_content();
}

std::string URL::get_path() const { return get_part("path"); }
std::string URL::get_query() const { return get_part("query"); }
std::string URL::get_fragment() const { return get_part("fragment"); }

bool URL::get_query(Misc::PropertyList& props) const {
  std::string query = get_query();
  if (query.empty()) return false;
  decode_query(query, props, true);
  return true;
}

std::string URL::encode(const std::string& text, bool space_as_plus) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += space_as_plus ? "+" : "%20";
    } else if (c < 0x20 || c > 0x7E || std::strchr(RESERVED, c)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string URL::decode(const std::string& text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      std::string digits = text.substr(i + 1, 2);
      unsigned value = 0;
      if (std::sscanf(digits.c_str(), "%x", &value) != 1) value = 0;
      out += static_cast<char>(value & 0xFF);
      i += digits.size();
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::string URL::encode_query(const Misc::PropertyList& props, bool space_as_plus) {
  std::string out;
  for (const auto& [name, value] : props) {
    if (!out.empty()) out += "&";
    out += encode(name, space_as_plus) + "=" + encode(value, space_as_plus);
  }
  return out;
}

void URL::decode_query(const std::string& text, Misc::PropertyList& props, bool plus_as_space) {
  for (const std::string& piece : Text::split(text, '&')) {
    size_t eq = piece.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    props.add(piece.substr(0, eq), decode(piece.substr(eq + 1), plus_as_space));
  }
}

bool URL::is_safe_id(const std::string& decoded) {
  for (char c : decoded)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  size_t start = 0;
  for (;;) {
    size_t end = decoded.find_first_of("/\\", start);
    if (decoded.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

std::ostream& operator<<(std::ostream& os, const URL& url) { return os << url.text; }

}  // namespace Torvex::Web
