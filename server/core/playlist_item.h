#pragma once

#include <cstdint>
#include <string>

namespace Halvern::Streamer {

// One file of a playlist. A plain value: copied freely, never locked.
struct PlaylistItem {
  // Past any real NPT (about 30 years), and small enough that NPTs added up
  // or multiplied by any bit rate stay finite and fit 64 bits: NPTs from
  // clients and files are held to it.
  static constexpr double MAX_NPT = 1e9;

  std::string id;
  std::string type;  // id of the input that reads it ("file")
  std::string path;
  int rate = 0;              // bit/s; 0 = unknown, the item then has no duration
  std::uint64_t length = 0;  // bytes of data in the file
  double start = 0.0;        // in-file NPT where play begins; 0 = file start
  double end = 0.0;          // in-file NPT where play ends; 0 = file end
  double early_end = -1.0;   // in-file NPT where the stream's end stops play; -1 none
  // Where the file's index and frame file are looked for; empty: none. Set
  // with the rate by Directory::file_item, so the input reads the index the
  // rate came from.
  std::string index_path;
  std::string frames_path;

  double get_duration() const;
  std::uint64_t get_length() const;
  std::string str() const;
};

}  // namespace Halvern::Streamer
