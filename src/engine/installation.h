#pragma once
// The one engine the application accepts: the pinned release's executable,
// stored as bin/sing-box(.exe) of the data folder and checked against its
// published digest on every use. An engine anywhere else (the search path
// included) is never used, a newer release is never installed, and
// installing is an explicit step, never a side effect of asking for the
// path.
//
// Every function takes what it needs: the data folder, the pin (release,
// archive URL, the two digests) and the roots the download trusts.
//
// Threads: engine_path() and engine_version() only read and may run on
// several threads at once; install_engine() is run by one job at a time.

#include "core/endpoints.h"
#include "core/paths.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>

namespace brisvane::engine {

// The largest archive accepted for download (the releases are some tens
// of megabytes).
inline constexpr std::size_t MAX_ENGINE_ARCHIVE_BYTES = std::size_t{256} << 20;

// The verified engine's path. Throws EngineMissing when there is no file and
// EngineTampered when the file's digest is not the pin's (it was replaced
// or damaged, or cannot be read). The file is hashed again on every call:
// a cache keyed on size or time would pass a file swapped in with its old
// date restored.
[[nodiscard]] std::filesystem::path engine_path(const paths::DataDir& data, const EnginePin& pin);

// Told the bytes received so far while the archive downloads.
using DownloadProgress = std::function<void(std::size_t received_bytes)>;

// Downloads the pinned archive into memory (one GET, redirects followed,
// at most ENGINE_DOWNLOAD_TIMEOUT_S, TLS verified against `ca_bundle`),
// checks its digest, takes the executable out of it, checks that digest,
// and only then writes it to the engine's place atomically (a temporary file
// beside it, renamed over it), runnable by the user alone. Returns the path.
//
// Every failure (network, an error status, the time limit, either digest,
// an unreadable archive, the write) throws, and leaves the data folder as it
// was apart from its folders being made: a network failure as its own kind
// (ConnectError, TimeoutError, HttpStatusError, TlsError, ...), the rest as
// FileError. A stop requested through `stop` ends the download and throws
// async::Cancelled.
std::filesystem::path install_engine(const paths::DataDir& data, const EnginePin& pin,
                                     const std::filesystem::path& ca_bundle, const DownloadProgress& progress = {},
                                     std::stop_token stop = {});

// The first line of what `exe version` prints (standard output, else
// standard error), trimmed; "?" when it prints nothing. Nothing in it is
// parsed. Throws FileError when the program cannot be started.
[[nodiscard]] std::string engine_version(const std::filesystem::path& exe);

}  // namespace brisvane::engine
