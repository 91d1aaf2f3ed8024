#include "net/http_framing.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace zelt {
namespace {

// A chunk-size line or a trailer line longer than this is not HTTP.
constexpr size_t kMaxLineBytes = 4096;
// Trailers are a handful of fields; more than this is not a body's end.
constexpr size_t kMaxTrailerBytes = 64 * 1024;
// 15 hex digits: a chunk of up to 2^60 bytes, far beyond any real one,
// and no overflow in the arithmetic.
constexpr int kMaxSizeDigits = 15;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The comma-separated items of every value, trimmed, empty ones left out.
std::vector<std::string_view> ListItems(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> items;
  for (std::string_view value : values) {
    for (;;) {
      const size_t comma = value.find(',');
      const std::string_view item = Trim(value.substr(0, comma));
      if (!item.empty()) items.push_back(item);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return items;
}

// The one length that every Content-Length value states, or nothing when
// a value is not a plain decimal number or two values differ.
std::optional<uint64_t> ContentLength(const std::vector<std::string_view>& values) {
  std::optional<uint64_t> length;
  for (const std::string_view item : ListItems(values)) {
    if (item.size() > 18) return std::nullopt;  // no overflow below
    uint64_t value = 0;
    for (const char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (length && *length != value) return std::nullopt;
    length = value;
  }
  if (!length && !values.empty()) return std::nullopt;  // "Content-Length:" and nothing
  return length;
}

bool EndsInChunked(const std::vector<std::string_view>& transfer_encodings) {
  const std::vector<std::string_view> codings = ListItems(transfer_encodings);
  return !codings.empty() && EqualsIgnoringCase(codings.back(), "chunked");
}

// Calls visit(name, value, line) for each field line of the header block
// `head` (after its start line, up to its empty line); `line` is the whole
// line with its end and with any folded continuation lines after it.
template <typename Visit>
void ForEachField(std::string_view head, Visit visit) {
  size_t at = head.find('\n');
  if (at == std::string_view::npos) return;
  ++at;
  while (at < head.size()) {
    size_t end = head.find('\n', at);
    end = end == std::string_view::npos ? head.size() : end + 1;
    const std::string_view first = head.substr(at, end - at);
    if (first == "\n" || first == "\r\n") return;  // the empty line
    // Folded lines (starting with a blank) continue the field before.
    while (end < head.size() && (head[end] == ' ' || head[end] == '\t')) {
      const size_t next = head.find('\n', end);
      end = next == std::string_view::npos ? head.size() : next + 1;
    }
    const std::string_view line = head.substr(at, end - at);
    const size_t colon = first.find(':');
    if (colon != std::string_view::npos) {
      visit(first.substr(0, colon), Trim(line.substr(colon + 1)), line);
    } else {
      visit(std::string_view(), std::string_view(), line);
    }
    at = end;
  }
}

}  // namespace

size_t HeaderBlockEnd(std::string_view text) {
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
    if (at + 1 < text.size() && text[at + 1] == '\n') return at + 2;
    if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

std::vector<std::string_view> HeaderValues(std::string_view head, std::string_view name) {
  std::vector<std::string_view> values;
  ForEachField(head, [&](std::string_view field, std::string_view value, std::string_view) {
    if (EqualsIgnoringCase(field, name)) values.push_back(value);
  });
  return values;
}

namespace {

std::string DropHopByHop(std::string_view head, bool add_close) {
  const std::vector<std::string_view> named = ListItems(HeaderValues(head, "Connection"));
  const auto hop_by_hop = [&named](std::string_view field) {
    if (EqualsIgnoringCase(field, "Connection") || EqualsIgnoringCase(field, "Proxy-Connection") ||
        EqualsIgnoringCase(field, "Keep-Alive")) {
      return true;
    }
    return std::any_of(named.begin(), named.end(), [field](std::string_view token) {
      return EqualsIgnoringCase(field, token);
    });
  };
  const size_t first_end = head.find('\n');
  if (first_end == std::string_view::npos) return std::string(head);
  const bool crlf = first_end > 0 && head[first_end - 1] == '\r';
  std::string out;
  out.reserve(head.size() + 20);
  out.append(head.substr(0, first_end + 1));
  size_t kept_to = first_end + 1;  // where the fields seen so far end
  ForEachField(head, [&](std::string_view field, std::string_view, std::string_view line) {
    kept_to = static_cast<size_t>(line.data() + line.size() - head.data());
    if (!field.empty() && hop_by_hop(Trim(field))) return;
    out.append(line);
  });
  if (add_close) out.append(crlf ? "Connection: close\r\n" : "Connection: close\n");
  out.append(head.substr(kept_to));  // the empty line
  return out;
}

}  // namespace

std::string WithConnectionClose(std::string_view head) { return DropHopByHop(head, true); }

std::string WithoutHopByHop(std::string_view head) { return DropHopByHop(head, false); }

std::optional<int> StatusCode(std::string_view head) {
  // "HTTP/1.1 200 OK": the three digits after the first blank, and then a
  // blank or the line's end.
  if (!head.starts_with("HTTP/")) return std::nullopt;
  const size_t blank = head.find(' ');
  if (blank == std::string_view::npos || blank + 4 > head.size()) return std::nullopt;
  const std::string_view digits = head.substr(blank + 1, 3);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (blank + 4 < head.size() && head[blank + 4] != ' ' && head[blank + 4] != '\r' &&
      head[blank + 4] != '\n') {
    return std::nullopt;
  }
  return (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
}

BodyFraming::BodyFraming(Kind kind, uint64_t length)
    : kind_(kind),
      remaining_(length),
      done_(kind == Kind::kNone || (kind == Kind::kLength && length == 0)) {}

size_t BodyFraming::Take(std::string_view data) {
  if (done_) return 0;
  switch (kind_) {
    case Kind::kNone:
      return 0;
    case Kind::kUntilClose:
      return data.size();
    case Kind::kLength: {
      const size_t taken = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size()));
      SkipOpaque(taken);
      return taken;
    }
    case Kind::kChunked:
      return TakeChunked(data);
  }
  return 0;
}

uint64_t BodyFraming::OpaqueBytes() const {
  if (done_) return 0;
  switch (kind_) {
    case Kind::kLength:
      return remaining_;
    case Kind::kChunked:
      return chunk_state_ == ChunkState::kData ? remaining_ : 0;
    case Kind::kUntilClose:
      return std::numeric_limits<uint64_t>::max() / 2;
    case Kind::kNone:
      return 0;
  }
  return 0;
}

void BodyFraming::SkipOpaque(uint64_t count) {
  if (kind_ == Kind::kUntilClose) return;
  remaining_ -= std::min(count, remaining_);
  if (remaining_ != 0) return;
  if (kind_ == Kind::kLength) done_ = true;
  if (kind_ == Kind::kChunked && chunk_state_ == ChunkState::kData) {
    chunk_state_ = ChunkState::kDataCr;
  }
}

void BodyFraming::Malformed() {
  malformed_ = true;
  if (lenient_) {
    kind_ = Kind::kUntilClose;
  } else {
    done_ = true;
  }
}

// One state machine driven byte by byte (the data of a chunk in bulk): each
// state is a few lines, and cutting it into functions would scatter the
// grammar of a chunked body over several places.
size_t BodyFraming::TakeChunked(std::string_view data) {
  size_t at = 0;
  const auto malformed = [&] {
    Malformed();
    return lenient_ ? data.size() : at;
  };
  while (at < data.size() && !done_) {
    const char c = data[at];
    switch (chunk_state_) {
      case ChunkState::kSize: {
        const char lower = AsciiLower(c);
        const bool digit = c >= '0' && c <= '9';
        if (digit || (lower >= 'a' && lower <= 'f')) {
          if (++size_digits_ > kMaxSizeDigits) return malformed();
          remaining_ = remaining_ * 16 + static_cast<uint64_t>(digit ? c - '0' : lower - 'a' + 10);
          ++at;
          break;
        }
        if (size_digits_ == 0) return malformed();
        chunk_state_ = ChunkState::kExtension;  // this byte is looked at there
        line_bytes_ = static_cast<size_t>(size_digits_);
        break;
      }
      case ChunkState::kExtension:
        // Extensions (";name=value") and blanks run to the line's end.
        if (++line_bytes_ > kMaxLineBytes) return malformed();
        ++at;
        if (c == '\n') {
          // A size of 0 is the last chunk: trailers and an empty line follow.
          chunk_state_ = remaining_ == 0 ? ChunkState::kTrailerStart : ChunkState::kData;
          size_digits_ = 0;
        }
        break;
      case ChunkState::kData: {
        const size_t taken = static_cast<size_t>(std::min<uint64_t>(remaining_, data.size() - at));
        at += taken;
        SkipOpaque(taken);
        break;
      }
      case ChunkState::kDataCr:
        if (c == '\r') {
          chunk_state_ = ChunkState::kDataLf;
        } else if (c == '\n') {
          chunk_state_ = ChunkState::kSize;
        } else {
          return malformed();
        }
        ++at;
        break;
      case ChunkState::kDataLf:
        if (c != '\n') return malformed();
        chunk_state_ = ChunkState::kSize;
        ++at;
        break;
      case ChunkState::kTrailerStart:
        // An empty line ends the body; anything else is a trailer field.
        if (c == '\n') {
          done_ = true;
        } else if (c == '\r') {
          chunk_state_ = ChunkState::kTrailerLf;
        } else {
          chunk_state_ = ChunkState::kTrailerLine;
          line_bytes_ = 0;
          break;  // this byte is looked at there
        }
        ++at;
        break;
      case ChunkState::kTrailerLf:
        if (c != '\n') return malformed();
        done_ = true;
        ++at;
        break;
      case ChunkState::kTrailerLine:
        if (++line_bytes_ > kMaxLineBytes || ++trailer_bytes_ > kMaxTrailerBytes) {
          return malformed();
        }
        ++at;
        if (c == '\n') chunk_state_ = ChunkState::kTrailerStart;
        break;
    }
  }
  return at;
}

RequestFields ScanRequestFields(std::string_view head) {
  RequestFields fields;
  ForEachField(head, [&fields](std::string_view name, std::string_view value, std::string_view) {
    if (EqualsIgnoringCase(name, "Host")) {
      fields.host.push_back(value);
    } else if (EqualsIgnoringCase(name, "Content-Length")) {
      fields.content_length.push_back(value);
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      fields.transfer_encoding.push_back(value);
    } else if (EqualsIgnoringCase(name, "Range")) {
      fields.range = true;
    } else if (EqualsIgnoringCase(name, "Authorization")) {
      fields.authorization = true;
    }
  });
  return fields;
}

std::optional<BodyFraming> RequestBodyFraming(std::string_view head) {
  return RequestBodyFraming(ScanRequestFields(head));
}

std::optional<BodyFraming> RequestBodyFraming(const RequestFields& fields) {
  const std::vector<std::string_view>& transfer = fields.transfer_encoding;
  const std::vector<std::string_view>& lengths = fields.content_length;
  if (!transfer.empty()) {
    if (!lengths.empty() || !EndsInChunked(transfer)) return std::nullopt;
    return BodyFraming::Chunked(/*lenient=*/false);
  }
  if (lengths.empty()) return BodyFraming::None();
  const std::optional<uint64_t> length = ContentLength(lengths);
  if (!length) return std::nullopt;
  return BodyFraming::Length(*length);
}

namespace {

// The fields of an answer's header block that decide its end and whether it
// may be kept for others, found in one pass. Views into the block.
struct AnswerFields {
  std::vector<std::string_view> transfer_encoding;
  std::vector<std::string_view> content_length;
  bool sets_cookie = false;
  bool private_cache_control = false;  // Cache-Control lists no-store or private
};

// Whether one Cache-Control value lists "no-store" or "private"; an item's
// "=value" is not looked at ("private=\"Set-Cookie\"" counts).
bool ForbidsSharing(std::string_view cache_control) {
  for (;;) {
    const size_t comma = cache_control.find(',');
    const std::string_view item = cache_control.substr(0, comma);
    const std::string_view token = Trim(item.substr(0, item.find('=')));
    if (EqualsIgnoringCase(token, "no-store") || EqualsIgnoringCase(token, "private")) return true;
    if (comma == std::string_view::npos) return false;
    cache_control.remove_prefix(comma + 1);
  }
}

AnswerFields ScanAnswerFields(std::string_view head) {
  AnswerFields fields;
  ForEachField(head, [&fields](std::string_view name, std::string_view value, std::string_view) {
    if (EqualsIgnoringCase(name, "Content-Length")) {
      fields.content_length.push_back(value);
    } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
      fields.transfer_encoding.push_back(value);
    } else if (EqualsIgnoringCase(name, "Set-Cookie")) {
      fields.sets_cookie = true;
    } else if (EqualsIgnoringCase(name, "Cache-Control")) {
      fields.private_cache_control = fields.private_cache_control || ForbidsSharing(value);
    }
  });
  return fields;
}

}  // namespace

size_t AnswerFraming::Take(std::string_view data) {
  size_t taken = 0;
  while (taken < data.size() && !done()) {
    const std::string_view rest = data.substr(taken);
    if (!in_head_) {
      taken += body_.Take(rest);
      break;
    }
    const size_t before = head_.size();
    const std::string_view piece =
        rest.substr(0, std::min(rest.size(), kMaxHeadBytes + 1 - before));
    // A header block that comes whole in one read, as nearly all do, is
    // read where it lies; only one split over reads is gathered.
    std::string_view head = piece;
    if (before > 0) {
      head_.append(piece);
      head = head_;
    }
    // Anything but a status line is an answer of the oldest kind: all of
    // it is body, up to the close.
    const size_t compared = std::min<size_t>(head.size(), 5);
    const bool status_line = head.compare(0, compared, std::string_view("HTTP/", compared)) == 0;
    const size_t end = status_line ? HeaderBlockEnd(head) : std::string_view::npos;
    if (!status_line || (end == std::string_view::npos && head.size() > kMaxHeadBytes)) {
      in_head_ = false;
      body_ = BodyFraming::UntilClose();
      std::string().swap(head_);
      return data.size();
    }
    if (end == std::string_view::npos) {  // the header block goes on
      if (before == 0) head_.assign(piece);
      return data.size();
    }
    taken += end - before;
    EndOfHead(head.substr(0, end));
    // An interim answer's block is done with; the next one decides.
    if (in_head_) {
      head_.clear();
    } else {
      std::string().swap(head_);
    }
  }
  return taken;
}

void AnswerFraming::EndOfHead(std::string_view head) {
  const int status = StatusCode(head).value_or(-1);
  status_ = status < 0 ? 0 : status;
  if (status >= 100 && status < 200 && status != 101) return;  // interim
  in_head_ = false;
  const AnswerFields fields = ScanAnswerFields(head);
  private_answer_ = fields.sets_cookie || fields.private_cache_control;
  if (status < 0 || status == 101) {
    // Unreadable, or the connection turns into something else: the close
    // ends it.
    body_ = BodyFraming::UntilClose();
  } else if (head_request_ || status == 204 || status == 304) {
    body_ = BodyFraming::None();
  } else if (!fields.transfer_encoding.empty()) {
    body_ = EndsInChunked(fields.transfer_encoding) ? BodyFraming::Chunked(/*lenient=*/true)
                                                    : BodyFraming::UntilClose();
  } else if (!fields.content_length.empty()) {
    const std::optional<uint64_t> length = ContentLength(fields.content_length);
    body_ = length ? BodyFraming::Length(*length) : BodyFraming::UntilClose();
  } else {
    body_ = BodyFraming::UntilClose();
  }
}

}  // namespace zelt
