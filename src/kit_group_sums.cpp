// Per-group sums of the mixed model (kit_group_sums.h).
#include "kit_group_sums.h"

#include <algorithm>

#include "kit_blocks.h"

namespace sylvetra {
namespace kit {

namespace {

// Groups per block, and blocks per thread at least (a few milliseconds of
// work each on groups of tens of rows).
constexpr std::size_t kGroupsPerSumBlock = 64;
// With 64 groups to a block, 16 blocks come to 1024 groups as the least share of one thread.
constexpr std::size_t kSumBlocksPerWorker = 16;

}  // namespace

// A counting sort in two passes over group_index: count each group's rows, turn the counts into
// offsets, then place the rows. For group_index 1, 0, 1, 5 and two groups, start ends as 0, 1, 3
// and members as 1, 0, 2; row 3 is in no group.
GroupRows group_rows(std::size_t n, std::size_t n_groups,
                     const int* group_index) {
  GroupRows rows;
  rows.start.assign(n_groups + 1, 0);
  for (std::size_t j = 0; j < n; ++j) {
    const int g = group_index[j];
    // Counted one slot up, so that the running sum below turns start[g] into the number of rows in
    // the groups before g. The sign is tested before the cast, which would turn a negative index
    // into a huge one.
    if (g >= 0 && static_cast<std::size_t>(g) < n_groups) ++rows.start[g + 1];
  }
  for (std::size_t g = 0; g < n_groups; ++g) {
    rows.start[g + 1] += rows.start[g];
  }
  rows.members.resize(rows.start[n_groups]);
  // A write position per group, kept apart from start, which must still hold the offsets on
  // return.
  std::vector<std::size_t> next(rows.start.begin(), rows.start.end() - 1);
  for (std::size_t j = 0; j < n; ++j) {
    const int g = group_index[j];
    if (g >= 0 && static_cast<std::size_t>(g) < n_groups) {
      // Rows are met in ascending j, so each group's members come out ascending; group_sums()
      // relies on this to add in the same order on either path.
      rows.members[next[g]++] = j;
    }
  }
  return rows;
}

GroupSums group_sums(const GroupData& data, const int* group_index,
                     std::size_t n_groups, const GroupRows* rows,
                     unsigned int which, const double* reference,
                     int threads) {
  const std::size_t G = n_groups;
  const std::size_t n = data.n;
  const unsigned int p = data.p;
  const unsigned int q = data.q;
  const bool want_xtx = which & kSumXtX, want_xtw = which & kSumXtW,
             want_wtw = which & kSumWtW, want_xtr = which & kSumXtR,
             want_wtr = which & kSumWtR, want_rtr = which & kSumRtR;
  const bool want_r = want_xtr || want_wtr || want_rtr;
  GroupSums sums;
  // G is a std::size_t and stands first, so the whole product is formed in that type rather than
  // in unsigned int.
  if (want_xtx) sums.xtx.assign(G * p * p, 0.0);
  if (want_xtw) sums.xtw.assign(G * p * q, 0.0);
  if (want_wtw) sums.wtw.assign(G * q * q, 0.0);
  if (want_xtr) sums.xtr.assign(G * p, 0.0);
  if (want_wtr) sums.wtr.assign(G * q, 0.0);
  if (want_rtr) sums.rtr.assign(G, 0.0);
  const double* const x = data.design;
  const double* const w = data.random_design;

  // Row j's terms added to group g's sums (the lower triangles of X'X and
  // W'W).
  auto add_row = [&](std::size_t g, std::size_t j) {
    double r = 0.0;
    // The response is read only when a sum with r is asked for.
    if (want_r) {
      r = data.response[j];
      if (reference != nullptr) {
        // Summed on its own and subtracted once; taking the terms from r one by one would round
        // differently.
        double fitted = 0.0;
        for (unsigned int a = 0; a < p; ++a) {
          fitted += x[j + a * n] * reference[a];
        }
        r -= fitted;
      }
    }
    if (want_rtr) sums.rtr[g] += r * r;
    for (unsigned int a = 0; a < p; ++a) {
      const double xa = x[j + a * n];
      if (want_xtr) sums.xtr[g * p + a] += xa * r;
      if (want_xtx) {
        double* xtx = &sums.xtx[g * p * p];
        for (unsigned int c = a; c < p; ++c) {
          xtx[c + a * p] += xa * x[j + c * n];
        }
      }
      if (want_xtw) {
        double* xtw = &sums.xtw[g * p * q];
        for (unsigned int e = 0; e < q; ++e) {
          xtw[a + e * p] += xa * w[j + e * n];
        }
      }
    }
    for (unsigned int e = 0; e < q; ++e) {
      const double we = w[j + e * n];
      if (want_wtr) sums.wtr[g * q + e] += we * r;
      if (want_wtw) {
        double* wtw = &sums.wtw[g * q * q];
        for (unsigned int f = e; f < q; ++f) {
          wtw[f + e * q] += we * w[j + f * n];
        }
      }
    }
  };

  const std::size_t blocks = block_count(G, kGroupsPerSumBlock);
  const int workers =
      rows == nullptr ? 1 : worker_count(threads, blocks, kSumBlocksPerWorker);
  if (workers == 1) {
    // One pass in row order, which reads the data in the order it is held.
    for (std::size_t j = 0; j < n; ++j) {
      const int g = group_index[j];
      if (g >= 0 && static_cast<std::size_t>(g) < G) add_row(g, j);
    }
  } else {
    // A group belongs to one block only, so threads write to separate elements of the sums and
    // need no lock.
    for_each_block(blocks, workers, [&](std::size_t b) {
      // The last block may be short: with G = 100, block 1 runs from group 64 to 99, not to 127.
      const std::size_t end = std::min(G, (b + 1) * kGroupsPerSumBlock);
      for (std::size_t g = b * kGroupsPerSumBlock; g < end; ++g) {
        for (std::size_t m = rows->start[g]; m < rows->start[g + 1]; ++m) {
          add_row(g, rows->members[m]);
        }
      }
    });
  }
  // The products commute, so the upper triangles are the same sums.
  for (std::size_t g = 0; g < G; ++g) {
    if (want_xtx) {
      double* xtx = &sums.xtx[g * p * p];
      for (unsigned int a = 0; a < p; ++a) {
        for (unsigned int c = a + 1; c < p; ++c) {
          // For p = 2 this copies element 1 to element 2; add_row leaves the latter at 0.
          xtx[a + c * p] = xtx[c + a * p];
        }
      }
    }
    if (want_wtw) {
      double* wtw = &sums.wtw[g * q * q];
      for (unsigned int e = 0; e < q; ++e) {
        for (unsigned int f = e + 1; f < q; ++f) {
          wtw[e + f * q] = wtw[f + e * q];
        }
      }
    }
  }
  return sums;
}

}  // namespace kit
}  // namespace sylvetra
