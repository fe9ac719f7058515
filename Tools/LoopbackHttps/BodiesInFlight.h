#pragma once

#include <cstdint>
#include <utility>

namespace orvina::loopback {

// The bytes that request bodies on their way in may hold at once, across all of a server's
// connections: a body is read only once its bytes are set aside, and a body that does not fit is
// refused unread. Bodies of at most `smallBytes` are always taken and not counted, so that calls with
// small bodies (bounded by the connections' own bounds) are served whatever large uploads do. Lives
// on the server's thread; a reservation gives its bytes back when it goes, and must not outlive the
// counter.
class BodiesInFlight {
 public:
  BodiesInFlight(std::uint64_t smallBytes, std::uint64_t maxBytes) : smallBytes_(smallBytes), maxBytes_(maxBytes) {}

  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), bytes_(other.bytes_), granted_(std::exchange(other.granted_, false)) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        giveBack();
        owner_ = std::exchange(other.owner_, nullptr);
        bytes_ = other.bytes_;
        granted_ = std::exchange(other.granted_, false);
      }
      return *this;
    }
    ~Reservation() { giveBack(); }

    // Whether the body may be read.
    explicit operator bool() const { return granted_; }

   private:
    friend class BodiesInFlight;
    Reservation(BodiesInFlight* owner, std::uint64_t bytes, bool granted) : owner_(owner), bytes_(bytes), granted_(granted) {}
    void giveBack() {
      if (owner_) owner_->held_ -= bytes_;
      owner_ = nullptr;
    }

    BodiesInFlight* owner_ = nullptr;  // set while counted bytes are held
    std::uint64_t bytes_ = 0;
    bool granted_ = false;
  };

  // Sets `bytes` aside for one body; a reservation that is false when they do not fit now.
  Reservation reserve(std::uint64_t bytes) {
    if (bytes <= smallBytes_) return {nullptr, 0, true};
    if (bytes > maxBytes_ - held_) return {nullptr, 0, false};
    held_ += bytes;
    return {this, bytes, true};
  }

  std::uint64_t heldBytes() const { return held_; }

 private:
  const std::uint64_t smallBytes_;
  const std::uint64_t maxBytes_;
  std::uint64_t held_ = 0;
};

}  // namespace orvina::loopback
