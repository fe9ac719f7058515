/*
 * Runs bot starts, ends and lookups as jobs in one queue on one thread. Callers only append under
 * lock_; run takes the jobs in order, so bots_ needs no lock of its own. Once stopping_ is set
 * nothing more is accepted, but what was queued still runs before the remaining bots are shut
 * down.
 */
#include "QuvaEmulator/BotRunner.h"

#include "Platform/Logging/LogSink.h"

#include <future>

namespace orvina::emulator {

namespace {

void log(const std::string& text) {
  platform::processLogSink()->write({"quva-emulator", "bot", platform::LogType::error, text});
}

}  // namespace

// thread_ is declared last, so the queue, lock and map exist before run uses them.
BotRunner::BotRunner() : thread_([this] { run(); }) {}

BotRunner::~BotRunner() { shutDown(); }

bool BotRunner::post(std::function<void()> job, bool bounded) {
  {
    std::lock_guard guard(lock_);
    if (stopping_ || (bounded && jobs_.size() >= kMaximumQueued)) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

bool BotRunner::start(std::string sessionId, Starter starter, Started started) {
  // `started` is copied, not moved, because a refused post still needs it below.
  auto job = [this, sessionId, starter = std::move(starter), started] {
    std::shared_ptr<GenerationBot> made;
    try {
      made = starter();
    } catch (const std::exception& error) {
      log("no bot for session " + sessionId + ": " + error.what());
    }
    if (made) bots_[sessionId] = made;
    if (started) started(made != nullptr);
  };
  if (post(std::move(job), true)) return true;
  log("no bot for session " + sessionId + ": too many bot starts are waiting");
  if (started) started(false);
  return false;
}

void BotRunner::end(std::string sessionId) {
  post(
      [this, sessionId = std::move(sessionId)] {
        const auto found = bots_.find(sessionId);
        if (found == bots_.end()) return;
        // Taking the pointer out first keeps the bot alive through shutDown after its map entry
        // has gone. A session whose start failed has no entry and is skipped above.
        const auto ended = std::move(found->second);
        bots_.erase(found);
        ended->shutDown();
      },
      false);
}

std::shared_ptr<GenerationBot> BotRunner::bot(const std::string& sessionId) {
  auto answer = std::make_shared<std::promise<std::shared_ptr<GenerationBot>>>();
  auto result = answer->get_future();
  const bool posted = post(
      [this, sessionId, answer] {
        const auto found = bots_.find(sessionId);
        answer->set_value(found == bots_.end() ? nullptr : found->second);
      },
      false);
  // An accepted job runs even during shutdown, so get() is answered; a refused one would leave it
  // waiting for ever.
  return posted ? result.get() : nullptr;
}

void BotRunner::shutDown() {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void BotRunner::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) break;  // stopping, and everything asked for is done
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run without lock_, so callers can queue more while a slow bot starts or stops.
    job();
  }
  for (auto& [id, bot] : bots_) bot->shutDown();
  bots_.clear();
}

}  // namespace orvina::emulator
