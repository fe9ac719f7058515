#include "Platform/Async/IoContextThread.h"

namespace orvina::platform {

IoContextThread::IoContextThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

IoContextThread::~IoContextThread() {
  work_.reset();
  io_.stop();
  thread_.join();
}

}  // namespace orvina::platform
