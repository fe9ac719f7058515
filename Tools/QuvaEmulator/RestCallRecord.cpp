/*
 * Keeps a bounded log of answered calls under one mutex shared by writers and readers, and renders
 * it as JSON, either whole or for one session.
 */
#include "QuvaEmulator/RestCallRecord.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace orvina::emulator {

void RestCallRecord::add(Entry entry) {
  std::lock_guard guard(lock_);
  // A full log keeps its oldest calls: call 4097 leaves 4096 entries and raises dropped_ to 1.
  if (entries_.size() >= kMaxEntries) {
    ++dropped_;
    return;
  }
  entries_.push_back(std::move(entry));
}

std::vector<RestCallRecord::Entry> RestCallRecord::entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

bool RestCallRecord::mentions(const std::string& sessionId) const {
  std::lock_guard guard(lock_);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return entry.sessionId == sessionId; });
}

nlohmann::json RestCallRecord::toJson(const std::optional<std::string>& sessionId) const {
  std::lock_guard guard(lock_);
  nlohmann::json calls = nlohmann::json::array();
  for (const auto& entry : entries_) {
    // An entry without a session compares unequal to a given id, so a filtered listing leaves it
    // out.
    if (sessionId && entry.sessionId != sessionId) continue;
    nlohmann::json item{{"method", entry.method},
                        {"path", entry.path},
                        {"status", entry.status ? nlohmann::json(*entry.status) : nlohmann::json(nullptr)},
                        {"atMs", entry.atMs}};
    if (entry.sessionId) item["sessionId"] = *entry.sessionId;
    calls.push_back(std::move(item));
  }
  return {{"calls", std::move(calls)}, {"dropped", dropped_}};
}

}  // namespace orvina::emulator
