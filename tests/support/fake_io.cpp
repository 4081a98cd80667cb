/*
 * Lets a test steer a stream's media and transport and then look at what happened. An input
 * appends a record to the shared FakeMedia when it opens, keeps its index as `slot`, and notes
 * later seeks, ends, tricks and reads there, so open must come before those calls. Reads make
 * their bytes from file offsets, so a payload byte hints at where it came from. Outputs keep a
 * description of each packet they accept instead of its data. Services and host answer lookups
 * from maps the test fills, and log notifications under a mutex.
 */
#include "support/fake_io.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "core/read_buffer.h"
#include "core/stream_manager.h"
#include "foundation/misc/segment_buffer.h"
#include "support/log_capture.h"

namespace TestSupport {

using namespace Halvern::Streamer;

FakeMedia* FakeMedia::current = nullptr;
std::atomic<int> FakeOutput::live{0};

namespace {

// Inputs made from an element alone have no other way to reach their media, so a test must set
// `current` before the registry builds one.
FakeMedia& current_media() {
  if (!FakeMedia::current) throw std::logic_error("FakeMedia::current is not set");
  return *FakeMedia::current;
}

}  // namespace

bool FakeMedia::closed(size_t index) {
  std::lock_guard<std::mutex> guard(mutex);
  return opened.at(index).deleted;
}

FakeInput::FakeInput(Torvex::XML::Element& element) : FakeInput(element, current_media()) {}

FakeInput::FakeInput(Torvex::XML::Element& element, FakeMedia& media_) : Input(element), media(media_) {}

FakeInput::~FakeInput() {
  // An input that was never opened has no record to mark.
  if (slot < 0) return;
  std::lock_guard<std::mutex> guard(media.mutex);
  media.opened[slot].deleted = true;
}

FakeMedia::Opened& FakeInput::record() {
  std::lock_guard<std::mutex> guard(media.mutex);
  return media.opened[slot];
}

bool FakeInput::open(const PlaylistItem& item) {
  {
    std::lock_guard<std::mutex> guard(media.mutex);
    // The record is added before the `missing` check, so a failed open also takes a number in
    // `opened`.
    media.opened.push_back(FakeMedia::Opened{item.id, {}, {}, {}, 0, false, 0, {}});
    slot = static_cast<int>(media.opened.size()) - 1;
  }
  if (media.missing.count(item.path)) return false;
  path = item.path;
  length = item.length;
  rate = item.rate;
  end = length;
  item_end = item.end;
  // As the file input does: the item's own end, or the stream's end inside
  // it, where an end at the file's first byte counts as none.
  double npt = item.end;
  // A negative early_end means none. With end 10 and early_end 4 the input stops at 4 seconds,
  // which at 8000000 bits per second is byte 4000000; an early_end of 12 would leave the 10.
  if (item.early_end >= 0 && (item.end == 0 || item.early_end < item.end)) npt = item.early_end;
  const auto end_offset = static_cast<uint64_t>(std::max(npt, 0.0) * rate / 8);
  if (end_offset > 0) end = std::min(length, end_offset);
  early_end = end_offset > 0 ? end : 0;
  return true;
}

// The caller's npt is rewritten to the end really used. With an item end of 10, asking for 0 or 12
// gives 10, not shifted by end_moved; asking for 4 with end_moved 0.5 gives 4.5. A shift that
// would go below zero is held at 0, which then means the whole length.
bool FakeInput::set_end(double& npt) {
  record().ends.push_back(npt);
  if (item_end > 0 && !(npt > 0 && npt < item_end))
    npt = item_end;
  else if (npt > 0)
    npt = std::max(npt + media.end_moved, 0.0);
  end = npt <= 0 ? length : std::min<uint64_t>(length, static_cast<uint64_t>(npt * rate / 8));
  early_end = npt <= 0 ? 0 : end;
  return true;
}

bool FakeInput::seek(double& npt, uint64_t& out) {
  record().seeks.push_back(npt);
  if (rate <= 0) return false;
  uint64_t off = static_cast<uint64_t>(std::max(0.0, npt) * rate / 8);
  // The offset is held within the file, then rounded down to a multiple of 188, and npt is
  // reported back from the result. One second at 8000000 is byte 1000000, which becomes 999972, so
  // npt returns as 0.999972.
  off = std::min(off, length) / 188 * 188;
  offset = off;
  out = off;
  npt = static_cast<double>(off) * 8 / rate;
  // The next read must announce the rate again, and a scan begun at the old position no longer
  // counts.
  rate_sent = false;
  scanning = false;
  return true;
}

bool FakeInput::start_trick_mode(int multiple) {
  record().tricks.push_back(multiple);
  if (media.refuses_trick) return false;
  trick = multiple;
  return true;
}

void FakeInput::scan_splice() {
  scanning = media.splices && trick == 0;
  scan_bytes = 0;
}

// Stays at READING until some bytes and at least splice_bytes have been read. With splice_bytes
// 100000 and full reads of 65536, the second read brings 131072 and the answer is FOUND.
// answer_now ends the scan early, with NONE if nothing was read. Either answer stops the scan, so
// a further call gives NONE until scan_splice runs again.
Input::Lookahead FakeInput::find_splice(Splice& splice, bool answer_now) {
  if (!scanning) return Lookahead::NONE;
  if (!answer_now && (scan_bytes == 0 || scan_bytes < media.splice_bytes)) return Lookahead::READING;
  scanning = false;
  if (scan_bytes == 0) return Lookahead::NONE;
  splice.pcr = scan_first;
  record().scanned.push_back(scan_bytes);
  return Lookahead::FOUND;
}

bool FakeInput::stop_trick_mode() {
  ++record().trick_stops;
  trick = 0;
  return true;
}

uint64_t FakeInput::read(ReadBuffer& buffer, Torvex::Time::Stamp, Torvex::Time::Stamp, uint64_t position,
                         RingQueue<RateEntry>& rates, RingQueue<AccessPoint>& access_points) {
  if (media.on_read) media.on_read();
  const bool rewind = trick < 0;
  if (!rewind && offset >= end) {
    // A live file grows once, after the stream has seen its end.
    auto grown = media.growth.find(path);
    // ends_seen is counted only for a path with growth left and an end at the full length. The
    // first read at the end returns 0; the next one adds the bytes and carries on. An end set
    // inside the file blocks the growth.
    if (grown != media.growth.end() && end == length && ends_seen++ > 0) {
      length += grown->second;
      end = length;
      media.growth.erase(grown);
    }
    if (offset >= end) {
      // An empty buffer is not sealed, since it holds nothing to send.
      if (media.seal_at_end && buffer.length > 0) buffer.full = true;
      return 0;
    }
  }
  const uint64_t room = buffer.capacity - buffer.fill;
  // Rewind is bounded by the bytes before the offset: from 100000 with a chunk of 65536 it reads
  // 34464 to 99999, then 0 to 34463, and then n is 0.
  const uint64_t n = std::min({media.chunk, room, rewind ? offset : end - offset});
  if (n == 0) {
    if (room == 0) buffer.full = true;
    return 0;
  }
  // Rewind reads the chunk before the position.
  const uint64_t from = rewind ? offset - n : offset;
  unsigned char* at = buffer.data + buffer.fill;
  for (uint64_t k = 0; k < n; ++k) at[k] = static_cast<unsigned char>((from + k) & 0xff);
  Torvex::Misc::SegmentBuffer::Segment view;
  view.data = at;
  view.length = n;
  if (media.empty_segments) buffer.segments.add(Torvex::Misc::SegmentBuffer::Segment());
  buffer.segments.add(view);
  if (buffer.length == 0) buffer.position = from;
  buffer.length += n;
  // fill moves on in steps of 512 while length counts real bytes: 65000 bytes read into an empty
  // buffer take 65024 of its room.
  buffer.fill = std::min(buffer.capacity, buffer.fill + (n + 511) / 512 * 512);
  // Normal play sends one rate entry after each open or seek, with -1 for the NPT; in trick mode
  // each read that gives data sends one with its own NPT.
  if (!rate_sent || trick != 0) {
    const double npt = trick != 0 ? static_cast<double>(from) * 8 / rate : -1.0;
    rates.push(RateEntry{position, static_cast<uint32_t>(rate), npt});
    rate_sent = true;
  }
  if (media.access_every) {
    // Starts at the first multiple of access_every not below `from`. With 400, a read of 500 bytes
    // from 1000 gives one point, at file byte 1200 and stream position + 200.
    for (uint64_t k = (from + media.access_every - 1) / media.access_every * media.access_every; k < from + n;
         k += media.access_every)
      access_points.push(AccessPoint{position + (k - from), k});
  }
  if (scanning) {
    if (scan_bytes == 0) scan_first = from;
    scan_bytes += n;
  }
  offset = rewind ? from : from + n;
  if (buffer.fill >= buffer.capacity || (!rewind && offset >= end)) buffer.full = true;
  ++record().reads;
  return n;
}

FakeOutput::FakeOutput(Torvex::XML::Element& element)
    : Output(element), on_connection(element.get_attr_bool("on-connection", false)) {
  ++live;
}

FakeOutput::~FakeOutput() { --live; }

// Held units either go out, running on_flush even when fail_flush makes the result false, or with
// queue_at_flush stay held until results_in. With nothing held it succeeds without calling
// on_flush.
bool FakeOutput::flush() {
  if (!holding) return true;
  if (queue_at_flush) {
    queued = true;
    return true;
  }
  holding = false;
  if (on_flush) on_flush();
  return !fail_flush;
}

void FakeOutput::results_in() {
  queued = false;
  holding = false;
  if (on_flush) on_flush();
}

bool FakeOutput::send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Destination>& destinations, SendFlags flags) {
  if (fail) return false;
  const uint64_t n = data.get_length();
  int first = -1;
  // Skips empty segments, such as those empty_segments adds, to find the first real payload byte.
  for (uint32_t i = 0; i < data.get_count() && first < 0; ++i)
    if (data[i].length) first = data[i].data[0];
  packets.push_back(Packet{n, flags, destinations.size(), first});
  // Once set, holding lasts until a flush or results_in clears it, even if hold_back is turned off
  // meanwhile.
  holding = holding || hold_back;
  total += n;
  sent_bytes += n;
  return true;
}

PlaylistItem fake_item(const std::string& id, double seconds, int rate) {
  PlaylistItem item;
  item.id = id;
  item.type = "file";
  item.path = "/media/" + id + ".ts";
  item.rate = rate;
  // The rate is in bits per second: 2 seconds at 8000000 make 2000000 bytes.
  item.length = static_cast<uint64_t>(seconds * rate / 8);
  return item;
}

std::unique_ptr<Torvex::XML::Configuration> parse_config(const std::string& text) {
  auto config = std::make_unique<Torvex::XML::Configuration>();
  if (!config->read_text(text)) throw std::invalid_argument("bad configuration: " + text);
  return config;
}

Playlist fake_playlist(std::vector<PlaylistItem> items, bool loop, bool live) {
  Playlist p;
  p.id = "list";
  p.items = std::move(items);
  p.loop = loop;
  p.live = live;
  return p;
}

AssetInfo file_asset(const Directory& directory, const std::string& id, const std::string& path, int rate) {
  Playlist playlist;
  playlist.id = id;
  playlist.items = {directory.file_item(id, path, rate)};
  AssetInfo info;
  info.variants = {playlist};
  return info;
}

int count_logged(LogCapture& log, const std::string& text) {
  int n = 0;
  for (const auto& m : log.lines())
    if (m.text.find(text) != std::string::npos) ++n;
  return n;
}

FakeServices::FakeServices(const std::string& config_xml) : configuration(parse_config(config_xml)) {}

void FakeServices::set_config(const std::string& config_xml) { configuration = parse_config(config_xml); }

std::unique_ptr<Input> FakeServices::open_input(const PlaylistItem& item) {
  Torvex::XML::Element element("file");
  auto input = std::make_unique<FakeInput>(element, media);
  // The failed input is deleted here, but its record stays in media.opened, marked deleted.
  if (!input->open(item)) return nullptr;
  return input;
}

std::unique_ptr<Input> FileServices::open_input(const PlaylistItem& item) {
  Torvex::XML::Element element("file");
  std::unique_ptr<Input> input = StreamManager::input_registry.create("file", element);
  // A null from the registry is passed on as it is, so the caller sees the same result as for a
  // failed open.
  if (input && !input->open(item)) return nullptr;
  return input;
}

bool FakeServices::lookup(const std::string& asset_id, AssetInfo& info) {
  auto it = assets.find(asset_id);
  if (it == assets.end()) return false;
  info = it->second;
  return true;
}

void FakeServices::notify(const StreamNotification& notification) {
  std::lock_guard<std::mutex> guard(mutex);
  notifications.push_back(notification);
}

std::vector<StreamNotification::Type> FakeServices::notification_types() {
  std::lock_guard<std::mutex> guard(mutex);
  std::vector<StreamNotification::Type> types;
  for (const auto& n : notifications) types.push_back(n.type);
  return types;
}

FakeHost::FakeHost(const std::string& config_xml) : configuration(parse_config(config_xml)) {}

bool FakeHost::lookup(const std::string& asset_id, AssetInfo& info) {
  std::lock_guard<std::mutex> guard(mutex);
  auto it = assets.find(asset_id);
  if (it == assets.end()) return false;
  info = it->second;
  return true;
}

AdmissionResult FakeHost::admit(int index, const StreamRequest&, int) {
  std::lock_guard<std::mutex> guard(mutex);
  // The index is noted whatever `admission` says, so refused requests appear in `admitted` too.
  admitted.push_back(index);
  return admission;
}

void FakeHost::release(int index, const StreamRequest&, int) {
  std::lock_guard<std::mutex> guard(mutex);
  released.push_back(index);
}

void FakeHost::notify_controllers(const StreamNotification& notification) {
  {
    std::lock_guard<std::mutex> guard(mutex);
    notifications.emplace_back(notification.type, notification.stream_id);
  }
  // Runs after the lock is released, so the callback may call events() or lookup(), which take the
  // same mutex.
  if (on_notify) on_notify(notification);
}

std::vector<std::pair<StreamNotification::Type, uint64_t>> FakeHost::events() {
  std::lock_guard<std::mutex> guard(mutex);
  return notifications;
}

std::vector<int> FakeHost::released_indexes() {
  std::lock_guard<std::mutex> guard(mutex);
  return released;
}

}  // namespace TestSupport
