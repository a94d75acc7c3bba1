// The per-group sums of the mixed model, formed in one place for the fast
// sampler, the exact sampler's blocks, the starting values and the priors
// of set-up, and the group effects drawn again after the chains.
//
// For a design X (n x p), a random design W (n x q) and the residuals
// r = y - X b of a reference point b (r = y without one), each group's
// X'X, X'W, W'W, X'r, W'r and r'r. Every sum starts at 0 and adds its
// group's rows in ascending row order, whatever the threads: on several,
// blocks of groups are spread over them, each group summed by one thread;
// on one, a single pass over the rows in order forms the same sums.
// Worker threads read and write plain arrays only.
#ifndef SYLVETRA_KIT_GROUP_SUMS_H
#define SYLVETRA_KIT_GROUP_SUMS_H

#include <cstddef>
#include <vector>

namespace sylvetra {
namespace kit {

// The rows of every group in ascending order: group g's are
// members[start[g]] ... members[start[g + 1] - 1]. Rows whose group index
// lies outside 0 ... n_groups - 1 are in none.
struct GroupRows {
  std::vector<std::size_t> start;
  std::vector<std::size_t> members;

  std::size_t size(std::size_t g) const { return start[g + 1] - start[g]; }
  std::size_t grouped() const { return members.size(); }
};

GroupRows group_rows(std::size_t n, std::size_t n_groups,
                     const int* group_index);

// Column-major data of n rows; design may be null when p is 0.
struct GroupData {
  std::size_t n;
  unsigned int p;
  unsigned int q;
  const double* response;
  const double* design;
  const double* random_design;
};

// The sums asked of group_sums(), or-ed together.
enum GroupSum : unsigned int {
  kSumXtX = 1u,
  kSumXtW = 2u,
  kSumWtW = 4u,
  kSumXtR = 8u,
  kSumWtR = 16u,
  kSumRtR = 32u
};

// Group after group, each column-major: xtx p x p, xtw p x q, wtw q x q,
// xtr p, wtr q, rtr 1. A sum not asked for stays empty.
struct GroupSums {
  std::vector<double> xtx;
  std::vector<double> xtw;
  std::vector<double> wtw;
  std::vector<double> xtr;
  std::vector<double> wtr;
  std::vector<double> rtr;
};

// The sums of observations 0 ... n - 1 by group_index into groups 0 ...
// n_groups - 1 (an index outside those counts in no group). `reference`
// (p doubles) gives r = y - X reference, each fitted value summed from 0
// in column order; null gives r = y. With `rows` (the groups' rows of
// group_rows()) the groups are spread over at most `threads` threads;
// without, or on one thread, one pass over the rows in order forms them.
// Both give the same bits.
GroupSums group_sums(const GroupData& data, const int* group_index,
                     std::size_t n_groups, const GroupRows* rows,
                     unsigned int which, const double* reference,
                     int threads);

}  // namespace kit
}  // namespace sylvetra

#endif  // SYLVETRA_KIT_GROUP_SUMS_H
