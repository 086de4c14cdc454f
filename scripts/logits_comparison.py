"""The logits comparison the chat reference checks share.

A turn's runner logits (corvane-chat --logits-dump: float32, little-endian, pass after pass) are
held to the family's reference teacher-forced over the same ids (float64, step after step): at each
pass the largest difference over the vocabulary, as a share of the reference's largest logit
magnitude at that pass, must stay within the family's tolerance. The runner's id at a pass may
differ from the reference's first largest logit only where the reference's own margin between them
is below twice that tolerance (then the runner's rounding may pick either): a runner within the
tolerance cannot choose otherwise, so a wider gap means a fault, not rounding.
"""
import array
import math
import sys


def float32_passes(path, vocabulary):
    """The passes of a runner dump, each a float32 array of `vocabulary` values."""
    values = array.array("f")
    with open(path, "rb") as dump:
        values.frombytes(dump.read())
    if sys.byteorder != "little":
        values.byteswap()
    if vocabulary < 1 or len(values) % vocabulary:
        raise ValueError(f"{path}: {len(values)} values are not whole passes of {vocabulary}")
    return [values[i:i + vocabulary] for i in range(0, len(values), vocabulary)]


def float64_passes(path, vocabulary):
    """The steps of a reference's binary logits file (float64, little-endian)."""
    values = array.array("d")
    with open(path, "rb") as dump:
        values.frombytes(dump.read())
    if sys.byteorder != "little":
        values.byteswap()
    if vocabulary < 1 or len(values) % vocabulary:
        raise ValueError(f"{path}: {len(values)} values are not whole steps of {vocabulary}")
    return [values[i:i + vocabulary] for i in range(0, len(values), vocabulary)]


def first_largest(values):
    """The first index of the largest value."""
    return max(range(len(values)), key=values.__getitem__)


def bfloat16_step(magnitude):
    """The spacing of bfloat16 values (7 stored mantissa bits) at `magnitude`."""
    if magnitude == 0:
        return 0.0
    return 2.0 ** (math.floor(math.log2(abs(magnitude))) - 7)


class PassVerdict:
    def __init__(self, index, difference, runner_id, reference_id, margin, scale):
        self.index = index
        self.difference = difference      # largest |runner − reference| over the largest |reference|
        self.runner_id = runner_id        # the id the runner chose (fed next)
        self.reference_id = reference_id  # the reference's first largest logit
        self.margin = margin              # reference logit of its id minus that of the runner's, over scale
        self.scale = scale                # the reference's largest |logit|


def compare_turn(runner, reference, generated):
    """One verdict per pass of a teacher-forced turn: runner and reference logits per pass, and the
    ids the runner generated (pass k chose generated[k])."""
    if len(runner) != len(generated) or len(reference) != len(generated):
        raise ValueError(f"{len(runner)} runner passes and {len(reference)} reference steps for "
                         f"{len(generated)} generated ids")
    verdicts = []
    for index, (mine, exact, chosen) in enumerate(zip(runner, reference, generated)):
        scale = max(map(abs, exact)) or 1.0
        difference = max(map(lambda a, b: abs(a - b), mine, exact)) / scale
        top = first_largest(exact)
        verdicts.append(PassVerdict(index, difference, chosen, top, (exact[top] - exact[chosen]) / scale, scale))
    return verdicts


def judge(verdicts, tolerance):
    """Whether every pass is within the tolerance and every id differing from the reference's sits
    where the reference's margin is below twice the tolerance."""
    return all(v.difference <= tolerance and (v.runner_id == v.reference_id or v.margin < 2 * tolerance)
               for v in verdicts)


def describe(verdicts, tolerance):
    worst = max(v.difference for v in verdicts)
    differing = [v for v in verdicts if v.runner_id != v.reference_id]
    text = f"{len(verdicts)} passes, largest difference {worst:.2e} of the largest logit (tolerance {tolerance:g})"
    if differing:
        text += "; ids differing from the reference's at " + ", ".join(
            f"pass {v.index} (reference margin {v.margin:.2e}, {v.margin * v.scale / bfloat16_step(v.scale):.2f} "
            f"bfloat16 steps)" for v in differing)
    return text
