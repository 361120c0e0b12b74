#include "net/name_lookup.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace brisvane::net {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds ANSWER_TTL_S{60};
// Lookups running at once in the whole process; more wait their turn.
constexpr std::size_t MAX_LOOKUP_THREADS = 32;

// The process's lookup threads: started on demand, up to the limit, each
// taking queued jobs until there are none.
class LookupThreads {
 public:
  static LookupThreads& instance() {
    // Never destroyed: a lookup may still be blocked in the system when the
    // process ends, and its thread must not find this gone.
    static LookupThreads* const INSTANCE = new LookupThreads();
    return *INSTANCE;
  }

  void run(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (threads_ < MAX_LOOKUP_THREADS) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
};

}  // namespace

LookupAnswer NameLookup::system_lookup(const std::string& host, std::uint16_t port) {
  asio::io_context context;
  tcp::resolver resolver(context);
  LookupAnswer answer;
  const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, answer.error);
  if (!answer.error) {
    for (const auto& entry : results) {
      answer.endpoints.push_back(entry.endpoint());
    }
  }
  return answer;
}

// Shared by the NameLookup, its posted completions and (through `mailbox`)
// its lookup threads.
struct NameLookup::Table {
  // A request waiting for an entry: its timer, and where its answer goes.
  struct Waiter {
    asio::steady_timer* wake;
    std::optional<LookupAnswer>* answer;
  };
  struct Entry {
    bool done = false;
    LookupAnswer answer;
    Clock::time_point answered_at{};
    std::vector<Waiter> waiters;
  };

  // What a lookup thread may touch: whether the table still wants answers,
  // and where to post them.
  struct Mailbox {
    std::mutex mutex;
    bool open = true;
    asio::any_io_executor executor;
  };

  Table(asio::any_io_executor executor, LookupFunction function)
      : mailbox(std::make_shared<Mailbox>()), look_up(std::move(function)) {
    mailbox->executor = std::move(executor);
  }

  void finish(const std::string& key, LookupAnswer answer) {
    const auto it = entries.find(key);
    if (closed || it == entries.end()) {
      return;
    }
    Entry& entry = it->second;
    for (const Waiter& waiter : std::exchange(entry.waiters, {})) {
      *waiter.answer = answer;
      waiter.wake->cancel();
    }
    if (answer.error) {
      entries.erase(it);  // failures are not kept: the next request asks again
      return;
    }
    entry.done = true;
    entry.answer = std::move(answer);
    entry.answered_at = Clock::now();
  }

  void forget(const std::string& key, const asio::steady_timer* wake) {
    const auto it = entries.find(key);
    if (it != entries.end()) {
      std::erase_if(it->second.waiters, [wake](const Waiter& waiter) { return waiter.wake == wake; });
    }
  }

  std::shared_ptr<Mailbox> mailbox;
  LookupFunction look_up;
  std::unordered_map<std::string, Entry> entries;
  bool closed = false;
};

NameLookup::NameLookup(asio::any_io_executor executor, LookupFunction look_up)
    : table_(std::make_shared<Table>(std::move(executor), std::move(look_up))) {}

NameLookup::~NameLookup() {
  close();
}

void NameLookup::close() {
  {
    std::lock_guard lock(table_->mailbox->mutex);
    table_->mailbox->open = false;
  }
  table_->closed = true;
  for (auto& [key, entry] : table_->entries) {
    for (const Table::Waiter& waiter : std::exchange(entry.waiters, {})) {
      waiter.wake->cancel();
    }
  }
  table_->entries.clear();
}

asio::awaitable<std::optional<LookupAnswer>> NameLookup::resolve(std::string host, std::uint16_t port,
                                                                 asio::steady_timer& wake) {
  const std::shared_ptr<Table> table = table_;
  if (table->closed) {
    co_return std::nullopt;
  }
  const std::string key = host + ":" + std::to_string(port);
  auto it = table->entries.find(key);
  if (it != table->entries.end() && it->second.done && Clock::now() - it->second.answered_at >= ANSWER_TTL_S) {
    table->entries.erase(it);
    it = table->entries.end();
  }
  if (it == table->entries.end()) {
    it = table->entries.emplace(key, Table::Entry{}).first;
    std::weak_ptr<Table> weak = table;
    LookupThreads::instance().run(
        [mailbox = table->mailbox, look_up = table->look_up, weak, key, host = std::move(host), port] {
          LookupAnswer answer = look_up(host, port);
          std::lock_guard lock(mailbox->mutex);
          if (mailbox->open) {
            asio::post(mailbox->executor, [weak, key, answer = std::move(answer)]() mutable {
              if (const std::shared_ptr<Table> alive = weak.lock()) {
                alive->finish(key, std::move(answer));
              }
            });
          }
        });
  }
  if (it->second.done) {
    co_return it->second.answer;
  }
  // The answer is written here by the table before it wakes us; leaving the
  // queue on every way out (also when the event loop is torn down with us
  // waiting) keeps the table from ever reaching a timer that is gone.
  std::optional<LookupAnswer> answer;
  it->second.waiters.push_back(Table::Waiter{&wake, &answer});
  struct Registration {
    Table& table;
    const std::string& key;
    const asio::steady_timer* wake;
    ~Registration() { table.forget(key, wake); }
  } registration{*table, key, &wake};
  [[maybe_unused]] const auto [woken] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return answer;
}

}  // namespace brisvane::net
