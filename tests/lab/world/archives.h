#pragma once
// The two archive forms of the engine's release, written in memory over
// zlib: a gzip-compressed POSIX (ustar) tar and a zip of deflated members.
// Only what a release archive holds: folders and regular files, names under
// 100 bytes, members under 4 GiB. Times are fixed, so the same members give
// the same bytes every time.

#include <cstdint>
#include <string>
#include <vector>

namespace brisvane::lab {

struct ArchiveMember {
  std::string name;  // a folder's name ends with "/"
  std::string data;  // empty for a folder
  unsigned mode = 0644;
};

// Every member's time: the release's publication day, 2026-08-17 00:00 UTC.
inline constexpr std::int64_t ARCHIVE_TIME = 1786924800;

// Throws std::runtime_error when zlib fails or a member does not fit the form.
[[nodiscard]] std::string write_tar_gz(const std::vector<ArchiveMember>& members);
[[nodiscard]] std::string write_zip(const std::vector<ArchiveMember>& members);

// The two archives of one engine file, named and laid out as release
// `version` names and lays them out.
struct EngineArchives {
  std::string linux_name;  // sing-box-{version}-linux-amd64.tar.gz
  std::string linux_archive;
  std::string windows_name;  // sing-box-{version}-windows-amd64.zip
  std::string windows_archive;
};
[[nodiscard]] EngineArchives pack_engine(const std::string& version, const std::string& engine);

}  // namespace brisvane::lab
