#!/usr/bin/env python3
"""Checks JSON documents against docs/report.schema.json (JSON Schema draft 2020-12).

Usage: validate_report.py SCHEMA FILE...  Exit 0 when every file is valid, 1 with one line per
violation otherwise, 3 when the jsonschema module is missing.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed (run scripts/bootstrap)")
    sys.exit(3)


def main():
    with open(sys.argv[1], encoding="utf-8") as handle:
        schema = json.load(handle)
    validator = jsonschema.Draft202012Validator(schema)
    validator.check_schema(schema)
    bad = 0
    for name in sys.argv[2:]:
        with open(name, encoding="utf-8") as handle:
            document = json.load(handle)
        # oneOf reports only that no branch matched; the branch of the document's operation says why.
        branch = {"$ref": "#/$defs/" + str(document.get("operation")), "$defs": schema["$defs"]}
        for error in jsonschema.Draft202012Validator(branch).iter_errors(document):
            print(f"{name}: /{'/'.join(str(p) for p in error.absolute_path)}: {error.message}")
            bad += 1
        if not validator.is_valid(document):
            print(f"{name}: does not match the schema")
            bad += 1
    sys.exit(1 if bad else 0)


main()
