#!/usr/bin/env python3
"""Re-derives the DeepSeek V4.1 product memory plan from the cases a test wrote, with Python's
unbounded integers, and compares every figure and refusal text with the ones the C++ code gave.
Reads JSON lines (one case each); exits 1 naming the first disagreements."""

import json
import sys

U64 = (1 << 64) - 1

POLICIES = {
    True: dict(name="macOS", transient=3_200_000_000, minimum=3_410_000_000, floor_prompt=768, floor_new=256,
               envelope=768, max_pass=None, live_tokens=None, measured=1_100_000_000, slab_base=8,
               ladder=[8, 12, 20]),
    False: dict(name="iOS", transient=1_600_000_000, minimum=1_900_000_000, floor_prompt=512, floor_new=64,
                envelope=512, max_pass=512, live_tokens=1, measured=1_000_000_000, slab_base=8,
                ladder=[8, 12, 20]),
}


class Refusal(Exception):
    """A refusal: the message without its case prefix."""


def ratio(c, block):
    ratios = c["ratios"]
    if block < 0 or block >= len(ratios):
        raise Refusal(f"block {block} is outside 0..<{len(ratios)}")
    return ratios[block]


def size(name, value):
    if value < 0:
        raise Refusal(f"the V4.1 memory plan needs a non-negative {name}, not {value}")
    return value


def estimate(c, tokens, context, continues):
    """The stand-in pass estimate of the C++ fixture."""
    per_token = max(c["H"], 0) * 16
    per_position = max(c["IH"], 0) * 8 + 16
    window = max(c["W"], 0) * max(c["D"], 0) * 4 if continues else 0
    total = per_token * max(tokens, 0) + per_position * max(context, 0) + window
    if per_token > U64 or window > U64 or total > U64:
        raise Refusal("the test pass estimate exceeds UInt64.max")
    return total


def state(c, p, n):
    if p < 1 or n < 1:
        raise Refusal("a bounded V4.1 run needs at least one prompt token and one new token")
    positions = p + n - 1
    limit = c["maxPositions"]
    if positions > (1 << 63) - 1 or limit < 1 or positions > limit:
        raise Refusal(f"{p} + {n} - 1 positions exceed the verified V4.1 position limit {limit}")
    w_rows = size("slidingWindow", c["W"])
    h = size("attentionHeadDimension", c["D"])
    window = 2 * w_rows * h
    if window > U64:
        raise Refusal("2 x slidingWindow x attentionHeadDimension exceeds UInt64.max in the V4.1 generation state")
    d = size("indexHeadDimension", c["ID"])
    retained, replacement = 0, 0
    for block in range(c["L"]):
        r = ratio(c, block)
        big_r = big_t = window
        if r >= 1 and block in c["sources"]:
            v = -(-positions // r)
            carried = 8 * r * h if r != 1 else 0
            big_r = window + 2 * v * h + 2 * v * d + carried
            big_t = window + 2 * min(v, 256) * h + 2 * v * d + carried
            if big_r > U64 or big_t > U64:
                raise Refusal(f"the V4.1 generation state of block {block} exceeds UInt64.max")
        retained += big_r
        replacement = max(replacement, big_t)
    if retained > U64:
        raise Refusal("the V4.1 generation state exceeds UInt64.max")
    return retained, replacement


def context(c, positions, allowance):
    if positions < 0:
        raise Refusal(f"a context of {positions} positions")
    rows = 0
    for block in range(c["L"]):
        r = ratio(c, block)
        if r >= 1:
            rows = max(rows, positions // r)
    row_bytes = 4 * size("indexHeadDimension", c["ID"]) + 20 * size("indexHeadCount", c["IH"]) + 30
    if row_bytes > U64:
        raise Refusal("4 x indexHeadDimension + 20 x indexHeadCount + 30 exceeds UInt64.max in the V4.1 context transient")
    indexer = min(rows * row_bytes, U64)
    if positions == 0:
        return indexer
    retained = state(c, 1, positions)[0]
    if retained <= allowance:
        return indexer
    if indexer + retained - allowance > U64:
        raise Refusal("the V4.1 context transient exceeds UInt64.max")
    return indexer + retained - allowance


def live(c, p, stride, pol, priced):
    if not priced or pol["live_tokens"] is None:
        return 0
    if stride == 0:
        raise Refusal(f"the {pol['name']} V4.1 policy prices the routed gather separately and needs the "
                      "artifact's expert tile stride to do it")
    k = max([0] + [c["K"] for _ in range(c["L"])])
    t = max(1, min(p, pol["live_tokens"])) if p >= 1 else 1
    total = t * 3 * k * stride
    if total > U64:
        raise Refusal("the V4.1 live routed-gather operands (expertsPerToken x tile stride) exceed UInt64.max")
    return total


def plan(c, pol, budget, p, n, pool, cache, pinned, stride, host, priced, first_count=0, whole=True, fixed=0,
         search=True, later_count=0, dense=0):
    first_raw = p if whole else min(p, first_count)
    first = max(first_raw, 1)
    later = min(p, later_count)
    dense_granted = dense if pol["transient"] - pol["measured"] >= dense else 0
    retained, replacement = state(c, p, n)
    live_bytes = live(c, p, stride, pol, priced)
    ctx = context(c, p + n - 1, pol["transient"])
    total = 0
    for label, term in [("context transient", pol["transient"]), ("context transient", ctx),
                        ("generation state", retained), ("one-block state replacement", replacement),
                        ("routed-expert pool", pool), ("MLX cache", cache),
                        ("pinned deterministic weights", pinned), ("live routed-gather operands", live_bytes),
                        ("retained host buffers", host)]:
        total += term
        if total > U64:
            raise Refusal(f"V4.1 {label} makes the product memory requirement exceed UInt64.max")
    env = estimate(c, pol["envelope"], pol["envelope"], False)

    def excess(x):
        e = max(0, estimate(c, min(first, x), first, first_raw > x) - env)
        if later >= 2:
            e = max(e, max(0, estimate(c, min(later, x), p, True) - env))
        return e

    def priced_sum(e):
        if total + e > U64:
            raise Refusal("a V4.1 prefill pass makes the product memory requirement exceed UInt64.max")
        return total + e

    def fits(x):
        return budget >= max(pol["minimum"], priced_sum(excess(x)))

    widest = max(first, max(later, 0))
    if not search:
        if fixed < 1:
            raise Refusal(f"a prefill pass of {fixed} ids")
        u = min(fixed, widest)
    else:
        cap = widest if pol["max_pass"] is None else min(widest, pol["max_pass"])
        if fits(cap):
            u = cap
        elif cap < 3 or not fits(1):
            u = 1
        else:
            lo, hi = 1, cap
            while hi - lo > 1:
                mid = lo + (hi - lo) // 2
                if fits(mid):
                    lo = mid
                else:
                    hi = mid
            u = lo
    extra = excess(u)
    unpadded = priced_sum(extra)
    required = max(pol["minimum"], unpadded)
    headroom = budget - required if budget >= required else 0
    result = [budget, pol["transient"], retained, replacement, pool, cache, pinned, live_bytes, host, ctx, u, extra,
              required - unpadded, required, headroom, dense_granted]
    if budget >= required and sum(result[1:10]) + extra + (required - unpadded) + headroom != budget:
        raise Refusal("the V4.1 product memory plan does not account for the declared budget")
    return result


def fits_plan(result):
    return result[0] >= result[13]


def largest_reply(c, pol, budget, pool, cache, pinned, stride, host, priced):
    limit = c["maxPositions"]
    if limit <= 0:
        return 0

    def fits(n):
        return fits_plan(plan(c, pol, budget, 1, n, pool, cache, pinned, stride, host, priced))

    if not fits(1):
        return 0
    if fits(limit):
        return limit
    lo, hi = 1, limit
    while hi - lo > 1:
        mid = lo + (hi - lo) // 2
        if fits(mid):
            lo = mid
        else:
            hi = mid
    return lo


def slab_slots(c, pol, budget, cache, slot_bytes, host):
    def price(slots):
        value = slot_bytes * slots
        return None if value > U64 else value

    base = price(pol["slab_base"])
    if base is None:
        raise Refusal("the V4.1 expert slab's reservation exceeds UInt64.max")
    headroom = plan(c, pol, budget, pol["floor_prompt"], pol["floor_new"], base, cache, 0, 0, host, False)[14]
    chosen = pol["slab_base"]
    for count in pol["ladder"]:
        if count <= pol["slab_base"]:
            continue
        value = price(count)
        if value is None or value < base or value - base > headroom:
            break
        chosen = count
    return chosen


def longest_context(pol, budget):
    base = pol["floor_prompt"] + pol["floor_new"] - 1
    extra = (budget - pol["minimum"]) // 4638 if budget > pol["minimum"] else 0
    return min(base + extra, 1 << 20)


def per_position(c):
    def growth(n):
        retained, replacement = state(c, 1, n)
        total = retained + replacement + context(c, n, U64)
        if total > U64:
            raise Refusal("the V4.1 context transient exceeds UInt64.max")
        return total

    longer = growth(8192)
    shorter = growth(4096)
    return (longer - shorter) // 4096 if longer > shorter else 0


def outcome(compute):
    try:
        return {"value": compute()}
    except Refusal as refusal:
        return {"error": str(refusal)}


def main():
    cases = 0
    disagreements = []
    with open(sys.argv[1]) as lines:
        for line in lines:
            case = json.loads(line)
            cases += 1
            c = case["config"]
            pol = POLICIES[case["mac"]]
            (budget, p, n, pool, cache, pinned, stride, host, priced, first_count, whole, fixed, search,
             later_count, dense) = case["args"]
            ours = {
                "state": outcome(lambda: list(state(c, p, n))),
                "context": outcome(lambda: context(c, p + n - 1, 3_200_000_000)),
                "live": outcome(lambda: live(c, p, stride, pol, priced)),
                "plan": outcome(lambda: plan(c, pol, budget, p, n, pool, cache, pinned, stride, host, priced,
                                             first_count, whole, fixed, search, later_count, dense)),
                "largestReply": outcome(lambda: largest_reply(c, pol, budget, pool, cache, pinned, stride, host,
                                                              priced)),
                "slabSlots": outcome(lambda: slab_slots(c, pol, budget, cache, case["slotBytes"], host)),
                "longestContext": longest_context(pol, budget),
                "perPosition": outcome(lambda: per_position(c)),
            }
            for key, value in ours.items():
                if case[key] != value:
                    disagreements.append(f"seed {case['seed']} {key}: C++ {case[key]} Python {value}")
    for line in disagreements[:20]:
        print(line)
    print(f"{cases} cases, {len(disagreements)} disagreements")
    return 1 if disagreements else 0


if __name__ == "__main__":
    sys.exit(main())
