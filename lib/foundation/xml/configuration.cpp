/*
 * Loads an XML document from candidate files or text, answers path queries on it and writes it
 * back. Both read and read_text end in load, which parses with a separate parser and hands a
 * finished tree to the long-lived one; details of a failure stay in last_content and
 * last_open_error. Saving goes through a temporary file that is synced and then renamed over the
 * first candidate.
 */
#include "foundation/xml/configuration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "foundation/file/in_stream.h"
#include "foundation/file/path.h"

namespace Torvex::XML {

namespace {

// Loops because write may take only part of the data, and tries again when a signal interrupts it.
// A zero return sets no errno, so EIO is put there for the caller's message.
bool write_fully(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes the rename itself durable; a failure here loses nothing already written.
void sync_directory_of(const std::string& file) {
  std::string dir = File::Path(file).dirname();
  // With no directory part, the entry to sync lies in the root or the current directory.
  if (dir.empty()) dir.assign(1, file[0] == '/' ? '/' : '.');
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Configuration::Configuration(std::ostream& serr_, int parser_flags)
    : parser(serr_, parser_flags), serr(serr_), flags(parser_flags) {}

Configuration::Configuration(const std::string& filename, std::ostream& serr_, int parser_flags)
    : filenames{filename}, parser(serr_, parser_flags), serr(serr_), flags(parser_flags) {}

Configuration::Configuration(const std::list<std::string>& filenames_, std::ostream& serr_, int parser_flags)
    : filenames(filenames_), parser(serr_, parser_flags), serr(serr_), flags(parser_flags) {}

bool Configuration::load(std::istream& in, const std::string& root_name, const char* source) {
  // A fresh parser per document: line numbers in its errors start at 1 on
  // every reload, and a half-read document never replaces a good one.
  Parser fresh(serr, flags);
  bool parsed = true;
  try {
    fresh.read_from(in);
  } catch (const ParseFailed&) {
    parsed = false;
  }
  // Taken over even after a failed parse, so that a partly built tree is deleted on return.
  std::unique_ptr<Element> read(fresh.detach_root());
  if (!parsed || !read) {
    last_content = Content::BAD_XML;
    serr << "Bad XML in config file" << std::endl;
    return false;
  }
  Element* document = read.release();
  parser.replace_root(document);
  if (root_name.empty() || document->name == root_name) return true;
  last_content = Content::BAD_ROOT;
  serr << "Bad root in config " << source << " - expected <" << root_name << ">, got <" << document->name << ">"
       << std::endl;
  return false;
}

bool Configuration::read(const std::string& root_name) {
  last_open_error = 0;
  last_content = Content::GOOD;
  for (const auto& name : filenames) {
    // Cleared so that an older error is not taken for this open's; a failure that sets none is
    // reported as ENOENT.
    errno = 0;
    File::InStream in{File::Path(name)};
    if (in) {
      last_open_error = 0;
      // The first file that opens settles the result: bad XML in it does not lead on to the next
      // candidate.
      return load(in, root_name, "file");
    }
    last_open_error = errno != 0 ? errno : ENOENT;
  }
  return false;
}

bool Configuration::read_text(const std::string& text, const std::string& root_name) {
  last_content = Content::GOOD;
  std::istringstream in(text);
  return load(in, root_name, "text");
}

bool Configuration::reload() {
  Element& root = get_root();
  // The conditional yields a temporary string, so the name stays usable in load after the old tree
  // has been replaced. With no document held, any root is accepted.
  return read(&root == &Element::none ? "" : root.name);
}

Element* Configuration::replace_root(const std::string& name) {
  auto* root = new Element(name);
  parser.replace_root(root);
  return root;
}

void Configuration::report_unread(std::ostream& out, const std::string& where) const {
  for (const Element::Unread& item : unread()) {
    out << "Warning: " << where << " line " << item.element->line << ": ";
    if (item.attr.empty())
      out << "element <" << item.element->name << ">";
    else
      out << "attribute " << item.attr << " of <" << item.element->name << ">";
    out << " (" << item.element->get_path() << ") is not used by any part of the server" << std::endl;
  }
}

std::list<std::string> Configuration::get_values(const std::string& path) const {
  std::list<std::string> values;
  for (const Element* element : get_elements(path)) values.push_back(element->get_content());
  return values;
}

std::map<std::string, std::string> Configuration::get_map(const std::string& path, const std::string& attr_name) const {
  std::map<std::string, std::string> values;
  for (const Element* element : get_elements(path))
    if (element->has_attr(attr_name)) values[element->get_attr(attr_name)] = element->get_content();
  return values;
}

bool Configuration::write() {
  if (filenames.empty() || filenames.front().empty()) {
    serr << "Config: no filename available for write" << std::endl;
    return false;
  }
  const Element& root = get_root();
  if (&root == &Element::none) {
    serr << "Config: no document to write" << std::endl;
    return false;
  }
  const std::string& target = filenames.front();
  // Placed beside the target, because rename cannot cross file systems.
  const std::string temp = target + "~new";
  // A stale or planted "~new" is removed (a link as a link), and the new one
  // is created exclusively, so the write never lands where a link points.
  ::unlink(temp.c_str());
  // The replacement keeps the old file's permissions: it may hold a private
  // key that must not become readable to all.
  struct stat old {};
  const bool had_old = ::stat(target.c_str(), &old) == 0;
  // 07777 strips the file type bits from st_mode; a file with no predecessor gets 0666 less the
  // umask.
  const mode_t mode = had_old ? old.st_mode & 07777 : 0666;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    serr << "Config: can't create " << temp << " for update: " << std::strerror(errno) << std::endl;
    return false;
  }
  // open applies the umask, so the exact mode is set again: with umask 022, an old 0664 would have
  // become 0644.
  if (had_old) ::fchmod(fd, mode);
  // Synced before the rename, or a crash could leave the target name on a file whose data never
  // reached the disk.
  const bool written = write_fully(fd, root.to_string(false)) && ::fsync(fd) == 0;
  // Saved because close may overwrite errno; the message below picks the error of the step that
  // failed.
  const int write_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    serr << "Config: can't write " << temp << ": " << std::strerror(written ? errno : write_errno) << std::endl;
    ::unlink(temp.c_str());
    return false;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    serr << "Config: Can't rename " << temp << " to " << target << ": " << std::strerror(errno) << std::endl;
    ::unlink(temp.c_str());
    return false;
  }
  sync_directory_of(target);
  return true;
}

}  // namespace Torvex::XML
