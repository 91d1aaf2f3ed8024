#pragma once
// HTTP/1.1 message framing, read as the bytes pass through the proxy: where
// a request's header block ends, how long its body is, and where an answer
// ends. Browsers and servers keep connections open after a message, so the
// end of a message is told by its framing, not by the peer's close. Nothing
// here changes a byte of what is relayed; the one rewrite is of the request
// header block that goes upstream (WithConnectionClose).
//
// Plain values without shared state: any number of threads use their own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelt {

// Position just past the empty line that ends the header block at the start
// of `text` (CRLF CRLF, or bare LFs as some clients send), or npos when no
// empty line has come yet.
size_t HeaderBlockEnd(std::string_view text);

// The values of every field named `name` (ASCII letters compared without
// regard to case) in `head`, a header block whose first line is the start
// line; blanks around each value trimmed. Views into `head`.
std::vector<std::string_view> HeaderValues(std::string_view head, std::string_view name);

// `head` (a whole header block) as it goes upstream: the hop-by-hop fields
// (Connection, every field that Connection names, Proxy-Connection,
// Keep-Alive) dropped, and one "Connection: close" added before the empty
// line, with the line end the start line uses. The start line and every
// other field stay byte for byte.
std::string WithConnectionClose(std::string_view head);

// `head` with the hop-by-hop fields dropped and nothing added: for a
// CONNECT passed on to a master proxy, whose connection becomes the tunnel.
std::string WithoutHopByHop(std::string_view head);

// The status code of an answer's header block ("HTTP/1.1 200 OK"), or
// nothing when its first line is not a status line.
std::optional<int> StatusCode(std::string_view head);

// The framing of one message body as its bytes pass: a known length, a
// chunked body (up to its last chunk and trailers), everything until the
// connection closes, or no body at all.
class BodyFraming {
 public:
  enum class Kind { kNone, kLength, kChunked, kUntilClose };

  static BodyFraming None() { return BodyFraming(Kind::kNone, 0); }
  static BodyFraming Length(uint64_t length) { return BodyFraming(Kind::kLength, length); }
  // `lenient`: chunked framing that turns out malformed (a server's fault)
  // makes the rest of the body run until the close instead of ending it.
  static BodyFraming Chunked(bool lenient) {
    BodyFraming framing(Kind::kChunked, 0);
    framing.lenient_ = lenient;
    return framing;
  }
  static BodyFraming UntilClose() { return BodyFraming(Kind::kUntilClose, 0); }

  // Takes `data`, the bytes that follow those taken before, and returns how
  // many of them belong to the body: all of them until the body ends, fewer
  // in the call where it ends, 0 after.
  size_t Take(std::string_view data);

  // How many of the next bytes belong to the body without having to be
  // looked at (the rest of a length, of a chunk's data; "very many" until
  // the close). 0 when the next bytes must go through Take.
  uint64_t OpaqueBytes() const;
  // Counts `count` bytes (at most OpaqueBytes()) as taken unseen.
  void SkipOpaque(uint64_t count);

  bool done() const { return done_; }
  // The framing knows where the body ends (not: until the close).
  bool framed() const { return kind_ != Kind::kUntilClose; }
  // A chunked body that broke its framing; a strict one ended there.
  bool malformed() const { return malformed_; }
  Kind kind() const { return kind_; }

 private:
  BodyFraming(Kind kind, uint64_t length);
  size_t TakeChunked(std::string_view data);
  void Malformed();

  enum class ChunkState {
    kSize,       // hex digits of a chunk-size line
    kExtension,  // the rest of that line
    kData,       // remaining_ bytes of chunk data
    kDataCr,     // the line end after the data
    kDataLf,
    kTrailerStart,  // the start of a trailer line, or the empty line
    kTrailerLine,
    kTrailerLf,  // the LF of the empty line
  };

  Kind kind_;
  uint64_t remaining_;  // kLength: bytes left; kChunked: of the current chunk's data
  bool done_;
  bool lenient_ = false;
  bool malformed_ = false;
  ChunkState chunk_state_ = ChunkState::kSize;
  int size_digits_ = 0;       // hex digits of the size line so far
  size_t line_bytes_ = 0;     // of the size line or trailer line so far
  size_t trailer_bytes_ = 0;  // of every trailer line so far
};

// The framing of a request's body from its header block: chunked when
// Transfer-Encoding ends in "chunked", else Content-Length, else no body.
// Nothing when the block frames its body in a way that cannot be relied
// on: a Transfer-Encoding that does not end in chunked, one beside a
// Content-Length, or a Content-Length that is not one decimal number.
// Forwarding such a request could let the proxy and the server disagree
// on where it ends.
std::optional<BodyFraming> RequestBodyFraming(std::string_view head);

// The fields of a request's header block that the proxy decides by, found
// in one pass over the block (HeaderValues would take one pass per name).
// Views into the block.
struct RequestFields {
  std::vector<std::string_view> transfer_encoding;
  std::vector<std::string_view> content_length;
  std::vector<std::string_view> host;
  bool range = false;          // a Range field is there
  bool authorization = false;  // an Authorization field is there
};
RequestFields ScanRequestFields(std::string_view head);

// RequestBodyFraming from the fields already found.
std::optional<BodyFraming> RequestBodyFraming(const RequestFields& fields);

// Where an answer ends, read as it passes: its header block (and any 1xx
// interim answers before it), then its body as the header block frames it.
// An answer with no framing (HTTP/0.9, an unreadable status line, a header
// block over kMaxHeadBytes, neither length nor chunks) runs until the
// server closes, as it always has.
class AnswerFraming {
 public:
  // `head_request`: the answer to a HEAD, which has no body whatever its
  // header block says.
  explicit AnswerFraming(bool head_request) : head_request_(head_request) {}

  // As BodyFraming::Take, for the whole answer.
  size_t Take(std::string_view data);
  uint64_t OpaqueBytes() const { return in_head_ ? 0 : body_.OpaqueBytes(); }
  void SkipOpaque(uint64_t count) { body_.SkipOpaque(count); }

  bool done() const { return !in_head_ && body_.done(); }
  // The status of the final answer, once its header block is through (0 for
  // an answer without a status line).
  int status() const { return status_; }
  const BodyFraming& body() const { return body_; }
  // Whether the final answer's header block (after any interim ones) says
  // it is for this client only: it sets a cookie, or its Cache-Control
  // lists "no-store" or "private" (with or without a value). False before
  // the header block is through.
  bool private_answer() const { return private_answer_; }
  // Whether the answer is whole if the server closes now: it is complete
  // by its framing, or it has none and runs until the close.
  bool WholeAtClose() const { return done() || (!in_head_ && !body_.framed()); }

  static constexpr size_t kMaxHeadBytes = 64 * 1024;

 private:
  // Decides the body from a whole header block.
  void EndOfHead(std::string_view head);

  const bool head_request_;
  bool in_head_ = true;
  // The header block so far, when it came in more than one piece; one that
  // comes whole is read where it lies.
  std::string head_;
  int status_ = 0;
  bool private_answer_ = false;
  BodyFraming body_ = BodyFraming::UntilClose();
};

}  // namespace zelt
