/*
 * Turns text or a stream into an owned envelope tree, answers lookups on it, adds to it and
 * expands its multi-reference elements. Both parsing constructors end in parse, which stores the
 * root in doc only after verify accepts it, so a null doc is the one sign of failure that later
 * calls test. Lookups go through get_part, which creates nothing; additions of blocks go through
 * make_part, which creates a missing part. flatten_multirefs rewrites the tree in place and frees
 * what it replaces, so element pointers taken from a body earlier may dangle after it.
 */
#include "messaging/soap/message.h"

#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "messaging/soap/namespaces.h"

namespace Torvex::SOAP {

namespace {

using IdMap = std::map<std::string, XML::Element*>;

// A repeated id overwrites the earlier entry, so the last one in document order wins.
void collect_ids(XML::Element& element, IdMap& ids) {
  if (element.has_attr("id")) ids[element.get_attr("id")] = &element;
  for (XML::Element* child : element.children) collect_ids(*child, ids);
}

// Climbs from each entry's element towards the root; meeting element on the way means the entry
// lies inside it. The subtree must still be alive, because the climb reads its nodes.
void forget_subtree(const XML::Element& element, IdMap& ids) {
  for (auto it = ids.begin(); it != ids.end();) {
    const XML::Element* e = it->second;
    while (e && e != &element) e = e->parent;
    it = e ? ids.erase(it) : std::next(it);
  }
}

bool is_self_or_ancestor(const XML::Element* candidate, const XML::Element& element) {
  for (const XML::Element* e = &element; e; e = e->parent)
    if (e == candidate) return true;
  return false;
}

// Targets being copied at the moment, with the ancestors of the elements they
// replace: a reference to one of them inside a copy would copy for ever, so
// it is left unresolved.
using InProgress = std::set<const XML::Element*>;

void resolve_children(XML::Element& element, IdMap& ids, InProgress& copying);

// An element whose href stays unresolved is left whole, and its children are not visited.
void resolve(XML::Element& element, IdMap& ids, InProgress& copying) {
  if (!element.has_attr("href")) {
    resolve_children(element, ids, copying);
    return;
  }
  std::string ref = element.get_attr("href");
  // "#a" and "a" refer to the same id.
  if (!ref.empty() && ref[0] == '#') ref.erase(0, 1);
  const auto found = ids.find(ref);
  if (found == ids.end()) return;
  XML::Element* target = found->second;
  // A target that contains the element would end up holding a copy of itself. Inside a detached
  // copy the parent chain stops at the copy's root, so copying stands in for the rest. Example: r
  // refers to a, a's child to b, and b's child back to a; b is copied into the copy of a, but its
  // reference to a stays, since a is in copying.
  if (is_self_or_ancestor(target, element) || copying.count(target)) return;

  auto copy = std::make_unique<XML::Element>();
  target->copy_to(*copy);
  copy->name = element.name;
  // Inside the copy, the target and the referring element's ancestors count
  // as ancestors too.
  std::vector<const XML::Element*> entered;
  // Visits target first, then element's parent and on up to the root. The check above has ruled
  // out target as an ancestor, which would make this loop endless. Only new insertions are noted,
  // so the erase below keeps the entries of outer calls.
  for (const XML::Element* e = target; e; e = e == target ? element.parent : e->parent)
    if (copying.insert(e).second) entered.push_back(e);
  resolve_children(*copy, ids, copying);
  for (const XML::Element* e : entered) copying.erase(e);
  if (!element.parent) return;  // a detached copy's root; nothing to swap it into

  const std::unique_ptr<XML::Element> replaced = element.replace_with(std::move(copy));
  // Ids inside the replaced element must not be found again.
  forget_subtree(*replaced, ids);
}

// Resolving a child may swap it out of element.children, so the walk runs over a snapshot.
void resolve_children(XML::Element& element, IdMap& ids, InProgress& copying) {
  const std::vector<XML::Element*> snapshot(element.children.begin(), element.children.end());
  for (XML::Element* child : snapshot) resolve(*child, ids, copying);
}

bool is_named(const XML::Element* e) { return !e->name.empty(); }

HeaderBlock read_block(XML::Element& element) {
  HeaderBlock block;
  block.content = &element;
  block.must_understand = element.get_attr_bool("env:mustUnderstand");
  block.relay = element.get_attr_bool("env:relay");
  // An empty role counts as the ultimate receiver, which is why add_header can leave the attribute
  // out for it. URIs are compared exactly; an unfamiliar one gives ROLE_OTHER.
  const std::string role = element.get_attr("env:role");
  if (role == ROLE_NONE_URI)
    block.role = HeaderBlock::Role::ROLE_NONE;
  else if (role == ROLE_NEXT_URI)
    block.role = HeaderBlock::Role::ROLE_NEXT;
  else if (role.empty() || role == ROLE_ULTIMATE_RECEIVER_URI)
    block.role = HeaderBlock::Role::ROLE_ULTIMATE_RECEIVER;
  else
    block.role = HeaderBlock::Role::ROLE_OTHER;
  return block;
}

}  // namespace

Message::Message(std::istream& in, Parser& parser) {
  // Reading one character past the limit tells an overlong text apart.
  const std::size_t limit = parser.get_max_length();
  std::string text;
  char buffer[4096];
  // Stops at the first chunk that passes the limit, so at most one buffer too much is held. With a
  // limit of 10000 the size goes 4096, 8192, 12288, and parse then rejects the text. A short last
  // chunk still counts through gcount; the next read gives 0.
  while (text.size() <= limit) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() <= 0) break;
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  parse(text, parser);
}

Message::Message(const std::string& text, Parser& parser) { parse(text, parser); }

// The header is added before the body, the order SOAP requires.
Message::Message(const std::string& ns) : doc(std::make_unique<XML::Element>("env:Envelope")) {
  doc->set_attr("xmlns:env", ns);
  doc->add("env:Header");
  doc->add("env:Body");
}

void Message::parse(const std::string& text, Parser& parser) {
  if (text.size() > parser.get_max_length()) {
    parser.error_stream() << "SOAP message too long: over " << parser.get_max_length() << " bytes" << std::endl;
    return;
  }
  try {
    parser.read_from(text);
  } catch (const XML::ParseFailed&) {
    return;
  }
  // Verified before detaching, since detaching moves the tree's ownership from the parser to doc.
  if (verify(parser)) doc.reset(parser.detach_root());
}

bool Message::verify(Parser& parser) {
  XML::Element& root = parser.get_root();
  if (root.name != "env:Envelope") {
    parser.error_stream() << "Incorrect SOAP envelope: " << root.name << std::endl;
    return false;
  }
  // A missing child comes back as the shared element none, so absence is tested by address.
  if (&root.get_child("env:Body") == &XML::Element::none) {
    parser.error_stream() << "SOAP message has no Body" << std::endl;
    return false;
  }
  return true;
}

void Message::take(Message& other) { doc = std::move(other.doc); }

void Message::write(std::ostream& s) const {
  if (doc)
    doc->write_to(s, true);
  else
    s << "INVALID SOAP!\n";
}

std::string Message::to_string() const {
  std::ostringstream s;
  write(s);
  return s.str();
}

std::ostream& operator<<(std::ostream& s, const Message& message) {
  message.write(s);
  return s;
}

void Message::add_namespace(const std::string& attribute, const std::string& value) {
  if (doc) doc->set_attr(attribute, value);
}

void Message::add_wsdl_namespaces() {
  add_namespace("xmlns:soapenc", ENCODING_11);
  add_namespace("xmlns:wsdl", WSDL_11);
  add_namespace("xmlns:wsdlsoap", WSDL_11_SOAP);
  add_namespace("xmlns:xsd", XML_SCHEMA);
  add_namespace("xmlns:xsi", XML_SCHEMA_INSTANCE);
}

XML::Element& Message::get_part(const std::string& name) { return doc ? doc->get_child(name) : XML::Element::none; }

XML::Element* Message::make_part(const std::string& name) { return doc ? doc->make_child(name) : nullptr; }

XML::Element& Message::get_body() {
  for (XML::Element* child : get_part("env:Body").children)
    if (is_named(child)) return *child;
  return XML::Element::none;
}

XML::Element& Message::get_body(const std::string& name) { return get_part("env:Body").get_child(name); }

std::list<XML::Element*> Message::get_bodies() {
  std::list<XML::Element*> bodies;
  for (XML::Element* child : get_part("env:Body").children)
    if (is_named(child)) bodies.push_back(child);
  return bodies;
}

XML::Element* Message::add_body(std::unique_ptr<XML::Element> element) {
  XML::Element* body = make_part("env:Body");
  // Released only once there is a body to own it; otherwise the unique_ptr frees the element on
  // return.
  return body ? body->add(element.release()) : nullptr;
}

XML::Element* Message::add_body(const std::string& name, const std::string& prefix, const std::string& ns) {
  XML::Element* body = make_part("env:Body");
  if (!body) return nullptr;
  body->set_attr("env:encodingStyle", ENCODING_11);
  XML::Element* element = body->add(name);
  element->set_attr("xmlns:" + prefix, ns);
  return element;
}

void Message::flatten_multirefs() {
  if (!doc) return;
  const std::vector<XML::Element*> bodies(doc->children.begin(), doc->children.end());
  for (XML::Element* body : bodies) {
    if (body->name != "env:Body") continue;
    // A fresh map for each body keeps references from reaching outside it. All ids are collected
    // before resolving starts, so an element may refer to one that comes later.
    IdMap ids;
    collect_ids(*body, ids);
    InProgress copying;
    resolve(*body, ids, copying);
  }
}

// On false, block keeps its former contents.
bool Message::get_header(const std::string& name, HeaderBlock& block) {
  XML::Element& element = get_part("env:Header").get_child(name);
  if (&element == &XML::Element::none) return false;
  block = read_block(element);
  return true;
}

std::list<HeaderBlock> Message::get_headers() {
  std::list<HeaderBlock> blocks;
  for (XML::Element* child : get_part("env:Header").children)
    if (is_named(child)) blocks.push_back(read_block(*child));
  return blocks;
}

XML::Element* Message::add_header(std::unique_ptr<XML::Element> element) {
  XML::Element* header = make_part("env:Header");
  return header ? header->add(element.release()) : nullptr;
}

XML::Element* Message::add_header(const std::string& name, const std::string& role, bool must_understand, bool relay) {
  if (!doc) return nullptr;
  auto element = std::make_unique<XML::Element>(name);
  if (!role.empty()) element->set_attr("env:role", role);
  if (must_understand) element->set_attr("env:mustUnderstand", "true");
  if (relay) element->set_attr("env:relay", "true");
  return add_header(std::move(element));
}

XML::Element* Message::add_header(const std::string& name, HeaderBlock::Role role, bool must_understand, bool relay) {
  switch (role) {
    case HeaderBlock::Role::ROLE_NONE: return add_header(name, ROLE_NONE_URI, must_understand, relay);
    case HeaderBlock::Role::ROLE_NEXT: return add_header(name, ROLE_NEXT_URI, must_understand, relay);
    case HeaderBlock::Role::ROLE_ULTIMATE_RECEIVER: return add_header(name, "", must_understand, relay);
    // This role stands for no particular URI, so there is nothing to write; the overload taking a
    // role string serves such roles.
    case HeaderBlock::Role::ROLE_OTHER: break;
  }
  return nullptr;
}

}  // namespace Torvex::SOAP
