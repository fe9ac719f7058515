/*
 * Starts a thread that runs an io_context and ends it on destruction.
 */
#include "Platform/Async/IoContextThread.h"

namespace orvina::platform {

IoContextThread::IoContextThread()
    : context_(std::make_shared<Context>()), thread_([context = context_] { context->io.run(); }) {}

IoContextThread::~IoContextThread() {
  context_->work.reset();
  context_->io.stop();
  // A thread cannot join itself, so it is detached here.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace orvina::platform
