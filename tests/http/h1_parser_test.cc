// The request parser on its own: what it refuses and with which status (the
// server's refusals keep their statuses), what it reads of the requests it
// takes, that the result does not depend on how the bytes arrive, pipelined
// requests in one buffer, and agreement with the library's parser on the fuzz
// corpus and on every case here.
#include "platform/http/h1_parser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "http/h1_differential.h"
#include "platform/http/server.h"

namespace zandrel::http {
namespace {

using namespace std::string_literals;
using differential::Read;
using Fault = H1Parser::Fault;

// Requests are written out as raw bytes, with Post and Chunked supplying the usual start of a
// POST, and go through H1Parser by way of ReadAll, which returns one Read per request. The tests
// then compare those records field by field. The two refusal tables serve twice: once for the
// exact status and fault, and again as input to the comparison with the library's parser, beside
// the corpus files. Two tests drive H1Parser by hand, one to cut a request at a chosen byte and
// one to look at the views it returns. Nothing is shared between tests but the constant tables.
constexpr std::uint64_t kBodyLimit = 1024;

// The limits are small on purpose: 4096 bytes of header and 1024 of body let short inputs pass
// them, such as a field of 5000 bytes. A piece of 0 hands over the whole input at once. Input that
// stops inside a request still yields a last Read, with the outcome kIncomplete.
std::vector<Read> ReadAll(std::string_view input, std::size_t piece = 0,
                          std::size_t header_limit = 4096) {
  return differential::ReadOurs(input, {header_limit, kBodyLimit}, piece);
}

// Each field line in fields must bring its own CRLF, since only the blank line that ends the
// header is added here. Host is already present, so passing another one makes a duplicate. No
// length is worked out from body: the caller announces it, and may announce one that does not
// match.
std::string Post(std::string_view fields, std::string_view body = "") {
  return "POST /p HTTP/1.1\r\nHost: x\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

// The chunks are raw bytes, with their size lines, the last chunk and the blank line after the
// trailers all left to the caller. That lets a case stop early, as "401\r\n" does, where the size
// alone must bring the refusal.
std::string Chunked(std::string_view chunks) {
  return Post("Transfer-Encoding: chunked\r\n", chunks);
}

// The expected fault is kept beside the status because most refusals share 400, and the status
// alone would not show that the intended rule was the one that fired. A request must be refused as
// the first one read, with nothing accepted before it.
struct Refusal {
  std::string name, request;
  int status;
  Fault fault;
};

// The refusals of the server before this parser, with their statuses.
const std::vector<Refusal>& ServerRefusals() {
  // Sizes sit just past their limits. Hex 401 is 1025, one over the body limit; hex 200 and 201
  // are 512 and 513, each allowed alone but 1025 together. The overflowing chunk size is 2^64, one
  // more than 64 bits hold. In the extension case the ';' and the e's make kChunkMetadataLimit + 1
  // bytes, and in the trailer case "X: ", the t's and the CRLF make the same. The lines that never
  // end expect kChunkLine instead, as the raw line bound has to stop them.
  static const std::vector<Refusal> cases = {
      {"field line without a colon", "GET /x HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400,
       Fault::kField},
      {"header over the limit", "GET /x HTTP/1.1\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n",
       431, Fault::kHeaderTooLarge},
      {"header never ending past the limit", "GET /x HTTP/1.1\r\n" + std::string(5000, 'a'), 431,
       Fault::kHeaderTooLarge},
      {"declared length over the body limit", Post("Content-Length: 1025\r\n"), 413,
       Fault::kBodyTooLarge},
      {"chunk over the body limit", Chunked("401\r\n"), 413, Fault::kBodyTooLarge},
      {"chunks over the body limit together",
       Chunked("200\r\n" + std::string(512, 'a') + "\r\n201\r\n"), 413, Fault::kBodyTooLarge},
      {"chunked, gzip", Post("Transfer-Encoding: chunked, gzip\r\n"), 400,
       Fault::kTransferEncoding},
      {"xchunked", Post("Transfer-Encoding: xchunked\r\n"), 400, Fault::kTransferEncoding},
      {"gzip", Post("Transfer-Encoding: gzip\r\n"), 400, Fault::kTransferEncoding},
      {"chunked then Content-Length", Post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       400, Fault::kTransferEncoding},
      {"Content-Length then chunked", Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
       400, Fault::kTransferEncoding},
      {"gzip then Content-Length", Post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n"), 400,
       Fault::kTransferEncoding},
      {"chunked in two fields",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400,
       Fault::kTransferEncoding},
      {"two Host fields", Post("Host: y\r\n"), 400, Fault::kHost},
      {"two Host fields of one value", Post("Host: x\r\n"), 400, Fault::kHost},
      {"differing lengths", Post("Content-Length: 5\r\nContent-Length: 6\r\n"), 400,
       Fault::kContentLength},
      {"extension past the metadata bound",
       Chunked("3;" + std::string(H1Parser::kChunkMetadataLimit, 'e') + "\r\nabc\r\n0\r\n\r\n"),
       431, Fault::kChunkMetadata},
      {"trailer past the metadata bound",
       Chunked("0\r\nX: " + std::string(H1Parser::kChunkMetadataLimit - 4, 't') + "\r\n\r\n"), 431,
       Fault::kChunkMetadata},
      {"extensions and trailer together past the bound",
       Chunked("3;" + std::string(4096, 'e') + "\r\nabc\r\n0\r\nX: " + std::string(4096, 't') +
               "\r\n\r\n"),
       431, Fault::kChunkMetadata},
      {"trailer that never ends", Chunked("0\r\nX: " + std::string(20000, 'a')), 431,
       Fault::kChunkLine},
      {"extension line that never ends", Chunked("3;" + std::string(20000, 'e')), 431,
       Fault::kChunkLine},
      {"chunk data longer than its size", Chunked("3\r\nabcd\r\n0\r\n\r\n"), 400, Fault::kChunk},
      {"chunk size not hex", Chunked("g\r\n"), 400, Fault::kChunk},
      {"chunk size overflowing", Chunked("10000000000000000\r\n"), 400, Fault::kChunk},
  };
  return cases;
}

// Refusals where the server read the request before, each a rule of HTTP/1.1
// the library did not hold to (see h1_differential.h), and some it refused
// the same way.
const std::vector<Refusal>& StrictRefusals() {
  // The fault names the place where reading stopped, which may not be where the mistake seems to
  // be. In "GET /a b HTTP/1.1" the target ends at the first space, so "b HTTP/1.1" is read as the
  // version and the fault is kVersion. The NUL case needs the s suffix, because a plain literal
  // would end at the NUL. The overflowing Content-Length is 2^64. In the last case the trailer
  // lines take 4505 and 3695 bytes with their CRLFs, 8200 together, before the fold is reached.
  static const std::vector<Refusal> cases = {
      {"obs-fold", "GET /x HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", 400, Fault::kObsFold},
      {"whitespace before the first field", "GET /x HTTP/1.1\r\n Host: x\r\n\r\n", 400,
       Fault::kField},
      {"bare LF ending the request line", "GET /x HTTP/1.1\nHost: x\r\n\r\n", 400, Fault::kVersion},
      {"bare LF ending a field", "GET /x HTTP/1.1\r\nHost: x\n\r\n", 400, Fault::kField},
      {"bare CR in a value", "GET /x HTTP/1.1\r\nHost: x\ry\r\n\r\n", 400, Fault::kField},
      {"space before the colon", "GET /x HTTP/1.1\r\nHost : x\r\n\r\n", 400, Fault::kField},
      {"empty field name", "GET /x HTTP/1.1\r\n: x\r\n\r\n", 400, Fault::kField},
      {"NUL in a value", "GET /x HTTP/1.1\r\nX: a\0b\r\n\r\n"s, 400, Fault::kField},
      {"DEL in a value", "GET /x HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400, Fault::kField},
      {"HTTP/2.0", "GET /x HTTP/2.0\r\n\r\n", 400, Fault::kVersionNotSupported},
      {"HTTP/1.2", "GET /x HTTP/1.2\r\n\r\n", 400, Fault::kVersionNotSupported},
      {"version in lower case", "GET /x http/1.1\r\n\r\n", 400, Fault::kVersion},
      {"version with more digits", "GET /x HTTP/1.10\r\n\r\n", 400, Fault::kVersion},
      {"two spaces after the method", "GET  /x HTTP/1.1\r\n\r\n", 400, Fault::kRequestLine},
      {"empty method", " /x HTTP/1.1\r\n\r\n", 400, Fault::kRequestLine},
      {"empty line before the request", "\r\nGET /x HTTP/1.1\r\n\r\n", 400, Fault::kRequestLine},
      {"space inside the target", "GET /a b HTTP/1.1\r\n\r\n", 400, Fault::kVersion},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, Fault::kRequestLine},
      {"relative target, with a length no body could have",
       "POST a|b HTTP/1.1\r\nContent-Length: 5124095576030431004\r\n\r\n{}", 400, Fault::kTarget},
      {"relative target", "GET a/b HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"brace in the path", "GET /x{y} HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"pipe in the path", "GET /a|b HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"backslash in the path", "GET /a\\b HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"quote in the query", "GET /a?f=\"x\" HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"angle bracket in the query", "GET /a?x=<b> HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"caret in the query", "GET /a?x=^ HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"backtick in the path", "GET /a`b HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"fragment", "GET /a#frag HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"brace in an absolute target", "GET http://h/{a} HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"escape not hex in the path", "GET /a%zz HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"escape not hex in the query", "GET /x?a=%zz HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"escape with one hex digit in the query", "GET /x?a=%4g HTTP/1.1\r\n\r\n", 400,
       Fault::kTarget},
      {"escape cut short at the end of the query", "GET /a?q=%4 HTTP/1.1\r\n\r\n", 400,
       Fault::kTarget},
      {"lone percent ending the path", "GET /a% HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"malformed escape with a body announced",
       "POST /a?%%41 HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 400, Fault::kTarget},
      {"asterisk with GET", "GET * HTTP/1.1\r\n\r\n", 400, Fault::kTarget},
      {"Content-Length with a sign", Post("Content-Length: +5\r\n"), 400, Fault::kContentLength},
      {"Content-Length as a list", Post("Content-Length: 5, 5\r\n"), 400, Fault::kContentLength},
      {"Content-Length overflowing", Post("Content-Length: 18446744073709551616\r\n"), 400,
       Fault::kContentLength},
      {"gzip, chunked", Post("Transfer-Encoding: gzip, chunked\r\n"), 501, Fault::kUnknownCoding},
      {"gzip and chunked in two fields",
       Post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501,
       Fault::kUnknownCoding},
      {"chunked with a parameter", Post("Transfer-Encoding: chunked;q=1\r\n"), 400,
       Fault::kTransferEncoding},
      {"chunked twice, the first not last in its field",
       Post("Transfer-Encoding: chunked, gzip\r\nTransfer-Encoding: chunked\r\n",
            "1\r\nx\r\n0\r\n\r\n"),
       400, Fault::kTransferEncoding},
      {"chunked from HTTP/1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       Fault::kTransferEncoding},
      {"Connection not a token list", "GET /x HTTP/1.1\r\nConnection: a b\r\n\r\n", 400,
       Fault::kConnection},
      {"control byte in a quoted extension", Chunked("1;a=\"\x01\"\r\nx\r\n0\r\n\r\n"), 400,
       Fault::kChunk},
      {"whitespace after the chunk size", Chunked("1 \r\nx\r\n0\r\n\r\n"), 400, Fault::kChunk},
      {"bare LF after the chunk size", Chunked("1\nx\r\n0\r\n\r\n"), 400, Fault::kChunk},
      {"obs-fold among the trailers", Chunked("0\r\nX: a\r\n b\r\n\r\n"), 400, Fault::kTrailer},
      {"Content-Length among the trailers", Chunked("0\r\ncontent-length: 1\r\n\r\n"), 400,
       Fault::kTrailer},
      {"Transfer-Encoding among the trailers", Chunked("0\r\nTransfer-Encoding: x\r\n\r\n"), 400,
       Fault::kTrailer},
      // The bound is passed at the end of the line before the fold; the
      // library joins the two lines first and refuses the control byte.
      {"trailers past the metadata bound, then a folded line",
       Chunked("0\r\nA: " + std::string(4500, 't') + "\r\nX: " + std::string(3690, 't') +
               "\r\n\tb\x01\r\n\r\n"),
       431, Fault::kChunkMetadata},
  };
  return cases;
}

TEST(H1ParserTest, RefusesWithTheServersStatuses) {
  // Pointers avoid copying the tables, and stay valid because both are function statics returned
  // by reference.
  for (const auto* table : {&ServerRefusals(), &StrictRefusals()}) {
    for (const Refusal& c : *table) {
      SCOPED_TRACE(c.name);
      const std::vector<Read> reads = ReadAll(c.request);
      // This has to stop the test, since the lines below index reads[0]. It also shows that
      // nothing was read after the refusal, although some requests carry a body behind the fault.
      ASSERT_EQ(reads.size(), 1u);
      EXPECT_EQ(reads[0].outcome, Read::kRefused);
      EXPECT_EQ(reads[0].status, c.status);
      EXPECT_EQ(reads[0].fault, c.fault);
    }
  }
}

TEST(H1ParserTest, ReadsWhatItAccepts) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The version is major times ten plus minor, so 11 stands for HTTP/1.1. The fields are listed in
  // order of arrival with their names in the case they were sent, and the body is what remains
  // once the chunk framing is removed.
  struct Case {
    std::string name, request;
    std::string method, target;
    unsigned version;
    Fields fields;
    std::string body;
    bool keep_alive;
  };
  // The largest chunk metadata that must still be accepted. The ';' and 4095 e's make 4096 bytes,
  // and "X: ", 4091 t's and the CRLF make another 4096, 8192 in all. The refusal case with 4096 of
  // each letter comes to 4097 + 4101 = 8198.
  const std::string metadata_at_bound = "3;" + std::string(4095, 'e') +
                                        "\r\nabc\r\n0\r\nX: " + std::string(4096 - 5, 't') +
                                        "\r\n\r\n";
  // In the chunked case the size A is 10 and may be followed by whitespace because an extension
  // comes after it; "1 \r\n" without one is among the refusals. The quoted extension value holds
  // an escaped quote, which must not end it. "000" is a last chunk as much as "0" is. The trailers
  // include "Connection: close", yet keep-alive stays true and neither trailer shows up in the
  // fields.
  const Case cases[] = {
      {"OWS trimmed, inner whitespace and obs-text kept",
       "GET /a?b=c HTTP/1.1\r\nHost:x\r\nX-A: \t one  two \t\r\nX-B:\r\nX-C: caf\xc3\xa9\r\n\r\n",
       "GET", "/a?b=c", 11,
       Fields{{"Host", "x"}, {"X-A", "one  two"}, {"X-B", ""}, {"X-C", "caf\xc3\xa9"}}, "", true},
      {"HTTP/1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", "GET", "/", 10, {}, "", false},
      {"target bytes taken as they come: raw UTF-8, escapes, brackets and every sub-delim",
       "GET /caf\xc3\xa9/%41%e9[a]:@!$&'()*+,;=-._~?q=%4a&r=/?[]\xc3\xa9 HTTP/1.1\r\n\r\n",
       "GET",
       "/caf\xc3\xa9/%41%e9[a]:@!$&'()*+,;=-._~?q=%4a&r=/?[]\xc3\xa9",
       11,
       {},
       "",
       true},
      {"absolute-form with an IPv6 host",
       "GET http://[::1]:8080/a?b HTTP/1.1\r\n\r\n",
       "GET",
       "http://[::1]:8080/a?b",
       11,
       {},
       "",
       true},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "/", 10,
       Fields{{"Connection", "Keep-Alive"}}, "", true},
      {"HTTP/1.0 with close beside keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", "GET", "/", 10,
       Fields{{"Connection", "keep-alive, close"}}, "", false},
      {"HTTP/1.1 close among other options",
       "GET / HTTP/1.1\r\nConnection: , upgrade ,CLOSE\r\n\r\n", "GET", "/", 11,
       Fields{{"Connection", ", upgrade ,CLOSE"}}, "", false},
      {"absolute-form",
       "GET http://h:1/p?q HTTP/1.1\r\n\r\n",
       "GET",
       "http://h:1/p?q",
       11,
       {},
       "",
       true},
      {"asterisk-form", "OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS", "*", 11, {}, "", true},
      {"repeated equal lengths",
       "PUT /p HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc", "PUT", "/p", 11,
       Fields{{"Content-Length", "3"}, {"content-length", "3"}}, "abc", true},
      {"chunked with extensions and trailers",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "3;name=value;q=\"x \\\" y\"\r\nabc\r\nA ; a ; b = c\r\n0123456789\r\n000;last\r\n"
       "X: y\r\nConnection: close\r\n\r\n",
       "POST", "/p", 11, Fields{{"Transfer-Encoding", "Chunked"}}, "abc0123456789", true},
      {"chunk metadata at the bound", Chunked(metadata_at_bound), "POST", "/p", 11,
       Fields{{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, "abc", true},
      {"body at the body limit", Post("Content-Length: 1024\r\n", std::string(1024, 'b')), "POST",
       "/p", 11, Fields{{"Host", "x"}, {"Content-Length", "1024"}}, std::string(1024, 'b'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Read> reads = ReadAll(c.request);
    ASSERT_EQ(reads.size(), 1u);
    const Read& r = reads[0];
    // Checked before the contents, so that a refused request fails here with its status printed
    // and not with a row of mismatched fields.
    ASSERT_EQ(r.outcome, Read::kAccepted) << r.status;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.version, c.version);
    // Compared as they are, without ByName, so a change in the order of the fields or in the case
    // of a name fails here.
    EXPECT_EQ(r.fields, c.fields);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.keep_alive, c.keep_alive);
  }
}

TEST(H1ParserTest, HeaderLimitCoversTheWholeHeader) {
  const std::string header = "GET /x HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n";
  const std::vector<Read> at = ReadAll(header, 0, header.size());
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0].outcome, Read::kAccepted);
  const std::vector<Read> under = ReadAll(header, 0, header.size() - 1);
  ASSERT_EQ(under.size(), 1u);
  EXPECT_EQ(under[0].status, 431);
}

// The same requests, however the bytes arrive: one at a time, in pieces of
// several sizes, and split in two at every byte.
TEST(H1ParserTest, SplitAnywhereReadsTheSame) {
  // Each entry must hold exactly one request that ends in acceptance or refusal, because the loop
  // by hand below stops at the first outcome. Between them they cut through padding around a
  // value, a counted body, a quoted extension, a two-digit chunk size, trailers and a faulty line.
  const std::string requests[] = {
      "GET /a?b HTTP/1.1\r\nHost: x\r\nX-A:  v  \r\n\r\n",
      Post("Content-Length: 10\r\n", "0123456789"),
      Chunked("3;e=\"q\\\"\"\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: v\r\n\r\n"),
      Chunked("3\r\nabc\r\n0\r\nX: a\r\n b\r\n\r\n"),  // refused in the trailers
      "GET /x HTTP/1.1\r\nHost: x\r\nbad line\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request);
    const std::vector<Read> whole = ReadAll(request);
    ASSERT_EQ(whole.size(), 1u);
    for (std::size_t piece : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(piece);
      // Read compares all its members, so the fault and the place where the header ends must match
      // too, not only the request's contents.
      EXPECT_EQ(ReadAll(request, piece), whole);
    }
    for (std::size_t cut = 1; cut < request.size(); ++cut) {
      SCOPED_TRACE(cut);
      // Driven by hand because ReadOurs offers only pieces of one size. ReadOurs also refuses
      // targets that do not split; that check is not repeated here, so the targets in this list
      // must be well formed.
      H1Parser parser(4096);
      std::string buffer = request.substr(0, cut);
      Read read;
      bool more = true;
      // The bound on steps keeps a parser that asks for more without end from hanging the test.
      // The outcome then stays kIncomplete and the comparison after the loop fails.
      for (int step = 0; step < 8 && read.outcome == Read::kIncomplete; ++step) {
        const auto [s, consumed] = parser.Parse(buffer);
        if (s == H1Parser::Step::kHeader) {
          // Copied into strings at once, because the parser's views point into buffer and the
          // erase below would leave them stale.
          read.method = std::string(parser.Method());
          read.target = std::string(parser.Target());
          read.version = parser.Version();
          for (const auto& f : parser.Fields()) read.fields.emplace_back(f.name, f.value);
          read.keep_alive = parser.KeepAlive();
          // This equals the offset ReadOurs records only while no earlier call has consumed part
          // of the header. A parser that took header bytes off the buffer before kHeader would
          // fail the comparison.
          read.header_end = consumed;
          // Set between the header and the next call to Parse, as ReadOurs does, and to the same
          // value, so that both ways of reading judge the body alike.
          parser.SetBodyLimit(kBodyLimit);
        } else if (s == H1Parser::Step::kComplete) {
          read.outcome = Read::kAccepted;
          read.body = parser.Body();
        } else if (s == H1Parser::Step::kFault) {
          read.outcome = Read::kRefused;
          read.status = parser.Status();
          read.fault = parser.fault();
        }
        buffer.erase(0, consumed);
        // The second part is handed over once, and only when the parser asks for it. A request
        // refused within the first part therefore never sees the rest, and must still give the
        // same result as the whole input.
        if (s == H1Parser::Step::kNeedMore && more) {
          buffer += request.substr(cut);
          more = false;
        }
      }
      EXPECT_EQ(read, whole[0]);
    }
  }
}

TEST(H1ParserTest, PipelinedRequestsInOneBuffer) {
  // The requests follow each other with nothing between them, so a body read one byte too long or
  // too short would spoil the next request line. The input ends inside the fourth request's
  // target.
  const std::string input = Post("Content-Length: 3\r\n", "abc") + Chunked("2\r\nde\r\n0\r\n\r\n") +
                            "GET /last HTTP/1.1\r\n\r\n" + "GET /cut";
  for (std::size_t piece : {0, 1, 5}) {
    SCOPED_TRACE(piece);
    const std::vector<Read> reads = ReadAll(input, piece);
    // The unfinished request counts as a read of its own, since bytes of it remain when the input
    // runs out.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].body, "abc");
    EXPECT_EQ(reads[1].body, "de");
    EXPECT_EQ(reads[2].target, "/last");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reads[i].outcome, Read::kAccepted);
    EXPECT_EQ(reads[3].outcome, Read::kIncomplete);
  }
}

// Callers rely on the views being taken from their own buffer without a copy, which also means
// that the buffer must stay in place and unchanged while the views are in use.
TEST(H1ParserTest, ViewsPointIntoTheCallersBuffer) {
  const std::string buffer = "GET /v HTTP/1.1\r\nName: value\r\n\r\n";
  H1Parser parser;
  ASSERT_EQ(parser.Parse(buffer).step, H1Parser::Step::kHeader);
  ASSERT_EQ(parser.Fields().size(), 1u);
  // Addresses are compared, not text, as a copy with equal bytes would pass a comparison of
  // strings. For the target below, the offset 4 skips "GET ".
  EXPECT_EQ(parser.Fields()[0].value.data(), buffer.data() + buffer.find("value"));
  EXPECT_EQ(parser.Target().data(), buffer.data() + 4);
  EXPECT_EQ(parser.Find("NAME"), "value");
}

// Binary mode keeps CR and LF as stored, which the parsers depend on. A file that cannot be opened
// gives an empty string, the same as an empty file.
std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// Every case above and every seed of the two request fuzz corpora, read by
// both parsers: whole, byte by byte, and as the fuzz target reads its seeds
// (the first byte the size of the pieces).
TEST(H1ParserTest, AgreesWithTheLibrarysParser) {
  // The piece is the number of bytes handed to H1Parser at a time in the second comparison below,
  // with 0 meaning all at once. The library's parser gets its input whole in either case.
  struct Input {
    std::string name, bytes;
    std::size_t piece;
  };
  std::vector<Input> inputs;
  for (const auto* table : {&ServerRefusals(), &StrictRefusals()}) {
    for (const Refusal& c : *table) inputs.push_back({c.name, c.request, 1});
  }
  // ZANDREL_SOURCE_DIR has to come from the build and name the source tree. The iterators below
  // throw when a corpus directory is missing, which fails the test.
  const std::filesystem::path corpus = std::filesystem::path(ZANDREL_SOURCE_DIR) / "fuzz/corpus";
  for (const auto& entry : std::filesystem::directory_iterator(corpus / "http_request")) {
    inputs.push_back({entry.path().filename().string(), FileBytes(entry.path()), 1});
  }
  for (const auto& entry : std::filesystem::directory_iterator(corpus / "h1_parser")) {
    const std::string bytes = FileBytes(entry.path());
    // An empty seed has no size byte, and both substr(1) and bytes[0] below need one.
    ASSERT_FALSE(bytes.empty());
    // The cast keeps the size within 0 to 255: where char is signed, a first byte of 0xFF would
    // otherwise become -1 and then a huge size.
    inputs.push_back({"h1_parser/" + entry.path().filename().string(), bytes.substr(1),
                      static_cast<unsigned char>(bytes[0])});
  }
  ASSERT_GT(inputs.size(), 20u);
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.name);
    // Compare returns an empty string on agreement, so a failure prints the difference itself.
    // With the 4096 limit the long headers meet the header bound; with 64 KiB the same headers
    // fit, and the parsers are compared on what follows. Passing a piece other than 0 also makes
    // Compare check that H1Parser reads the input the same way in pieces as it does whole.
    EXPECT_EQ(differential::Compare(in.bytes, {4096, kBodyLimit}), "");
    EXPECT_EQ(differential::Compare(in.bytes, {64 * 1024, kBodyLimit}, in.piece), "");
  }
}

}  // namespace
}  // namespace zandrel::http
