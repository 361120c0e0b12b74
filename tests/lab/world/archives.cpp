/*
 * Builds a gzip-compressed tar and a zip as strings in memory, without touching the file system or
 * the clock. pack_engine lays out the member lists and hands one to each writer. The tar writer
 * strings headers and padded data together and compresses the whole once, while the zip writer
 * compresses member by member and collects its directory on the side, to be appended at the end.
 * Both compress through deflate_all, and errors leave as std::runtime_error, so no partial archive
 * is returned.
 */
#include "archives.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace brisvane::lab {

namespace {

constexpr std::size_t TAR_BLOCK = 512;
constexpr std::size_t TAR_RECORD = 20 * TAR_BLOCK;  // what GNU tar pads the archive to

// A zlib stream over all of `data`: windowBits 15 + 16 is the gzip wrapper,
// -15 a raw deflate stream as zip members hold.
std::string deflate_all(const std::string& data, int window_bits) {
  // Zeroed because zlib reads the allocator fields during init, and null there selects its own
  // allocation functions.
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib: deflateInit2");
  }
  // deflateBound needs the initialised stream, as the bound depends on its settings. With an
  // output buffer of at least that size, a single deflate call with Z_FINISH can take the whole
  // input.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // The count is read before deflateEnd, and deflateEnd comes before the throw, so zlib's memory
  // is released on the failing path too.
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw std::runtime_error("zlib: deflate");
  }
  out.resize(written);
  return out;
}

// width - 1 octal digits and a NUL, as ustar writes numbers.
void octal(char* field, std::size_t width, std::uint64_t value) {
  // Fills the field from the right, three bits to a digit. With width 8 and value 0644 the result
  // is "0000644" and the NUL.
  for (std::size_t i = width - 1; i > 0; --i, value >>= 3) {
    field[i - 1] = static_cast<char>('0' + (value & 7));
  }
  // Bits left over mean the number needs more digits than there are. The 12-byte size field has 11
  // digits, so it ends just below 8 GiB.
  if (value != 0) {
    throw std::runtime_error("tar: number too large for its field");
  }
  field[width - 1] = '\0';
}

std::string tar_header(const ArchiveMember& member) {
  // The name field is 100 bytes long, and 99 are accepted so that a NUL always follows the name.
  if (member.name.size() >= 100) {
    throw std::runtime_error("tar: name too long: " + member.name);
  }
  const bool folder = member.name.ends_with('/');
  // The zero fill also supplies the NULs after the texts and the value of every field not set
  // below.
  char block[TAR_BLOCK] = {};
  std::memcpy(block, member.name.data(), member.name.size());
  octal(block + 100, 8, member.mode);
  octal(block + 108, 8, 0);  // uid
  octal(block + 116, 8, 0);  // gid
  // Must agree with write_tar_gz, which appends no data for a folder. A size here would make a
  // reader skip over the next header.
  octal(block + 124, 12, folder ? 0 : member.data.size());
  octal(block + 136, 12, static_cast<std::uint64_t>(ARCHIVE_TIME));
  std::memset(block + 148, ' ', 8);  // the checksum counts its own field as blanks
  block[156] = folder ? '5' : '0';
  std::memcpy(block + 257, "ustar", 6);
  std::memcpy(block + 263, "00", 2);
  std::memcpy(block + 265, "root", 4);
  std::memcpy(block + 297, "root", 4);
  unsigned sum = 0;
  // Summed as unsigned bytes, because where char is signed a byte above 0x7f, as in a UTF-8 name,
  // would lower the sum.
  for (const char byte : block) {
    sum += static_cast<unsigned char>(byte);
  }
  // 512 bytes of at most 255 add up to no more than 130560, octal 377000, so six digits are
  // enough. The field ends with a NUL and then a blank.
  std::snprintf(block + 148, 8, "%06o", sum);
  block[155] = ' ';
  return std::string(block, TAR_BLOCK);
}

void put16(std::string& out, unsigned value) {
  out += static_cast<char>(value & 0xff);
  out += static_cast<char>((value >> 8) & 0xff);
}

// Low half first, so together with put16 the value comes out little-endian: 0x04034b50 becomes the
// bytes 50 4b 03 04, which begin with "PK".
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xffff);
  put16(out, value >> 16);
}

// MS-DOS date and time of ARCHIVE_TIME (midnight, so the time is 0).
constexpr unsigned DOS_DATE = ((2026 - 1980) << 9) | (8 << 5) | 17;
constexpr unsigned DOS_TIME = 0;

}  // namespace

std::string write_tar_gz(const std::vector<ArchiveMember>& members) {
  std::string tar;
  for (const ArchiveMember& member : members) {
    tar += tar_header(member);
    if (!member.name.ends_with('/')) {
      tar += member.data;
      // The outer remainder keeps a full block from being added when the data already ends on one:
      // 700 bytes get 324 zeros, 1024 get none.
      tar.append((TAR_BLOCK - member.data.size() % TAR_BLOCK) % TAR_BLOCK, '\0');
    }
  }
  // Two zero blocks mark the end of a tar. The padding to a full record comes after them.
  tar.append(2 * TAR_BLOCK, '\0');
  tar.append((TAR_RECORD - tar.size() % TAR_RECORD) % TAR_RECORD, '\0');
  return deflate_all(tar, 15 + 16);
}

std::string write_zip(const std::vector<ArchiveMember>& members) {
  std::string out;
  std::string directory;
  for (const ArchiveMember& member : members) {
    const bool folder = member.name.ends_with('/');
    // Raw deflate, since zip keeps the checksum and both sizes in its own headers. A folder stores
    // nothing.
    const std::string packed = folder ? std::string() : deflate_all(member.data, -15);
    // Sizes and offsets are 32-bit fields in this form of zip, and out.size() is checked because
    // it becomes the member's offset.
    if (packed.size() > 0xffffffffu || member.data.size() > 0xffffffffu || out.size() > 0xffffffffu) {
      throw std::runtime_error("zip: member too large: " + member.name);
    }
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(member.data.data()), static_cast<uInt>(member.data.size())));
    const unsigned method = folder ? 0 : 8;
    // Taken before the local header is written, because the directory entry must point at that
    // header's first byte.
    const auto offset = static_cast<std::uint32_t>(out.size());

    put32(out, 0x04034b50);
    put16(out, 20);  // version needed: deflate
    put16(out, 0);   // flags
    put16(out, method);
    put16(out, DOS_TIME);
    // Time goes before date. The year since 1980 sits above bit 9 and the month above bit 5, which
    // gives 0x5d11, stored as 11 5d.
    put16(out, DOS_DATE);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, static_cast<std::uint32_t>(member.data.size()));
    put16(out, static_cast<unsigned>(member.name.size()));
    put16(out, 0);  // extra field
    out += member.name;
    out += packed;

    put32(directory, 0x02014b50);
    put16(directory, 20);  // made by: MS-DOS attributes, zip 2.0
    put16(directory, 20);
    put16(directory, 0);
    put16(directory, method);
    put16(directory, DOS_TIME);
    put16(directory, DOS_DATE);
    put32(directory, crc);
    put32(directory, static_cast<std::uint32_t>(packed.size()));
    put32(directory, static_cast<std::uint32_t>(member.data.size()));
    put16(directory, static_cast<unsigned>(member.name.size()));
    put16(directory, 0);                     // extra field
    put16(directory, 0);                     // comment
    put16(directory, 0);                     // disk
    put16(directory, 0);                     // internal attributes
    // These are MS-DOS attributes, so a member's mode has no effect on the zip.
    put32(directory, folder ? 0x10 : 0x20);  // MS-DOS directory / archive attribute
    put32(directory, offset);
    directory += member.name;
  }
  // Must be read before the directory is appended, as the end record needs the place where it
  // starts.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // Entries on this disk and entries in total, which are equal in an archive of one part.
  put16(out, static_cast<unsigned>(members.size()));
  put16(out, static_cast<unsigned>(members.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, directory_offset);
  put16(out, 0);  // comment
  return out;
}

EngineArchives pack_engine(const std::string& version, const std::string& engine) {
  static constexpr const char* LICENSE =
      "sing-box is licensed under the GNU General Public License v3.0 or later.\n"
      "This archive was packed by the brisvane lab around its stand-in engine.\n";
  EngineArchives archives;
  const std::string linux_folder = "sing-box-" + version + "-linux-amd64/";
  archives.linux_name = "sing-box-" + version + "-linux-amd64.tar.gz";
  // The \x7f stands in a literal of its own because a hex escape swallows every hex digit after
  // it, and the E of ELF is one.
  archives.linux_archive = write_tar_gz({
      {linux_folder, "", 0755},
      {linux_folder + "LICENSE", LICENSE, 0644},
      {linux_folder + "sing-box", engine, 0755},
      {linux_folder + "libcronet.so",
       "\x7f"
       "ELF lab placeholder of the cronet library\n",
       0644},
  });
  const std::string windows_folder = "sing-box-" + version + "-windows-amd64/";
  archives.windows_name = "sing-box-" + version + "-windows-amd64.zip";
  archives.windows_archive = write_zip({
      {windows_folder, "", 0755},
      {windows_folder + "LICENSE", LICENSE, 0644},
      {windows_folder + "sing-box.exe", engine, 0755},
      {windows_folder + "libcronet.dll", "MZ lab placeholder of the cronet library\n", 0644},
  });
  return archives;
}

}  // namespace brisvane::lab
