/*
 * Decides whether a file in an object store is what its path says, by reading and hashing its
 * content. The path picks the check: loose objects are inflated and hashed, packs, graphs and
 * multi-pack indexes go through a reader that verifies the trailing checksum, and the two text
 * lists are checked line by line. Each check opens the file relative to the caller's directory
 * handle, and a failed open, read or parse ends as false.
 */
#include "git/object_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/object_digest.h"
#include "zintu/os/io.h"
#include "zintu/os/unique_fd.h"

namespace zintu::projects {
namespace {

constexpr std::size_t kChunk = 65536;
// Text files of the object store (the pack list, the graph chain) are small.
constexpr off_t kTextBound = 1 << 20;

// Lower case only, and an empty string is not hex. Computed digests are lower case too, so names
// can be compared as plain text.
bool is_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !s.empty();
}

// An object name: 40 hex digits (SHA-1) or 64 (SHA-256).
bool is_object_name(std::string_view s) { return (s.size() == 40 || s.size() == 64) && is_hex(s); }

// A regular file opened without following links, with its size.
struct OpenedFile {
  UniqueFd fd;
  off_t size = 0;
};

std::optional<OpenedFile> open_file(int dir, std::string_view name) {
  const std::string n(name);
  // O_NOFOLLOW makes a symbolic link in the last place fail, and O_NONBLOCK keeps the open from
  // waiting when the name is a FIFO.
  const int fd = ::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  struct stat st;
  // Type and size are asked of the open descriptor, so they describe the file that will be read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OpenedFile{std::move(owned), st.st_size};
}

// Reads [offset, offset + n) exactly.
bool read_at(int fd, off_t offset, std::size_t n, std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = os::retry_eintr([&] { return ::pread(fd, out.data() + got, n - got, offset + static_cast<off_t>(got)); });
    // Zero means the file ended before n bytes, for example because it shrank after its size was
    // taken; that counts as failure, like an error.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A loose object: its zlib stream inflates to "<type> <size>\0<content>",
// whose hash is the object's name (the directory's two digits and the rest).
bool is_loose_object(int dir, std::string_view name, std::string_view object_name) {
  auto file = open_file(dir, name);
  if (!file) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  ObjectDigest digest(object_name.size());
  std::string header;
  bool header_done = false;
  std::uint64_t declared = 0;
  std::uint64_t content = 0;
  bool ended = false;
  bool ok = true;
  std::vector<unsigned char> in(kChunk);
  std::vector<unsigned char> out(kChunk);
  while (ok && !ended) {
    const ssize_t n = os::retry_eintr([&] { return ::read(file->fd.get(), in.data(), in.size()); });
    // The file running out before the zlib stream has ended is a truncated object, so zero is
    // treated like a read error.
    if (n <= 0) {
      ok = false;
      break;
    }
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !ended) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      const int r = inflate(&z, Z_NO_FLUSH);
      if (r != Z_OK && r != Z_STREAM_END) {
        ok = false;
        break;
      }
      const std::size_t produced = out.size() - z.avail_out;
      // The name of an object is the hash of header and content together, so all inflated bytes go
      // in, before the header is split off.
      digest.update(out.data(), produced);
      std::size_t i = 0;
      // The header may be spread over several inflate rounds, so it collects in `header` until the
      // zero byte. Afterwards i stands just past that byte: for "blob 3\0abc", produced is 10 and
      // i is 7, which adds 3 to `content` and matches the declared 3.
      while (!header_done && i < produced) {
        const char c = static_cast<char>(out[i++]);
        if (c == '\0') {
          header_done = true;
          const std::size_t sp = header.find(' ');
          const std::string_view type = std::string_view(header).substr(0, sp);
          if (sp == std::string::npos || !(type == "blob" || type == "tree" || type == "commit" || type == "tag")) {
            ok = false;
            break;
          }
          for (char d : std::string_view(header).substr(sp + 1)) {
            if (d < '0' || d > '9') ok = false;
            declared = declared * 10 + static_cast<std::uint64_t>(d - '0');
          }
        } else if (header.size() < 64) {
          // The bound stops a stream without a zero byte from growing the header without end.
          header.push_back(c);
        } else {
          ok = false;
          break;
        }
      }
      content += produced - i;
      if (r == Z_STREAM_END) ended = true;
    }
  }
  inflateEnd(&z);
  if (!ok || !ended || !header_done || declared != content) return false;
  // Nothing may follow the stream.
  unsigned char extra;
  // Input left in the buffer, or one more byte readable from the file, means something follows the
  // stream. A read error gives -1 and is refused as well.
  if (z.avail_in != 0 || os::retry_eintr([&] { return ::read(file->fd.get(), &extra, 1); }) != 0) return false;
  const auto got = digest.hex_digest();
  return got && *got == object_name;
}

// A file git wrote with a trailing checksum of everything before it. Returns
// the file's content around the trailer for the caller's name checks: the
// trailer's hex and the bytes of the whole file when `keep` is set.
struct HashFile {
  std::string trailer;  // hex of the last hash
  std::string head;     // the first bytes (up to 64)
  std::string tail;     // the last bytes (up to 2 hashes)
};

// Streams the body through the digest in blocks and keeps only the two ends, so a large pack never
// has to fit in memory. Returns nullopt unless the computed hash equals the stored trailer.
std::optional<HashFile> read_hash_file(int dir, std::string_view name, std::size_t hex_length) {
  auto file = open_file(dir, name);
  if (!file) return std::nullopt;
  const std::size_t hash_bytes = hex_length / 2;
  // The tail read below needs two whole hashes, 40 bytes for SHA-1 or 64 for SHA-256; a smaller
  // file would give it a negative offset.
  if (file->size < static_cast<off_t>(2 * hash_bytes)) return std::nullopt;
  // A SHA-1 file of 1000 bytes has a body of 980; the trailer is bytes 980 to 999 and the tail is
  // bytes 960 to 999.
  const off_t body = file->size - static_cast<off_t>(hash_bytes);
  ObjectDigest digest(hex_length);
  std::vector<char> buf(kChunk);
  off_t done = 0;
  while (done < body) {
    // Limited to what is left of the body, so that the trailer never enters its own hash.
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(body - done, static_cast<off_t>(buf.size())));
    const ssize_t n = os::retry_eintr([&] { return ::pread(file->fd.get(), buf.data(), want, done); });
    if (n <= 0) return std::nullopt;
    digest.update(buf.data(), static_cast<std::size_t>(n));
    done += n;
  }
  HashFile out;
  std::string trailer;
  if (!read_at(file->fd.get(), body, hash_bytes, trailer)) return std::nullopt;
  out.trailer = hex_text(reinterpret_cast<const unsigned char*>(trailer.data()), hash_bytes);
  const auto computed = digest.hex_digest();
  if (!computed || *computed != out.trailer) return std::nullopt;
  if (!read_at(file->fd.get(), 0, static_cast<std::size_t>(std::min<off_t>(file->size, 64)), out.head)) return std::nullopt;
  const std::size_t tail = 2 * hash_bytes;
  if (!read_at(file->fd.get(), file->size - static_cast<off_t>(tail), tail, out.tail)) return std::nullopt;
  return out;
}

std::string hex_of(std::string_view bytes) {
  return hex_text(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// "pack-<name>.<ext>": the pack's own checksum names the pack, and its index,
// reverse index and bitmap each carry that checksum.
bool is_pack_file(int dir, std::string_view name) {
  if (!name.starts_with("pack-")) return false;
  // The prefix holds no dot, so dot is at least 5 and the subtraction below cannot wrap.
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view pack = name.substr(5, dot - 5);
  const std::string_view ext = name.substr(dot + 1);
  if (!is_object_name(pack)) return false;
  auto file = read_hash_file(dir, name, pack.size());
  if (!file) return false;
  // In index and reverse index files the tail is the pack's checksum followed by the file's own,
  // so its first half must equal the name.
  const std::size_t hash_bytes = pack.size() / 2;
  if (ext == "pack") return file->head.starts_with("PACK") && file->trailer == pack;
  if (ext == "idx") return hex_of(std::string_view(file->tail).substr(0, hash_bytes)) == pack;
  if (ext == "rev") return file->head.starts_with("RIDX") && hex_of(std::string_view(file->tail).substr(0, hash_bytes)) == pack;
  if (ext == "bitmap") {
    // The pack's checksum starts at byte 12 of a bitmap and ends by byte 43 even for SHA-256, well
    // within the 64 bytes kept in head.
    return file->head.starts_with("BITM") && file->head.size() >= 12 + hash_bytes &&
           hex_of(std::string_view(file->head).substr(12, hash_bytes)) == pack;
  }
  return false;
}

// A graph or multi-pack index: a checksummed file with its own magic.
bool is_checksummed(int dir, std::string_view name, std::string_view magic, std::string_view expected_name = {}) {
  // These names do not tell which hash the repository uses, so the file is read once for SHA-1
  // and, if that fails, again for SHA-256. An empty expected_name accepts whichever trailer
  // verifies.
  for (std::size_t hex_length : {std::size_t{40}, std::size_t{64}}) {
    auto file = read_hash_file(dir, name, hex_length);
    if (file && file->head.starts_with(magic) && (expected_name.empty() || file->trailer == expected_name)) return true;
  }
  return false;
}

// A small text file whose every line passes `line_ok`.
template <typename LineOk>
bool is_text_of_lines(int dir, std::string_view name, LineOk line_ok) {
  auto file = open_file(dir, name);
  // The size is bounded before the text is read, since the whole file is then held in memory.
  if (!file || file->size > kTextBound) return false;
  std::string text;
  if (!read_at(file->fd.get(), 0, static_cast<std::size_t>(file->size), text)) return false;
  std::string_view rest = text;
  // An empty file has no lines and passes. A last line without a newline is still checked, because
  // substr with npos takes all the rest.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (!line_ok(rest.substr(0, end))) return false;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return true;
}

}  // namespace

bool is_verified_object_file(int dir, std::string_view name, std::string_view path) {
  if (!path.starts_with("objects/")) return false;
  const std::string_view rel = path.substr(8);
  const std::size_t slash = rel.find('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // The comparison with `name` ties the path to the file that will be opened. For "ab/cd/ef" the
  // rest is "cd/ef", which a plain file name cannot equal.
  if (folder.size() == 2 && is_hex(folder) && rel.substr(slash + 1) == name) {
    const std::string object_name = std::string(folder) + std::string(name);
    return is_object_name(object_name) && is_loose_object(dir, name, object_name);
  }
  if (rel == "pack/" + std::string(name)) {
    if (name == "multi-pack-index") return is_checksummed(dir, name, "MIDX");
    return is_pack_file(dir, name);
  }
  if (rel == "info/commit-graph") return is_checksummed(dir, name, "CGPH");
  if (rel == "info/packs") {
    return is_text_of_lines(dir, name, [](std::string_view line) {
      if (line.empty()) return true;
      if (!line.starts_with("P pack-") || !line.ends_with(".pack")) return false;
      // "P pack-" takes 7 characters and ".pack" takes 5, so a line of 52 leaves a name of 40. The
      // two cannot overlap, so the size is at least 12 here.
      return is_object_name(line.substr(7, line.size() - 12));
    });
  }
  if (rel == "info/commit-graphs/commit-graph-chain") {
    return is_text_of_lines(dir, name, [](std::string_view line) { return line.empty() || is_object_name(line); });
  }
  if (rel == "info/commit-graphs/" + std::string(name) && name.starts_with("graph-") && name.ends_with(".graph")) {
    // "graph-" and ".graph" take 6 characters each and cannot overlap. The name between them must
    // also be the file's own checksum, which is passed on as expected_name.
    const std::string_view graph = name.substr(6, name.size() - 12);
    return is_object_name(graph) && is_checksummed(dir, name, "CGPH", graph);
  }
  return false;
}

}  // namespace zintu::projects
