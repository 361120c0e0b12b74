#pragma once
// TUN mode's rights on the command line: `setup --tun`, which installs the
// engine's copy that holds them (engine/tun_engine.h) through the system's
// prompt, the hidden command that prompt runs, and what connect says when
// TUN cannot get them.

#include "app/cli/commands.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::cli {

// The command this program is started with under the system's prompt:
// "install-tun-engine SOURCE", SOURCE the verified engine of the data folder.
inline constexpr std::string_view INSTALL_TUN_ENGINE_COMMAND = "install-tun-engine";

// The rest of `setup --tun` once the data folder's engine `engine` is
// verified: the copy installed unless it already passes its check.
int run_setup_tun(AppContext& context, Desktop& desktop, const std::filesystem::path& engine);

// The hidden command, run with root's rights: it opens no data folder and
// writes nothing but the copy.
int run_install_tun_engine(AppContext& context, Args args);

// Why a TUN connection cannot get its rights here, or no value when it can:
// the copy's problem where the engine alone holds them, the missing
// administrator rights where the application needs them.
[[nodiscard]] std::optional<std::string> tun_rights_missing(const AppContext& context, Desktop& desktop);

// Tells, on standard error, that TUN is unavailable for `why` and that
// `brisvane setup --tun` gives the engine's copy its rights.
void print_tun_setup_needed(std::string_view why);

}  // namespace brisvane::cli
