#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Halvern::IndexGen {

// The payload bytes of one transport-stream packet, held in place, so that
// packets are copied and edited on the per-packet path without allocating.
// There is room for a whole packet's payload and for the PTS that frame
// assembly may add to a PES header.
//
// A payload may instead refer to bytes that lie elsewhere (`refer`): the
// pipeline hands every packet to the pipes so, without copying it out of
// the input. Reading it reads those bytes; a copy of it, or a change to it,
// takes its bytes in first. Its bytes must stay where they are for as long
// as it refers to them.
// Thread contract: a value; one thread at a time.
class Payload {
public:
  static constexpr std::size_t CAPACITY = 192;

  Payload() = default;
  // Copies only the bytes in use; the copy holds them itself.
  Payload(const Payload& other) : length(other.length) { copy_in(other.data()); }
  Payload& operator=(const Payload& other) {
    if (this == &other) return *this;
    length = other.length;
    source = nullptr;
    copy_in(other.data());
    return *this;
  }

  // Refers to n bytes (at most CAPACITY) at `at`, which are not copied.
  void refer(const std::uint8_t* at, std::size_t n) {
    source = at;
    length = static_cast<std::uint16_t>(n);
  }

  std::size_t size() const { return length; }
  bool empty() const { return length == 0; }
  std::uint8_t* data() {
    own();
    return bytes;
  }
  const std::uint8_t* data() const { return source ? source : bytes; }
  std::uint8_t& operator[](std::size_t i) { return data()[i]; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + length; }

  // Beyond CAPACITY nothing changes and the result is false; bytes that a
  // growth adds are zero.
  bool resize(std::size_t n) {
    if (n > CAPACITY) return false;
    own();
    if (n > length) std::memset(bytes + length, 0, n - length);
    length = static_cast<std::uint16_t>(n);
    return true;
  }
  bool assign(const void* from, std::size_t n) {
    if (n > CAPACITY) return false;
    if (n) std::memmove(bytes, from, n);
    length = static_cast<std::uint16_t>(n);
    source = nullptr;
    return true;
  }
  // Removes up to n bytes from pos on; nothing when pos is at or past the end.
  void erase(std::size_t pos, std::size_t n) {
    if (pos >= length) return;
    own();
    if (n > length - pos) n = length - pos;
    std::memmove(bytes + pos, bytes + pos + n, length - pos - n);
    length = static_cast<std::uint16_t>(length - n);
  }
  // Opens a gap of n zero bytes at pos, moving the bytes from pos on up;
  // false, changing nothing, when pos is past the end or the result would
  // exceed CAPACITY.
  bool insert(std::size_t pos, std::size_t n) {
    if (pos > length || n > CAPACITY - length) return false;
    own();
    std::memmove(bytes + pos + n, bytes + pos, length - pos);
    std::memset(bytes + pos, 0, n);
    length = static_cast<std::uint16_t>(length + n);
    return true;
  }

private:
  static constexpr std::size_t WHOLE = 184;  // a packet's payload without an adaptation field

  // `length` bytes from elsewhere; the common whole payload in a few wide
  // moves rather than a call.
  void copy_in(const std::uint8_t* from) {
    if (length == WHOLE) {
      std::memcpy(bytes, from, WHOLE);
    } else {
      std::memcpy(bytes, from, length);
    }
  }
  void own() {
    if (!source) return;
    copy_in(source);
    source = nullptr;
  }

  const std::uint8_t* source = nullptr;  // the bytes referred to; null: `bytes`
  std::uint16_t length = 0;
  std::uint8_t bytes[CAPACITY] = {};
};

}  // namespace Halvern::IndexGen
