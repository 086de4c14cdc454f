"""Prompts of a wanted length for the terminal chat: the ids a turn's whole prompt comes to, read
from the chat's own verbose count (the chat is stopped once it has counted them), and a repeated
phrase of about a wanted number of ids."""
import re
import subprocess

MIB = 1 << 20
PHRASE = "How much memory does a long conversation need? "


def prompt_ids(chat, model, prompt):
    """The ids of one turn of `prompt` on `model`, as `chat` (the corvane-chat program) counts them."""
    process = subprocess.Popen([chat, "--model", model, "--budget", str(64 * MIB), "--anchor-seconds", "0",
                                "--prompt", prompt, "--verbose"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, errors="replace")
    seen = []
    count = None
    for line in process.stderr:
        seen.append(line)
        found = re.search(r"turn 1: (\d+) prompt ids", line)
        if found:
            count = int(found.group(1))
            break
    process.kill()
    process.wait()
    if count is None:
        raise RuntimeError("the chat counted no prompt ids: " + "".join(seen)[-2000:])
    return count


def prompt_of(chat, model, wanted):
    """"Hello there" for the shortest turns, else the phrase repeated to about `wanted` ids."""
    if wanted <= 16:
        return "Hello there"
    one = prompt_ids(chat, model, PHRASE)
    two = prompt_ids(chat, model, PHRASE * 2)
    per = max(1, two - one)
    repeats = max(1, round((wanted - (one - per)) / per))
    return (PHRASE * repeats).strip()
