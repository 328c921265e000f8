// A connection's read buffer on its own: the memory it holds while a header
// trickles in, grows or streams, and that the bytes survive its moves.
#include "platform/http/read_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zandrel::http::detail {
namespace {

// One read of `bytes` as the stream gives it: as much as the room Prepare
// makes, the rest left for the next read. Returns the bytes read.
std::size_t Read(ReadBuffer& buffer, std::string_view bytes) {
  const auto room = buffer.Prepare();
  const std::size_t n = std::min(room.size(), bytes.size());
  std::copy_n(bytes.data(), n, static_cast<char*>(room.data()));
  buffer.Commit(n);
  return n;
}

// Every byte of `bytes`, in as many reads as it takes.
void ReadAll(ReadBuffer& buffer, std::string_view bytes) {
  while (!bytes.empty()) bytes.remove_prefix(Read(buffer, bytes));
}

std::string Text(std::size_t n, std::size_t seed) {
  std::string s(n, ' ');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

// A header arriving in pieces, nothing consumed until it is whole: the
// buffer holds it all, in at most twice its size (or the starting room).
TEST(ReadBufferTest, HeaderPiecesHoldAtMostTwiceTheirSize) {
  struct Case {
    std::string name;
    std::vector<std::size_t> pieces;  // bytes the peer sends at a time
  };
  const Case cases[] = {
      {"three small pieces", {20, 17, 25}},
      {"one byte at a time", std::vector<std::size_t>(300, 1)},
      {"exactly the starting room, then one byte", {kReadRoom, 1}},
      {"a 10,000 byte header in pieces of 1,000", std::vector<std::size_t>(10, 1000)},
      {"a 60 KiB header at once", {60 * 1024}},
      {"a 200 KiB header in pieces of 3,000", std::vector<std::size_t>(70, 3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadBuffer buffer;
    std::string sent;
    for (std::size_t size : c.pieces) {
      const std::string piece = Text(size, sent.size());
      ReadAll(buffer, piece);
      sent += piece;
      ASSERT_EQ(buffer.Data(), sent);
      EXPECT_LE(buffer.Capacity(), std::max(kReadRoom, 2 * sent.size())) << sent.size();
    }
  }
}

// A body read and consumed read by read: a trickle keeps the starting room,
// bytes that fill every read reach reads of kReadSize and stay there.
TEST(ReadBufferTest, BodyReadsGrowOnlyWhileTheyFillTheirRoom) {
  ReadBuffer trickle;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Read(trickle, Text(10, i)), 10u);
    trickle.Consume(10);
  }
  EXPECT_EQ(trickle.Capacity(), kReadRoom);

  ReadBuffer stream;
  const std::string body = Text(4 * 1024 * 1024, 3);
  std::size_t reads = 0, largest = 0;
  for (std::string_view rest = body; !rest.empty(); ++reads) {
    const std::size_t n = Read(stream, rest);
    ASSERT_EQ(stream.Data(), rest.substr(0, n));
    stream.Consume(n);
    rest.remove_prefix(n);
    largest = std::max(largest, n);
    EXPECT_LE(stream.Capacity(), kReadSize);
  }
  EXPECT_EQ(largest, kReadSize);
  // All but the few reads that grew it were full-size ones.
  EXPECT_LE(reads, body.size() / kReadSize + 8);
}

// Bytes left after a request (pipelined ones) move to the front and stay
// ahead of what is read next; Release frees the memory only when nothing is
// buffered.
TEST(ReadBufferTest, LeftoverBytesSurviveMovesAndRelease) {
  ReadBuffer buffer;
  const std::string first = Text(3000, 1), second = Text(3000, 2);
  ReadAll(buffer, first);
  buffer.Consume(2500);
  buffer.Release();  // 500 bytes still buffered: kept
  EXPECT_EQ(buffer.Data(), first.substr(2500));
  ReadAll(buffer, second);
  EXPECT_EQ(buffer.Data(), first.substr(2500) + second);
  EXPECT_LE(buffer.Capacity(), 2 * buffer.Size());

  buffer.Consume(buffer.Size());
  buffer.Release();
  EXPECT_EQ(buffer.Capacity(), 0u);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(buffer.Prepare().size(), kReadRoom);
}

}  // namespace
}  // namespace zandrel::http::detail
