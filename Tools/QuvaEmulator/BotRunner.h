#pragma once

#include "QuvaEmulator/GenerationBot.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orvina::emulator {

// Starts and ends the bots of sessions on a thread of its own, one request at a time in the order
// asked, so that the HTTPS server's thread never waits for a bot's engine to start or to join its
// threads, and a session's end always follows its start. Thread-safe; the bots it holds are touched
// only on its thread. Bounded: beyond kMaximumQueued waiting requests a start is refused (and
// logged); ends are always taken, there being at most one per start. A starter that throws (no
// thread or descriptor left for the bot's engine) costs that session its bot, nothing more. After
// shutDown() every bot has been shut down and nothing more runs.
class BotRunner {
 public:
  static constexpr std::size_t kMaximumQueued = 1024;
  // Makes a session's bot on the runner's thread; none when the bot does not start.
  using Starter = std::function<std::shared_ptr<GenerationBot>()>;

  BotRunner();
  ~BotRunner();
  BotRunner(const BotRunner&) = delete;
  BotRunner& operator=(const BotRunner&) = delete;

  // Told once whether the session got its bot: on the runner's thread once the starter has run, or
  // at once on the caller's thread when the start is refused.
  using Started = std::function<void(bool started)>;

  // False when refused (the queue is full or the runner is shut down); `starter` then never runs.
  bool start(std::string sessionId, Starter starter, Started started = {});
  void end(std::string sessionId);
  // The session's bot once every request made before the call has been carried out. Blocks; never
  // call it on the runner's thread.
  std::shared_ptr<GenerationBot> bot(const std::string& sessionId);
  // Carries out what is queued, shuts every bot down and joins the thread. Idempotent.
  void shutDown();

 private:
  void run();
  bool post(std::function<void()> job, bool bounded);

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::map<std::string, std::shared_ptr<GenerationBot>> bots_;  // on the runner's thread only
  std::thread thread_;
};

}  // namespace orvina::emulator
