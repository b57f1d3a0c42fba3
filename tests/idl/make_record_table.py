#!/usr/bin/env python3
"""Writes the C++ table of every record and exception of the interface
definition, from the description that `thrift --gen json` gives of it.

Usage: make_record_table.py <quill.json> <output.cpp>
"""
import json
import sys


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        idl = json.load(f)
    rows = []
    for record in idl["structs"]:
        name = record["name"]
        fields = record["fields"]
        names = ", ".join('"%s"' % f["name"] for f in fields)
        ids = ", ".join(str(f["key"]) for f in fields)
        optional = ", ".join("true" if f["required"] == "optional" else "false" for f in fields)
        flags = ", ".join("r.__isset.%s" % f["name"] for f in fields)
        if fields:
            isset = "[](const cloud::quill::%s& r) { return std::vector<bool>{%s}; }" % (name, flags)
        else:
            isset = "[](const cloud::quill::%s&) { return std::vector<bool>{}; }" % name
        rows.append(
            '      make_kind<cloud::quill::%s>("%s", {%s}, {%s}, {%s}, %s),' % (name, name, names, ids, optional, isset)
        )
    text = (
        "// Generated from the interface definition by make_record_table.py.\n"
        '#include "record_table.hpp"\n\n'
        "namespace idl_test {\n\n"
        "const std::vector<record_kind>& all_records() {\n"
        "  static const std::vector<record_kind> table = {\n"
        + "\n".join(rows)
        + "\n  };\n  return table;\n}\n\n}  // namespace idl_test\n"
    )
    with open(target, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
