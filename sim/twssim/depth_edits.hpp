// The gateway's side of a depth subscription: the insert/update/delete operations that turn the
// rows a client holds for one side of the book into the rows the market shows now. Pure.
#pragma once

#include <vector>

#include "market_model.hpp"

namespace halcyx::twssim {

// One row of a side: price, size and the market maker (with smart depth, the exchange).
using DepthRow = sim::market::Level;

// The operation codes of updateMktDepth / updateMktDepthL2.
enum class DepthOperation { insert = 0, update = 1, remove = 2 };

struct DepthEdit {
  int position = 0;
  DepthOperation operation = DepthOperation::insert;
  DepthRow row;  // the new row (insert, update); the removed row (remove)
  bool operator==(const DepthEdit&) const = default;
};

// Returns the operations that, applied in order as list edits (insert at a position shifts the
// rows below down, remove shifts them up), turn `shown` into `wanted`. Both are one side, best
// price first, one row per price. Rows that left the book are removed first, so the client's
// side never holds more rows than the larger of the two; unchanged rows send nothing.
[[nodiscard]] std::vector<DepthEdit> depth_edits(const std::vector<DepthRow>& shown,
                                                 const std::vector<DepthRow>& wanted);

}  // namespace halcyx::twssim
