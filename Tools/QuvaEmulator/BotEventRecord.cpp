#include "QuvaEmulator/BotEventRecord.h"

namespace orvina::emulator {

void BotEventRecord::addEvent(std::string event, std::optional<std::string> uid, std::size_t packets,
                              std::optional<std::string> violation,
                              std::optional<std::pair<std::int32_t, std::int32_t>> targetSize) {
  add({"event", std::move(event), std::move(uid), packets, std::move(violation), targetSize});
}

void BotEventRecord::addLeave() { add({"leave", {}, std::nullopt, 0, std::nullopt, std::nullopt}); }

void BotEventRecord::add(Entry entry) {
  std::lock_guard guard(lock_);
  if (entries_.size() >= kMaxEntries) {
    ++dropped_;
    return;
  }
  entries_.push_back(std::move(entry));
}

std::vector<BotEventRecord::Entry> BotEventRecord::entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

nlohmann::json BotEventRecord::toJson() const {
  std::lock_guard guard(lock_);
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : entries_) {
    nlohmann::json item{{"kind", entry.kind}};
    if (entry.kind == "event") {
      item["event"] = entry.event;
      item["packets"] = entry.packets;
    }
    if (entry.uid) item["uid"] = *entry.uid;
    if (entry.violation) item["violation"] = *entry.violation;
    if (entry.targetSize) item["targetSize"] = {entry.targetSize->first, entry.targetSize->second};
    entries.push_back(std::move(item));
  }
  return {{"entries", std::move(entries)}, {"dropped", dropped_}};
}

}  // namespace orvina::emulator
