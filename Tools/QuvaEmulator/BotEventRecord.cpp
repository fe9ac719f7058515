/*
 * Keeps a bounded log of what a bot received. Texts are shortened first, without the lock; add
 * then charges the entry's cost against the limits and either stores it or counts it as dropped.
 * One mutex covers the list, the byte total and the drop count, so readers see the three in step.
 */
#include "QuvaEmulator/BotEventRecord.h"

#include "Platform/Text/Text.h"

#include <tuple>

namespace orvina::emulator {

namespace {

// The start of `text` that is kept, and how many bytes were left out.
std::pair<std::string, std::size_t> kept(std::string_view text) {
  // With 256 of 300 bytes kept, the cut is 44.
  const auto start = text::utf8Prefix(text, BotEventRecord::kMaxTextBytes);
  return {std::string(start), text.size() - start.size()};
}

}  // namespace

void BotEventRecord::addEvent(std::string_view event, std::optional<std::string_view> uid, std::size_t packets,
                              std::optional<std::string_view> violation,
                              std::optional<std::pair<std::int32_t, std::int32_t>> targetSize) {
  Entry entry{"event", {}, std::nullopt, packets, std::nullopt, targetSize};
  std::tie(entry.event, entry.eventCut) = kept(event);
  if (uid) {
    auto [text, cut] = kept(*uid);
    entry.uid = std::move(text);
    entry.uidCut = cut;
  }
  if (violation) {
    auto [text, cut] = kept(*violation);
    entry.violation = std::move(text);
    entry.violationCut = cut;
  }
  add(std::move(entry));
}

void BotEventRecord::addLeave() { add({"leave", {}, std::nullopt, 0, std::nullopt, std::nullopt}); }

void BotEventRecord::add(Entry entry) {
  // The texts are already cut, so an entry costs at most 64 + 5 + 3 * 256 = 837 bytes. Only 1252
  // of that size fit in kMaxBytes, well before kMaxEntries is reached.
  const std::size_t cost = kEntryBytes + entry.kind.size() + entry.event.size() + (entry.uid ? entry.uid->size() : 0) +
                           (entry.violation ? entry.violation->size() : 0);
  std::lock_guard guard(lock_);
  // A refused entry leaves bytes_ unchanged, so a shorter one may still fit later: the dropped
  // entries need not all lie at the end.
  if (entries_.size() >= kMaxEntries || bytes_ + cost > kMaxBytes) {
    ++dropped_;
    return;
  }
  bytes_ += cost;
  entries_.push_back(std::move(entry));
}

std::vector<BotEventRecord::Entry> BotEventRecord::entries() const {
  std::lock_guard guard(lock_);
  return entries_;
}

nlohmann::json BotEventRecord::toJson() const {
  // Held for the whole build so that the entries and the drop count belong to the same moment.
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
    nlohmann::json cut = nlohmann::json::object();
    if (entry.eventCut > 0) cut["event"] = entry.eventCut;
    if (entry.uidCut > 0) cut["uid"] = entry.uidCut;
    if (entry.violationCut > 0) cut["violation"] = entry.violationCut;
    if (!cut.empty()) item["cut"] = std::move(cut);
    entries.push_back(std::move(item));
  }
  return {{"entries", std::move(entries)}, {"dropped", dropped_}};
}

}  // namespace orvina::emulator
