#!/usr/bin/env python3
"""Re-derives the DeepSeek V4 length transient and product memory plan from the configurations a
test wrote, with Python's unbounded integers, and compares every figure and refusal text with the
ones the C++ code gave. Reads JSON lines (one case each); exits 1 naming the first disagreements."""

import json
import sys

U64 = (1 << 64) - 1
I64 = (1 << 63) - 1
I64_MIN = -(1 << 63)


class Refusal(Exception):
    """A refusal: its text as what() gives it."""


def configuration(text):
    return Refusal("invalid DeepSeek V4 configuration: " + text)


def u64_add(a, b, text):
    if a + b > U64:
        raise configuration(text)
    return a + b


def dim(value):
    """A dimension computed in signed 64-bit arithmetic: outside the range is refused."""
    if value > I64 or value < I64_MIN:
        raise configuration("a length-transient dimension is negative or unrepresentable")
    return value


def product(dims):
    result = 1
    for d in dims:
        if d < 0:
            raise configuration("a length-transient dimension is negative or unrepresentable")
        result *= d
        if result > U64:
            raise configuration("the length transient exceeds UInt64.max")
    return result


def total(terms):
    s = 0
    for t in terms:
        s = u64_add(s, t, "the length transient exceeds UInt64.max")
    return s


def ratio_at(c, layer):
    if layer < 0 or layer >= c["L"] or layer >= len(c["ratios"]):
        raise configuration("layer %d is outside 0..<%d" % (layer, c["L"]))
    return c["ratios"][layer]


def ratio_set(c):
    ratios = set()
    for layer in range(max(0, c["L"])):
        r = ratio_at(c, layer)
        if r < 0:
            raise configuration("compression ratio %d is negative" % r)
        ratios.add(r)
    return sorted(ratios)


def per_token(c):
    H, M, A, D, R = c["H"], c["M"], c["A"], c["D"], c["R"]
    IH, ID, E, K, S, I = c["IH"], c["ID"], c["E"], c["K"], c["S"], c["I"]
    s = total([
        product([M, H, 4]), product([H, 6]), product([M, M, H, 4]), product([M, H, 4]),
        product([3, A, D, 4]), product([4, A, D, 4]), product([D, 4]), product([3, IH, ID, 4]),
        product([3, K, H, 4]), product([4, K, I, 4]), product([K, 8]), product([K, E, 5]),
        product([2, E, 4]), product([2, K, 8]), product([dim(M + 2), H, 4]), product([10, R, 4]),
        product([3, max(1, S), I, 4]), product([2, dim(dim(2 * D) + dim(2 * ID)), 4]),
        product([dim(D + ID), 4]),
    ])
    if s > I64:
        raise configuration("the per-token prefill transient overflows Int")
    return s


def row_sum(n, r):
    if r < 0:
        raise configuration("compression ratio %d is negative" % r)
    if r == 0 or n < r:
        return 0
    q, m = n // r, n % r

    def checked(v):
        if v > U64:
            raise configuration("the attention row sum overflows UInt64")
        return v
    blocks = checked(r * (checked(q * (q - 1)) // 2))
    tail = checked(q * (m + 1))
    return u64_add(blocks, tail, "the length transient exceeds UInt64.max")


def attended(c, r, n):
    if r < 0:
        raise configuration("compression ratio %d is negative" % r)
    w = max(0, c["W"])
    n = max(0, n)
    if n > w:
        full, ramp = (n - w) * w, w * (w + 1)
        if full > U64 or ramp > U64:
            raise configuration("the length transient exceeds UInt64.max")
        window = u64_add(full, ramp // 2, "the length transient exceeds UInt64.max")
    else:
        ramp = n * (n + 1)
        if ramp > U64:
            raise configuration("the length transient exceeds UInt64.max")
        window = ramp // 2
    if r == 0:
        return window
    if r == 4:
        T = c["T"]
        if T < 1:
            return window
        dense = dim(dim(4 * T) - 1)
        keys = u64_add(window, row_sum(min(dense, n), 4), "the length transient exceeds UInt64.max")
        if dense < n:
            keys = u64_add(keys, product([T, n - dense]), "the length transient exceeds UInt64.max")
        return keys
    return u64_add(window, row_sum(n, r), "the length transient exceeds UInt64.max")


def c_div(a, b):
    """Integer division truncating toward zero, as C++ does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def index_bytes(c, r, n):
    keys = attended(c, r, n)
    if keys >= (1 << 62):
        raise configuration("the prefill index arrays overflow UInt64")
    w = min(c["W"], n)
    if r == 0:
        return total([4 * keys, product([2, n, w, 8])])
    if r == 4:
        q = c_div(n, 4)
        return total([4 * keys, product([2, n, c["IH"], q, 4]), product([2, n, q, 4]), product([q, 8]),
                      product([2, n, dim(w + min(q, c["T"])), 8]), product([q, c["D"], 4])])
    e = c_div(n, r)
    return total([4 * keys, product([2, n, dim(w + e), 8]), product([e, c["D"], 4])])


def prefill(c, n):
    if n <= 512:
        return 0
    ratios = ratio_set(c)
    tokens = product([per_token(c), n - 512])
    growth = 0
    for r in ratios:
        at, free = index_bytes(c, r, n), index_bytes(c, r, 512)
        growth = max(growth, at - min(free, at))
    return u64_add(tokens, growth, "the length transient exceeds UInt64.max")


def keys_per_query(c, r, n):
    if r < 0:
        raise configuration("compression ratio %d is negative" % r)
    w = min(c["W"], n)
    if r == 0:
        return w
    if r == 4:
        return dim(w + min(c_div(n, 4), c["T"]))
    return dim(w + c_div(n, r))


def step_bytes(c, r, n):
    k = keys_per_query(c, r, n)
    A, D = c["A"], c["D"]
    b = total([product([2, A, k, D, 4]), product([2, k, D, 4])])
    if r >= 1:
        w = min(c["W"], n)
        b = u64_add(b, product([dim(w + c_div(n, r)), D, 4]), "the length transient exceeds UInt64.max")
    if r == 4:
        b = u64_add(b, product([2, c["IH"], c_div(n, 4), 4]), "the length transient exceeds UInt64.max")
        b = u64_add(b, product([3, c_div(n, 4), 8]), "the length transient exceeds UInt64.max")
    return b


def decode(c, n, k):
    P = n + k - 1
    if P > I64 or P < I64_MIN:
        raise configuration("the request's positions overflow Int")
    growth = 0
    if P >= 576:
        for r in ratio_set(c):
            at, free = step_bytes(c, r, P), step_bytes(c, r, 575)
            growth = max(growth, at - min(free, at))
    tail = product([2048, k - 64]) if k >= 65 else 0
    return u64_add(growth, tail, "the length transient exceeds UInt64.max")


def transient(c, n, k):
    if n < 1 or k < 1:
        raise configuration("the length transient needs a prompt and a reply of at least one token")
    return u64_add(prefill(c, n), decode(c, n, k), "the length transient exceeds UInt64.max")


def attention_bound(c, n):
    if n <= 512:
        return 0
    ratios = ratio_set(c)
    a = product([2, c["A"], c["D"], 4])
    bound = 0
    for r in ratios:
        v = a * attended(c, r, n)
        if v > U64:
            raise configuration("the prefill attention bound exceeds UInt64.max")
        bound = max(bound, v)
    return bound


# The generation state the plan prices (the retained state of every layer and the largest one).

def state_tensor(shape, label):
    b = 4
    for d in shape:
        if d < 0:
            raise configuration(label + " has a negative or unrepresentable dimension")
        b *= d
        if b > U64:
            raise configuration(label + " exceeds UInt64.max")
    return b


def position_limit(c, n, k):
    if n < 1:
        raise configuration("generation memory requires at least one prompt token")
    if k < 1:
        raise configuration("generation memory requires at least one requested output token")
    limit = n + k - 1
    if limit > I64 or limit > c["maxPositions"]:
        raise configuration("prompt and response position limit is not representable by the verified config")
    return limit


def layer_state(c, positions, layer):
    if positions < 1 or positions > c["maxPositions"]:
        raise configuration("V4 layer state position limit is outside the verified config")
    D, ID = c["D"], c["ID"]
    b = state_tensor([c["W"], D], "V4 circular attention window")
    r = ratio_at(c, layer)

    def add(shape, label):
        nonlocal b
        t = state_tensor(shape, label)
        if b + t > U64:
            raise configuration(label + " total exceeds UInt64.max")
        b += t
    if r == 0:
        return b
    if r == 128:
        add([positions // 128, D], "ratio-128 compressed KV cache")
        add([2, 128, D], "ratio-128 compressor state")
        return b
    if r == 4:
        add([positions // 4, D], "ratio-four compressed KV cache")
        add([positions // 4, ID], "ratio-four index cache")
        add([2, 4, 2, 2, D], "ratio-four main compressor state")
        add([2, 4, 2, 2, ID], "ratio-four index compressor state")
        return b
    raise Refusal("unsupported DeepSeek V4 architecture: layer %d uses unsupported compression ratio %d" % (layer, r))


def state_total(c, n, k):
    p = position_limit(c, n, k)
    s = 0
    for layer in range(c["L"]):
        t = layer_state(c, p, layer)
        if s + t > U64:
            raise configuration("V4 layer states total exceeds UInt64.max")
        s += t
    return s


def state_largest(c, n, k):
    p = position_limit(c, n, k)
    if c["L"] < 1:
        raise configuration("generation memory requires at least one model layer")
    return max(layer_state(c, p, layer) for layer in range(c["L"]))


def price(c, budget, n, k, pool, cache, pinned):
    retained = state_total(c, n, k)
    replacement = state_largest(c, n, k)
    length = transient(c, n, k)
    bound = attention_bound(c, n)
    s = 0
    for term, label in [(length, "length transient"), (1_800_000_000, "length transient"),
                        (retained, "generation state"), (replacement, "one-layer state replacement"),
                        (pool, "routed-expert pool"), (cache, "MLX cache"), (pinned, "pinned deterministic weights")]:
        if s + term > U64:
            raise configuration("V4 " + label + " makes the product memory requirement exceed UInt64.max")
        s += term
    required = max(s, 2_000_000_000)
    headroom = budget - required if budget >= required else 0
    return [budget, 1_800_000_000, length, bound, retained, replacement, pool, cache, pinned, required - s,
            required, headroom]


def fits(plan):
    return plan[0] >= plan[10]


def largest_reply(c, budget, n, pool, cache, pinned):
    limit = c["maxPositions"]
    if n <= 0 or limit < n:
        return 0
    if not fits(price(c, budget, n, 1, pool, cache, pinned)):
        return 0
    hi = limit - n + 1
    lo = 1
    while lo < hi:
        mid = lo + (hi - lo + 1) // 2
        if fits(price(c, budget, n, mid, pool, cache, pinned)):
            lo = mid
        else:
            hi = mid - 1
    return lo


def outcome(compute):
    try:
        return {"value": compute()}
    except Refusal as refusal:
        return {"error": str(refusal)}


def main(path):
    failures = []
    count = 0
    refusals = {}
    with open(path) as cases:
        for line in cases:
            case = json.loads(line)
            count += 1
            c, n, k = case["config"], case["prompt"], case["reply"]
            expected = {
                "perToken": outcome(lambda: per_token(c)),
                "transient": outcome(lambda: transient(c, n, k)),
                "bound": outcome(lambda: attention_bound(c, n)),
                "plan": outcome(lambda: price(c, case["budget"], n, k, case["pool"], case["cache"], case["pinned"])),
                "largestReply": outcome(
                    lambda: largest_reply(c, case["budget"], n, case["pool"], case["cache"], case["pinned"])),
            }
            for key, value in expected.items():
                refusals[key] = refusals.get(key, 0) + ("error" in value)
                if case[key] != value:
                    failures.append("case %d (seed %d) %s: C++ %s, Python %s" % (
                        count, case["seed"], key, json.dumps(case[key]), json.dumps(value)))
    for failure in failures[:20]:
        print(failure)
    print("refusals per figure: " + ", ".join("%s %d" % item for item in sorted(refusals.items())))
    print("%d cases, %d disagreements" % (count, len(failures)))
    return 1 if failures or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
