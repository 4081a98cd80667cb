/*
 * Answers a play plan's questions by trying them on inputs opened for the purpose. Unless the
 * facts already hold the answer, a question goes through input(), which keeps each item's input,
 * so later questions meet it as earlier ones left it. The landing questions overwrite the caller's
 * position only on success.
 */
#include "core/input_probe.h"

#include "core/input.h"
#include "core/read_buffer.h"
#include "core/read_records.h"
#include "core/ring_queue.h"
#include "core/stream_services.h"
#include "foundation/log/stream.h"
#include "foundation/time/stamp.h"

namespace Halvern::Streamer {

InputProbe::InputProbe(StreamServices& services_, const PlayFacts& facts_) : services(services_), facts(facts_) {}

InputProbe::~InputProbe() = default;

Input* InputProbe::input(std::size_t k) {
  auto found = inputs.find(k);
  if (found != inputs.end()) return found->second.get();
  // Entered before the open, so an item that failed to open, or an index past the playlist, stays
  // null and is not tried again.
  std::unique_ptr<Input>& made = inputs[k];
  if (k >= facts.playlist->items.size()) return nullptr;
  PlaylistItem item = facts.playlist->items[k];
  // The stream's end is placed by the plan, item by item.
  item.early_end = -1;
  Torvex::Log::Detail() << facts.name << " looks ahead in asset " << item.id << " for a play\n";
  made = services.open_input(item);
  if (made) made->set_probing();
  return made.get();
}

bool InputProbe::can_trick(std::size_t k) {
  if (k < facts.playlist->items.size()) {
    const auto known = facts.frames.find(facts.playlist->items[k].path);
    if (known != facts.frames.end()) return known->second;
  }
  Input* in = input(k);
  return in && in->can_trick_play();
}

void InputProbe::land_start(std::size_t k, double& f) {
  Input* in = input(k);
  double npt = f;
  std::uint64_t offset = 0;
  if (in && in->seek(npt, offset)) f = npt;
}

void InputProbe::land_end(std::size_t k, double& f) {
  Input* in = input(k);
  double npt = f;
  if (in && in->set_end(npt)) f = npt;
}

bool InputProbe::rewind_from(std::size_t k, double f, int multiple, double& picture) {
  Input* in = input(k);
  std::uint64_t offset = 0;
  if (!in || !in->seek(f, offset) || !in->start_trick_mode(multiple)) return false;
  ReadBuffer buffer(facts.buffer_size);
  RingQueue<RateEntry> rates(2);
  RingQueue<AccessPoint> access_points(2);
  const Torvex::Time::Stamp now = Torvex::Time::Stamp::now();
  const bool read = in->read(buffer, now, now, 0, rates, access_points) > 0;
  // Runs before the result is checked, so the kept input is told to leave trick mode even when
  // nothing was read.
  in->stop_trick_mode();
  if (!read) return false;
  const RateEntry* entry = rates.front();
  // By now f is where the seek landed; it stands in when no rate entry was queued or its NPT is
  // negative.
  picture = entry && entry->npt >= 0 ? entry->npt : f;
  return true;
}

}  // namespace Halvern::Streamer
