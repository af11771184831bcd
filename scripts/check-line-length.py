#!/usr/bin/env python3
"""Fails when a line of the given files is wider than the limit (80 columns,
as in nginx's own sources); prints file:line: width for each one."""

import argparse
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max", type=int, default=80)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()

    long_lines = 0
    for name in args.files:
        with open(name, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line = line.rstrip("\n")
                width = len(line.expandtabs(8))
                if width > args.max:
                    print(f"{name}:{number}: {width} columns")
                    long_lines += 1
    if long_lines:
        print(f"{long_lines} lines over {args.max} columns")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
