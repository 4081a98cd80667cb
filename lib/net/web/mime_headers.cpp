#include "net/web/mime_headers.h"

#include <cctype>
#include <ctime>

#include "foundation/text/lines.h"
#include "foundation/text/transform.h"
#include "net/web/protocol_text.h"

namespace Torvex::Web {

namespace {

constexpr size_t FOLDED_LIMIT = 8000;
constexpr size_t FOLD_AT = 60;

bool is_blank(int c) { return c == ' ' || c == '\t'; }

void write_folded(std::ostream& os, std::string value) {
  while (value.size() > FOLD_AT) {
    size_t comma = value.rfind(',', FOLD_AT);
    if (comma != std::string::npos && comma + 1 < value.size() && is_blank(value[comma + 1])) {
      os << value.substr(0, comma + 1) << "\r\n ";
      value.erase(0, comma + 2);
      continue;
    }
    size_t space = value.rfind(' ', FOLD_AT);
    if (space == std::string::npos) break;
    os << value.substr(0, space) << "\r\n ";
    value.erase(0, space + 1);
  }
  os << value;
}

}  // namespace

MIMEHeaders::MIMEHeaders(const MIMEHeaders& other) : max_headers(other.max_headers) { other.xml.copy_to(xml); }

MIMEHeaders& MIMEHeaders::operator=(const MIMEHeaders& other) {
  if (this != &other) {
    xml.clear_children();
    other.xml.copy_to(xml);
    xml.name = "headers";
    max_headers = other.max_headers;
  }
  return *this;
}

void MIMEHeaders::put(const std::string& name, const std::string& value) {
  xml.add(without_breaks(name), without_breaks(value));
}

std::string MIMEHeaders::get(const std::string& name) const { return xml.get_child(name).get_content(); }

std::list<std::string> MIMEHeaders::get_all_splitting(const std::string& name) const {
  std::list<std::string> values;
  for (const XML::Element* child : xml.children) {
    if (child->name != name) continue;
    for (const std::string& piece : Text::split(child->get_content(), ',', true))
      if (!piece.empty()) values.push_back(piece);
  }
  return values;
}

void MIMEHeaders::put_date(const std::string& name) {
  std::time_t now = std::time(nullptr);
  std::tm fields{};
  gmtime_r(&now, &fields);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &fields);
  put(name, text);
}

Misc::PropertyList MIMEHeaders::split_parameters(std::string& value) {
  Misc::PropertyList params;
  bool first = true;
  std::string main;
  for (const std::string& segment : Text::split(value, ';')) {
    std::string part = Text::canonicalise_space(segment);
    bool is_first = first;
    first = false;
    if (part.empty()) continue;
    if (is_first) {
      main = part;
      continue;
    }
    size_t eq = part.find('=');
    if (eq == std::string::npos) {
      params.add(part, "1");
      continue;
    }
    std::string name = Text::canonicalise_space(part.substr(0, eq));
    if (!name.empty()) params.add(name, Text::canonicalise_space(part.substr(eq + 1)));
  }
  value = main;
  return params;
}

bool MIMEHeaders::getline(std::istream& is, std::string& line, bool* too_long) {
  return read_protocol_line(is, line, false, too_long);
}

bool MIMEHeaders::read(std::istream& is) {
  xml.clear_children();
  return read_more(is);
}

bool MIMEHeaders::read_more(std::istream& is) {
  over_limit = false;
  for (;;) {
    if (is.fail() || is.bad()) return false;
    std::string line;
    if (!getline(is, line, &over_limit)) return false;
    if (line.empty()) return true;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (is_blank(is.peek())) {
      std::string more;
      if (!getline(is, more, &over_limit)) return false;
      if (more.size() + value.size() > FOLDED_LIMIT) {
        over_limit = true;
        return false;
      }
      value += " " + more;
    }
    name = Text::tolower(name);
    value = Text::canonicalise_space(value);
    if (name.empty() || value.empty()) continue;
    if (xml.children.size() >= max_headers) {
      over_limit = true;
      return false;
    }
    xml.add(name, value);
  }
}

bool MIMEHeaders::write(std::ostream& os) const {
  for (const XML::Element* child : xml.children) {
    if (os.fail() || os.bad()) return false;
    std::string name = without_breaks(child->name);
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    os << name << ": ";
    write_folded(os, without_breaks(child->get_content()));
    os << "\r\n";
  }
  if (!os.good()) return false;
  os << "\r\n";
  return true;
}

std::ostream& operator<<(std::ostream& os, const MIMEHeaders& headers) {
  headers.write(os);
  return os;
}

std::istream& operator>>(std::istream& is, MIMEHeaders& headers) {
  headers.read(is);
  return is;
}

}  // namespace Torvex::Web
