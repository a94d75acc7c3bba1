// Grouping of the mixed model's observations into per-group blocks.
#include "exact_group_blocks.h"

#include <cstddef>

#include "kit_group_sums.h"

namespace sylvetra {

namespace {

// Rows `members` of the column-major n x cols host matrix `values`.
Matrix gather_rows(const double* values, int n, int cols,
                   const std::vector<int>& members) {
  Matrix rows(members.size(), cols, false);
  for (int c = 0; c < cols; ++c) {
    const double* column = values + static_cast<std::size_t>(c) * n;
    for (std::size_t r = 0; r < members.size(); ++r) {
      rows(r, c) = column[members[r]];
    }
  }
  return rows;
}

// The rows x cols matrix at `values`, or its transpose.
Matrix host_matrix(const double* values, int rows, int cols, bool transpose) {
  Matrix m(transpose ? cols : rows, transpose ? rows : cols, false);
  for (int c = 0; c < cols; ++c) {
    for (int r = 0; r < rows; ++r) {
      if (transpose) {
        m(c, r) = values[r + c * rows];
      } else {
        m(r, c) = values[r + c * rows];
      }
    }
  }
  return m;
}

}  // namespace

// The sums are the shared per-group sums, which add each group's rows in
// order from 0, as the library's crossproducts and products do; but the
// library's product with a 1 x 1 operand is the bare product, and a sum
// from 0 would turn its -0 into +0. So a group of one row takes X'y and
// W'y (y is 1 x 1) and, with one covariate or one effect, X'W and W'X as
// bare products.
std::vector<GroupBlock> build_group_blocks(int n, int n_groups, int p, int q,
                                           const int* group_index,
                                           const double* response,
                                           const double* design_matrix,
                                           const double* random_design_matrix) {
  const std::size_t G = static_cast<std::size_t>(n_groups);
  const kit::GroupRows rows =
      kit::group_rows(static_cast<std::size_t>(n), G, group_index);
  const kit::GroupSums sums = kit::group_sums(
      kit::GroupData{static_cast<std::size_t>(n), static_cast<unsigned int>(p),
                     static_cast<unsigned int>(q), response, design_matrix,
                     random_design_matrix},
      group_index, G, nullptr,
      kit::kSumXtX | kit::kSumXtW | kit::kSumWtW | kit::kSumXtR |
          kit::kSumWtR,
      nullptr, 1);
  std::vector<GroupBlock> blocks(G);
  std::size_t offset = 0;
  for (std::size_t g = 0; g < G; ++g) {
    GroupBlock& block = blocks[g];
    block.members.assign(rows.members.begin() + rows.start[g],
                         rows.members.begin() + rows.start[g + 1]);
    block.offset = offset;
    offset += block.members.size();
    const std::size_t pp = static_cast<std::size_t>(p) * p;
    const std::size_t pq = static_cast<std::size_t>(p) * q;
    const std::size_t qq = static_cast<std::size_t>(q) * q;
    block.xtx = host_matrix(&sums.xtx[g * pp], p, p, false);
    block.xtw = host_matrix(&sums.xtw[g * pq], p, q, false);
    block.wtx = host_matrix(&sums.xtw[g * pq], p, q, true);
    block.xty = host_matrix(&sums.xtr[g * p], p, 1, false);
    block.wty = host_matrix(&sums.wtr[g * q], q, 1, false);
    block.wtw = host_matrix(&sums.wtw[g * qq], q, q, false);
    if (block.empty()) continue;
    block.y = gather_rows(response, n, 1, block.members);
    block.x = gather_rows(design_matrix, n, p, block.members);
    block.w = gather_rows(random_design_matrix, n, q, block.members);
    if (block.members.size() != 1) continue;
    const double y = block.y(0);
    for (int a = 0; a < p; ++a) block.xty(a) = block.x(0, a) * y;
    for (int e = 0; e < q; ++e) block.wty(e) = block.w(0, e) * y;
    if (p != 1 && q != 1) continue;
    for (int a = 0; a < p; ++a) {
      for (int e = 0; e < q; ++e) {
        block.xtw(a, e) = block.wtx(e, a) = block.x(0, a) * block.w(0, e);
      }
    }
  }
  return blocks;
}

}  // namespace sylvetra
