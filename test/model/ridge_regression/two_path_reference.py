"""Writes two_path_reference.h: the leave-one-out criterion of the 50 x 48
graded design with an unpenalized intercept of shared_penalty_objective_test.cc
along λ_j = λ, with its first and second derivatives, in 60-digit arithmetic
on the exact doubles of the design.

The designs are rebuilt here bit for bit as the test builds them
(std::mt19937_64, libstdc++'s polar normal_distribution over
generate_canonical, and the same double operations with the same libm); a
fingerprint of their bits goes with the numbers, so that the test sees when
it holds another design.

Beside each value the header holds what fixes the tolerances:
- S, the sum of the magnitudes of the terms that V, V' and V'' add up over
  the samples (|V'| is S/410 at λ = 0.02); e'' in the terms of V'' is itself
  four quotients that cancel, and their magnitudes count in its S;
- κ, the 2-norm condition of [X; λJ]: a backward stable QR of X moves the
  smoother by about ε κ relative, so ε κ S is the floor of a path that works
  from R.

    python3 -m venv /tmp/venv && /tmp/venv/bin/pip install mpmath numpy
    /tmp/venv/bin/python two_path_reference.py > two_path_reference.h
"""

import math
import sys

import mpmath
import numpy as np

mp = mpmath.mp
mp.dps = 60

MASK = (1 << 64) - 1


class Mt19937_64:
    """std::mt19937_64."""

    def __init__(self, seed):
        self.state = [0] * 312
        self.state[0] = seed & MASK
        for i in range(1, 312):
            previous = self.state[i - 1]
            self.state[i] = (6364136223846793005 * (previous ^ (previous >> 62)) + i) & MASK
        self.index = 312

    def twist(self):
        upper, lower = 0xFFFFFFFF80000000, 0x7FFFFFFF
        s = self.state
        for i in range(312):
            y = (s[i] & upper) | (s[(i + 1) % 312] & lower)
            s[i] = s[(i + 156) % 312] ^ (y >> 1) ^ (0xB5026F5AA96619E9 if y & 1 else 0)
        self.index = 0

    def __call__(self):
        if self.index >= 312:
            self.twist()
        y = self.state[self.index]
        self.index += 1
        y ^= (y >> 29) & 0x5555555555555555
        y ^= (y << 17) & 0x71D67FFFEDA60000
        y ^= (y << 37) & 0xFFF7EEE000000000
        y ^= y >> 43
        return y & MASK


class Normal:
    """libstdc++'s std::normal_distribution<double>(0, 1): Marsaglia's polar
    method over generate_canonical<double, 53>, one 64-bit draw each."""

    def __init__(self, engine):
        self.engine = engine
        self.saved = None

    def uniform(self):
        u = float(self.engine()) / 18446744073709551616.0
        return u if u < 1.0 else math.nextafter(1.0, 0.0)

    def __call__(self):
        if self.saved is not None:
            value, self.saved = self.saved, None
            return value
        while True:
            x = 2.0 * self.uniform() - 1.0
            y = 2.0 * self.uniform() - 1.0
            r2 = x * x + y * y
            if not (r2 > 1.0 or r2 == 0.0):
                break
        mult = math.sqrt(-2.0 * math.log(r2) / r2)
        self.saved = x * mult
        return y * mult


def make_problem(n, p, intercept, seed):
    """ridge_test_support.h's make_problem: design[j][i] (columns), target[i]."""
    normal = Normal(Mt19937_64(seed))
    features = p - 1 if intercept else p
    design = [[0.0] * n for _ in range(p)]
    for j in range(features):
        for i in range(n):
            design[j][i] = normal()
    if intercept:
        for i in range(n):
            design[p - 1][i] = 1.0 / math.sqrt(float(n))
    truth = [normal() for _ in range(p)]
    target = []
    for i in range(n):
        y = 0.5 * normal()
        for j in range(p):
            y += design[j][i] * truth[j]
        target.append(y)
    return design, target


def make_design(design_kind, intercept_kind, n, p):
    """shared_penalty_objective_test.cc's make_design."""
    intercept = intercept_kind != "none"
    design, target = make_problem(n, p, intercept, 90 + p)
    x = design
    features = p - 1 if intercept else p
    if design_kind == "graded":
        for j in range(features):
            scale = math.pow(1e-2, float(j) / float(features - 1))
            for i in range(n):
                x[j][i] *= scale
        for i in range(n):
            x[1][i] = x[0][i] + 1e-2 * x[1][i]
    elif design_kind == "centred_scaled":
        for j in range(features):
            mean = 0.0
            for i in range(n):
                mean += x[j][i] / float(n)
            norm = 0.0
            for i in range(n):
                x[j][i] -= mean
                norm += x[j][i] * x[j][i]
            root = math.sqrt(norm)
            for i in range(n):
                x[j][i] /= root
    elif design_kind == "nearly_singular":
        for i in range(n):
            x[1][i] = x[0][i] * (1.0 + 1e-9 * float(i % 3))
    if intercept and design_kind != "centred_scaled":
        for i in range(n):
            x[0][i] += 0.7
    return x, target


def bits(value):
    return int(np.float64(value).view(np.uint64))


def fingerprint(design, target):
    """The sum mod 2⁶⁴ of (position + 1) times the bits of every entry, the
    design column by column, then the target."""
    total = 0
    position = 0
    for column in design:
        for value in column:
            position += 1
            total = (total + position * bits(value)) & MASK
    for value in target:
        position += 1
        total = (total + position * bits(value)) & MASK
    return total


def cholesky(a):
    p = len(a)
    l = [[mp.zero] * p for _ in range(p)]
    for j in range(p):
        s = a[j][j] - mpmath.fsum(l[j][t] ** 2 for t in range(j))
        l[j][j] = mpmath.sqrt(s)
        for i in range(j + 1, p):
            l[i][j] = (a[i][j] - mpmath.fsum(l[i][t] * l[j][t] for t in range(j))) / l[j][j]
    return l


def solve(l, b):
    """A⁻¹ b for A = L Lᵀ, b a list of p entries."""
    p = len(l)
    y = [mp.zero] * p
    for i in range(p):
        y[i] = (b[i] - mpmath.fsum(l[i][t] * y[t] for t in range(i))) / l[i][i]
    x = [mp.zero] * p
    for i in reversed(range(p)):
        x[i] = (y[i] - mpmath.fsum(l[t][i] * x[t] for t in range(i + 1, p))) / l[i][i]
    return x


class Smoother:
    """Per sample i: the residual r_i = y_i - ŷ_i, the leverage h_i and their
    first two derivatives in λ, with A = XᵀX + λ²J, H = X A⁻¹ Xᵀ,
      A⁻¹' = -2λ A⁻¹JA⁻¹,  A⁻¹'' = -2 A⁻¹JA⁻¹ + 8λ² A⁻¹JA⁻¹JA⁻¹."""

    def __init__(self, x, y, gram, xty, k, lam):
        n, p = len(y), len(x)
        a = [row[:] for row in gram]
        for j in range(k):
            a[j][j] += lam * lam
        l = cholesky(a)
        j_of = lambda v: [v[t] if t < k else mp.zero for t in range(p)]
        beta = solve(l, xty)
        s_j_beta = solve(l, j_of(beta))
        s_j_s_j_beta = solve(l, j_of(s_j_beta))
        beta1 = [-2 * lam * v for v in s_j_beta]
        beta2 = [-2 * u + 8 * lam * lam * v for u, v in zip(s_j_beta, s_j_s_j_beta)]
        self.r = [[], [], []]
        self.h = [[], [], []]
        for i in range(n):
            row = [x[j][i] for j in range(p)]
            b = solve(l, row)  # A⁻¹ X_i
            jb = j_of(b)
            c = solve(l, jb)  # A⁻¹ J A⁻¹ X_i
            h = mpmath.fsum(u * v for u, v in zip(row, b))
            jbb = mpmath.fsum(v * v for v in jb)
            h1 = -2 * lam * jbb
            h2 = -2 * jbb + 8 * lam * lam * mpmath.fsum(u * v for u, v in zip(jb, c))
            fit = [mpmath.fsum(u * v for u, v in zip(row, w)) for w in (beta, beta1, beta2)]
            self.r[0].append(y[i] - fit[0])
            self.r[1].append(-fit[1])
            self.r[2].append(-fit[2])
            for order, value in enumerate((h, h1, h2)):
                self.h[order].append(value)


def quotient_derivatives(r, d):
    """e = r/d and its two derivatives from those of r and d."""
    e0 = r[0] / d[0]
    e1 = r[1] / d[0] - r[0] * d[1] / d[0] ** 2
    e2 = (r[2] / d[0] - 2 * r[1] * d[1] / d[0] ** 2 - r[0] * d[2] / d[0] ** 2 +
          2 * r[0] * d[1] ** 2 / d[0] ** 3)
    return e0, e1, e2


def loocv(smoother):
    """V = Σ e_i², V' = Σ 2e_ie_i', V'' = Σ 2(e_i'² + e_ie_i''), e_i = r_i/(1 - h_i),
    and the sums of the magnitudes of their terms (for V'', of the pieces of
    e_i'')."""
    values = [mp.zero] * 3
    scales = [mp.zero] * 3
    for i in range(len(smoother.r[0])):
        r = [smoother.r[o][i] for o in range(3)]
        d = [1 - smoother.h[0][i], -smoother.h[1][i], -smoother.h[2][i]]
        e0, e1, e2 = quotient_derivatives(r, d)
        pieces2 = (abs(r[2] / d[0]) + abs(2 * r[1] * d[1] / d[0] ** 2) +
                   abs(r[0] * d[2] / d[0] ** 2) + abs(2 * r[0] * d[1] ** 2 / d[0] ** 3))
        terms = (e0 * e0, 2 * e0 * e1, 2 * (e1 * e1 + e0 * e2))
        magnitudes = (e0 * e0, abs(2 * e0 * e1), 2 * (e1 * e1 + abs(e0) * pieces2))
        for o in range(3):
            values[o] += terms[o]
            scales[o] += magnitudes[o]
    return values, scales


def condition(x, k, lam):
    """The 2-norm condition of [X; λJ]: the square root of that of XᵀX + λ²J."""
    p = len(x)
    stacked = np.vstack([np.array(x).T, np.diag([abs(lam) if j < k else 0.0 for j in range(p)])])
    s = np.linalg.svd(stacked, compute_uv=False)
    return s[0] / s[-1]


LAMBDAS = (-0.3, 0.02, 0.05, 0.7, 3.0, 40.0)
DESIGN, INTERCEPT, N, P = "graded", "unpenalized", 50, 48


def main():
    out = sys.stdout
    out.write("// Generated by two_path_reference.py (60-digit arithmetic on the design's\n"
              "// doubles); do not edit.\n#pragma once\n\n#include <cstdint>\n\n"
              "namespace norla::model::ridge_regression_detail::testing {\n\n"
              f"// The leave-one-out criterion of the {DESIGN} design with an {INTERCEPT}\n"
              "// intercept along λ_j = λ.\n"
              "struct two_path_reference {\n"
              "  int n, p;\n"
              "  std::uint64_t fingerprint;  // of the design's and target's bits\n"
              "  double lambda;\n"
              "  double value[3];  // V, V', V''\n"
              "  double scale[3];  // S: the sum of the magnitudes of their terms\n"
              "  double condition;  // κ([X; λJ])\n};\n\n"
              "inline constexpr two_path_reference two_path_references[] = {\n")
    x, y = make_design(DESIGN, INTERCEPT, N, P)
    mark = f"{fingerprint(x, y)}u"
    k = P - 1 if INTERCEPT == "unpenalized" else P
    xm = [[mpmath.mpf(v) for v in column] for column in x]
    ym = [mpmath.mpf(v) for v in y]
    gram = [[mpmath.fsum(u * v for u, v in zip(xm[a], xm[b])) for b in range(P)]
            for a in range(P)]
    xty = [mpmath.fsum(u * v for u, v in zip(xm[a], ym)) for a in range(P)]
    for lam in LAMBDAS:
        values, scales = loocv(Smoother(xm, ym, gram, xty, k, mpmath.mpf(lam)))
        v = ", ".join(mpmath.nstr(t, 20, min_fixed=1, max_fixed=0) for t in values)
        s = ", ".join(mpmath.nstr(t, 6, min_fixed=1, max_fixed=0) for t in scales)
        out.write(f"    {{{N}, {P}, {mark}, {lam!r},\n     {{{v}}},\n"
                  f"     {{{s}}}, {condition(x, k, lam):.6g}}},\n")
    out.write("};\n\n}  // namespace norla::model::ridge_regression_detail::testing\n")


if __name__ == "__main__":
    main()
