/*
 * Gives the lab tests their surroundings: scratch folders, loopback ports, child processes,
 * throwaway certificates, real v2ray servers, small HTTP and UDP peers, and blocking clients that
 * speak HTTP, CONNECT and SOCKS5. A typical test starts an origin, builds a config from free_ports
 * and mixed_inbound, starts it with EngineRun, waits for its ports and then sends a request
 * through the proxy helpers. The peers run on their own threads and stop in their destructors,
 * while the clients block in the calling thread. Failures in setting up mostly throw; a client's
 * failure comes back as an empty answer or nullopt.
 */
#include "lab_support.h"

#include "port_turns.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

// POSIX leaves this declaration to the program; environment_with copies the inherited settings
// from it.
extern char** environ;

namespace brisvane::lab::testing {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// With this token an asio call hands its error code back as the first tuple element instead of
// throwing, so the coroutines below can end quietly when a peer goes away.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The folder is fixed at build time. Nothing checks here that the program exists: a wrong path
// shows up later as exit code 127 from the child.
std::filesystem::path engine_program() {
  return std::filesystem::path(BRISVANE_BIN_DIR) / "brisvane-lab-engine";
}

// --- Files, ports, waiting ----------------------------------------------------

TempDir::TempDir() {
  // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string, and it
  // holds the real folder name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "brisvane-lab-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

// The error_code form keeps a failed removal from throwing out of a destructor, which would end
// the test program.
TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content) const {
  auto file = path_ / name;
  // The temporary stream is closed at the end of this statement, so the content is on its way to
  // the file before a child process is given the path. An existing file of that name is replaced.
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

namespace {

// Port 0 lets the kernel choose, and local_port then tells which one it was. The caller owns the
// returned descriptor; on failure it is closed before the throw.
int loopback_socket(int type, std::uint16_t port, bool listen_now) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (listen_now && ::listen(fd, 64) != 0)) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A connected TCP socket to 127.0.0.1 with 10-second send and receive limits.
class Client {
 public:
  // A failed connect does not throw: it is remembered in connected_, and send() then returns
  // false, so callers need no separate check. The limits are set before connecting because on
  // Linux the send limit bounds connect as well.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice and might hit an
  // unrelated one that had reused the number.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would kill
  // the test program. A partly sent message counts as failure.
  bool send(const std::string& bytes) {
    return connected_ && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Exactly `count` bytes, or nullopt.
  std::optional<std::string> read(std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      ssize_t n = ::recv(fd_, out.data() + got, count - got, 0);
      // Zero means that the peer closed, a negative value an error or the 10-second limit; in both
      // cases the bytes read so far are dropped.
      if (n <= 0) {
        return std::nullopt;
      }
      got += static_cast<std::size_t>(n);
    }
    return out;
  }
  // Close, error and time limit all end the loop alike, so the result is whatever arrived until
  // then.
  std::string read_to_end() {
    std::string out;
    char buffer[4096];
    while (true) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        return out;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // One HTTP answer: its head, then as many body bytes as Content-Length
  // says (to the end when it says nothing), so that a late close is no delay.
  std::string read_answer() {
    auto head = read_head();
    if (!head) {
      return {};
    }
    // Header names may come in either case, so the search runs on a lower-case copy while the
    // caller gets the head as it was sent.
    std::string lower = *head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("content-length:");
    if (at == std::string::npos) {
      // A 204 has no body, so waiting for the peer to close would cost up to 10 seconds on a
      // kept-open connection.
      return lower.starts_with("http/1.1 204") ? *head : *head + read_to_end();
    }
    // The searched name with its colon is 15 characters long. stoul skips the blank and stops at
    // the line end, so "content-length: 17\r\n" gives 17.
    auto length = static_cast<std::size_t>(std::stoul(lower.substr(at + 15)));
    auto body = read(length);
    // A body that ends early is left out altogether, so a test comparing bodies sees an empty one
    // and not a cut one.
    return *head + body.value_or("");
  }
  // Reads one byte at a time so that nothing after the blank line is taken from the socket: the
  // body stays there for read(), and after CONNECT so do the tunnel's bytes.
  std::optional<std::string> read_head() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      char c = 0;
      if (::recv(fd_, &c, 1, 0) != 1) {
        return std::nullopt;
      }
      out += c;
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer answer;
  if (!raw.starts_with("HTTP/1.")) {
    return answer;
  }
  // In "HTTP/1.1 204 No Content" the code starts at offset 9 and has three digits. Input that does
  // not begin like HTTP/1.x has already returned a default HttpAnswer.
  answer.status = std::atoi(raw.substr(9, 3).c_str());
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) {
    answer.body = raw.substr(end + 4);
  }
  return answer;
}

// The path must stand between two blanks in the request line, since that is how origin_session
// recognises it. "Connection: close" asks for one answer per connection.
std::string origin_get(const std::string& path, std::uint16_t origin_port) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_port) +
         "\r\nConnection: close\r\n\r\n";
}

// SOCKS5 greeting and request; true when the reply code is 0.
bool socks5_handshake(Client& client, std::uint8_t command, std::uint16_t port, std::uint16_t* bound_port) {
  // Offers version 5 with one method, no authentication. The explicit length is needed because the
  // last byte is zero and would otherwise end the string after two bytes.
  if (!client.send(std::string("\x05\x01\x00", 3))) {
    return false;
  }
  auto choice = client.read(2);
  // The second byte is the method the server picked; a refusal is 0xFF and fails here too.
  if (!choice || (*choice)[1] != 0) {
    return false;
  }
  std::string request = {0x05,
                         static_cast<char>(command),
                         0x00,
                         0x01,
                         127,
                         0,
                         0,
                         1,
                         static_cast<char>(port >> 8),
                         static_cast<char>(port & 0xFF)};
  if (!client.send(request)) {
    return false;
  }
  // Ten bytes are four of header, four of IPv4 address and two of port, so this length holds for a
  // reply with an IPv4 bound address.
  auto reply = client.read(10);
  if (!reply || (*reply)[1] != 0) {
    return false;
  }
  // The port bytes go through unsigned char because a plain char of 0x90 may be negative and would
  // spoil the high byte: 0x1F and 0x90 must give 8080.
  if (bound_port != nullptr) {
    *bound_port = static_cast<std::uint16_t>(static_cast<unsigned char>((*reply)[8]) << 8 |
                                             static_cast<unsigned char>((*reply)[9]));
  }
  return true;
}

}  // namespace

// Tests run side by side: they take turns in a range above the system's
// range for port 0 (and apart from the stand-in's own range below it).
std::vector<std::uint16_t> free_ports(std::size_t count) {
  // Linux by default hands out 32768 to 60999 for port 0, so a range from 61000 up does not
  // collide with outgoing connections. The caller gets the full count or an exception.
  auto ports = take_ports("/tmp/brisvane-lab-tests.ports", {61000, 65500}, count, false);
  if (ports.size() < count) {
    throw std::runtime_error("no free ports");
  }
  return ports;
}

// This makes a real connection and drops it at once, so the server under test sees a client that
// sends nothing for each probe.
bool port_accepts(std::uint16_t port) {
  Client client(port);
  return client.connected();
}

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep. A condition that blocks can stretch the wait beyond the
// limit.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
}

// --- Processes --------------------------------------------------------------

namespace {

// The result points into the given strings, so they must outlive it and stay unchanged until
// execve. The closing null is how execve finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& word : words) {
    out.push_back(word.data());
  }
  out.push_back(nullptr);
  return out;
}

// The environment with `extra` set; of two settings of one name the later wins.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  // The name keeps its equals sign: "TMPDIR=/x" gives "TMPDIR=". For an entry without one, npos +
  // 1 wraps to 0 and the name is empty.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    out.emplace_back(*e);
  }
  for (const auto& setting : extra) {
    // Erasing before appending replaces both an inherited value and an earlier one from the same
    // list. EngineRun relies on this to let a test override its TMPDIR.
    std::erase_if(out, [&](const std::string& entry) { return name_of(entry) == name_of(setting); });
    out.push_back(setting);
  }
  return out;
}

}  // namespace

// Runs a program to its end while collecting both output streams through pipes. Both are polled
// together, because reading one to its end first could leave the child blocked on the other once
// that pipe is full.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                          const std::vector<std::string>& extra_env) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of programs started by other threads, which would
  // otherwise hold them open and delay end of file. The copies made by dup2 in the child do not
  // carry the flag, so its stdout and stderr survive execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything the child needs is built before fork. Other threads may hold the allocator's lock
  // at that moment, so the child must not allocate between fork and execve.
  std::vector<std::string> words = argv;
  std::vector<std::string> env = environment_with(extra_env);
  auto c_argv = c_strings(words);
  auto c_env = c_strings(env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // execve does not search PATH, so the first word has to be a path to the program.
    execve(c_argv[0], c_argv.data(), c_env.data());
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent, which
    // would print its pending output twice. 127 is the shell's code for a command that could not
    // be run.
    _exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  // Counts the pipes that have not reached end of file. That comes when the last write end closes,
  // which is why the parent closed its own two above; a grandchild that keeps stdout open holds
  // the loop until the limit.
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // Zero is a timeout and a negative value usually an interrupting signal; either way the loop
    // goes round and works out the time left anew.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with nothing left to read may report POLLHUP alone, so that flag must lead
      // to a read as well; the read then returns 0 and retires the pipe.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
        char buffer[4096];
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, so the entry can stay in place and index 0 remains
          // stdout, index 1 stderr.
          fds[i].fd = -1;
          --open_fds;
        } else {
          (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
  }
  // Pipes are still open here only when the time limit broke the loop.
  for (auto& fd : fds) {
    if (fd.fd >= 0) {
      ::close(fd.fd);
    }
  }
  int status = 0;
  // Collects the child after a timeout too, so that the killed process does not stay behind as a
  // zombie.
  waitpid(pid, &status, 0);
  // -1 stands for death by a signal, including the SIGKILL sent at the time limit.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Starts a program and returns without waiting for it. A program that cannot be run is not
// reported here but through exit code 127 in wait_exit.
Spawned::Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const std::filesystem::path& output) {
  std::vector<std::string> words = argv;
  std::vector<std::string> env = environment_with(extra_env);
  auto c_argv = c_strings(words);
  auto c_env = c_strings(env);
  // Converted before fork for the same reason as the word lists: the child must not allocate.
  std::string output_path = output.string();
  pid_ = fork();
  if (pid_ == 0) {
    // Both streams share one open file, so their output lands in the order it was written. An
    // existing file is extended, not emptied.
    int fd = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    execve(c_argv[0], c_argv.data(), c_env.data());
    _exit(127);
  }
}

Spawned::~Spawned() {
  kill_hard();
}

// The pid check matters because a failed fork leaves -1, and kill(-1) would signal every process
// the user may signal. Once the child is reaped its number may belong to another process, hence
// reaped_.
void Spawned::kill_hard() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
  }
}

// Polls without blocking and gives nullopt if the child is still running at the limit. The code is
// handed out once: after reaping, the kernel no longer knows the child, and a later call runs out
// its limit.
std::optional<int> Spawned::wait_exit(std::chrono::milliseconds limit) {
  std::optional<int> code;
  wait_until(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          reaped_ = true;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          return true;
        }
        return false;
      },
      limit);
  return code;
}

namespace {

// Fields of /proc/PID/stat after the command name: state, ppid, ...
std::optional<std::pair<std::string, std::vector<std::string>>> read_stat(pid_t pid) {
  // A process can end between being listed and being read; the file then cannot be read and the
  // caller gets nullopt.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) {
    return std::nullopt;
  }
  auto open = line.find('(');
  // A command name may itself hold blanks and parentheses, so its end is the last one on the line:
  // "42 (a b) c) S 1" gives the name "a b) c" and the fields "S" and "1".
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) {
    return std::nullopt;
  }
  std::string name = line.substr(open + 1, close - open - 1);
  // Skips the closing parenthesis and the blank after it, so that field 0 is the state and field 1
  // the parent's pid.
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) {
    fields.push_back(field);
  }
  return std::make_pair(name, fields);
}

}  // namespace

// Finds direct children, not grandchildren, and includes zombies. The kernel cuts names to 15
// characters, so the engine's program is listed as "brisvane-lab-en".
std::vector<ProcessEntry> children_of(pid_t parent) {
  std::vector<ProcessEntry> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) {
      continue;
    }
    pid_t pid = std::stoi(name);
    auto stat = read_stat(pid);
    if (stat && stat->second.size() > 1 && std::stoi(stat->second[1]) == parent) {
      out.push_back({pid, stat->first});
    }
  }
  return out;
}

// A process that has ended but is not yet collected still has its entry in /proc, so states Z and
// X are counted as dead. A plain kill(pid, 0) would call a zombie alive.
bool process_alive(pid_t pid) {
  auto stat = read_stat(pid);
  return stat && !stat->second.empty() && stat->second[0] != "Z" && stat->second[0] != "X";
}

// --- Certificates -----------------------------------------------------------

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// An elliptic-curve key is made far faster than an RSA one, which helps since every TestCa needs
// two.
Key make_key() {
  return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

// Builds an extension from OpenSSL's configuration text. X509_add_ext stores a copy, so the one
// made here is freed, and -1 appends it after those already present.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer and issuer_key make a self-signed certificate, as for the CA; otherwise both must
// be given and belong together.
Cert make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* common_name, bool ca) {
  Cert cert(X509_new(), &X509_free);
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  std::random_device random;
  // The mask keeps 31 bits, so the serial number is never negative, even where long has 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(random() & 0x7FFFFFFF));
  // Valid from an hour ago, which tolerates small clock differences, until 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // A self-signed certificate copies its own subject as issuer, so the subject has to be filled in
  // before this point.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
    // Clients compare the host with this list, so both ways the tests address the server are in
    // it: the name localhost and the address 127.0.0.1.
    add_extension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it.
  X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

// A null cert or key is skipped. The key is written without a passphrase, so that a server can
// load it without asking for one.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (cert != nullptr) {
    PEM_write_X509(file, cert);
  }
  if (key != nullptr) {
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  std::fclose(file);
}

}  // namespace

// Makes a CA and a server certificate signed by it. The CA's private key is not written and goes
// away with the constructor, so no further certificates can be issued from the same CA.
TestCa::TestCa(const std::filesystem::path& folder)
    : ca_file_(folder / "ca.pem"), cert_file_(folder / "server.pem"), key_file_(folder / "server.key") {
  Key ca_key = make_key();
  Cert ca = make_cert(ca_key.get(), nullptr, nullptr, "brisvane lab test CA", true);
  Key server_key = make_key();
  Cert server = make_cert(server_key.get(), ca.get(), ca_key.get(), "localhost", false);
  write_pem(ca_file_, ca.get(), nullptr);
  write_pem(cert_file_, server.get(), nullptr);
  write_pem(key_file_, nullptr, server_key.get());
}

// --- v2ray servers ----------------------------------------------------------

namespace {

// Both ends use these two values: the server config written by the constructor and the client
// config from outbound(). They must stay the same on both sides.
constexpr const char* NODE_UUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* NODE_PASSWORD = "lab-password";

}  // namespace

// For example, vmess with ws and tls gives "vmess+ws+tls", and vless with neither gives
// "vless+tcp".
std::string NodeKind::name() const {
  return protocol + (ws ? "+ws" : "+tcp") + (tls ? "+tls" : "");
}

// Runs a single v2ray process with one inbound per kind, where ports_[i] belongs to kinds_[i].
// There must be at least one kind, and ca may be null only if no kind uses TLS.
V2rayServers::V2rayServers(const TempDir& dir, std::vector<NodeKind> kinds, const TestCa* ca)
    : kinds_(std::move(kinds)) {
  // A port may be taken between finding it and v2ray binding it: then v2ray
  // exits and the next attempt gets other ports.
  for (int attempt = 0; attempt < 3; ++attempt) {
    ports_ = free_ports(kinds_.size());
    Json inbounds = Json::array();
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      const NodeKind& kind = kinds_[i];
      Json inbound = {{"listen", "127.0.0.1"}, {"port", ports_[i]}, {"protocol", kind.protocol}};
      if (kind.protocol == "vmess") {
        inbound["settings"] = {{"clients", Json::array({{{"id", NODE_UUID}, {"alterId", 0}}})}};
      } else if (kind.protocol == "vless") {
        inbound["settings"] = {{"clients", Json::array({{{"id", NODE_UUID}}})}, {"decryption", "none"}};
      } else if (kind.protocol == "trojan") {
        inbound["settings"] = {{"clients", Json::array({{{"password", NODE_PASSWORD}}})}};
      } else {
        // A protocol other than the three above gets a cipher method and a password; outbound()
        // repeats the same pair for the client.
        inbound["settings"] = {{"method", "aes-128-gcm"}, {"password", NODE_PASSWORD}, {"network", "tcp,udp"}};
      }
      Json stream = {{"network", kind.ws ? "ws" : "tcp"}};
      if (kind.ws) {
        // The path must equal the one in outbound(), or the WebSocket upgrade is refused.
        stream["wsSettings"] = {{"path", "/lab"}};
      }
      if (kind.tls) {
        stream["security"] = "tls";
        stream["tlsSettings"] = {{"certificates", Json::array({{{"certificateFile", ca->cert_file().string()},
                                                                {"keyFile", ca->key_file().string()}}})}};
      }
      inbound["streamSettings"] = stream;
      inbounds.push_back(inbound);
    }
    Json config = {{"log", {{"loglevel", "warning"}}},
                   {"inbounds", inbounds},
                   {"outbounds", Json::array({{{"protocol", "freedom"}}})}};
    // Naming the files after the first port gives a retry on other ports its own log. Spawned
    // appends, so a shared log would still show the earlier attempt's "failed".
    std::string name = "v2ray-server-" + std::to_string(ports_.front());
    auto config_file = dir.write(name + ".json", config.dump(2));
    auto log_file = dir.path() / (name + ".log");
    process_ = std::make_unique<Spawned>(std::vector<std::string>{"/usr/bin/v2ray", "-config", config_file.string()},
                                         std::vector<std::string>{}, log_file);
    // Start-up is read from the log, so the log level set above must let the start line through.
    // Watching for "failed" as well saves waiting out the whole limit when a port was taken.
    bool settled = wait_until([&] {
      std::string log = read_file(log_file);
      return log.find("started") != std::string::npos || log.find("failed") != std::string::npos;
    });
    if (settled && read_file(log_file).find("started") != std::string::npos) {
      return;
    }
    // Kills and collects the unsuccessful process before the next attempt starts.
    process_.reset();
  }
  throw std::runtime_error("v2ray server did not start");
}

V2rayServers::~V2rayServers() = default;

// Gives the client's side of inbound i, in the engine's config format. Credentials, path and TLS
// choice have to mirror what the constructor wrote for the server.
Json V2rayServers::outbound(std::size_t i) const {
  const NodeKind& kind = kinds_[i];
  Json out = {{"type", kind.protocol}, {"server", "127.0.0.1"}, {"server_port", ports_[i]}};
  if (kind.protocol == "vmess") {
    out["uuid"] = NODE_UUID;
    out["security"] = "auto";
    out["alter_id"] = 0;
  } else if (kind.protocol == "vless") {
    out["uuid"] = NODE_UUID;
  } else if (kind.protocol == "trojan") {
    out["password"] = NODE_PASSWORD;
  } else {
    out["method"] = "aes-128-gcm";
    out["password"] = NODE_PASSWORD;
    // Returns before the TLS and transport parts, so this kind is described to the client as plain
    // TCP whatever its ws and tls flags say.
    return out;
  }
  if (kind.tls) {
    // With verification on, the client has to trust the test CA, for instance through the
    // certificate file that EngineRun passes on. The name matches the server certificate's
    // localhost entry.
    out["tls"] = {{"enabled", true}, {"server_name", "localhost"}, {"insecure", false}};
  }
  if (kind.ws) {
    out["transport"] = {{"type", "ws"}, {"path", "/lab"}, {"headers", {{"Host", "localhost"}}}};
  }
  return out;
}

// --- Origin and forwarder ---------------------------------------------------

struct Origin::Impl {
  // Must stay the first member: the acceptor is built from it and, as members are destroyed in
  // reverse order, goes away before it.
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::vector<std::thread> threads;
  // Guards heads, which sessions on several threads append to while a test may be reading. It is
  // mutable so that the list can be locked on const paths.
  mutable std::mutex mutex;
  std::vector<std::string> heads;
};

namespace {}  // namespace

// One MiB of fixed content, built on the first call; initialising a local static is thread-safe,
// so sessions may race to it.
const std::string& big_body() {
  static const std::string body = [] {
    std::string b(1 << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) {
      // Bytes 0, 1 and 2 are 'a', 'h' and 'o'. The second term moves the pattern on by one letter
      // per 4096 bytes: byte 4096 is 'v', where it would be 'u' without it. Lost or swapped data
      // therefore shows in a comparison.
      b[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    }
    return b;
  }();
  return body;
}

namespace {

// Serves one request per connection and then ends its side. It works through raw pointers, so the
// Origin must outlive the session; its destructor sees to that by joining the threads first.
asio::awaitable<void> origin_session(tcp::socket socket, Origin::Impl* impl, std::atomic<std::size_t>* count) {
  std::string head;
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", use_tuple);
  if (ec) {
    co_return;
  }
  // The read may take in bytes beyond the blank line; n counts up to and including it, so the cut
  // leaves just the head.
  head.resize(n);
  {
    std::lock_guard lock(impl->mutex);
    impl->heads.push_back(head);
  }
  // Counted after the head is stored, so a test that sees the number rise will also find the head
  // in heads().
  ++*count;
  bool is_head = head.starts_with("HEAD ");
  bool no_content = head.find(" /generate_204 ") != std::string::npos;
  // The blanks on both sides make this match the exact path: "/bigger" or "/big?x" gets the short
  // text.
  std::string body = head.find(" /big ") != std::string::npos ? big_body() : "hello from origin";
  std::string answer =
      no_content ? "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"
                 : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
  // An answer to HEAD still states the length of the body but must not carry it.
  if (!no_content && !is_head) {
    answer += body;
  }
  [[maybe_unused]] auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(answer), use_tuple);
  boost::system::error_code ignored;
  // Ends the sending side after the answer so that a client reading to the end can finish. An
  // error is ignored, since the peer may already be gone.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> origin_accept(Origin::Impl* impl, std::atomic<std::size_t>* count) {
  while (true) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
    if (ec) {
      co_return;
    }
    // Passing ec selects the form that does not throw, so a client that has already gone cannot
    // end the accept loop.
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(impl->io, origin_session(std::move(socket), impl, count), asio::detached);
  }
}

}  // namespace

Origin::Origin(int threads) : impl_(std::make_unique<Impl>()) {
  // The acceptor was bound and listening as soon as Impl existed, so the port is known, and early
  // connections queue until a thread runs.
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the threads start, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, origin_accept(impl_.get(), &requests_), asio::detached);
  for (int i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->io.run(); });
  }
}

// The threads use impl_, so they are stopped and joined here, before the members are destroyed.
Origin::~Origin() {
  impl_->io.stop();
  for (auto& thread : impl_->threads) {
    thread.join();
  }
}

// The path has to begin with a slash, as the parts are simply joined.
std::string Origin::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Returns a copy made under the lock, so the caller can go through it while sessions keep adding.
std::vector<std::string> Origin::heads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads;
}

struct SlowForwarder::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread thread;
};

namespace {

// Carries one direction of a connection. Both directions share ownership of both sockets, so these
// close when the later of the two ends.
asio::awaitable<void> forward(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                              std::chrono::milliseconds delay) {
  std::vector<char> buffer(16384);
  while (true) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) {
      break;
    }
    // Nothing is read during the hold, so the delay also caps the rate: with 50 ms and at most
    // 16384 bytes a round, about 320 KiB per second pass.
    if (delay.count() > 0) {
      asio::steady_timer hold(from->get_executor(), delay);
      [[maybe_unused]] auto [hold_ec] = co_await hold.async_wait(use_tuple);
    }
    auto [write_ec, written] = co_await asio::async_write(*to, asio::buffer(buffer.data(), n), use_tuple);
    if (write_ec) {
      break;
    }
  }
  boost::system::error_code ignored;
  // Passes the end of the stream on as a half-close, which leaves the opposite direction free to
  // deliver the rest of its answer.
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> forwarder_accept(SlowForwarder::Impl* impl, std::uint16_t target,
                                       std::chrono::milliseconds delay) {
  while (true) {
    auto [ec, socket] = co_await impl->acceptor.async_accept(use_tuple);
    if (ec) {
      co_return;
    }
    auto client = std::make_shared<tcp::socket>(std::move(socket));
    auto upstream = std::make_shared<tcp::socket>(impl->io);
    auto [connect_ec] =
        co_await upstream->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), target), use_tuple);
    // When the target refuses, both sockets go out of scope and close, so the client sees a
    // dropped connection and the loop goes on.
    if (connect_ec) {
      continue;
    }
    // Requests pass at once and the delay falls on the answers alone. Both coroutines use the same
    // two sockets, which works without a lock because a single thread runs the context.
    asio::co_spawn(impl->io, forward(client, upstream, std::chrono::milliseconds(0)), asio::detached);
    asio::co_spawn(impl->io, forward(upstream, client, delay), asio::detached);
  }
}

}  // namespace

SlowForwarder::SlowForwarder(std::uint16_t target, std::chrono::milliseconds delay) : impl_(std::make_unique<Impl>()) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, forwarder_accept(impl_.get(), target, delay), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

SlowForwarder::~SlowForwarder() {
  impl_->io.stop();
  impl_->thread.join();
}

// --- UDP responder ----------------------------------------------------------

UdpEcho::UdpEcho() {
  // Bound before the thread starts, so the port is valid as soon as the constructor returns and
  // early datagrams wait in the socket.
  fd_ = loopback_socket(SOCK_DGRAM, 0, false);
  port_ = local_port(fd_);
  thread_ = std::thread([this] {
    char buffer[2048];
    while (!stop_) {
      pollfd poll_fd{fd_, POLLIN, 0};
      // The 50 ms limit is what lets the thread notice stop_ when no datagram comes.
      if (::poll(&poll_fd, 1, 50) <= 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) {
        // Counted before the answer is sent, so a client holding its reply finds it already
        // counted.
        ++received_;
        std::string answer = "echo:" + std::string(buffer, static_cast<std::size_t>(n));
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
      }
    }
  });
}

// The order matters: closing before the join could leave the thread polling a descriptor number
// that another part of the test had reused.
UdpEcho::~UdpEcho() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

// --- Clients ----------------------------------------------------------------

HttpAnswer http_via_proxy(std::uint16_t proxy_port, const std::string& url) {
  Client client(proxy_port);
  std::string authority = url.substr(7, url.find('/', 7) - 7);
  if (!client.send("GET " + url + " HTTP/1.1\r\nHost: " + authority +
                   "\r\nProxy-Connection: keep-alive\r\nUser-Agent: lab-test\r\n\r\n")) {
    return {};
  }
  return parse_answer(client.read_answer());
}

HttpAnswer http_direct(std::uint16_t origin_port, const std::string& path) {
  Client client(origin_port);
  if (!client.send(origin_get(path, origin_port))) {
    return {};
  }
  return parse_answer(client.read_answer());
}

HttpAnswer connect_via_proxy(std::uint16_t proxy_port, std::uint16_t origin_port, const std::string& path) {
  Client client(proxy_port);
  std::string target = "127.0.0.1:" + std::to_string(origin_port);
  if (!client.send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) {
    return {};
  }
  auto head = client.read_head();
  // The reason phrase is part of the check, so a proxy that answers 200 with other words counts as
  // failed.
  if (!head || !head->starts_with("HTTP/1.1 200 Connection established")) {
    return {};
  }
  // From here on the socket is a tunnel, and the origin gets the same request as in http_direct.
  if (!client.send(origin_get(path, origin_port))) {
    return {};
  }
  return parse_answer(client.read_answer());
}

HttpAnswer socks5_via_proxy(std::uint16_t proxy_port, std::uint16_t origin_port, const std::string& path) {
  Client client(proxy_port);
  if (!socks5_handshake(client, 0x01, origin_port, nullptr) || !client.send(origin_get(path, origin_port))) {
    return {};
  }
  return parse_answer(client.read_answer());
}

std::optional<std::string> socks5_udp_via_proxy(std::uint16_t proxy_port, std::uint16_t target,
                                                const std::string& payload, std::chrono::milliseconds limit) {
  // This connection must stay open until the answer is in, because a SOCKS5 server ends the UDP
  // association when it closes.
  Client control(proxy_port);
  std::uint16_t relay_port = 0;
  // Port 0 says that the client does not yet know which port it will send from. The reply names
  // the relay's port, and its address is taken to be loopback.
  if (!socks5_handshake(control, 0x03, 0, &relay_port)) {
    return std::nullopt;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(relay_port);
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string datagram = {
      0, 0, 0, 0x01, 127, 0, 0, 1, static_cast<char>(target >> 8), static_cast<char>(target & 0xFF)};
  datagram += payload;
  std::optional<std::string> answer;
  if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay) > 0) {
    pollfd poll_fd{fd, POLLIN, 0};
    if (::poll(&poll_fd, 1, static_cast<int>(limit.count())) > 0) {
      char buffer[2048];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // Answers carry the same kind of header, so the payload starts at byte 10. A datagram of
      // exactly 10 bytes gives an empty string, which differs from the nullopt of no answer.
      if (n >= 10 && buffer[3] == 0x01) {
        answer = std::string(buffer + 10, static_cast<std::size_t>(n) - 10);
      }
    }
  }
  ::close(fd);
  return answer;
}

// A mixed inbound takes HTTP and SOCKS on the same port, so the HTTP, CONNECT and SOCKS5 helpers
// can share one proxy port.
Json mixed_inbound(const std::string& tag, std::uint16_t port) {
  return {{"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

// A file that is missing or not yet created reads as an empty string, which the start-up wait in
// V2rayServers relies on.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

EngineRun::EngineRun(const TempDir& dir, const Json& config, const TestCa* ca,
                     const std::vector<std::string>& extra_env, const std::vector<std::string>& prefix) {
  // Shared by the whole test program, so several runs in one TempDir keep separate config and
  // output files.
  static std::atomic<int> counter{0};
  int n = counter++;
  auto file = dir.write("engine-" + std::to_string(n) + ".json", config.dump());
  output_ = dir.path() / ("engine-" + std::to_string(n) + ".out");
  // The stand-in's private folders go into the test's own folder unless the test names one.
  auto tmp = dir.path() / "tmp";
  std::filesystem::create_directories(tmp);
  // Put first so that a TMPDIR in extra_env wins. The CA file is added after extra_env and so
  // overrides a SSL_CERT_FILE given there.
  std::vector<std::string> env = {"TMPDIR=" + tmp.string()};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  if (ca != nullptr) {
    env.push_back("SSL_CERT_FILE=" + ca->ca_file().string());
  }
  // The prefix can wrap the engine in another command. Its first word must then be a full path, as
  // execve does not search PATH.
  std::vector<std::string> argv = prefix;
  argv.insert(argv.end(), {engine_program().string(), "run", "-c", file.string()});
  process_ = std::make_unique<Spawned>(argv, env, output_);
}

// One limit covers the whole list. Each round starts again at the first port and connects for
// real, so early ports may see several empty connections.
bool EngineRun::wait_ports(const std::vector<std::uint16_t>& ports, std::chrono::milliseconds limit) const {
  return wait_until([&] { return std::all_of(ports.begin(), ports.end(), port_accepts); }, limit);
}

// Can be read while the engine is still running and then gives what has been written so far.
std::string EngineRun::output() const {
  return read_file(output_);
}

}  // namespace brisvane::lab::testing
