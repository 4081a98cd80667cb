#pragma once

#include "support/xml_text.h"

// Test doubles for the stream engine's Input and Output, and the
// StreamServices / StreamHost around a stream or a stream manager.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/asset_info.h"
#include "core/directory.h"
#include "core/input.h"
#include "core/output.h"
#include "core/playlist.h"
#include "core/running_streams.h"
#include "core/stream_host.h"
#include "core/stream_notification.h"
#include "core/stream_request.h"
#include "core/stream_services.h"
#include "foundation/xml/configuration.h"
#include "foundation/xml/element.h"

namespace TestSupport {

// What the fake inputs of one test did. Inputs read the item's `length`
// bytes of a file whose byte at offset k is k & 0xff, at the item's rate.
struct FakeMedia {
  struct Opened {
    std::string item_id;
    std::vector<double> seeks;  // in-file NPTs asked for
    std::vector<double> ends;   // set_end values
    std::vector<int> tricks;    // start_trick_mode multiples
    int trick_stops = 0;
    bool deleted = false;
    int reads = 0;  // that gave data
    // For each look-ahead that found a record, the bytes its scan had read
    // when it answered.
    std::vector<uint64_t> scanned;
  };

  uint64_t chunk = 65536;  // bytes per read
  bool alignable = false;
  bool refuses_trick = false;   // start_trick_mode answers false, as an input without an index does
  uint64_t access_every = 0;    // an access point every so many file bytes; 0 none
  bool empty_segments = false;  // each read adds an empty segment before its data
  // Seconds by which set_end moves an end inside the data, as an index
  // places it: later onto an access point, or earlier onto the timing point
  // before one that has no access point after it.
  double end_moved = 0;
  // A read that finds the item's end seals the buffer it was given, as the
  // file input does: the next item's data begin in a buffer of their own.
  bool seal_at_end = false;
  // The look-ahead scans: find_splice tells, as its PCR, the file offset of
  // the first byte read after scan_splice, once `splice_bytes` have been
  // read (after the first read when 0), or when it is told to answer.
  bool splices = false;
  uint64_t splice_bytes = 0;
  std::set<std::string> missing;           // item paths that fail to open
  std::map<std::string, uint64_t> growth;  // path -> bytes added per end of data (live)
  std::vector<Opened> opened;              // in opening order
  // Called at the start of every read, on the reading thread, without a
  // lock of the media held; may block to hold a stream's service up.
  std::function<void()> on_read;
  std::mutex mutex;

  // Whether the input opened as number `index` has been deleted; inputs
  // are deleted on the reaper's thread.
  bool closed(size_t index);

  // The media that inputs built by a registry use.
  static FakeMedia* current;
};

class FakeInput : public Halvern::Streamer::Input {
public:
  explicit FakeInput(Torvex::XML::Element& element);
  FakeInput(Torvex::XML::Element& element, FakeMedia& media);
  ~FakeInput() override;

  bool open(const Halvern::Streamer::PlaylistItem& item) override;
  // As the file input does: an end past the item's own end, or none, gives
  // that end.
  bool set_end(double& npt) override;
  uint64_t get_end_offset() override { return early_end; }
  uint64_t get_length() override { return length; }
  int get_rate() override { return rate; }
  bool seek(double& npt, uint64_t& offset) override;
  bool is_alignable() override { return media.alignable; }
  bool start_trick_mode(int multiple) override;
  bool can_trick_play() override { return !media.refuses_trick; }
  bool stop_trick_mode() override;
  void scan_splice() override;
  Lookahead find_splice(Halvern::Streamer::Splice& splice, bool answer_now) override;
  bool at_end() const override { return trick == 0 && offset >= end; }
  uint64_t read(Halvern::Streamer::ReadBuffer& buffer, Torvex::Time::Stamp now, Torvex::Time::Stamp trick_start,
                uint64_t position, Halvern::Streamer::RingQueue<Halvern::Streamer::RateEntry>& rates,
                Halvern::Streamer::RingQueue<Halvern::Streamer::AccessPoint>& access_points) override;

private:
  FakeMedia::Opened& record();
  FakeMedia& media;
  int slot = -1;
  std::string path;
  uint64_t length = 0;
  int rate = 0;
  uint64_t offset = 0;  // next file byte
  uint64_t end = 0;     // file byte where reading stops
  // Where set_end placed the end, 0 none; the item's own end, an in-file
  // NPT, 0 none.
  uint64_t early_end = 0;
  double item_end = 0;
  bool rate_sent = false;
  int ends_seen = 0;
  int trick = 0;
  bool scanning = false;
  uint64_t scan_first = 0;  // file offset of the first byte scanned
  uint64_t scan_bytes = 0;
};

// Running streams with none to stop, for the admission filters a test makes.
class NoStreams : public Halvern::Streamer::RunningStreams {
public:
  bool sacrifice_stream_for(const Torvex::Net::IPAddress&) override { return false; }
};

// One packet as the fake output's send_data saw it.
struct Packet {
  uint64_t bytes;
  Halvern::Streamer::SendFlags flags;
  size_t destinations;
  int first;  // first payload byte, -1 for an empty packet
};

class FakeOutput : public Halvern::Streamer::Output {
public:
  explicit FakeOutput(Torvex::XML::Element& element);
  ~FakeOutput() override;

  bool send_data(Torvex::Misc::SegmentBuffer& data, std::vector<Halvern::Streamer::Destination>& destinations,
                 Halvern::Streamer::SendFlags flags) override;
  // As a TCP output, with on-connection="yes".
  bool sends_on_connection() const override { return on_connection; }
  // With hold_back, sent units are held, as a batching output holds them,
  // until flush; on_flush runs at each flush of held units, which fails
  // with fail_flush.
  bool holds_data() const override { return holding; }
  bool flush() override;
  // With queue_at_flush, a flush of held units leaves them held, as an
  // output that queued them on its stream thread's ring does, until
  // results_in().
  void results_in();

  const bool on_connection;
  bool hold_back = false;
  bool holding = false;
  bool queue_at_flush = false;
  bool queued = false;
  bool fail_flush = false;
  std::function<void()> on_flush;
  std::vector<Packet> packets;  // the stream thread's; read when it is quiet
  bool fail = false;
  uint64_t total = 0;
  std::atomic<uint64_t> sent_bytes{0};  // `total`, for reading while it sends
  static std::atomic<int> live;         // outputs not yet deleted
};

// A configuration document from XML text.
std::unique_ptr<Torvex::XML::Configuration> parse_config(const std::string& text);

// Playlist items of a fake file: `seconds` of data at `rate`.
Halvern::Streamer::PlaylistItem fake_item(const std::string& id, double seconds, int rate = 8000000);
// A playlist with the id "list".
Halvern::Streamer::Playlist fake_playlist(std::vector<Halvern::Streamer::PlaylistItem> items, bool loop = false,
                                          bool live = false);

// An asset of one real file, for the "file" input, its item made as the
// providers make theirs: rated by its index when it has one, else at `rate`.
Halvern::Streamer::AssetInfo file_asset(const Halvern::Streamer::Directory& directory, const std::string& id,
                                        const std::string& path, int rate);

class LogCapture;
// Lines the capture holds, at any level, that contain the text.
int count_logged(LogCapture& log, const std::string& text);

// Services for a stream built by a test.
class FakeServices : public Halvern::Streamer::StreamServices {
public:
  explicit FakeServices(const std::string& config_xml = "<sorvend/>");
  void set_config(const std::string& config_xml);
  std::unique_ptr<Halvern::Streamer::Input> open_input(const Halvern::Streamer::PlaylistItem& item) override;
  bool lookup(const std::string& asset_id, Halvern::Streamer::AssetInfo& info) override;
  void notify(const Halvern::Streamer::StreamNotification& notification) override;
  const Torvex::XML::Configuration& config() override { return *configuration; }
  std::string controller_id(const Halvern::Streamer::StreamController*) override { return "test"; }
  void want_service(uint64_t) override { ++service_requests; }

  std::vector<Halvern::Streamer::StreamNotification::Type> notification_types();

  FakeMedia media;
  std::map<std::string, Halvern::Streamer::AssetInfo> assets;
  std::unique_ptr<Torvex::XML::Configuration> configuration;
  std::mutex mutex;
  std::vector<Halvern::Streamer::StreamNotification> notifications;
  std::atomic<int> service_requests{0};  // passes the streams asked for
};

// Services whose inputs are the "file" element's, as a configured server
// builds them: the real file input.
class FileServices : public FakeServices {
public:
  std::unique_ptr<Halvern::Streamer::Input> open_input(const Halvern::Streamer::PlaylistItem& item) override;
};

// The server around a stream manager.
class FakeHost : public Halvern::Streamer::StreamHost {
public:
  explicit FakeHost(const std::string& config_xml);
  const Torvex::XML::Configuration& config() override { return *configuration; }
  Halvern::Streamer::RealtimeScheduler* realtime_scheduler() override { return nullptr; }
  std::string controller_id(const Halvern::Streamer::StreamController*) override { return "test"; }
  bool lookup(const std::string& asset_id, Halvern::Streamer::AssetInfo& info) override;
  bool find(const std::string& asset_id, Halvern::Streamer::AssetInfo& info) override { return lookup(asset_id, info); }
  Halvern::Streamer::AdmissionResult admit(int index, const Halvern::Streamer::StreamRequest& request,
                                           int rate) override;
  void release(int index, const Halvern::Streamer::StreamRequest& request, int rate) override;
  void notify_controllers(const Halvern::Streamer::StreamNotification& notification) override;
  const Torvex::Time::Clock& clock() override { return *time; }

  // {type, id} pairs in order.
  std::vector<std::pair<Halvern::Streamer::StreamNotification::Type, uint64_t>> events();
  // Called with every notification after it is recorded, on the notifying
  // thread, as a controller's notify would be; set before streams start.
  std::function<void(const Halvern::Streamer::StreamNotification&)> on_notify;
  std::vector<int> released_indexes();

  std::unique_ptr<Torvex::XML::Configuration> configuration;
  std::map<std::string, Halvern::Streamer::AssetInfo> assets;
  Halvern::Streamer::AdmissionResult admission = Halvern::Streamer::AdmissionResult::ADMITTED;
  // The system's clock unless a test sets its own (before configure_groups
  // for the stream threads to pace by it).
  const Torvex::Time::Clock* time = &Torvex::Time::Clock::system();
  std::mutex mutex;
  std::vector<int> admitted;
  std::vector<int> released;
  std::vector<std::pair<Halvern::Streamer::StreamNotification::Type, uint64_t>> notifications;
};

}  // namespace TestSupport
