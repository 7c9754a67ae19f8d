#!/usr/bin/env python3
"""Checks JSON Schema documents with an independent validator.

The argument names a JSON file holding a list of checks, each
{"schema": ..., "valid": [...], "invalid": [...]}: every schema must be a valid
draft 2020-12 schema, every "valid" instance must conform to it (formats
checked) and no "invalid" instance may. Prints what fails and exits 1; exits 0
when all holds.
"""
import json
import sys

from jsonschema import Draft202012Validator, FormatChecker
from jsonschema.exceptions import SchemaError


def check(number, data):
    schema = data["schema"]
    try:
        Draft202012Validator.check_schema(schema)
    except SchemaError as e:
        print(f"check {number}: not a draft 2020-12 schema: {e.message} at {list(e.absolute_path)}")
        return 1
    validator = Draft202012Validator(schema, format_checker=FormatChecker())
    failures = 0
    for instance in data["valid"]:
        errors = list(validator.iter_errors(instance))
        if errors:
            failures += 1
            print(f"check {number}: refused {json.dumps(instance)}")
            for e in errors[:3]:
                print(f"  {e.message} at {list(e.absolute_path)}")
    for instance in data["invalid"]:
        if validator.is_valid(instance):
            failures += 1
            print(f"check {number}: accepted {json.dumps(instance)}")
    return failures


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        checks = json.load(f)
    failures = sum(check(n, data) for n, data in enumerate(checks))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
