#pragma once
// Reading one file out of the engine's release archive, in memory: the zip
// of the Windows release and the tar.gz of the Linux one. The archive is
// never written to disk, and only the wanted member is unpacked.
//
// A member is found by its file name, the part after the last "/" (in a zip
// also "\"): the release keeps its files in a folder named after the
// release, whose name does not matter. Directories, links and other
// special entries never match. Members are searched in the archive's own
// order (a zip's central directory, a tar's sequence) and the first match
// wins.
//
// Failures: an archive that cannot be read (damaged, cut short, a checksum
// that does not match, a feature this reader lacks such as zip64 or
// encryption) throws ValueError with a Russian message. Sizes are bounded,
// so that a hostile archive cannot make the reader allocate without limit.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::archive {

// The largest member unpacked, and the most a tar.gz may unpack to in all.
inline constexpr std::size_t MAX_MEMBER_BYTES = std::size_t{512} << 20;
inline constexpr std::size_t MAX_TAR_BYTES = std::size_t{2} << 30;

[[nodiscard]] std::optional<std::string> zip_member(std::string_view zip, std::string_view file_name);
[[nodiscard]] std::optional<std::string> tar_gz_member(std::string_view tar_gz, std::string_view file_name);

// Either, told apart by the archive's first bytes; ValueError for anything
// that is neither.
[[nodiscard]] std::optional<std::string> find_member(std::string_view archive, std::string_view file_name);

}  // namespace brisvane::archive
