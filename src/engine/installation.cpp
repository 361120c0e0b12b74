#include "engine/installation.h"

#include "async/run_blocking.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/hashing.h"
#include "core/text.h"
#include "engine/archive.h"
#include "net/http_client.h"
#include "net/tls.h"
#include "platform/child_process.h"

#include <boost/asio/this_coro.hpp>

#include <system_error>
#include <utility>

namespace brisvane::engine {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// "sing-box.exe" on Windows, "sing-box" elsewhere: the name the messages
// show and the archive member is found by.
std::string exe_name(const paths::DataDir& data) {
  return paths::to_utf8(data.singbox_exe.filename());
}

asio::awaitable<std::string> download(net::Request request, net::ClientOptions options, DownloadProgress progress) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::HttpClient client(executor, std::move(options));
  std::string body;
  const net::BodySink sink = [&body, &progress](std::string_view piece) {
    body.append(piece);
    if (progress) {
      progress(body.size());
    }
    return true;
  };
  const net::Response response = co_await client.fetch_streamed(std::move(request), sink);
  response.raise_for_status();
  co_return body;
}

}  // namespace

fs::path engine_path(const paths::DataDir& data, const EnginePin& pin) {
  const fs::path& exe = data.singbox_exe;
  std::error_code ec;
  const fs::file_status status = fs::status(exe, ec);
  if (!fs::exists(status)) {
    throw EngineMissing(exe_name(data) + " не найден. Запусти `brisvane setup` для автоустановки.");
  }
  // A file that cannot be read is not the verified one either, and one that
  // is no regular file (a FIFO, which a read would wait on for ever, with
  // the connector's lock held) is not even read.
  if (!fs::is_regular_file(status) || hashing::sha256_file_hex(exe) != pin.exe_sha256) {
    throw EngineTampered(exe_name(data) + " не совпадает с проверенной версией " + pin.version +
                         " — файл подменён или повреждён. Переустанови движок: `brisvane setup`.");
  }
  return exe;
}

fs::path install_engine(const paths::DataDir& data, const EnginePin& pin, const fs::path& ca_bundle,
                        const DownloadProgress& progress, std::stop_token stop) {
  paths::ensure_dirs(data);
  net::Request request;
  request.url = pin.archive_url;
  request.headers = {{"User-Agent", std::string(endpoints::ENGINE_UA)}};
  request.timeout_s = endpoints::ENGINE_DOWNLOAD_TIMEOUT_S;
  request.max_body_bytes = MAX_ENGINE_ARCHIVE_BYTES;
  net::ClientOptions options;
  options.connector.tls = net::trust_for(ca_bundle);
  const std::string archive =
      async::run_blocking(download(std::move(request), std::move(options), progress), std::move(stop));

  // The archive is checked before it is opened, so a damaged or foreign
  // download never reaches the unpacking code.
  if (hashing::sha256_hex(archive) != pin.archive_sha256) {
    throw FileError("скачанный архив sing-box не совпадает с опубликованной суммой — установка отменена");
  }
  std::optional<std::string> exe;
  try {
    exe = archive::find_member(archive, exe_name(data));
  } catch (const ValueError& e) {
    throw FileError(std::string(e.what()) + " — установка отменена");
  }
  if (!exe) {
    throw FileError("в архиве sing-box нет " + exe_name(data) + " — установка отменена");
  }
  if (hashing::sha256_hex(*exe) != pin.exe_sha256) {
    throw FileError(exe_name(data) + " из архива не совпадает с проверенным — установка отменена");
  }
  // Atomic: an interrupted write leaves the old file or none, never half of
  // one that a later start would run. A link in its place is replaced, never
  // followed: the engine is this folder's own file, and a link (dangling, or
  // to a file elsewhere) would have it written outside the folder.
  std::error_code link_error;
  if (fs::is_symlink(fs::symlink_status(data.singbox_exe, link_error))) {
    fs::remove(data.singbox_exe, link_error);
    if (link_error) {
      throw FileError("не удалось убрать ссылку " + paths::to_utf8(data.singbox_exe) + ": " + link_error.message());
    }
  }
  files::write_file(data.singbox_exe, *exe, files::FileAccess::PrivateExecutable);
  return data.singbox_exe;
}

std::string engine_version(const fs::path& exe) {
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::start_process(exe, {"version"},
                                          {.output = platform::Output::Capture, .errors = platform::Output::Capture}));
  } catch (const std::system_error& e) {
    throw FileError("не удалось запустить движок " + paths::to_utf8(exe) + ": " + e.code().message());
  }
  child->wait();
  const std::string& chosen = child->output().empty() ? child->errors() : child->output();
  const std::string text = text::decode_utf8_lossy(chosen);
  const std::string_view stripped = text::strip(text);
  if (stripped.empty()) {
    return "?";
  }
  const std::vector<std::string_view> lines = text::split_lines(stripped);
  return std::string(text::strip(lines.front()));
}

}  // namespace brisvane::engine
