// The cells a list shows, by row: the queries a table and a collection answer alike.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace platform::ui {

struct IndexPath {
  long section = 0;
  long row = 0;
  bool operator==(const IndexPath&) const = default;
  auto operator<=>(const IndexPath&) const = default;
};

template <class Cell>
class VisibleCells : public std::map<long, std::shared_ptr<Cell>> {
 public:
  // In ascending row order.
  std::vector<std::shared_ptr<Cell>> cells() const {
    std::vector<std::shared_ptr<Cell>> out;
    for (const auto& [row, cell] : *this) out.push_back(cell);
    return out;
  }
  std::vector<IndexPath> indexPaths() const {
    std::vector<IndexPath> out;
    for (const auto& [row, cell] : *this) out.push_back({0, row});
    return out;
  }
  std::shared_ptr<Cell> cellAt(IndexPath ip) const {
    auto it = this->find(ip.row);
    return it == this->end() ? nullptr : it->second;
  }
  std::optional<IndexPath> indexOf(const Cell& cell) const {
    for (const auto& [row, c] : *this) {
      if (c.get() == &cell) return IndexPath{0, row};
    }
    return std::nullopt;
  }
};

}  // namespace platform::ui
