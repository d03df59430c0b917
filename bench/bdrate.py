#!/usr/bin/env python3
"""Bjontegaard-delta bitrate: the average bitrate difference of TEST against ANCHOR at equal
quality, in per cent (negative: TEST needs fewer bits).

  bdrate.py [--pchip] ANCHOR TEST     each a list "kbps:psnr,kbps:psnr,..." (four points or more)
  bdrate.py --selftest

log10(rate) is fitted as a function of PSNR for each curve, by the classic cubic polynomial
(least squares; exact through four points) or, with --pchip, by piecewise cubic monotone Hermite
interpolation. Both fits are integrated over the PSNR interval the two curves share; the mean
difference d of the integrals gives 10^d - 1. Prints the figure with two decimals, or "n/a"
(exit status 1) when the curves share no PSNR interval or a curve is unusable.
"""
import math
import sys


def parse_curve(text):
    points = []
    for item in text.split(","):
        rate, psnr = item.split(":")
        points.append((float(rate), float(psnr)))
    return points


def prepare(points):
    """Points as (psnr, log10 rate), sorted by PSNR; None when unusable."""
    if len(points) < 4:
        return None
    pts = []
    for rate, psnr in points:
        if not (rate > 0 and math.isfinite(rate) and math.isfinite(psnr)):
            return None
        pts.append((psnr, math.log10(rate)))
    pts.sort()
    if any(b[0] - a[0] <= 0 for a, b in zip(pts, pts[1:])):
        return None
    return pts


def solve(a, b):
    """Gaussian elimination with partial pivoting; None when singular."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        if abs(m[p][c]) < 1e-300:
            return None
        m[c], m[p] = m[p], m[c]
        for r in range(c + 1, n):
            f = m[r][c] / m[c][c]
            for k in range(c, n + 1):
                m[r][k] -= f * m[c][k]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        x[r] = (m[r][n] - sum(m[r][k] * x[k] for k in range(r + 1, n))) / m[r][r]
    return x


def poly_integral(pts, lo, hi):
    """Integral over [lo, hi] of the least-squares cubic through pts (PSNR centred for conditioning)."""
    centre = sum(p for p, _ in pts) / len(pts)
    xs = [p - centre for p, _ in pts]
    ys = [y for _, y in pts]
    ata = [[sum(x ** (i + j) for x in xs) for j in range(4)] for i in range(4)]
    aty = [sum(y * x ** i for x, y in zip(xs, ys)) for i in range(4)]
    c = solve(ata, aty)
    if c is None:
        return None
    prim = lambda x: sum(c[i] * x ** (i + 1) / (i + 1) for i in range(4))
    return prim(hi - centre) - prim(lo - centre)


def pchip_slopes(xs, ys):
    """Fritsch-Carlson slopes with the usual three-point end conditions."""
    n = len(xs)
    h = [xs[i + 1] - xs[i] for i in range(n - 1)]
    delta = [(ys[i + 1] - ys[i]) / h[i] for i in range(n - 1)]
    d = [0.0] * n
    for i in range(1, n - 1):
        if delta[i - 1] * delta[i] > 0:
            w1, w2 = 2 * h[i] + h[i - 1], h[i] + 2 * h[i - 1]
            d[i] = (w1 + w2) / (w1 / delta[i - 1] + w2 / delta[i])

    def end(h0, h1, del0, del1):
        s = ((2 * h0 + h1) * del0 - h0 * del1) / (h0 + h1)
        if s * del0 <= 0:
            return 0.0
        if del0 * del1 <= 0 and abs(s) > abs(3 * del0):
            return 3 * del0
        return s

    d[0] = end(h[0], h[1], delta[0], delta[1])
    d[-1] = end(h[-1], h[-2], delta[-1], delta[-2])
    return d


def pchip_integral(pts, lo, hi):
    """Integral over [lo, hi] (inside the points' range) of the piecewise cubic Hermite fit."""
    xs = [p for p, _ in pts]
    ys = [y for _, y in pts]
    d = pchip_slopes(xs, ys)
    total = 0.0
    for i in range(len(xs) - 1):
        a, b = max(lo, xs[i]), min(hi, xs[i + 1])
        if b <= a:
            continue
        h = xs[i + 1] - xs[i]
        delta = (ys[i + 1] - ys[i]) / h
        # y(t) = y0 + d0 t + c2 t^2 + c3 t^3 with t = x - x0
        c2 = (3 * delta - 2 * d[i] - d[i + 1]) / h
        c3 = (d[i] + d[i + 1] - 2 * delta) / (h * h)
        prim = lambda t: ys[i] * t + d[i] * t * t / 2 + c2 * t ** 3 / 3 + c3 * t ** 4 / 4
        total += prim(b - xs[i]) - prim(a - xs[i])
    return total


def bd_rate(anchor, test, pchip=False):
    """BD-rate of test against anchor in per cent, or None."""
    a, t = prepare(anchor), prepare(test)
    if a is None or t is None:
        return None
    lo = max(a[0][0], t[0][0])
    hi = min(a[-1][0], t[-1][0])
    if hi <= lo:
        return None
    for name, pts in (("anchor", a), ("test", t)):
        if any(q[1] <= p[1] for p, q in zip(pts, pts[1:])):
            print(f"bdrate.py: warning: the {name} curve's rate does not rise with its PSNR; the fit is unreliable",
                  file=sys.stderr)
    integral = pchip_integral if pchip else poly_integral
    ia, it = integral(a, lo, hi), integral(t, lo, hi)
    if ia is None or it is None:
        return None
    return (10 ** ((it - ia) / (hi - lo)) - 1) * 100


def selftest():
    failures = passes = 0

    def check(name, got, want, tol=1e-6):
        nonlocal failures, passes
        ok = (got is None and want is None) or (got is not None and want is not None and abs(got - want) <= tol)
        print(f"{'ok  ' if ok else 'FAIL'} {name}: got {got}, want {want}")
        failures += not ok
        passes += ok

    # A curve against itself with every rate scaled by 0.8: exactly -20 %, whatever the fit.
    base = [(2480.0, 36.05), (4590.0, 38.61), (9480.0, 40.04), (1360.0, 34.28)]
    scaled = [(r * 0.8, p) for r, p in base]
    for pchip in (False, True):
        check(f"scaled rates, pchip={pchip}", bd_rate(base, scaled, pchip), -20.0)
        check(f"reverse of scaled, pchip={pchip}", bd_rate(scaled, base, pchip), 25.0)
    # Straight lines in log-rate: anchor log10 R = 2 + 0.1 (D - 30) at D = 30, 33, 36, 39; the test
    # adds (D - 35) / 100 and is sampled at D = 32, 35, 38, 41. Shared interval [32, 39], mean
    # difference 0.005: 10^0.005 - 1. Both fits are exact on straight lines.
    anchor = [(10 ** (2 + 0.1 * (d - 30)), d) for d in (30, 33, 36, 39)]
    test = [(10 ** (2 + 0.1 * (d - 30) + (d - 35) / 100), d) for d in (32, 35, 38, 41)]
    for pchip in (False, True):
        check(f"partial overlap, pchip={pchip}", bd_rate(anchor, test, pchip), (10 ** 0.005 - 1) * 100)
    # A true cubic difference, which the polynomial fit reproduces exactly: test = anchor
    # - 0.001 (D - 30)^3 on D = 30..36, mean difference -0.001 * 6^4 / 4 / 6 = -0.054.
    anchor = [(10 ** (2 + 0.1 * (d - 30)), d) for d in (30, 32, 34, 36)]
    test = [(10 ** (2 + 0.1 * (d - 30) - 0.001 * (d - 30) ** 3), d) for d in (30, 32, 34, 36)]
    check("cubic difference, polynomial", bd_rate(anchor, test), (10 ** -0.054 - 1) * 100)
    # The piecewise fit of the same data stays near the exact figure.
    check("cubic difference, pchip near", bd_rate(anchor, test, True), (10 ** -0.054 - 1) * 100, 0.5)
    # Unusable inputs.
    check("no shared interval", bd_rate(anchor, [(r, p + 10) for r, p in anchor]), None)
    check("three points", bd_rate(anchor[:3], anchor[:3]), None)
    check("repeated PSNR", bd_rate(anchor, [(100, 30), (200, 30), (300, 32), (400, 33)]), None)
    check("zero rate", bd_rate(anchor, [(0, 30), (200, 31), (300, 32), (400, 33)]), None)
    check("nan PSNR", bd_rate(anchor, [(100, float("nan")), (200, 31), (300, 32), (400, 33)]), None)
    print(f"{passes} passed, {failures} failed")
    return 1 if failures else 0


def main(argv):
    if argv == ["--selftest"]:
        return selftest()
    pchip = bool(argv) and argv[0] == "--pchip"
    if pchip:
        argv = argv[1:]
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        anchor, test = parse_curve(argv[0]), parse_curve(argv[1])
    except ValueError:
        print("bdrate.py: a curve is \"kbps:psnr,kbps:psnr,...\"", file=sys.stderr)
        return 2
    r = bd_rate(anchor, test, pchip)
    if r is None:
        print("n/a")
        return 1
    print(f"{r:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
