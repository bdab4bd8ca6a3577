// The table of figures: how a figure, its reference and their ratio are written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace bench {

Options opt;
std::vector<Row> rows;

std::string Fmt(const char* f, double v) {
  // The result is cut at 63 characters; `f` must hold exactly one conversion, and that for a
  // double.
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// Evidence printed after the table in a full run: where the door's time goes.
std::string diagnostics;

std::string Us(double s) { return Fmt("%.0f us", s * 1e6); }

std::string NotBuilt(const std::string& why) { return "n/a (" + why + ")"; }

void AddRow(Row r) {
  // Progress goes to standard error, so standard output carries the table alone; the row is
  // printed before the move below empties it.
  std::fprintf(stderr, "  %s: %s (reference %s)\n", r.figure.c_str(), r.value.c_str(),
               r.reference.c_str());
  rows.push_back(std::move(r));
}

void AddNa(const std::string& figure, const std::string& why, const std::string& reference,
           const std::string& target) {
  AddRow({figure, NotBuilt(why), reference, "-", target, "-"});
}

std::string Ratio(double v, double ref) {
  // Written as a negation so that a NaN reference is caught along with zero and negative ones; the
  // second test catches a `v` that is NaN or infinite.
  if (!(ref > 0) || !std::isfinite(v / ref)) return "-";
  double r = v / ref;
  // Two decimals would show such a ratio as 0.00x: 0.004 becomes "4.0e-03x" instead.
  if (r < 0.01) return Fmt("%.1ex", r);
  // Decimals shrink as the ratio grows: 1.5 gives "1.50x", 12.34 gives "12.3x", 150 gives "150x".
  return r >= 100 ? Fmt("%.0fx", r) : Fmt(r >= 10 ? "%.1fx" : "%.2fx", r);
}

std::string Met(bool ok) { return ok ? "yes" : "NO"; }

// A quick run's timings are never judged: "smoke" is not the "NO" that AnyMissed looks for.
std::string Timed(bool ok) { return opt.quick ? "smoke" : Met(ok); }

bool AnyMissed() {
  return std::any_of(rows.begin(), rows.end(), [](const Row& r) { return r.met == "NO"; });
}

// `v` is already a percentage, not a fraction: 0.0005 gives "0.00050%".
std::string Pct(double v) { return v < 0.001 ? Fmt("%.5f%%", v) : Fmt("%.4f%%", v); }

std::string Ms(double s) { return Fmt("%.3f ms", s * 1e3); }

std::string MBs(double bps) { return Fmt("%.1f MB/s", bps / 1e6); }

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Nearest rank, counted from 0: for q = 0.5 and five values, ceil(2.5) - 1 = 2, the third
  // smallest.
  size_t i = static_cast<size_t>(std::ceil(q * v.size())) - 1;
  return v[std::min(i, v.size() - 1)];
}

void PrintTable() {
  const char* head[6] = {"figure", "value", "reference", "ratio", "target", "met?"};
  size_t w[6];
  for (int i = 0; i < 6; ++i) w[i] = std::strlen(head[i]);
  auto cells = [](const Row& r) {
    // Pointers into the row, not copies, in the order of `head`.
    return std::vector<const std::string*>{&r.figure, &r.value,  &r.reference,
                                           &r.ratio,  &r.target, &r.met};
  };
  for (const Row& r : rows) {
    auto c = cells(r);
    for (int i = 0; i < 6; ++i) w[i] = std::max(w[i], c[i]->size());
  }
  auto line = [&](const std::vector<std::string>& c) {
    std::string s = "|";
    // The subtraction is unsigned, so `w` must already cover every row, or the padding would wrap
    // to a huge length.
    for (int i = 0; i < 6; ++i) s += " " + c[i] + std::string(w[i] - c[i].size(), ' ') + " |";
    std::printf("%s\n", s.c_str());
  };
  line({head[0], head[1], head[2], head[3], head[4], head[5]});
  std::vector<std::string> sep;
  for (int i = 0; i < 6; ++i) sep.push_back(std::string(w[i], '-'));
  line(sep);
  for (const Row& r : rows) {
    auto c = cells(r);
    line({*c[0], *c[1], *c[2], *c[3], *c[4], *c[5]});
  }
}

}  // namespace bench
