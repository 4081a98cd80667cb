#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Halvern::IndexGen {

// The payload bytes of one transport-stream packet, held in place, so that
// packets are copied and edited on the per-packet path without allocating.
// There is room for a whole packet's payload and for the PTS that frame
// assembly may add to a PES header.
// Thread contract: a value; one thread at a time.
class Payload {
public:
  static constexpr std::size_t CAPACITY = 192;

  Payload() = default;
  // Copies only the bytes in use.
  Payload(const Payload& other) : length(other.length) { std::memcpy(bytes, other.bytes, length); }
  Payload& operator=(const Payload& other) {
    length = other.length;
    std::memmove(bytes, other.bytes, length);
    return *this;
  }

  std::size_t size() const { return length; }
  bool empty() const { return length == 0; }
  std::uint8_t* data() { return bytes; }
  const std::uint8_t* data() const { return bytes; }
  std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes[i]; }
  const std::uint8_t* begin() const { return bytes; }
  const std::uint8_t* end() const { return bytes + length; }

  // Beyond CAPACITY nothing changes and the result is false; bytes that a
  // growth adds are zero.
  bool resize(std::size_t n) {
    if (n > CAPACITY) return false;
    if (n > length) std::memset(bytes + length, 0, n - length);
    length = static_cast<std::uint16_t>(n);
    return true;
  }
  bool assign(const void* source, std::size_t n) {
    if (n > CAPACITY) return false;
    if (n) std::memcpy(bytes, source, n);
    length = static_cast<std::uint16_t>(n);
    return true;
  }
  // Removes up to n bytes from pos on; nothing when pos is at or past the end.
  void erase(std::size_t pos, std::size_t n) {
    if (pos >= length) return;
    if (n > length - pos) n = length - pos;
    std::memmove(bytes + pos, bytes + pos + n, length - pos - n);
    length = static_cast<std::uint16_t>(length - n);
  }
  // Opens a gap of n zero bytes at pos, moving the bytes from pos on up;
  // false, changing nothing, when pos is past the end or the result would
  // exceed CAPACITY.
  bool insert(std::size_t pos, std::size_t n) {
    if (pos > length || n > CAPACITY - length) return false;
    std::memmove(bytes + pos + n, bytes + pos, length - pos);
    std::memset(bytes + pos, 0, n);
    length = static_cast<std::uint16_t>(length + n);
    return true;
  }

private:
  std::uint8_t bytes[CAPACITY] = {};
  std::uint16_t length = 0;
};

}  // namespace Halvern::IndexGen
