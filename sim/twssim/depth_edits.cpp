#include "depth_edits.hpp"

#include <cstddef>

namespace halcyx::twssim {

std::vector<DepthEdit> depth_edits(const std::vector<DepthRow>& shown,
                                   const std::vector<DepthRow>& wanted) {
  // Keep the shown rows whose price is still in the book, in order (a common subsequence of
  // both by price); every other shown row is removed, from the bottom up so that the positions
  // of the rows above stay valid.
  std::vector<bool> kept(shown.size(), false);
  std::size_t next_wanted = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    for (std::size_t j = next_wanted; j < wanted.size(); ++j) {
      if (wanted[j].price == shown[i].price) {
        kept[i] = true;
        next_wanted = j + 1;
        break;
      }
    }
  }
  std::vector<DepthEdit> edits;
  std::vector<DepthRow> rows;
  for (std::size_t i = shown.size(); i-- > 0;) {
    if (!kept[i]) edits.push_back({static_cast<int>(i), DepthOperation::remove, shown[i]});
  }
  for (std::size_t i = 0; i < shown.size(); ++i) {
    if (kept[i]) rows.push_back(shown[i]);
  }
  // What is left is in the wanted order: walk both, updating kept rows that changed and
  // inserting the new prices where they belong.
  std::size_t at = 0;
  for (const DepthRow& row : wanted) {
    const int position = static_cast<int>(at);
    if (at < rows.size() && rows[at].price == row.price) {
      if (rows[at] != row) edits.push_back({position, DepthOperation::update, row});
    } else {
      edits.push_back({position, DepthOperation::insert, row});
      rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), row);
    }
    ++at;
  }
  return edits;
}

}  // namespace halcyx::twssim
