#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/disk_access.h"
#include "core/input.h"
#include "core/playlist_item.h"
#include "core/read_buffer.h"
#include "media/index2/block.h"
#include "media/index2/block_judge.h"
#include "media/index2/said_once.h"
#include "media/splice_scan.h"

namespace Halvern::Streamer {

// "file": plays one playlist item, a stored transport-stream file with its
// optional HVI2 index. Normal play reads the file straight into the stream's
// read buffers (direct I/O by default: page-aligned offsets, sizes in
// multiples of 512), stops at an early end, and feeds the stream's rate and
// access-point queues from the index. Trick play sends, instead, one access
// point of the index after another, each in a read buffer of its own with a
// rate that spreads it over the time until the next one is due.
//
// Thread contract: one thread at a time (the thread that starts the stream
// opens and seeks it, then the main thread's service pass); no lock.
class FileInput : public Input {
public:
  explicit FileInput(Torvex::XML::Element& config);
  ~FileInput() override;

  bool open(const PlaylistItem& item) override;
  bool query_a() override { return true; }
  // An end after the item's own end, or none, gives the item's end.
  bool set_end(double& npt) override;
  std::uint64_t get_end_offset() override { return early_end; }
  std::uint64_t get_length() override;
  bool failed() override { return lost; }
  bool at_end() const override { return met_end; }
  // A SpliceScan of the bytes normal play adds to the buffers, as it adds
  // them: what the stream sends is what is scanned.
  void scan_splice() override;
  Lookahead find_splice(Splice& splice, bool answer_now) override;
  int get_rate() override;
  bool seek(double& npt, std::uint64_t& offset) override;
  bool is_alignable() override { return align; }
  bool query_b() override { return true; }
  // Needs what can_trick_play needs; a multiple of 0 reads in normal play.
  bool start_trick_mode(int multiple) override;
  // An index that lists access points (one made with `tsindexer -S` has
  // only timing points). Looked up once, when first asked.
  bool can_trick_play() override;
  bool stop_trick_mode() override;
  std::uint64_t read(ReadBuffer& buffer, Torvex::Time::Stamp now, Torvex::Time::Stamp trick_start,
                     std::uint64_t position, RingQueue<RateEntry>& rates,
                     RingQueue<AccessPoint>& access_points) override;

  // Index lookup of an NPT (moved to an access point when aligning). With
  // reset, the index cursor and the queueing progress move to what was
  // found. A failed lookup changes nothing.
  bool find_index_offset(double& npt, bool reset, std::uint64_t& offset);
  // The next block from the cursor (backwards: the one before it); with a
  // mask, blocks carrying none of its flags are passed over, at most
  // `limit` of them as blocks of the default size count (see
  // Index2::BlockWindow), which gives none. Every block read is judged, passed
  // over or not: one the indexer cannot have written gives none, and the
  // input goes on without its index.
  bool read_index_block(Index2::Block& block, bool backwards, std::uint32_t mask = 0,
                        std::uint64_t limit = ~std::uint64_t{0});

  std::uint32_t get_alignment() const { return alignment; }

  // One trick-play frame, into the buffer from its fill position: the
  // access point due when the frame goes out, on the schedule the frames
  // before it set, however far ahead of their sending the stream reads.
  // `since_start` is the time since the stream entered trick play, where
  // the schedule begins anew (the first frame, after a seek or the end
  // stop). The rewritten clocks carry the frame's time on the schedule. Its
  // size, 0 when there is no access point left in the direction of play or
  // the frame could not be built (the buffer is then as it was).
  struct TrickFrame {
    std::uint64_t size = 0;
    int rate = 0;  // bit/s
    double npt = 0.0;
  };
  TrickFrame read_trick_frame(ReadBuffer& buffer, double since_start);
  // Sets PCR and PTS of the packet that starts a frame's PES data to
  // `elapsed`; a packet it cannot rewrite stays as it was.
  void adjust_timing(std::uint8_t* packet, double elapsed);
  // Adds the video packets of `length` bytes read at `data` to the buffer,
  // a segment per stretch of them; their byte count. Data that is not whole
  // packets adds nothing and turns the filter off for good.
  std::uint64_t filter_video(ReadBuffer& buffer, std::uint8_t* data, std::uint64_t length);

private:
  // Byte offset of an early end at an NPT: the index's (which may move the
  // NPT to an access point), else rate x npt / 8 on a packet start and no
  // further than the file's current end. False with neither an index nor a
  // rate.
  bool find_end_offset(double& npt, std::uint64_t& offset);
  // rate x npt / 8, whole bytes; 0 without a rate or for an NPT of 0 or less.
  std::uint64_t estimated_offset(double npt) const;
  // The open file's size now (0 when unknown).
  std::uint64_t open_size() const;
  // At the end of the data: marks the input lost when the file has shrunk.
  void check_size();
  // One stretch of the index file held in memory, in an area aligned for
  // direct reads. Heap memory, not a mapping of its own: an input is opened
  // at every loop of a looped clip, and unmapping costs a TLB shootdown on
  // every CPU that runs the process's stream threads. Throws std::bad_alloc
  // when the system has no memory for it.
  struct Stretch {
    explicit Stretch(std::uint64_t size);
    struct Area {
      std::unique_ptr<std::uint8_t, void (*)(void*)> memory;
      std::uint8_t* data;
      std::uint64_t capacity;  // size rounded up to a multiple of 512
    } buffer;
    std::uint64_t start = NONE;  // index-file offset of the first byte held
    std::uint64_t length = 0;    // bytes held
    bool short_read = false;     // the file ended inside the stretch
    // Of the index the bytes were read from (none when unknown): the file
    // may be written again in place while they are held.
    std::optional<Index2::FileVersion> version;
  };
  static constexpr std::uint64_t NONE = ~std::uint64_t{0};
  static constexpr std::uint64_t TS_PACKET_SIZE = 188;

  void close_files();
  // After a block the indexer cannot have written (named by the judge): the
  // input goes on as one without an index, at the item's rate.
  void drop_index();
  // The files whose sizes bound the index's offsets and references.
  Index2::BlockJudge::Files judged_files() const;
  // Whether a fault of the index's content is said now: once for each
  // version of the file, however many inputs, passes and readers meet it
  // (Index2::SaidOnce). Of the version open now, or of the one the bytes
  // with the fault were read from.
  bool said_first(const std::string& fault, const std::string& place = "") const;
  bool said_first(const std::string& fault, const std::string& place,
                  const std::optional<Index2::FileVersion>& read_from) const;
  void finish(ReadBuffer& buffer);
  void reset_index_cursor(std::uint64_t position);
  bool fill_index_buffer(Stretch& stretch, std::uint64_t start);
  const Stretch* stretch_holding(std::uint64_t position, bool backwards);
  // The bytes one read kept, from file offset `offset` on.
  struct ReadData {
    std::uint8_t* data = nullptr;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };
  void queue_index_rates(std::uint64_t position, const ReadData& read, RingQueue<RateEntry>& rates,
                         RingQueue<AccessPoint>& access_points);
  // When the packet of a timing point is due on the index's clock: at the
  // time of the PCR it carries, when that is the one the index's
  // millisecond NPT was cut from; else at that NPT.
  double timing_point_due(const Index2::Block& block, const ReadData& read);
  // The PCR (seconds) of the packet at `at`, from the bytes of this read and
  // of the one before; none when they do not hold all of it or it has none.
  std::optional<double> pcr_at(std::uint64_t at, const ReadData& read) const;
  // Keeps the last packet's worth of bytes read, for a packet the next read
  // completes: once the stream has them, its filters may rewrite them.
  void keep_last_packet(const ReadData& read);
  std::uint64_t read_normal(ReadBuffer& buffer, std::uint64_t position, RingQueue<RateEntry>& rates,
                            RingQueue<AccessPoint>& access_points);
  std::uint64_t read_trick(ReadBuffer& buffer, Torvex::Time::Stamp now, Torvex::Time::Stamp trick_start,
                           std::uint64_t position, RingQueue<RateEntry>& rates);
  bool add_trick_block(ReadBuffer& buffer, const Index2::Block& block, double elapsed, std::uint64_t& size);
  bool add_inline(ReadBuffer& buffer, const Index2::Block& block, double elapsed, std::uint64_t& size);
  // Moves the frame's segments, from segment `first` on, together into one,
  // so that the stream takes the whole frame.
  void pack_frame(ReadBuffer& buffer, std::uint32_t first);
  bool add_referenced(ReadBuffer& buffer, const Index2::Block& block, std::uint64_t& size);
  // The NPT of the next access point in the direction of play, leaving the
  // cursor where it was; none at either end of the index.
  std::optional<double> peek_next_access_point();
  // The next trick frame starts a new base, due when it is read.
  void restart_trick_schedule();

  // Configuration.
  bool direct_read;
  std::uint64_t cached_size;  // files shorter are read through the page cache
  bool direct;                // for the file open now
  bool align;
  bool video_filtering;  // off for good once it meets data that is not packets
  bool timing_adjustment;
  std::uint32_t alignment;  // of reads of the file open now
  std::uint64_t index_buffer_size;

  std::string path;
  DiskAccess disk;
  std::unique_ptr<DiskAccess::File> file;
  int rate = 0;  // the item's, which is its index's when it has one
  int queue_rate = 0;
  std::uint64_t read_offset = 0;
  std::uint64_t skip = 0;
  std::uint64_t early_end = 0;  // 0: none
  double early_end_npt = 0.0;   // where the index or the rate placed it; with early_end only
  double item_end = 0.0;        // the item's own end, an in-file NPT; 0 none
  // The largest size the open file has had: a file never shrinks under a
  // stream unless its data is lost.
  std::uint64_t largest_size = 0;
  bool lost = false;
  bool met_end = false;  // the last read reached the end of the data
  // The look-ahead's scan, from scan_splice to its answer; `scan_wants`
  // until it has read enough.
  std::optional<SpliceScan> scan;
  bool scan_wants = false;

  std::string index_path;
  std::unique_ptr<DiskAccess::File> index_file;
  std::optional<Index2::BlockJudge> judge;  // of the blocks the cursor reads
  std::uint32_t block_size = 0;
  std::unique_ptr<Stretch> stretches[2];
  int current = 0;
  std::uint64_t cursor = 0;          // index-file position between blocks
  std::uint64_t block_position = 0;  // index-file position of the block read last
  // The version of the index the block read last came from.
  std::optional<Index2::FileVersion> block_version;

  std::uint64_t last_queued_offset = 0;
  std::uint64_t last_new_npt_offset = 0;
  double last_new_npt = 0.0;
  // File offset of the first PCR of a file read from its start: the index's
  // NPT 0 lies there, not at the first byte.
  std::uint64_t clock_start = 0;
  int peak_rate = 0;        // the highest rate measured between timing points
  bool tail_paced = false;  // the bytes after the last timing point have their rate
  // The index's NPTs are whole milliseconds, cut from PCRs. Timed by them
  // alone, each pass of a looped clip would lose what its last one's cut
  // away, and the clip's clock would gain on the stream by as much at each
  // loop. So a timing point is due at its PCR where the bytes read show it,
  // and the rates queued are chosen so that the due times they give keep
  // to those times, whatever their whole bits per second round away.
  std::optional<double> clock_anchor;  // PCR (seconds) at the index's NPT 0; none until seen
  double scheduled = 0.0;              // NPT at which the rates queued have last_new_npt_offset due
  // A timing point read from the index whose packet has not been read, and
  // the version of the index it came from.
  std::optional<Index2::Block> pending_block;
  std::optional<Index2::FileVersion> pending_version;
  bool rates_queued = false;                      // since the open or the seek
  std::uint8_t last_packet[TS_PACKET_SIZE] = {};  // the last bytes read
  std::uint64_t last_packet_offset = 0;
  std::uint64_t last_packet_length = 0;

  std::string frames_path;
  std::unique_ptr<DiskAccess::File> frames_file;
  bool frames_referenced = false;  // the index's references are frame-file offsets

  // Trick play. Frames are chosen by the time each goes out, which the
  // stream's pacing gives them by the rates queued with them: the time
  // they are read, ahead into every free buffer, says nothing of it.
  std::optional<bool> lists_access_points;  // the index's; unknown until asked
  int trick_multiple = 0;                   // NPT seconds per second, negative backwards; 0 in normal play
  // Seconds since the stream entered trick play at which the next frame is
  // due to go out; none until a frame places it (restart_trick_schedule).
  std::optional<double> trick_time;
  std::optional<double> base_npt;  // NPT of the first frame at the multiple, or since the restart
  double base_time = 0.0;          // trick_time of that frame
  double trick_target = 0.0;       // NPT the current frame search aims at
  int video_pid = -1;              // of the referenced frame data, once seen
  // End of the inline bytes the frame being built added last; null before.
  std::uint8_t* inline_end = nullptr;
};

}  // namespace Halvern::Streamer
