#pragma once
// The engine of TUN mode. Where the system gives TUN's rights to the engine
// alone (Linux, platform/tun_rights.h), a TUN connection runs a copy of the
// verified engine, "sing-box-<version>" in the environment's tun_engine_dir:
// owned by root, in folders only root may write, carrying cap_net_admin. The
// connector starts it as the user, so every file of the connection stays the
// user's; the application never runs as root for it. `brisvane setup --tun`
// installs the copy once through the system's prompt for the rights. Where
// the application itself holds the rights (Windows), TUN runs the data
// folder's engine and needs the application elevated.
//
// The copy is checked before every start, as the data folder's engine is:
// a copy that a check refuses is never run.
//
// Threads: any; install_tun_copy() runs with root's rights in a process of
// its own, which does nothing else.

#include "core/endpoints.h"
#include "core/paths.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brisvane::engine {

// The copy of the pinned engine: "sing-box-<version>" in env.tun_engine_dir;
// empty when the environment names no folder.
[[nodiscard]] std::filesystem::path tun_engine_file(const Environment& env);

// What keeps a copy from being the pinned engine with TUN's rights, in the
// order the check finds it.
enum class TunCopyProblem {
  Missing,           // no regular file there (a symbolic link is none)
  NotRootOwned,      // the file, or a folder above it, is not root's
  WritableByOthers,  // someone besides root may change the file or a folder above it
  WrongDigest,       // its bytes are not the pinned engine's
  NoCapability,      // it does not carry cap_net_admin, permitted and effective
};

// The problem of the copy at `file`, or no value when it is the pinned engine
// with TUN's rights. Never throws: a copy that cannot be examined is Missing.
[[nodiscard]] std::optional<TunCopyProblem> tun_copy_problem(const std::filesystem::path& file, const EnginePin& pin);

// The user's words for a problem of the copy at `file`.
[[nodiscard]] std::string tun_copy_text(TunCopyProblem problem, const std::filesystem::path& file,
                                        const EnginePin& pin);

// The engine file a connection in `mode` starts when it is not the data
// folder's engine (engine_path): for TUN where the engine alone gets the
// rights, the checked copy. No value in proxy mode, or for TUN where the
// application holds the rights itself. Throws TunRightsMissing when the copy
// fails its check, PermissionError for TUN where the application needs
// administrator rights and `is_admin` (empty: no) says it has none.
[[nodiscard]] std::optional<std::filesystem::path> tun_engine_for(const Environment& env, std::string_view mode,
                                                                  const std::function<bool()>& is_admin);

// The engine file whose process is a running connection in `mode`: the copy
// for TUN where the engine alone gets the rights, else the data folder's.
[[nodiscard]] std::filesystem::path engine_file_for(const paths::DataDir& data, const Environment& env,
                                                    std::string_view mode);

// The part of `brisvane setup --tun` that runs with root's rights. Reads
// `source` into memory (at most MAX_ENGINE_ARCHIVE_BYTES) and, only when
// those bytes are the pinned engine, writes them as the copy (root's, 0755,
// cap_net_admin), then removes copies of other versions beside it. The
// copy's place and the digest are the environment's; of the caller only
// `source` is taken, and only its checked bytes are used, so a file swapped
// in under that name cannot become the copy. Throws FileError when the
// source is not the engine or cannot be read, or the copy cannot be written.
void install_tun_copy(const Environment& env, const std::filesystem::path& source);

}  // namespace brisvane::engine
