/*
 * Builds a pack and its version 2 index in memory and writes them as two files. add_blob
 * compresses each blob onto the body and records its name, offset and CRC; finish hashes header
 * and body, sorts the records into the index and writes both. Recorded offsets count from the
 * start of the pack file, so the body may only grow at its end once an entry exists.
 */
#include "git/pack_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "zintu/json/uuid.h"
#include "zintu/os/io.h"
#include "zintu/os/unique_fd.h"

namespace zintu::projects {
namespace {

constexpr unsigned kBlobType = 3;

// Most significant byte first, as the pack and index formats require: 258 becomes the bytes 0, 0,
// 1, 2.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v & 0xffffffffU));
}

std::string sha1_of(std::string_view a, std::string_view b = {}) {
  ObjectDigest digest(40);
  digest.update(a);
  digest.update(b);
  // Failure comes back as an empty string, which is why finish checks for a length of 20.
  return digest.raw_digest().value_or(std::string());
}

// Writes the bytes into a new file under a temporary name, synchronised,
// and renames it to `name`.
[[nodiscard]] std::expected<void, StoreError> write_synced(int dir, const std::string& name, std::string_view head,
                                                           std::string_view body, std::string_view tail) {
  const std::string temp = fmt::format("tmp_pack_{}", new_id().to_string());
  // O_EXCL refuses a name that already exists. Mode 0444 governs later opens only, so this
  // descriptor can still write the file.
  const int raw = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0444);
  if (raw < 0) return std::unexpected(StoreError::io(errno));
  UniqueFd fd(raw);
  std::expected<void, int> written;
  for (const std::string_view part : {head, body, tail}) {
    // After a failed part the others are skipped, so the first error is the one returned.
    if (written) written = os::write_all(fd.get(), part);
  }
  // The data must be on disk before the rename; otherwise a crash could leave the final name on a
  // file with missing content.
  if (written && ::fdatasync(fd.get()) != 0) written = std::unexpected(errno);
  fd.reset();
  if (written && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) written = std::unexpected(errno);
  if (!written) {
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(StoreError::io(written.error()));
  }
  return {};
}

}  // namespace

std::string git_blob_id(std::string_view content) {
  ObjectDigest digest(40);
  digest.update(fmt::format("blob {}", content.size()));
  // The length is given because the zero byte would end a plain C string. Five bytes "hello" are
  // hashed as "blob 5", a zero byte and "hello".
  digest.update("\0", 1);
  digest.update(content);
  // An empty string means that hashing failed; object_name_bytes refuses it, so add_blob then
  // returns an error.
  return digest.hex_digest().value_or(std::string());
}

std::optional<std::string> object_name_bytes(std::string_view hex) {
  if (hex.size() != 40) return std::nullopt;
  const auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  std::string name;
  for (std::size_t i = 0; i < 40; i += 2) {
    const int high = digit(hex[i]);
    const int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    name.push_back(static_cast<char>(high * 16 + low));
  }
  return name;
}

std::expected<void, StoreError> PackWriter::add_blob(const std::string& id, std::string_view content) {
  auto bytes = object_name_bytes(id);
  if (!bytes) return std::unexpected(StoreError::git("invalid object name"));
  std::string name = std::move(*bytes);
  // The name is converted first, so a malformed one leaves no trace in `added_`. A repeated name
  // counts as success.
  if (!added_.insert(id).second) return {};
  const std::size_t start = body_.size();
  // The object's header: its type and size, seven bits a byte after the
  // first four, lowest first.
  std::uint64_t size = content.size();
  // For a size of 300 the low four bits are 12, giving 0x3c, and 18 remains. The loop writes 0x3c
  // with the continuation bit, 0xbc, and the last byte is 0x12 without it.
  unsigned char c = static_cast<unsigned char>((kBlobType << 4) | (size & 15));
  size >>= 4;
  while (size != 0) {
    body_.push_back(static_cast<char>(c | 0x80));
    c = static_cast<unsigned char>(size & 0x7f);
    size >>= 7;
  }
  body_.push_back(static_cast<char>(c));
  uLong bound = compressBound(static_cast<uLong>(content.size()));
  const std::size_t header_end = body_.size();
  // Makes room for the worst case so that zlib can write straight into the body; the surplus is
  // cut off afterwards.
  body_.resize(header_end + bound);
  uLongf produced = bound;
  if (compress2(reinterpret_cast<Bytef*>(body_.data() + header_end), &produced,
                reinterpret_cast<const Bytef*>(content.data()), static_cast<uLong>(content.size()),
                Z_BEST_SPEED) != Z_OK) {
    // Takes back both the partial bytes and the name, so the body still matches `entries_` and the
    // blob can be added again.
    body_.resize(start);
    added_.erase(id);
    return std::unexpected(StoreError::git("could not compress a blob"));
  }
  body_.resize(header_end + produced);
  // The index stores the CRC of the entry as it lies in the pack, object header included, not of
  // the blob's content.
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body_.data() + start), static_cast<uInt>(body_.size() - start));
  // The 12 is the pack header that finish puts in front, so the first blob has offset 12.
  entries_.push_back(Entry{std::move(name), 12 + start, static_cast<std::uint32_t>(crc)});
  return {};
}

std::expected<void, StoreError> PackWriter::finish() {
  if (entries_.empty()) return {};
  std::string head = "PACK";
  put_u32(head, 2);
  put_u32(head, static_cast<std::uint32_t>(entries_.size()));
  const std::string checksum = sha1_of(head, body_);
  if (checksum.size() != 20) return std::unexpected(StoreError::git("could not hash the pack"));

  // Only the index records are sorted; the body keeps the order of adding, and the offsets still
  // find each object. std::string compares chars as unsigned, which the table below relies on.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::string idx = "\377tOc";
  put_u32(idx, 2);
  std::size_t at = 0;
  // Each of the 256 slots holds how many names start with that byte or a lower one. With first
  // bytes 0, 0 and 2, slots 0 and 1 hold 2 and the others hold 3.
  for (int first = 0; first < 256; ++first) {
    while (at < entries_.size() && static_cast<unsigned char>(entries_[at].name[0]) <= first) ++at;
    put_u32(idx, static_cast<std::uint32_t>(at));
  }
  for (const Entry& e : entries_) idx += e.name;
  for (const Entry& e : entries_) put_u32(idx, e.crc);
  std::string large;
  for (const Entry& e : entries_) {
    if (e.offset < 0x80000000U) {
      put_u32(idx, static_cast<std::uint32_t>(e.offset));
    } else {
      // An offset of 2 GiB or more goes into a table of 8-byte values, and this slot holds its
      // position there with the top bit set: the third such offset gives 0x80000002.
      put_u32(idx, static_cast<std::uint32_t>(0x80000000U | (large.size() / 8)));
      put_u64(large, e.offset);
    }
  }
  idx += large;
  idx += checksum;
  const std::string idx_checksum = sha1_of(idx);
  if (idx_checksum.size() != 20) return std::unexpected(StoreError::git("could not hash the pack index"));
  idx += idx_checksum;

  const std::string base = fmt::format("pack-{}", hex_text(reinterpret_cast<const unsigned char*>(checksum.data()), 20));
  // If the index then fails to be written, the renamed pack stays behind without one.
  if (auto w = write_synced(pack_dir_, base + ".pack", head, body_, checksum); !w) return w;
  return write_synced(pack_dir_, base + ".idx", idx, {}, {});
}

}  // namespace zintu::projects
