/*
 * Creates a uniquely named directory under the system's temporary path and ties its life to the
 * object, which must therefore outlive whatever uses the path.
 */
#pragma once
// A private folder for one test, removed with everything in it afterwards.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace brisvane::testing {

class TempDir {
 public:
  TempDir() {
    // Separates objects of one process; the random number and clock value keep different processes
    // apart.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ =
        std::filesystem::temp_directory_path() / ("brisvane-test-" + std::to_string(random()) + "-" +
                                                  std::to_string(stamp) + "-" + std::to_string(counter.fetch_add(1)));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // A failed removal is ignored rather than thrown from the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace brisvane::testing
