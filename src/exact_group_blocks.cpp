// Grouping of the mixed model's observations into per-group blocks.
#include "exact_group_blocks.h"

#include <cstddef>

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

void fill_block(GroupBlock& block, int n, int p, int q,
                const double* response, const double* design_matrix,
                const double* random_design_matrix) {
  if (block.empty()) {
    block.xtx = Matrix(p, p, true, 0.0);
    block.xtw = Matrix(p, q, true, 0.0);
    block.wtx = Matrix(q, p, true, 0.0);
    block.xty = Matrix(p, 1, true, 0.0);
    block.wty = Matrix(q, 1, true, 0.0);
    block.wtw = Matrix(q, q, true, 0.0);
    return;
  }
  block.y = gather_rows(response, n, 1, block.members);
  block.x = gather_rows(design_matrix, n, p, block.members);
  block.w = gather_rows(random_design_matrix, n, q, block.members);
  const Matrix xt = scythe::t(block.x);
  const Matrix wt = scythe::t(block.w);
  block.xtx = scythe::crossprod(block.x);
  block.xtw = xt * block.w;
  block.wtx = wt * block.x;
  block.xty = xt * block.y;
  block.wty = wt * block.y;
  block.wtw = scythe::crossprod(block.w);
}

}  // namespace

std::vector<GroupBlock> build_group_blocks(int n, int n_groups, int p, int q,
                                           const int* group_index,
                                           const double* response,
                                           const double* design_matrix,
                                           const double* random_design_matrix) {
  std::vector<GroupBlock> blocks(n_groups);
  // One ascending pass keeps every member list in observation order.
  for (int j = 0; j < n; ++j) {
    const int g = group_index[j];
    if (g >= 0 && g < n_groups) blocks[g].members.push_back(j);
  }
  std::size_t offset = 0;
  for (GroupBlock& block : blocks) {
    block.offset = offset;
    offset += block.members.size();
    fill_block(block, n, p, q, response, design_matrix, random_design_matrix);
  }
  return blocks;
}

}  // namespace sylvetra
