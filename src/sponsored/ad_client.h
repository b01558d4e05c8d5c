#pragma once
// The sponsored-page client: keeps the playbook the service hands out, decides
// after each finished customer job whether one sponsored page follows it, and
// fetches and prints that page on a service thread of its own. It reaches the
// window, the node and the printers only through its callbacks.
//
// Its two threads are detached and share the client's state with it, so the
// destructor neither waits for them nor leaves them a freed object: they see
// the client stopped, let go of the shared state and end by themselves. A
// callback may therefore still be running (or be entered once more by a
// thread that is finishing) just after the destructor returns; what the
// callbacks capture must outlive that or guard itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class AdClient {
 public:
  enum class Trigger : int { None = 0, Separator = 1, Cadence = 2, Promo = 3 };

  // One sponsored page. A non-empty code makes it a promotional page.
  struct Slot {
    std::string campaignId;
    std::string code;
    std::string sha256;  // versions the artwork cache only
    std::int64_t bytes = 0;
  };

  // What the window knows of one finished customer job.
  struct JobContext {
    std::string owner;
    std::int32_t waitingJobs = 0;
    bool anotherOwnerWaiting = false;
    bool failed = false;
    std::string jobToken;
  };

  // Each may be empty: the facility is then absent.
  struct Deps {
    std::function<std::string()> apiOrigin;
    std::function<std::string()> shopCode;
    std::function<std::string()> deviceToken;
    std::function<bool(const unsigned char* data, std::size_t size, const std::string& jobName)> print;
    std::function<void(const Slot& slot, bool failed)> impression;
    std::function<void()> tokenRejected;
    std::function<void(const std::string& line)> log;
    std::function<bool()> nodeActive;
  };

  struct CacheEntry {
    std::string key;
    std::string bytes;
  };

  explicit AdClient(Deps deps);
  ~AdClient();
  AdClient(const AdClient&) = delete;
  AdClient& operator=(const AdClient&) = delete;

  void start();
  void stop();

  void onJobFinished(const JobContext& job);
  Trigger decide(const JobContext& job, Slot* out);

  bool refreshNow();
  bool fetchPlaybook();
  bool applyPlaybook(const std::string& body);

  std::string describe() const;
  std::string lastError() const;
  void setError(const std::string& text);

  std::string artworkFor(const Slot& slot, const std::string& jobToken);
  bool cacheGet(const std::string& key, std::string* out) const;
  void cachePut(const std::string& key, const std::string& artwork);

  static unsigned randomBelow(unsigned n);
  static const char* triggerName(Trigger trigger);
  static std::string artworkUrl(const std::string& origin, const Slot& slot, const std::string& jobToken);

  // Tests: the monotonic clock in milliseconds the playbook's age is read on.
  void setClockForTest(std::function<std::int64_t()> clock);

  // What the client's threads share with it; it lives until the last of them lets go.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;

 public:
  // The promotional draw's override: negative draws at random, 0 never
  // promotes, positive always does. Only the self-test changes it.
  std::atomic<std::int32_t>& forcePromo;
};
