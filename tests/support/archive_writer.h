/*
 * Builds zip and tar archives as byte strings, without touching a file. Both writers only append:
 * an add call puts a complete entry at the end of the buffer, so entries stand in call order, and
 * finishing returns a copy with the closing records, which leaves the writer usable. ZipWriter
 * also remembers where each entry began, because its closing directory points back at them.
 * Compression goes through deflate_bytes, raw for zip members and in a gzip wrapper for a whole
 * tar.
 */
#pragma once
// Archives made in memory for tests of the engine's installation: zip
// (members stored or deflated, sizes in the local header or, as Go's writer
// does, only in a data descriptor) and tar.gz (ustar with a name prefix, GNU
// long names, PAX paths, any entry type). Header-only, over zlib.
//
//   testing::ZipWriter zip;
//   zip.add("sing-box-1.13.19-linux-amd64/sing-box", bytes, testing::ZipMethod::Deflate);
//   std::string archive = zip.finish();

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brisvane::testing {

// The sign and size of window_bits choose the wrapping, as zlib defines it: negative gives raw
// deflate, and 16 on top of the usual value gives a gzip header and trailer. The input goes in as
// one piece, so its size must fit zlib's uInt.
inline std::string deflate_bytes(std::string_view data, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // Asked after deflateInit2, since the bound depends on the stream's settings. With room for the
  // worst case, a single Z_FINISH call can end the stream, and the string is then cut to what was
  // written.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Released before the status is looked at, so the throw below leaks nothing.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) {
    throw std::runtime_error("deflate");
  }
  return out;
}

inline std::string gzip_bytes(std::string_view data) {
  return deflate_bytes(data, MAX_WBITS + 16);
}

enum class ZipMethod { Store, Deflate };

class ZipWriter {
 public:
  // `descriptor`: sizes and CRC follow the data instead of standing in the
  // local header (flag bit 3), as streaming writers do.
  void add(const std::string& name, std::string_view data, ZipMethod method = ZipMethod::Deflate,
           bool descriptor = false) {
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Raw deflate, because the zip headers already carry the CRC and sizes. The CRC above is of
    // the unpacked bytes whichever method is used.
    const std::string packed = method == ZipMethod::Store ? std::string(data) : deflate_bytes(data, -MAX_WBITS);
    const std::uint16_t code = method == ZipMethod::Store ? 0 : 8;
    const std::uint16_t flags = descriptor ? 0x8 : 0;
    // Made before the header is written, so the offset is where this entry's header starts, 0 for
    // the first one. It keeps the real CRC and sizes even when the local header gets zeros.
    Entry entry{name, crc, static_cast<std::uint32_t>(packed.size()), static_cast<std::uint32_t>(data.size()),
                static_cast<std::uint32_t>(body_.size()), code, flags};
    put32(body_, 0x04034b50);
    put16(body_, 20);
    put16(body_, flags);
    put16(body_, code);
    put16(body_, 0);
    put16(body_, 0x21);
    put32(body_, descriptor ? 0 : crc);
    put32(body_, descriptor ? 0 : entry.compressed);
    put32(body_, descriptor ? 0 : entry.size);
    put16(body_, static_cast<std::uint16_t>(name.size()));
    put16(body_, 0);
    body_ += name;
    body_ += packed;
    if (descriptor) {
      put32(body_, 0x08074b50);
      put32(body_, crc);
      put32(body_, entry.compressed);
      put32(body_, entry.size);
    }
    entries_.push_back(entry);
  }
  // A folder entry ("name/", no data).
  void add_folder(const std::string& name) { add(name, "", ZipMethod::Store); }

  // Writes the central directory from the remembered entries, then the end record that locates it.
  // The CRC and sizes here are the real ones also for descriptor entries, so a reader going by the
  // directory needs no descriptor.
  [[nodiscard]] std::string finish() const {
    std::string out = body_;
    const auto directory = static_cast<std::uint32_t>(out.size());
    for (const Entry& entry : entries_) {
      put32(out, 0x02014b50);
      put16(out, 0x031e);
      put16(out, 20);
      put16(out, entry.flags);
      put16(out, entry.method);
      put16(out, 0);
      put16(out, 0x21);
      put32(out, entry.crc);
      put32(out, entry.compressed);
      put32(out, entry.size);
      put16(out, static_cast<std::uint16_t>(entry.name.size()));
      put16(out, 0);
      put16(out, 0);
      put16(out, 0);
      put16(out, 0);
      put32(out, 0);
      put32(out, entry.offset);
      out += entry.name;
    }
    // Measured before the end record is appended, so it covers the directory's entries alone.
    const auto size = static_cast<std::uint32_t>(out.size() - directory);
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put16(out, static_cast<std::uint16_t>(entries_.size()));
    put32(out, size);
    put32(out, directory);
    put16(out, 0);
    return out;
  }

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc;
    std::uint32_t compressed;
    std::uint32_t size;
    std::uint32_t offset;
    std::uint16_t method;
    std::uint16_t flags;
  };
  // Low byte first, as zip wants on any machine: put32 of 0x04034b50 gives the bytes 50 4b 03 04,
  // which begin with "PK".
  static void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(v >> 16));
  }

  std::string body_;
  std::vector<Entry> entries_;
};

class TarWriter {
 public:
  // A plain ustar entry; a name over 100 bytes is split into prefix and name.
  void add(const std::string& name, std::string_view data, char type = '0') {
    std::string prefix;
    std::string rest = name;
    if (name.size() > 100) {
      // The search starts at index 155, so the prefix fits its field of 155 bytes. The slash
      // itself is dropped, as readers put it back: a name of 120 bytes with its last slash at
      // index 80 becomes a prefix of 80 and a rest of 39. The name needs a slash within that reach
      // and at most 100 bytes after it.
      const std::size_t cut = name.rfind('/', 155);
      prefix = name.substr(0, cut);
      rest = name.substr(cut + 1);
    }
    header(rest, prefix, data.size(), type);
    body(data);
  }
  // A GNU long-name entry ('L') ahead of an entry whose own name field is cut.
  void add_gnu_long(const std::string& name, std::string_view data) {
    // The size counts the NUL that ends the long name in the body.
    header("././@LongLink", "", name.size() + 1, 'L');
    body(name + '\0');
    header(name.substr(0, 99), "", data.size(), '0');
    body(data);
  }
  // A PAX header ('x') whose "path" record names the next entry.
  void add_pax(const std::string& name, std::string_view data) {
    std::string record = " path=" + name + "\n";
    std::size_t length = record.size() + 1;
    // The record's length counts its own digits, so it is searched for upwards. A name of 10 bytes
    // makes a record of 17; 18 is tried first, but two digits and 17 are 19, and 19 fits.
    while (std::to_string(length).size() + record.size() != length) {
      ++length;
    }
    record = std::to_string(length) + record;
    header("PaxHeaders/x", "", record.size(), 'x');
    body(record);
    header("short-name", "", data.size(), '0');
    body(data);
  }

  // Two blocks of zeros mark the end of a tar.
  [[nodiscard]] std::string finish() const { return out_ + std::string(1024, '\0'); }
  [[nodiscard]] std::string finish_gz() const { return gzip_bytes(finish()); }

 private:
  void header(const std::string& name, const std::string& prefix, std::size_t size, char type) {
    std::string block(512, '\0');
    name.copy(block.data(), std::min<std::size_t>(name.size(), 100));
    std::snprintf(block.data() + 100, 8, "%07o", 0644);
    std::snprintf(block.data() + 108, 8, "%07o", 0);
    std::snprintf(block.data() + 116, 8, "%07o", 0);
    std::snprintf(block.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
    std::snprintf(block.data() + 136, 12, "%011o", 0);
    block[156] = type;
    std::string("ustar").copy(block.data() + 257, 5);
    block[263] = '0';
    block[264] = '0';
    prefix.copy(block.data() + 345, std::min<std::size_t>(prefix.size(), 155));
    // The checksum is taken with its own field full of spaces, so this comes after all other
    // fields are set and before the sum is written. Bytes are added as unsigned, or names beyond
    // ASCII would give another sum.
    std::fill(block.begin() + 148, block.begin() + 156, ' ');
    unsigned sum = 0;
    for (char c : block) {
      sum += static_cast<unsigned char>(c);
    }
    std::snprintf(block.data() + 148, 8, "%06o", sum);
    block[155] = ' ';
    out_ += block;
  }
  void body(std::string_view data) {
    out_ += data;
    // Fills up to the next block of 512: 513 bytes get 511 zeros. The outer remainder keeps an
    // empty or exactly full body from getting a whole block more.
    out_ += std::string((512 - data.size() % 512) % 512, '\0');
  }

  std::string out_;
};

}  // namespace brisvane::testing
