#!/usr/bin/python3
"""Validates JSON files against a JSON Schema (draft 2020-12).

usage: validate_json_schema.py SCHEMA FILE...

Prints one line per violation, naming the file, and exits 1 when there is any; exits 2
when the schema itself is not a valid schema or a file is not JSON.
"""
import json
import sys

import jsonschema


def main(schema_path, files):
    with open(schema_path, encoding="utf-8") as schema_file:
        schema = json.load(schema_file)
    try:
        jsonschema.Draft202012Validator.check_schema(schema)
    except jsonschema.SchemaError as error:
        print(f"{schema_path}: not a valid schema: {error.message}")
        return 2
    validator = jsonschema.Draft202012Validator(schema)
    status = 0
    for path in files:
        try:
            with open(path, "rb") as file:
                document = json.loads(file.read().decode("utf-8"))
        except ValueError as error:
            print(f"{path}: not JSON: {error}")
            return 2
        for error in validator.iter_errors(document):
            print(f"{path}: {error.json_path}: {error.message}")
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
