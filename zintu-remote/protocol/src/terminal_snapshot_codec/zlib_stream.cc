#include "zintu/terminal_snapshot_codec/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace zintu::terminal_snapshot_codec {

namespace {

constexpr std::size_t kChunk = 32 * 1024;
// The most bytes given to one inflate call, well within its 32-bit counts.
constexpr std::size_t kLargestCall = std::size_t{1} << 30;
// How many times its input an expansion is first given room for.
constexpr std::size_t kFirstGuessRatio = 16;

// A deflate stream of one setting that each thread keeps, reset for each
// text: set up afresh, a stream's 250 KB of tables cost more to allocate and
// clear than a short text does to compress. A reset stream compresses as a
// new one does, byte for byte.
class KeptDeflater {
 public:
  KeptDeflater(int window_bits) : window_bits_(window_bits) {}
  KeptDeflater(const KeptDeflater&) = delete;
  KeptDeflater& operator=(const KeptDeflater&) = delete;
  ~KeptDeflater() {
    if (ready_) deflateEnd(&z_);
  }
  //! The stream at level 1, ready for a new text; none when zlib fails.
  z_stream* take() {
    if (ready_) return deflateReset(&z_) == Z_OK ? &z_ : nullptr;
    z_ = {};
    ready_ = deflateInit2(&z_, 1, Z_DEFLATED, window_bits_, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    return ready_ ? &z_ : nullptr;
  }

 private:
  const int window_bits_;
  bool ready_ = false;
  z_stream z_{};
};

}  // namespace

std::optional<std::string> deflate_fast(std::string_view in) { return deflate_fast(std::span(&in, 1)); }

std::optional<std::string> deflate_fast(std::span<const std::string_view> pieces) {
  // zlib's default window and memory (deflateInit's).
  thread_local KeptDeflater kept(MAX_WBITS);
  z_stream* stream = kept.take();
  if (stream == nullptr) return std::nullopt;
  z_stream& z = *stream;
  std::string out;
  std::array<unsigned char, kChunk> buffer;
  const auto drain = [&](int flush) {
    int rc = Z_OK;
    do {
      z.next_out = buffer.data();
      z.avail_out = buffer.size();
      rc = deflate(&z, flush);
      // Each call is given a whole free buffer, so anything but progress
      // (Z_OK), the end, or a piece taken in whole with nothing yet to give
      // (Z_BUF_ERROR before the finish) is a stream that cannot go on:
      // asking again would spin for ever.
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && flush == Z_NO_FLUSH)) return false;
      out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    } while (flush == Z_FINISH ? rc != Z_STREAM_END : z.avail_out == 0);
    return true;
  };
  const auto give = [&](std::string_view in) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());  // callers bound their input far below 4 GiB
    return drain(Z_NO_FLUSH);
  };
  // Short pieces are gathered first: a call of deflate per piece of a few
  // dozen bytes costs more than copying them.
  std::array<char, kChunk> gathered;
  std::size_t held = 0;
  for (const std::string_view piece : pieces) {
    if (held + piece.size() <= gathered.size()) {
      std::copy(piece.begin(), piece.end(), gathered.begin() + static_cast<std::ptrdiff_t>(held));
      held += piece.size();
      continue;
    }
    if (held > 0 && !give(std::string_view(gathered.data(), held))) return std::nullopt;
    held = 0;
    if (piece.size() >= gathered.size()) {
      if (!give(piece)) return std::nullopt;
    } else {
      std::copy(piece.begin(), piece.end(), gathered.begin());
      held = piece.size();
    }
  }
  if (held > 0 && !give(std::string_view(gathered.data(), held))) return std::nullopt;
  z.next_in = nullptr;
  z.avail_in = 0;
  if (!drain(Z_FINISH)) return std::nullopt;
  return out;
}

std::optional<DeflatedPart> deflate_part(std::string_view piece) {
  // Raw deflate (no header or trailer) with an 8 KiB window: a piece refers
  // only to itself, and a small window is quick to set up for short pieces.
  thread_local KeptDeflater kept(-13);
  z_stream* stream = kept.take();
  if (stream == nullptr) return std::nullopt;
  z_stream& z = *stream;
  DeflatedPart part;
  part.length = piece.size();
  part.adler = static_cast<std::uint32_t>(adler32_z(adler32(0, nullptr, 0),
                                                    reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
  std::array<unsigned char, kChunk> buffer;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());  // callers bound their input far below 4 GiB
  int rc = Z_OK;
  // A sync flush ends the piece's blocks on a byte boundary without a final
  // block; it is done once the flush leaves room in the buffer.
  do {
    z.next_out = buffer.data();
    z.avail_out = buffer.size();
    rc = deflate(&z, Z_SYNC_FLUSH);
    if (rc == Z_STREAM_ERROR) break;
    part.bytes.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
  } while (z.avail_out == 0);
  if (rc != Z_OK || z.avail_in != 0) return std::nullopt;
  return part;
}

std::string join_deflated_parts(std::span<const DeflatedPart* const> parts) {
  // The header of a level-1 stream with a 32 KiB window, the parts, an empty
  // final block of fixed codes, and the Adler-32 of the whole, big-endian.
  std::size_t size = 2 + 2 + 4;
  for (const DeflatedPart* part : parts) size += part->bytes.size();
  std::string out;
  out.reserve(size);
  out += "\x78\x01";
  uLong adler = adler32(0, nullptr, 0);
  for (const DeflatedPart* part : parts) {
    out += part->bytes;
    adler = adler32_combine(adler, part->adler, static_cast<z_off_t>(part->length));
  }
  out += std::string_view("\x03\x00", 2);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((adler >> shift) & 0xff));
  return out;
}

Inflated inflate_bounded(std::string_view in, std::size_t limit, std::string& out) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Inflated::Damaged;
  // The stream expands straight into `out`, grown as it fills: a first guess
  // of a few times the input, then doubling, never past one byte over the
  // bound. No bytes pass through a buffer of their own.
  const std::size_t most = limit + 1;
  std::size_t used = out.size();
  std::size_t fed = 0;
  Inflated result = Inflated::Damaged;
  while (true) {
    if (z.avail_in == 0 && fed < in.size()) {
      const std::size_t n = std::min(kLargestCall, in.size() - fed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    if (used == out.size()) {
      const std::size_t wanted = std::max({used * 2, used + kChunk, in.size() * kFirstGuessRatio});
      const std::size_t size = std::max(used, std::min(most, wanted));
      // The bytes past `used` are written by inflate before anything reads them.
      out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    }
    const std::size_t room = std::min(kLargestCall, out.size() - used);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&z, Z_NO_FLUSH);
    used += room - z.avail_out;
    if (used > limit) {
      result = Inflated::TooLarge;
      break;
    }
    if (rc == Z_STREAM_END) {
      result = (z.avail_in > 0 || fed < in.size()) ? Inflated::Trailing : Inflated::Ok;
      break;
    }
    if (rc != Z_OK) break;  // damaged data, or nothing left to feed (Z_BUF_ERROR)
  }
  inflateEnd(&z);
  out.resize(used);
  return result;
}

}  // namespace zintu::terminal_snapshot_codec
