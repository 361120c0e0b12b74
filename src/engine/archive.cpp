/*
 * Finds one member by file name in a zip or gzip-compressed tar held in memory and returns its
 * bytes. find_member picks the format from the leading bytes. The zip path works by offset: it
 * locates the end record, walks the central directory and unpacks the first match. The tar path is
 * sequential: a TarStream pulls headers and data through its Inflater, so entries passed over are
 * decompressed too and count toward the total limit. Both paths decompress with Inflater, whose
 * read() resumes where the previous call stopped. Damage is reported through damaged() as
 * ValueError, while an absent member gives no value.
 */
#include "engine/archive.h"

#include "core/errors.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace brisvane::archive {

namespace {

// Being [[noreturn]], it lets value-returning functions such as find_end_record and find_member
// end in a call to it without a return statement.
[[noreturn]] void damaged(const std::string& why) {
  throw ValueError("архив не прочитать: " + why);
}

// The part of a member's name after its last separator.
std::string_view file_name_of(std::string_view member, std::string_view separators) {
  // "release/bin/tool" gives "tool"; a name without a separator is returned whole, and one that
  // ends in a separator gives an empty view.
  const std::size_t cut = member.find_last_of(separators);
  return cut == std::string_view::npos ? member : member.substr(cut + 1);
}

// The running value is fed back into zlib piece by piece, which gives the same result as one call
// over all the bytes. Empty input skips the loop and gives zlib's starting value, 0.
std::uint32_t crc32_of(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most a uInt at a time.
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), UINT_MAX);
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(piece));
    bytes.remove_prefix(piece);
  }
  return static_cast<std::uint32_t>(crc);
}

// One zlib inflate stream over input held in memory; `window_bits` picks
// raw deflate (-15, zip) or gzip (15 + 16, tar.gz).
class Inflater {
 public:
  // Only a view is kept, so the input must outlive this object. avail_in starts at 0 because
  // refill() offers the input in pieces that fit zlib's uInt.
  Inflater(std::string_view input, int window_bits) : input_(input) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = 0;
    if (::inflateInit2(&stream_, window_bits) != Z_OK) {
      damaged("zlib не запустился");
    }
  }
  ~Inflater() { ::inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Fills `out` as far as the stream goes; the number of bytes written. A
  // gzip stream may hold several members one after another.
  std::size_t read(char* out, std::size_t size, bool gzip_members) {
    // The loop ends when `size` bytes are written or the stream is finished, so a count below
    // `size` means the end was reached; every other stop throws. With `size` 0 the loop does not
    // run and finished() stays as it was.
    std::size_t written = 0;
    while (written < size && !finished_) {
      refill();
      stream_.next_out = reinterpret_cast<Bytef*>(out + written);
      stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(size - written, UINT_MAX));
      const uInt before = stream_.avail_out;
      const int status = ::inflate(&stream_, Z_NO_FLUSH);
      written += before - stream_.avail_out;
      if (status == Z_STREAM_END) {
        const std::size_t left = remaining();
        // Two bytes must be left before both magic bytes are looked at. inflateReset keeps next_in
        // and avail_in, so decoding carries on at the next member's header.
        if (gzip_members && left >= 2 && static_cast<unsigned char>(input_[consumed()]) == 0x1f &&
            static_cast<unsigned char>(input_[consumed() + 1]) == 0x8b) {
          ::inflateReset(&stream_);
          continue;
        }
        if (left != 0 && gzip_members) {
          damaged("лишние данные после сжатого потока");
        }
        finished_ = true;
      } else if (status == Z_BUF_ERROR && stream_.avail_in == 0 && remaining() == 0) {
        // Z_BUF_ERROR by itself only says that this round made no progress. It is fatal here
        // because no input is left to offer; otherwise the loop refills and tries again.
        damaged("сжатые данные обрываются");
      } else if (status != Z_OK && status != Z_BUF_ERROR) {
        damaged(std::string("сжатые данные повреждены (") + (stream_.msg != nullptr ? stream_.msg : "zlib") + ")");
      }
    }
    return written;
  }

  [[nodiscard]] bool finished() const { return finished_; }

 private:
  // zlib moves next_in forward through input_, so its distance from the start is the offset of the
  // first unread byte. remaining() therefore includes bytes already offered through avail_in.
  [[nodiscard]] std::size_t consumed() const {
    return static_cast<std::size_t>(reinterpret_cast<const char*>(stream_.next_in) - input_.data());
  }
  [[nodiscard]] std::size_t remaining() const { return input_.size() - consumed(); }
  void refill() {
    // next_in needs no change, since the pieces lie one after another in memory. Only when
    // avail_in is 0 does remaining() equal the bytes not yet offered.
    if (stream_.avail_in == 0) {
      stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(remaining(), UINT_MAX));
    }
  }

  std::string_view input_;
  z_stream stream_{};
  bool finished_ = false;
};

// ---- zip ----

std::uint16_t u16(std::string_view bytes, std::size_t at) {
  // Little-endian: the bytes 50 4b give 0x4b50. The index is not checked here, so callers
  // establish the range first.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
std::uint32_t u32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(u16(bytes, at)) | (static_cast<std::uint32_t>(u16(bytes, at + 2)) << 16);
}

constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::size_t END_BYTES = 22;
constexpr std::size_t CENTRAL_BYTES = 46;
constexpr std::size_t LOCAL_BYTES = 30;
constexpr std::uint16_t STORED = 0;
constexpr std::uint16_t DEFLATED = 8;

// One central directory record, filled in by zip_member. The name is a view into the archive
// bytes.
struct CentralEntry {
  std::string_view name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t local_offset = 0;
};

// The end record: the last signature within the comment's reach of the end.
std::size_t find_end_record(std::string_view zip) {
  if (zip.size() < END_BYTES) {
    damaged("не zip: нет оглавления");
  }
  // The comment length is a 16-bit field, which limits how far back the record can start. For an
  // archive of 100000 bytes the search runs from offset 99978 down to 34443.
  const std::size_t lowest = zip.size() - END_BYTES > 0xFFFF ? zip.size() - END_BYTES - 0xFFFF : 0;
  // Starting one too high and decrementing inside the condition lets the loop test `lowest`
  // itself, even when it is 0, and still end.
  for (std::size_t at = zip.size() - END_BYTES + 1; at-- > lowest;) {
    // Signature bytes that merely occur inside a comment are passed over when the length read
    // after them would run past the end of the archive.
    if (u32(zip, at) == END_SIGNATURE && at + END_BYTES + u16(zip, at + 20) <= zip.size()) {
      return at;
    }
  }
  damaged("не zip: нет оглавления");
}

// Sizes, method and checksum come from the central directory entry; the local header serves only
// to find where the data begins.
std::string unpack_zip_entry(std::string_view zip, const CentralEntry& entry) {
  if ((entry.flags & 0x1) != 0) {
    damaged("зашифрованный элемент");
  }
  if (entry.size == 0xFFFFFFFF || entry.compressed == 0xFFFFFFFF || entry.local_offset == 0xFFFFFFFF) {
    damaged("zip64 не поддерживается");
  }
  // Tested before the resize below, so a declared size cannot cause a larger allocation.
  if (entry.size > MAX_MEMBER_BYTES) {
    damaged("элемент слишком велик");
  }
  const std::size_t local = entry.local_offset;
  // The order matters: the first test keeps the subtraction from wrapping, and the second makes
  // sure u32 reads inside the archive.
  if (local > zip.size() || zip.size() - local < LOCAL_BYTES || u32(zip, local) != LOCAL_SIGNATURE) {
    damaged("нет заголовка элемента");
  }
  // The local name and extra field can differ in length from the central ones, so their own
  // lengths are used. With the header at 0, a 10-byte name and no extra field, the data starts at
  // 40.
  const std::size_t data = local + LOCAL_BYTES + u16(zip, local + 26) + u16(zip, local + 28);
  if (data > zip.size() || zip.size() - data < entry.compressed) {
    damaged("элемент обрывается");
  }
  const std::string_view packed = zip.substr(data, entry.compressed);
  std::string bytes;
  if (entry.method == STORED) {
    if (entry.compressed != entry.size) {
      damaged("размеры элемента не сходятся");
    }
    bytes.assign(packed);
  } else if (entry.method == DEFLATED) {
    bytes.resize(entry.size);
    Inflater inflater(packed, -MAX_WBITS);
    // One byte of room beyond the declared size shows a member that is longer.
    char extra = 0;
    const std::size_t got = inflater.read(bytes.data(), bytes.size(), false);
    // The second read also brings zlib to the end of the stream: once the output is exactly full,
    // the first read may return before the end is seen, leaving finished() false.
    if (got != bytes.size() || inflater.read(&extra, 1, false) != 0 || !inflater.finished()) {
      damaged("размеры элемента не сходятся");
    }
  } else {
    damaged("неизвестный способ сжатия " + std::to_string(entry.method));
  }
  // Raw deflate carries no checksum of its own, so this comparison is what checks the content, for
  // stored members as well.
  if (crc32_of(bytes) != entry.crc) {
    damaged("контрольная сумма элемента не сходится");
  }
  return bytes;
}

// ---- tar ----

constexpr std::size_t BLOCK = 512;

// A numeric field: octal text (blanks and NULs around it), or base-256 with
// the high bit of the first byte set, for sizes beyond the octal field.
std::uint64_t tar_number(const char* field, std::size_t length) {
  const auto first = static_cast<unsigned char>(field[0]);
  std::uint64_t value = 0;
  // In a 12-byte field, 0x80 followed by zeros and the last five bytes 02 00 00 00 00 gives
  // 8589934592, one more than eleven octal digits can express.
  if ((first & 0x80) != 0) {
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<unsigned char>(i == 0 ? first & 0x7F : field[i]);
      // Tested before the shift, which would otherwise silently drop the top eight bits.
      if (value > (UINT64_MAX >> 8)) {
        damaged("число в заголовке слишком велико");
      }
      value = (value << 8) | byte;
    }
    return value;
  }
  std::size_t i = 0;
  while (i < length && field[i] == ' ') {
    ++i;
  }
  // "0000644" gives 420. A field of only blanks and NULs has no digits and gives 0.
  for (; i < length && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (value > (UINT64_MAX >> 3)) {
      damaged("число в заголовке слишком велико");
    }
    value = (value << 3) | static_cast<std::uint64_t>(field[i] - '0');
  }
  for (; i < length; ++i) {
    if (field[i] != ' ' && field[i] != '\0') {
      damaged("число в заголовке не прочитать");
    }
  }
  return value;
}

// A field filled to its last byte has no NUL, and then its whole length is taken. The result is a
// view into the field.
std::string_view text_field(const char* field, std::size_t length) {
  return {field, static_cast<std::size_t>(std::find(field, field + length, '\0') - field)};
}

bool header_checksum_matches(const std::array<char, BLOCK>& header) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < BLOCK; ++i) {
    // The eight bytes of the checksum field count as blanks. A block of zeros would thus sum to
    // 256 against a stored 0, which is why tar_gz_member tests for the end marker first.
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(header[i]);
  }
  return sum == tar_number(header.data() + 148, 8);
}

// "path" of PAX records: "<length> <key>=<value>\n" one after another.
std::optional<std::string> pax_path(std::string_view records) {
  std::optional<std::string> path;
  while (!records.empty()) {
    std::size_t length = 0;
    std::size_t i = 0;
    while (i < records.size() && records[i] >= '0' && records[i] <= '9') {
      length = length * 10 + static_cast<std::size_t>(records[i] - '0');
      // Checking after each digit keeps the number from overflowing and keeps records[length - 1]
      // below in range.
      if (length > records.size()) {
        damaged("расширенный заголовок повреждён");
      }
      ++i;
    }
    if (i == 0 || i >= records.size() || records[i] != ' ' || length <= i + 1 || records[length - 1] != '\n') {
      damaged("расширенный заголовок повреждён");
    }
    // For "10 path=a" and its line break, length is 10 and i is 2, so the six characters "path=a"
    // are taken. The test above ensures length is at least i + 2, so the count cannot wrap.
    const std::string_view record = records.substr(i + 1, length - i - 2);
    const std::size_t equals = record.find('=');
    if (equals != std::string_view::npos && record.substr(0, equals) == "path") {
      // A later "path" record replaces an earlier one.
      path = std::string(record.substr(equals + 1));
    }
    records.remove_prefix(length);
  }
  return path;
}

// Forward-only reader of the unpacked tar. What comes out of inflater_ is added to total_, skipped
// data included, so MAX_TAR_BYTES bounds the whole pass and not just the bytes kept.
class TarStream {
 public:
  explicit TarStream(std::string_view tar_gz) : inflater_(tar_gz, MAX_WBITS + 16) {}

  // Exactly `size` bytes, or ValueError.
  void read_exactly(char* out, std::size_t size) {
    const std::size_t got = inflater_.read(out, size, true);
    count(got);
    if (got != size) {
      damaged("архив обрывается");
    }
  }
  // The next header block; no value at a clean end of the stream.
  std::optional<std::array<char, BLOCK>> next_block() {
    std::array<char, BLOCK> block{};
    const std::size_t got = inflater_.read(block.data(), BLOCK, true);
    count(got);
    if (got == 0) {
      return std::nullopt;
    }
    if (got != BLOCK) {
      damaged("архив обрывается");
    }
    return block;
  }
  // A compressed stream cannot be seeked, so skipping means decompressing into a scratch buffer.
  void skip(std::uint64_t size) {
    std::array<char, 65536> sink{};
    while (size > 0) {
      const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, sink.size()));
      read_exactly(sink.data(), piece);
      size -= piece;
    }
  }
  // Reads on to the end of the compressed stream, so that zlib checks the
  // stream's own CRC and length over what was taken from it.
  void drain() {
    std::array<char, 65536> sink{};
    while (!inflater_.finished()) {
      count(inflater_.read(sink.data(), sink.size(), true));
    }
  }
  // Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, and 513 gives 1024.
  static std::uint64_t padded(std::uint64_t size) { return (size + BLOCK - 1) / BLOCK * BLOCK; }

 private:
  void count(std::size_t got) {
    total_ += got;
    if (total_ > MAX_TAR_BYTES) {
      damaged("архив распаковывается в слишком большой объём");
    }
  }

  Inflater inflater_;
  std::uint64_t total_ = 0;
};

// The padding after the data stays unread: the caller must skip it before the next header, or
// drain the stream.
std::string read_member_data(TarStream& tar, std::uint64_t size) {
  if (size > MAX_MEMBER_BYTES) {
    damaged("элемент слишком велик");
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  tar.read_exactly(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace

std::optional<std::string> zip_member(std::string_view zip, std::string_view file_name) {
  const std::size_t end = find_end_record(zip);
  const std::size_t entries = u16(zip, end + 10);
  const std::size_t directory_size = u32(zip, end + 12);
  const std::size_t directory = u32(zip, end + 16);
  if (entries == 0xFFFF || directory == 0xFFFFFFFF) {
    damaged("zip64 не поддерживается");
  }
  // Testing the offset first keeps the subtraction from wrapping. It also establishes that `at`
  // does not pass `end`, which the subtractions in the loop rely on.
  if (directory > end || end - directory < directory_size) {
    damaged("оглавление вне архива");
  }
  std::size_t at = directory;
  for (std::size_t i = 0; i < entries; ++i) {
    if (end - at < CENTRAL_BYTES || u32(zip, at) != CENTRAL_SIGNATURE) {
      damaged("оглавление повреждено");
    }
    CentralEntry entry;
    entry.flags = u16(zip, at + 8);
    entry.method = u16(zip, at + 10);
    entry.crc = u32(zip, at + 16);
    entry.compressed = u32(zip, at + 20);
    entry.size = u32(zip, at + 24);
    const std::size_t name_length = u16(zip, at + 28);
    // A record has three variable parts: name, extra field and comment. A 10-byte name with
    // neither of the others gives 56 bytes, the distance to the next record.
    const std::size_t record = CENTRAL_BYTES + name_length + u16(zip, at + 30) + u16(zip, at + 32);
    entry.local_offset = u32(zip, at + 42);
    // Must come before the name is cut out and before `at` moves on.
    if (end - at < record) {
      damaged("оглавление повреждено");
    }
    entry.name = zip.substr(at + CENTRAL_BYTES, name_length);
    const bool directory_entry = entry.name.ends_with('/') || entry.name.ends_with('\\');
    if (!directory_entry && file_name_of(entry.name, "/\\") == file_name) {
      return unpack_zip_entry(zip, entry);
    }
    at += record;
  }
  return std::nullopt;
}

std::optional<std::string> tar_gz_member(std::string_view tar_gz, std::string_view file_name) {
  TarStream tar(tar_gz);
  std::optional<std::string> long_name;  // from a GNU 'L' entry or a PAX 'x' header, for the next entry
  for (;;) {
    const std::optional<std::array<char, BLOCK>> block = tar.next_block();
    if (!block) {
      return std::nullopt;
    }
    const std::array<char, BLOCK>& header = *block;
    if (std::all_of(header.begin(), header.end(), [](char c) { return c == '\0'; })) {
      return std::nullopt;  // the end marker
    }
    if (!header_checksum_matches(header)) {
      damaged("контрольная сумма заголовка не сходится");
    }
    const std::uint64_t size = tar_number(header.data() + 124, 12);
    const char type = header[156];
    // These entries describe the one that follows. Their data and padding must both be consumed,
    // or the next header would be read from the wrong place.
    if (type == 'L' || type == 'x') {
      if (size > 65536) {
        damaged("слишком длинное имя");
      }
      std::string data = read_member_data(tar, size);
      tar.skip(TarStream::padded(size) - size);
      if (type == 'L') {
        long_name = std::string(text_field(data.data(), data.size()));
      } else if (std::optional<std::string> path = pax_path(data)) {
        long_name = std::move(path);
      }
      continue;
    }
    std::string name;
    if (long_name) {
      name = std::move(*long_name);
      // Moving the string out leaves the optional engaged, so without the reset the entry after
      // this one would take the moved-from name.
      long_name.reset();
    } else {
      name = std::string(text_field(header.data(), 100));
      // Only POSIX ustar has a name prefix there; the older GNU form ("ustar ")
      // keeps times in the same place.
      const bool ustar = std::memcmp(header.data() + 257, "ustar\0", 6) == 0;
      const std::string_view prefix = text_field(header.data() + 345, 155);
      if (ustar && !prefix.empty()) {
        name.insert(0, std::string(prefix) + '/');
      }
    }
    // '0' and NUL both mark a regular file and '7' a contiguous one. Old archives may give
    // directories the NUL type too, hence the test for a trailing slash.
    const bool regular = type == '0' || type == '\0' || type == '7';
    if (regular && !name.ends_with('/') && file_name_of(name, "/") == file_name) {
      std::string bytes = read_member_data(tar, size);
      // The member is returned only after the rest of the stream has been read, so damage further
      // on still throws.
      tar.drain();
      return bytes;
    }
    tar.skip(TarStream::padded(size));
  }
}

std::optional<std::string> find_member(std::string_view archive, std::string_view file_name) {
  // This only chooses the reader; zip_member itself looks for the end record and throws when there
  // is none.
  if (archive.starts_with("PK")) {
    return zip_member(archive, file_name);
  }
  if (archive.size() >= 2 && static_cast<unsigned char>(archive[0]) == 0x1f &&
      static_cast<unsigned char>(archive[1]) == 0x8b) {
    return tar_gz_member(archive, file_name);
  }
  damaged("ни zip, ни tar.gz");
}

}  // namespace brisvane::archive
