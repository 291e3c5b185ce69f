#!/usr/bin/python3
"""Solves the proof of work rcbc-serve asks for before a game, when the
organisers have turned it on; needs only Python 3 (python3-gmpy2, where
installed, makes it several times faster).

  python3 pow.py solve s.AAAB.xxxxxxxxxxxxxxxxxxxxxxxx  # prints the answer
  python3 pow.py ask 1337                               # makes a challenge
  python3 pow.py check CHALLENGE ANSWER                 # exit status 0 if it solves it

The scheme: modulo p = 2^1279 - 1, starting from the challenge's x, repeat
d times "x <- x^((p+1)/4) mod p, then flip the lowest bit"; the answer y is
checked by d rounds of "y <- (y with its lowest bit flipped)^2 mod p", which
must end at x or p - x. A challenge is "s.", d, "." and x; an answer is "s."
and y. A number is written as the base64 of its big-endian bytes,
(bit length // 24) * 3 + 3 of them.
"""

import base64
import secrets
import sys

try:
    import gmpy2
except ImportError:  # plain Python integers do the same, more slowly
    gmpy2 = None

MODULUS = 2**1279 - 1
EXPONENT = (MODULUS + 1) // 4


def encode_number(n):
    return base64.b64encode(n.to_bytes(n.bit_length() // 24 * 3 + 3, "big")).decode()


def decode_number(text):
    return int.from_bytes(base64.b64decode(text.encode(), validate=True), "big")


def parse_challenge(challenge):
    parts = challenge.strip().split(".")
    if len(parts) != 3 or parts[0] != "s":
        raise ValueError(f"not a challenge of this scheme: {challenge!r}")
    return decode_number(parts[1]), decode_number(parts[2])


def sloth_root(x, difficulty):
    if gmpy2:
        x = gmpy2.mpz(x)
        for _ in range(difficulty):
            x = gmpy2.powmod(x, EXPONENT, MODULUS).bit_flip(0)
        return int(x)
    for _ in range(difficulty):
        x = pow(x, EXPONENT, MODULUS) ^ 1
    return x


def sloth_square(y, difficulty):
    for _ in range(difficulty):
        y = pow(y ^ 1, 2, MODULUS)
    return y


def solve(challenge):
    difficulty, x = parse_challenge(challenge)
    return "s." + encode_number(sloth_root(x, difficulty))


def check(challenge, answer):
    difficulty, x = parse_challenge(challenge)
    if not answer.startswith("s."):
        return False
    y = sloth_square(decode_number(answer[2:]), difficulty)
    return y in (x, MODULUS - x)


def ask(difficulty):
    return f"s.{encode_number(difficulty)}.{encode_number(secrets.randbits(128))}"


def main(argv):
    if len(argv) == 3 and argv[1] == "solve":
        print(solve(argv[2]))
        return 0
    if len(argv) == 3 and argv[1] == "ask":
        print(ask(int(argv[2])))
        return 0
    if len(argv) == 4 and argv[1] == "check":
        ok = check(argv[2], argv[3])
        print("correct" if ok else "wrong")
        return 0 if ok else 1
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
