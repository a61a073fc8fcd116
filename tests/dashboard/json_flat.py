"""Reads a JSON document (strictly) and prints every leaf as path=value,
one per line: objects by key, arrays by index, values as JSON."""
import json
import sys


def walk(prefix, value):
    if isinstance(value, dict):
        for key, item in value.items():
            walk(prefix + "." + key if prefix else key, item)
    elif isinstance(value, list):
        print(prefix + ".length=" + str(len(value)))
        for index, item in enumerate(value):
            walk(prefix + "." + str(index), item)
    else:
        print(prefix + "=" + json.dumps(value, ensure_ascii=False))


def main():
    with open(sys.argv[1], "rb") as f:
        raw = f.read()
    doc = json.loads(raw.decode("utf-8", errors="strict"))
    walk("", doc)


main()
