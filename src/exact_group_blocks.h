// Observations of the mixed model gathered group by group, with the
// cross-products that stay fixed for the whole run.
#ifndef SYLVETRA_EXACT_GROUP_BLOCKS_H
#define SYLVETRA_EXACT_GROUP_BLOCKS_H

#include <cstddef>
#include <vector>

#include "sylvetra.h"

namespace sylvetra {

// One group's rows of the response (y), the design (X) and the random
// design (W), in ascending observation order, and their products. A group
// without members keeps y, X and W null (the library cannot hold a matrix
// of zero rows); its products are zero matrices of their sizes.
struct GroupBlock {
  std::vector<int> members;
  // Position of the block's first row among the grouped rows of all
  // blocks, laid end to end in block order.
  std::size_t offset = 0;
  Matrix y;    // n_g x 1
  Matrix x;    // n_g x p
  Matrix w;    // n_g x q
  Matrix xtx;  // p x p
  Matrix xtw;  // p x q
  Matrix wtx;  // q x p
  Matrix xty;  // p x 1
  Matrix wty;  // q x 1
  Matrix wtw;  // q x q, crossprod(W)

  bool empty() const { return members.empty(); }
};

// Groups observations 0 ... n-1 by group_index into blocks 0 ... G-1.
// Observations whose index lies outside 0 ... G-1 join no block.
std::vector<GroupBlock> build_group_blocks(int n, int n_groups, int p, int q,
                                           const int* group_index,
                                           const double* response,
                                           const double* design_matrix,
                                           const double* random_design_matrix);

}  // namespace sylvetra

#endif  // SYLVETRA_EXACT_GROUP_BLOCKS_H
