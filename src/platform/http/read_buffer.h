#pragma once
// The bytes a connection has read and not yet handed to its parser. Used by
// the server's sessions (session.h) only; one thread at a time.
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace zandrel::http::detail {

// A read asks the stream for at most kReadSize bytes; an empty buffer starts
// with kReadRoom.
inline constexpr std::size_t kReadSize = 64 * 1024;
inline constexpr std::size_t kReadRoom = 4096;

// [begin, end) of its memory are the bytes not handed on yet. The memory
// follows what the peer sends, so that a connection trickling a header holds
// one small buffer: it starts at kReadRoom bytes and doubles only when it is
// full (a header longer than it), or when the last read filled all the room
// it was given (bytes coming faster than they are read: a body streaming),
// then up to kReadSize. It never holds more than twice the bytes it last
// filled up with, and reads kReadSize at a time while a body streams.
class ReadBuffer {
 public:
  std::string_view Data() const { return {bytes_.get() + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  // The bytes of memory held.
  std::size_t Capacity() const { return capacity_; }

  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Room at the end for the next read, at most kReadSize bytes: the
  // buffered bytes move to the front, and the memory grows as said above.
  boost::asio::mutable_buffer Prepare() {
    if (begin_ > 0) {
      std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (end_ == capacity_ || (filled_ && capacity_ < kReadSize)) {
      Grow(capacity_ == 0 ? kReadRoom : 2 * capacity_);
    }
    offered_ = std::min(capacity_ - end_, kReadSize);
    return {bytes_.get() + end_, offered_};
  }

  // `n` bytes were read into the room the last Prepare made.
  void Commit(std::size_t n) {
    end_ += n;
    filled_ = n > 0 && n == offered_;
  }

  // Gives the memory back when no byte is buffered (a connection going
  // idle); the next Prepare starts again at kReadRoom.
  void Release() {
    if (Size() > 0) return;
    bytes_.reset();
    capacity_ = begin_ = end_ = offered_ = 0;
    filled_ = false;
  }

 private:
  void Grow(std::size_t capacity) {
    auto grown = std::make_unique_for_overwrite<char[]>(capacity);  // not zeroed: not touched
    if (end_ > 0) std::memcpy(grown.get(), bytes_.get(), end_);
    bytes_ = std::move(grown);
    capacity_ = capacity;
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t offered_ = 0;  // the room the last Prepare made
  bool filled_ = false;      // the last read filled all of it
};

}  // namespace zandrel::http::detail
