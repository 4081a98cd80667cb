#pragma once

#include <fstream>
#include <string>

namespace Halvern::IndexGen {

// One file that a run writes, under a temporary name beside its final one
// ("<name>.tmp-XXXXXX"), which it takes only at `commit`, once the run
// knows the file is whole: a crash, a kill or a full disk never leaves a
// file under the final name that was not finished, and a file that was
// there before stays as it was until then. A final name that exists as
// something else than a regular file (a device such as /dev/null, a FIFO)
// is written as it is: there is nothing to rename, and nothing is removed.
//
// The temporary file goes with `discard`, with the object unless it was
// committed, and, once `remove_on_signals` was called, with the process
// when a signal that ends it arrives. What a run killed outright (SIGKILL,
// a crash) leaves goes with the next run that writes the same name: a run
// holds a lock on each of its temporary files (flock) for as long as it
// may write them, so one whose lock can be taken is left by a run that is
// gone, and `create` removes it. A temporary file is made and locked, and
// others are judged, under a lock on its directory, so that a file is
// never judged between the two.
// Thread contract: the main thread only.
class OutputFile {
public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the file and opens `stream` on it, truncated; with `append`,
  // the final file itself is opened to be added to, and commit and discard
  // leave it alone. False, with errno telling why, when it cannot be.
  bool create(const std::string& name, bool append = false);
  bool is_open() const { return buffer.is_open(); }
  // The final name, as given: the one to name in messages.
  const std::string& name() const { return final_name; }

  // Closes the stream; false when a write to it failed.
  bool close();
  // Closes the stream, has the file's bytes reach the disk and gives it its
  // final name. False, with errno, when it cannot.
  bool commit();
  // The system's reason for the first write to the file that failed ("No
  // space left on device", "File too large"); `otherwise` when none did or
  // the system gave none.
  std::string failure(const std::string& otherwise = "Stream failed") const;
  // Closes the stream and removes the temporary file.
  void discard();
  // Removes the final file, when commit would replace it, so that an older
  // file of that name is gone before anything else is committed.
  void remove_final();

  // From then on SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE and SIGXFSZ,
  // unless ignored, remove the temporary files before they end the
  // process.
  static void remove_on_signals();

private:
  // A file buffer that keeps the errno of the first of its writes, flushes,
  // seeks or closes that failed: the stream over it says only that one did.
  class Buffer : public std::filebuf {
  public:
    bool open_file(const std::string& path, std::ios::openmode mode);
    // Closes the file; false, the reason kept, when its last bytes or the
    // close failed.
    bool close_file();
    int error = 0;

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios::openmode which) override;

  private:
    void keep_reason();
  };

  Buffer buffer;

public:
  std::ostream stream{&buffer};  // on `buffer`, so declared after it

private:
  void forget();
  void release_lock();

  std::string final_name;
  std::string destination;  // what commit replaces: the final file, or the one a link there names
  std::string temporary;    // empty: written under the final name
  int lock_fd = -1;         // holds the lock on `temporary`
  int slot = -1;            // in the list the signal handler removes
};

}  // namespace Halvern::IndexGen
