/*
 * Stores handlers in a map under rising ids, so a post calls them in the order they were
 * registered. An Observation holds its id and a weak pointer to the map, so it may outlive the
 * centre.
 */
#include "Platform/View/ViewNotifications.h"

#include <utility>
#include <vector>

namespace orvina::platform {

NotificationCenter::Observation& NotificationCenter::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // The observer held so far is removed before its id is overwritten.
    reset();
    observers_ = std::move(other.observers_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void NotificationCenter::Observation::reset() {
  if (auto observers = observers_.lock()) observers->erase(id_);
  observers_.reset();
  id_ = 0;
}

NotificationCenter::Observation NotificationCenter::observe(std::string name, Handler handler) {
  Observation observation;
  observation.id_ = nextId_++;
  observation.observers_ = observers_;
  observers_->emplace(observation.id_, std::make_pair(std::move(name), std::move(handler)));
  return observation;
}

void NotificationCenter::post(const std::string& name, const void* sender) {
  // Ids first: a handler may remove any observer, itself included.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : *observers_) {
    if (entry.first == name) ids.push_back(id);
  }
  // Keeps the map alive should a handler destroy the centre.
  const auto observers = observers_;
  for (const auto id : ids) {
    const auto found = observers->find(id);
    if (found == observers->end()) continue;
    // A copy, because a handler that removes itself erases the stored function while it runs.
    const auto handler = found->second.second;
    handler(sender);
  }
}

NotificationCenter& NotificationCenter::shared() {
  static NotificationCenter center;
  return center;
}

}  // namespace orvina::platform
