// TUN's rights on Windows are the elevated application's (elevation.h):
// there is no engine file that carries them.

#include "platform/tun_rights.h"

#include <system_error>

namespace brisvane::platform {

TunRights tun_rights() {
  return TunRights::ElevatedApplication;
}

std::optional<CapableFileFacts> capable_file_facts(const std::filesystem::path& /*file*/) {
  throw std::system_error(std::make_error_code(std::errc::not_supported), "TUN rights of an engine file");
}

void install_capable_file(const std::filesystem::path& /*file*/, std::string_view /*contents*/) {
  throw std::system_error(std::make_error_code(std::errc::not_supported), "TUN rights of an engine file");
}

}  // namespace brisvane::platform
