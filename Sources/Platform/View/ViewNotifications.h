#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace orvina::platform {

inline constexpr const char* kApplicationDidResignActive = "applicationDidResignActive";
inline constexpr const char* kWindowDidResignKey = "windowDidResignKey";

// Name-keyed notifications of the view kit: the application resigning active, a window resigning
// key. The sender is an opaque pointer (the window for window notifications, null for the
// application). Main thread only. An observer removed (its Observation destroyed) is never called
// again, also when it is removed by another observer of the same post.
class NotificationCenter {
 public:
  using Handler = std::function<void(const void* sender)>;

  // Removes its observer when destroyed. Move-only.
  class Observation {
   public:
    Observation() = default;
    Observation(Observation&& other) noexcept { *this = std::move(other); }
    Observation& operator=(Observation&& other) noexcept;
    Observation(const Observation&) = delete;
    Observation& operator=(const Observation&) = delete;
    ~Observation() { reset(); }
    void reset();

   private:
    friend class NotificationCenter;
    std::weak_ptr<std::map<std::uint64_t, std::pair<std::string, Handler>>> observers_;
    std::uint64_t id_ = 0;
  };

  [[nodiscard]] Observation observe(std::string name, Handler handler);
  void post(const std::string& name, const void* sender = nullptr);

  // The application's centre.
  static NotificationCenter& shared();

 private:
  using Observers = std::map<std::uint64_t, std::pair<std::string, Handler>>;
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
  std::uint64_t nextId_ = 1;
};

}  // namespace orvina::platform
