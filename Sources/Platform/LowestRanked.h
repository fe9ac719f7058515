#pragma once

#include <iterator>
#include <optional>

namespace orvina {

// The first element of `range` whose rank is the lowest, or null when `rank` (element -> optional
// int, none for an element that does not take part) ranks none. In a range kept oldest first, that
// is the oldest of the lowest rank: what a server closes first to make room. Stops at a rank of 0.
template <class Range, class Rank>
auto lowestRanked(Range& range, Rank rank) -> decltype(&*std::begin(range)) {
  decltype(&*std::begin(range)) chosen = nullptr;
  std::optional<int> chosenRank;
  for (auto& element : range) {
    const std::optional<int> ranked = rank(element);
    if (!ranked || (chosenRank && *ranked >= *chosenRank)) continue;
    chosen = &element;
    chosenRank = ranked;
    if (*ranked == 0) break;
  }
  return chosen;
}

}  // namespace orvina
