// Comparison stage 5: a shortest edit script over the kept lines, by the linear-space
// divide-and-conquer form of E. W. Myers, "An O(ND) Difference Algorithm and Its Variations",
// Algorithmica 1(2), 1986, pp. 251-266 (section 4b: find the middle snake, recurse on both
// sides), with a cost limit that settles for a good split on large differences.
#include <climits>

#include "compare/diff_stages.h"

namespace compare::diff {

namespace {

// Below this many bisection steps the search always finishes exactly; small differences are
// always minimal.
constexpr int kMinimumCostLimit = 256;

class Aligner {
 public:
  explicit Aligner(DiffWork& work)
      : left_(work.text[0]),
        right_(work.text[1]),
        xc_(left_.keptClass.data()),
        yc_(right_.keptClass.data()),
        diagonals_(static_cast<std::size_t>(left_.keptLines + right_.keptLines + 3)),
        forwardStore_(diagonals_),
        backwardStore_(diagonals_),
        // Both vectors are indexed by diagonal k = x - y, from -(keptRight + 1) to keptLeft + 1.
        forward_(forwardStore_.data() + right_.keptLines + 1),
        backward_(backwardStore_.data() + right_.keptLines + 1),
        costLimit_(CostLimitFor(left_.keptLines + right_.keptLines)) {}

  void run(bool exact) { alignRange(0, left_.keptLines, 0, right_.keptLines, exact); }

 private:
  // Grows with the square root of the input: about sqrt(n) steps before giving up.
  static int CostLimitFor(int keptTotal) {
    int limit = 1;
    for (int t = keptTotal; (t >>= 2) > 0;) limit <<= 1;
    return limit < kMinimumCostLimit ? kMinimumCostLimit : limit;
  }

  void alignRange(int xlo, int xhi, int ylo, int yhi, bool exact) {
    // The upper part recurses; the lower part loops, so the depth follows the upper splits only.
    for (;;) {
      while (xlo < xhi && ylo < yhi && xc_[xlo] == yc_[ylo]) ++xlo, ++ylo;
      while (xlo < xhi && ylo < yhi && xc_[xhi - 1] == yc_[yhi - 1]) --xhi, --yhi;
      if (xlo == xhi) {
        for (int y = ylo; y < yhi; ++y) right_.changed()[right_.keptIndex[y]] = 1;
        return;
      }
      if (ylo == yhi) {
        for (int x = xlo; x < xhi; ++x) left_.changed()[left_.keptIndex[x]] = 1;
        return;
      }
      const Partition split = bisectRange(xlo, xhi, ylo, yhi, exact);
      alignRange(xlo, split.splitLeft, ylo, split.splitRight, split.loExact);
      xlo = split.splitLeft;
      ylo = split.splitRight;
      exact = split.hiExact;
    }
  }

  Partition bisectRange(int xlo, int xhi, int ylo, int yhi, bool exact) {
    int* F = forward_;
    int* B = backward_;
    const int dmin = xlo - yhi;
    const int dmax = xhi - ylo;
    const int fmid = xlo - ylo;
    const int bmid = xhi - yhi;
    int fmin = fmid, fmax = fmid;
    int bmin = bmid, bmax = bmid;
    const bool odd = ((fmid - bmid) & 1) != 0;
    F[fmid] = xlo;
    B[bmid] = xhi;

    for (int cost = 1;; ++cost) {
      if (fmin > dmin) {
        F[--fmin - 1] = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        F[++fmax + 1] = -1;
      } else {
        --fmax;
      }
      for (int d = fmax; d >= fmin; d -= 2) {
        int x = F[d - 1] >= F[d + 1] ? F[d - 1] + 1 : F[d + 1];
        int y = x - d;
        while (x < xhi && y < yhi && xc_[x] == yc_[y]) ++x, ++y;
        F[d] = x;
        if (odd && bmin <= d && d <= bmax && B[d] <= x) return {x, y, true, true};
      }

      if (bmin > dmin) {
        B[--bmin - 1] = INT_MAX;
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        B[++bmax + 1] = INT_MAX;
      } else {
        --bmax;
      }
      for (int d = bmax; d >= bmin; d -= 2) {
        int x = B[d - 1] < B[d + 1] ? B[d - 1] : B[d + 1] - 1;
        int y = x - d;
        while (x > xlo && y > ylo && xc_[x - 1] == yc_[y - 1]) --x, --y;
        B[d] = x;
        if (!odd && fmin <= d && d <= fmax && x <= F[d]) return {x, y, true, true};
      }

      if (!exact && cost >= costLimit_) return giveUp(xlo, xhi, ylo, yhi, fmin, fmax, bmin, bmax);
    }
  }

  // The furthest-reaching forward or backward path so far, whichever got further from its
  // corner; only the side it came from is known to be minimal.
  Partition giveUp(int xlo, int xhi, int ylo, int yhi, int fmin, int fmax, int bmin, int bmax) {
    const int* F = forward_;
    const int* B = backward_;
    long fbest = -1;
    int fx = 0;
    for (int d = fmax; d >= fmin; d -= 2) {
      int x = F[d] < xhi ? F[d] : xhi;
      int y = x - d;
      if (y > yhi) x = yhi + d, y = yhi;
      if (fbest < static_cast<long>(x) + y) fbest = static_cast<long>(x) + y, fx = x;
    }
    long bbest = LONG_MAX;
    int bx = 0;
    for (int d = bmax; d >= bmin; d -= 2) {
      int x = B[d] > xlo ? B[d] : xlo;
      int y = x - d;
      if (y < ylo) x = ylo + d, y = ylo;
      if (static_cast<long>(x) + y < bbest) bbest = static_cast<long>(x) + y, bx = x;
    }
    if ((static_cast<long>(xhi) + yhi) - bbest < fbest - (static_cast<long>(xlo) + ylo)) {
      return {fx, static_cast<int>(fbest - fx), true, false};
    }
    return {bx, static_cast<int>(bbest - bx), false, true};
  }

  LoadedText& left_;
  LoadedText& right_;
  const int* xc_;
  const int* yc_;
  std::size_t diagonals_;
  std::vector<int> forwardStore_;
  std::vector<int> backwardStore_;
  int* forward_;
  int* backward_;
  int costLimit_;
};

}  // namespace

void alignKeptLines(DiffWork& work) {
  Aligner(work).run(work.exactMode);
}

}  // namespace compare::diff
