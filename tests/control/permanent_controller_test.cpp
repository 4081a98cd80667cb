/*
 * Checks how a controller keeps a set of streams in line with the stream files in its search
 * folders. A test writes files, make() builds the controller from a configuration, and reload()
 * reads the files and starts, keeps or stops streams in a fake stream table in memory. The results
 * are read from the table's records of starts, plays and stops, from the controller's map of
 * permanent ids to stream ids, and from the captured log. A stream id that stays the same across a
 * reload means that the stream was left alone, a new one that it was restarted. Nothing starts
 * before the first reload.
 */
#include "control/permanent_controller.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "control/fake_stream_access.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/xml_text.h"

namespace {

using Halvern::Streamer::AssetInfo;
using Halvern::Streamer::PermanentController;
using Halvern::Streamer::Playlist;
using Halvern::Streamer::PlaylistItem;

// A stream table whose starts can be held until a given number of them run
// at once: from then on every start goes through. It counts the most starts
// that ran at once.
class GatedAccess : public ControlTest::FakeStreamAccess {
public:
  // Each start counts itself in and then waits until `width` of them are inside together. With
  // width 3 the first two wait, and the third sets `open` and wakes them. With the default width
  // of 1 the first start opens the gate at once, so tests that don't care about threads are not
  // held up.
  bool start_stream(const Halvern::Streamer::StreamRequest& request, Halvern::Streamer::StreamResult& result) override {
    {
      std::unique_lock<std::mutex> lock(gate_mutex);
      // Counted before the wait, so that starts held at the gate are part of the maximum.
      most = std::max(most, ++in_flight);
      if (in_flight >= width) open = true;
      opened.notify_all();
      // Bounded, so that a controller that never runs them together fails
      // the test rather than hanging it.
      opened.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
    }
    // Called without gate_mutex, so that the starts can overlap here too. After a wait that timed
    // out the start goes ahead all the same, and the shortfall shows in `most`.
    const bool ok = FakeStreamAccess::start_stream(request, result);
    std::lock_guard<std::mutex> lock(gate_mutex);
    // Only now is the start over: a thread counts as in flight until the table has answered.
    --in_flight;
    return ok;
  }

  int width = 1;  // set before the reload
  // Guards in_flight, most and open. The records of the fake table have a mutex of their own,
  // `access.mutex`, which the tests lock.
  std::mutex gate_mutex;
  std::condition_variable opened;
  int in_flight = 0;
  int most = 0;
  // Stays true once set, so later starts pass without waiting. A test that wants the gate again
  // must reset it.
  bool open = false;
};

// A permanent controller reading stream files from a temporary folder and
// starting its streams in a stream table kept in memory.
class PermanentControllerTest : public ::testing::Test {
protected:
  // A folder below the temporary one, so that a test can move it away and still have a place to
  // move it to.
  void SetUp() override { ::mkdir((dir / "streams").c_str(), 0755); }

  // A second call replaces the controller by one that knows no streams, while `access` keeps its
  // records from before. Tests that call this in a loop therefore clear the records or stop the
  // streams between the rounds.
  void make(const std::string& searches, const std::string& settings = "") {
    config = TestSupport::parse_xml("<permanent id='perm'>" + settings + searches + "</permanent>");
    controller = std::make_unique<PermanentController>(*config, access);
  }
  void make() { make(search(dir / "streams")); }
  static std::string search(const std::string& directory, const std::string& pattern = "*.xml") {
    return "<search directory='" + directory + "' pattern='" + pattern + "'/>";
  }
  void write_streams(const std::string& leaf, const std::string& body) {
    dir.write("streams/" + leaf, "<streams>" + body + "</streams>");
  }
  // `extra` becomes the content of the element, which is where the destinations go.
  static std::string stream(const std::string& id, const std::string& content, const std::string& extra = "") {
    return "<stream id='" + id + "' content='" + content + "' output='udp'>" + extra + "</stream>";
  }
  // at() throws when the controller doesn't hold that permanent id, so a stream that is missing
  // fails the test here instead of giving an id of 0.
  std::uint64_t id_of(const std::string& permanent_id) { return controller->get_streams().at(permanent_id).stream_id; }
  // A sorted set, so that comparisons don't depend on the order in which streams were listed or
  // started.
  std::set<std::string> permanent_ids() {
    std::set<std::string> ids;
    for (const auto& [id, entry] : controller->get_streams()) ids.insert(id);
    return ids;
  }
  // Counts the attempts that reached the table, refused ones included. The lock is needed because
  // the controller may start streams from several threads.
  std::size_t starts() {
    std::lock_guard<std::mutex> guard(access.mutex);
    return access.started.size();
  }

  // Members are destroyed in reverse order: the controller goes first, while its configuration,
  // the stream table and the folder still exist.
  TestSupport::TempDir dir;
  GatedAccess access;
  std::unique_ptr<Torvex::XML::Element> config;
  std::unique_ptr<PermanentController> controller;
};

TEST_F(PermanentControllerTest, ReloadStartsAndPlaysEveryListedStream) {
  write_streams("a.xml",
                "<stream id='one' content='a.ts' output='udp'>"
                "<destination address='127.0.0.1' port='5000'/><destination address='localhost' port='7'/></stream>"
                "<stream content='b.ts' output='rtp'/><other/>");
  TestSupport::LogCapture log;
  make();
  EXPECT_TRUE(log.contains("Creating permanent stream controller 'perm'", 2));
  EXPECT_EQ(starts(), 0u);  // nothing before the first reload

  controller->reload();
  ASSERT_EQ(access.started.size(), 2u);
  // Started side by side, in no fixed order.
  std::sort(access.started.begin(), access.started.end(),
            [](const auto& a, const auto& b) { return a.asset_id < b.asset_id; });
  const auto& one = access.started[0];
  EXPECT_EQ(one.controller, controller.get());
  EXPECT_EQ(one.stream_id, 0u);
  // The asset comes from the content attribute; the id "one" is only the name under which the
  // controller keeps the stream.
  EXPECT_EQ(one.asset_id, "a.ts");
  EXPECT_EQ(one.variant, 0u);
  EXPECT_EQ(one.output_id, "udp");
  EXPECT_EQ(one.start_npt, 0);
  EXPECT_EQ(one.end_npt, -1);
  EXPECT_EQ(one.flags, 0u);
  ASSERT_EQ(one.destinations.size(), 2u);
  EXPECT_EQ(one.destinations[0].address.str(), "127.0.0.1:5000");
  EXPECT_EQ(one.destinations[0].fd, -1);
  // A host name is resolved before the request is made: the file says localhost.
  EXPECT_EQ(one.destinations[1].address.str(), "127.0.0.1:7");
  // Without an id the content names the stream.
  EXPECT_EQ(access.started[1].asset_id, "b.ts");
  EXPECT_EQ(access.started[1].output_id, "rtp");
  EXPECT_TRUE(access.started[1].destinations.empty());
  EXPECT_EQ(permanent_ids(), (std::set<std::string>{"b.ts", "one"}));

  // Each new stream is played from where it stands, at normal speed.
  ASSERT_EQ(access.plays.size(), 2u);
  for (const auto& play : access.plays) {
    EXPECT_TRUE(access.running(play.id));
    EXPECT_EQ(play.speed, 1);
    EXPECT_EQ(play.start, -1);
    EXPECT_EQ(play.end, -1);
  }
  EXPECT_TRUE(log.contains("Starting permanent stream one on a.ts", 2));
  EXPECT_TRUE(log.contains(" - destination 127.0.0.1:5000 (udp)", 3));
}

// A stream would run and reach no one: it is not started, and the next
// reload tries again; the other streams of the file start.
TEST_F(PermanentControllerTest, ADestinationWithoutAUsableAddressKeepsItsStreamFromStarting) {
  // Each destination text is paired with the reason expected in the log. In the last case a good
  // destination comes first, which shows that one bad destination is enough to hold back the whole
  // stream.
  const struct {
    const char* destination;
    const char* why;
  } cases[] = {
      {"<destination port='7'/>", "a destination has no address"},
      {"<destination address='' port='7'/>", "a destination has no address"},
      {"<destination address='::1' port='7'/>", "destination address \"::1\": IPv6 is not supported"},
      {"<destination address='127.0.0.1' port='5'/><destination address='255.255.255.255' port='7'/>",
       "destination address \"255.255.255.255\" is the broadcast address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    write_streams("a.xml", stream("one", "a.ts", c.destination) + stream("two", "b.ts"));
    TestSupport::LogCapture log;
    make();
    for (int reload = 1; reload <= 2; ++reload) {
      controller->reload();
      // The count equals the number of the reload, so the message comes once each time and is not
      // suppressed after the first. It names the content, a.ts, not the id.
      EXPECT_EQ(log.count(std::string("Can't start permanent stream on a.ts: ") + c.why, 1), reload);
    }
    EXPECT_EQ(permanent_ids(), std::set<std::string>{"two"});
    // One start after two reloads: the bad stream didn't reach the table, and "two" was left alone
    // the second time.
    ASSERT_EQ(access.started.size(), 1u);
    EXPECT_EQ(access.started[0].asset_id, "b.ts");
    // The table outlives the controller of this round, so its record is emptied to let the next
    // round count from zero.
    access.started.clear();
  }
}

TEST_F(PermanentControllerTest, OnlyAChangedStreamOrAssetIsRestarted) {
  write_streams("a.xml", stream("one", "a.ts") + stream("two", "b.ts"));
  make();
  controller->reload();
  // Kept by value, since a restart puts a new stream id under the same permanent id.
  const std::uint64_t one = id_of("one");
  const std::uint64_t two = id_of("two");

  TestSupport::LogCapture log;
  controller->reload();
  EXPECT_EQ(starts(), 2u);
  EXPECT_TRUE(access.stops().empty());
  EXPECT_TRUE(log.contains("Permanent stream 'one' hasn't changed - leaving alone", 3));
  EXPECT_TRUE(log.contains("Permanent stream 'two' hasn't changed - leaving alone", 3));

  // One more destination changes that stream alone.
  write_streams("a.xml", stream("one", "a.ts", "<destination address='127.0.0.1' port='9'/>") + stream("two", "b.ts"));
  controller->reload();
  EXPECT_TRUE(log.contains("Permanent stream 'one' has changed - stopping the old one", 2));
  EXPECT_EQ(access.stops(), std::vector<std::uint64_t>{one});
  EXPECT_FALSE(access.running(one));
  // The permanent id stays while the stream behind it is a new one.
  EXPECT_NE(id_of("one"), one);
  EXPECT_TRUE(access.running(id_of("one")));
  EXPECT_EQ(id_of("two"), two);

  // So does a change of the asset's playlists, the stream file staying.
  AssetInfo asset;
  Playlist playlist;
  playlist.id = "b.ts";
  PlaylistItem item;
  item.id = "b.ts";
  item.path = "/media/b.ts";
  playlist.items.push_back(item);
  asset.variants.push_back(playlist);
  // Two kinds of change without touching the file. In the first round the table gets an asset for
  // b.ts that it had no entry for, with one item; in the second the same asset has two items. Both
  // must lead to a restart.
  for (int files = 1; files <= 2; ++files) {
    SCOPED_TRACE(files);
    {
      std::lock_guard<std::mutex> guard(access.mutex);
      // Set under the table's mutex, as starts on other threads may read the same map.
      access.assets["b.ts"] = asset;
    }
    const std::uint64_t before = id_of("two");
    controller->reload();
    EXPECT_NE(id_of("two"), before);
    EXPECT_FALSE(access.running(before));
    // Prepares the next round: the item is added to the local copy, which reaches the table only
    // when it is assigned again.
    asset.variants[0].items.push_back(item);
  }
}

TEST_F(PermanentControllerTest, UnlistedStreamsAreStopped) {
  write_streams("a.xml", stream("one", "a.ts"));
  write_streams("b.xml", stream("two", "b.ts") + stream("three", "c.ts"));
  make();
  controller->reload();
  const std::uint64_t one = id_of("one");

  TestSupport::LogCapture log;
  // With the file gone nothing lists "one" any more, while b.xml still lists the other two.
  ASSERT_EQ(::unlink((dir / "streams/a.xml").c_str()), 0);
  controller->reload();
  EXPECT_TRUE(log.contains("Permanent stream 'one' has been deleted - stopping", 2));
  EXPECT_EQ(access.stops(), std::vector<std::uint64_t>{one});
  EXPECT_EQ(permanent_ids(), (std::set<std::string>{"three", "two"}));

  // A search folder moved away stops every stream it listed.
  ASSERT_EQ(::rename((dir / "streams").c_str(), (dir / "moved").c_str()), 0);
  controller->reload();
  EXPECT_TRUE(log.contains("Permanent stream search directory '" + dir / "streams" + "' does not exist - ignored", 1));
  EXPECT_TRUE(permanent_ids().empty());
  // The one stop from before plus "two" and "three".
  EXPECT_EQ(access.stops().size(), 3u);
  EXPECT_TRUE(access.streams.empty());
}

TEST_F(PermanentControllerTest, BadSearchesAndFilesAreSkippedWithTheirMessages) {
  // An ordinary file where a search expects a folder.
  dir.write("plain", "");
  write_streams("1.xml", stream("first", "a.ts"));
  dir.write("streams/2.xml", "<other/>");
  // An element left open: a file that can't be parsed gets the same message as one with another
  // root element.
  dir.write("streams/3.xml", "<streams>");
  write_streams("4.xml", stream("last", "b.ts"));
  // It ends in .xml and holds a good stream, but the leading dot keeps it from being read, so
  // "hidden" must not appear among the ids below.
  write_streams(".hidden.xml", stream("hidden", "c.ts"));
  TestSupport::LogCapture log;
  // The two bad searches come first, and good files stand before and after the bad ones, so the
  // ids "first" and "last" show that each problem is skipped and the reading goes on.
  make(search(dir / "none") + search(dir / "plain") + search(dir / "streams"));
  controller->reload();
  const std::string lines[] = {
      "Permanent stream search directory '" + dir / "none" + "' does not exist - ignored",
      "Permanent stream search directory '" + dir / "plain" + "' is not a directory - ignored",
      "File '" + dir / "streams/2.xml" + "' is not a <streams> file",
      "File '" + dir / "streams/3.xml" + "' is not a <streams> file",
  };
  for (const std::string& line : lines) EXPECT_TRUE(log.contains(line, 1)) << line;
  EXPECT_EQ(permanent_ids(), (std::set<std::string>{"first", "last"}));
}

TEST_F(PermanentControllerTest, RefusedStartsAreLoggedAndTriedAgainAtEveryReload) {
  write_streams("a.xml", stream("one", "gone.ts"));
  make();
  // From here on the fake table turns down each start, until the refusal is set back to NONE.
  access.refusal = Halvern::Streamer::StreamRefusal::NOT_FOUND;
  for (std::size_t reload = 1; reload <= 2; ++reload) {
    TestSupport::LogCapture log;
    controller->reload();
    // Named by its file, line and output, which is where an operator looks.
    EXPECT_TRUE(log.contains("Can't start permanent stream on gone.ts: Not found (stream 'one' of " +
                                 dir / "streams/a.xml" + " line 1, output 'udp')",
                             1));
    // One more attempt for each reload: a refused stream is not remembered as running, which is
    // what makes the next reload try it again.
    EXPECT_EQ(starts(), reload);
    EXPECT_TRUE(permanent_ids().empty());
    // Playing follows a successful start only.
    EXPECT_TRUE(access.plays.empty());
  }
  access.refusal = Halvern::Streamer::StreamRefusal::NONE;
  controller->reload();
  EXPECT_TRUE(access.running(id_of("one")));
}

// A misspelt name in a stream file would start a stream without what it
// names (no destination for "destinaton") and say nothing; it is warned
// about as in the main file, with the stream file and the line.
TEST_F(PermanentControllerTest, NamesNothingReadsAreWarnedAboutWithFileAndLine) {
  dir.write("streams/a.xml",
            "<streams>\n"
            "  <stream id='lobby' content='news' output='udp'>\n"
            "    <destinaton address='239.1.1.1' port='5004'/>\n"
            "    <destination address='127.0.0.1' port='5000' ttl='4'/>\n"
            "  </stream>\n"
            "  <strem id='x'/>\n"
            "</streams>\n");
  make();
  // The capture is new in each round, so the full set of warnings has to come again at the second
  // reload, although the file hasn't changed.
  for (int reload = 0; reload < 2; ++reload) {
    TestSupport::LogCapture log;
    controller->reload();
    const std::string where = "Warning: stream file " + dir / "streams/a.xml";
    const std::vector<std::string> warnings = {
        where + " line 3: element <destinaton> (/stream/destinaton) is not used by any part of the server",
        where +
            " line 4: attribute ttl of <destination> (/stream/destination) is not used by any part of the "
            "server",
        where + " line 6: element <strem> (/strem) is not used by any part of the server",
    };
    // Comparing the whole list checks the order too, and that the names which are in use, such as
    // address and port, raise no warning.
    EXPECT_EQ(log.texts(1, "Warning: "), warnings);
  }
  // The warnings don't hold the stream back: it runs with the destination that was spelt
  // correctly.
  EXPECT_EQ(permanent_ids(), std::set<std::string>{"lobby"});
}

TEST_F(PermanentControllerTest, TickKeepsEveryStreamAliveAndAStoppedOneStaysStopped) {
  write_streams("a.xml", stream("one", "a.ts") + stream("two", "b.ts"));
  make();
  controller->reload();
  const std::uint64_t one = id_of("one");
  const std::uint64_t two = id_of("two");
  // Taken as a starting point, so that the checks measure what one tick adds whatever was counted
  // before.
  const int before_one = access.stream(one).keep_alives;
  const int before_two = access.stream(two).keep_alives;
  controller->tick();
  EXPECT_EQ(access.stream(one).keep_alives, before_one + 1);
  EXPECT_EQ(access.stream(two).keep_alives, before_two + 1);

  // Stopped by someone else: its keep-alive is refused, and a reload of an
  // unchanged file does not start it again.
  ASSERT_TRUE(access.stop_stream(one));
  controller->tick();
  controller->reload();
  EXPECT_FALSE(access.running(one));
  // The controller still holds the old id. The file matches what it remembers, so the reload sees
  // nothing to do, and the start count stays at 2.
  EXPECT_EQ(id_of("one"), one);
  EXPECT_EQ(starts(), 2u);
}

TEST_F(PermanentControllerTest, StartsRunSideBySideOnUpToTheConfiguredThreads) {
  struct Case {
    const char* threads;
    int streams;
    int together;
  };
  // With 1 thread the 3 streams go one at a time. With 3 threads the first 3 of 8 meet at the gate
  // and open it, and the others follow freely.
  for (const Case& c : {Case{"1", 3, 1}, Case{"3", 8, 3}}) {
    SCOPED_TRACE(c.threads);
    std::string list;
    for (int i = 0; i < c.streams; ++i) list += stream("s" + std::to_string(i), "a.ts");
    write_streams("a.xml", list);
    make(search(dir / "streams"), std::string("<start threads='") + c.threads + "'/>");
    // The gate is set again for each case while no start is running: `open` is still true from the
    // case before and would let the starts through without meeting.
    access.width = c.together;
    access.most = 0;
    access.open = false;
    controller->reload();
    // The reload returns with every start done and played.
    EXPECT_EQ(access.most, c.together);
    EXPECT_EQ(controller->get_streams().size(), static_cast<std::size_t>(c.streams));
    for (const auto& [permanent_id, entry] : controller->get_streams()) EXPECT_TRUE(access.running(entry.stream_id));
    {
      std::lock_guard<std::mutex> guard(access.mutex);
      EXPECT_EQ(access.plays.size(), static_cast<std::size_t>(c.streams));
      access.plays.clear();
    }
    // Stopped directly in the table, so that the streams of this case don't run on beside those of
    // the next, which uses the same permanent ids.
    for (const auto& [permanent_id, entry] : controller->get_streams()) access.stop_stream(entry.stream_id);
  }
}

TEST_F(PermanentControllerTest, StartThreadsSetting) {
  struct Case {
    const char* settings;
    int threads;
    const char* error;
  };
  // Without the setting the value is 8. A value outside 1 to 64 is moved to the nearer end, 0 to 1
  // and 100 to 64, and logged; a null error means that no message is looked for.
  const Case cases[] = {
      {"", 8, nullptr},
      {"<start threads='3'/>", 3, nullptr},
      {"<start threads='0'/>", 1,
       "Permanent stream controller 'perm': start/@threads must be 1 to 64, not 0 - using 1"},
      {"<start threads='100'/>", 64,
       "Permanent stream controller 'perm': start/@threads must be 1 to 64, not 100 - using 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    TestSupport::LogCapture log;
    // No reload follows: the setting is read, and a bad value reported, when the controller is
    // built.
    make(search(dir / "streams"), c.settings);
    EXPECT_EQ(controller->get_start_threads(), c.threads);
    if (c.error) {
      EXPECT_TRUE(log.contains(c.error, 1));
    }
  }
}

TEST_F(PermanentControllerTest, AStreamListedTwiceRunsAsListedLast) {
  const std::string first = stream("one", "a.ts", "<destination address='127.0.0.1' port='1'/>");
  const std::string last = stream("one", "a.ts", "<destination address='127.0.0.1' port='2'/>");
  write_streams("a.xml", first + last);
  make();
  controller->reload();
  // The two listings are settled before anything starts, so the stream isn't started for port 1
  // and then restarted for port 2.
  ASSERT_EQ(starts(), 1u);
  ASSERT_EQ(access.started[0].destinations.size(), 1u);
  EXPECT_EQ(access.started[0].destinations[0].address.port, 2);

  // Listed last as it runs, it is left alone.
  const std::uint64_t running = id_of("one");
  // The same text again. If the first listing were compared with the running stream, port 1
  // against port 2 would look like a change and cause a restart.
  write_streams("a.xml", first + last);
  controller->reload();
  EXPECT_EQ(starts(), 1u);
  EXPECT_TRUE(access.stops().empty());
  EXPECT_EQ(id_of("one"), running);
}

TEST_F(PermanentControllerTest, AFailedRestartIsTriedAgainWithoutStoppingTheOldStreamTwice) {
  write_streams("a.xml", stream("one", "a.ts"));
  make();
  controller->reload();
  const std::uint64_t old = id_of("one");

  write_streams("a.xml", stream("one", "a.ts", "<destination address='127.0.0.1' port='9'/>"));
  // The changed file calls for a restart, and the start half of it will fail.
  access.refusal = Halvern::Streamer::StreamRefusal::NOT_FOUND;
  controller->reload();
  // The old stream is stopped even though its successor can't start, so a failed restart leaves
  // nothing running under this id.
  EXPECT_EQ(access.stops(), std::vector<std::uint64_t>{old});
  EXPECT_TRUE(permanent_ids().empty());

  access.refusal = Halvern::Streamer::StreamRefusal::NONE;
  controller->reload();
  // Still the single stop from before: the entry went away with the failed restart, so this reload
  // only starts.
  EXPECT_EQ(access.stops(), std::vector<std::uint64_t>{old});
  EXPECT_TRUE(access.running(id_of("one")));
}

}  // namespace
