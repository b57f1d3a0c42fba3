"""Rewrites the readers of the generated C++ so that a container grows as its
elements arrive instead of being sized from the count its header announces.

The generator sizes a list with resize(<announced count>) before reading a
single element, so a few bytes announcing millions of records make the reader
allocate (and zero) all of them. Here each loop that reads the elements of a
list, set or map first calls cloud::quill::grow_decoded, which charges the
element's decoded size to the message budget of the protocol (refusing the
message once the budget is spent) and, for a list, appends the one element
the loop body then reads.

Usage: grow_as_read.py <generated .cpp files...> (rewritten in place). A
reader whose shape is not the expected one stops the build."""
import re
import sys

CLEAR = re.compile(r'^\s*(.+)\.clear\(\);\s*$')
BEGIN = re.compile(r'^(\s*)xfer \+= iprot->read(List|Set|Map)Begin\(.*\b(_size\d+)\);\s*$')
RESIZE = re.compile(r'^\s*(.+)\.resize\((_size\d+)\);\s*$')
LOOP = re.compile(r'^\s*for \((_i\d+) = 0; \1 < (_size\d+); \+\+\1\)\s*$')


def rewrite(text, name):
    out = []
    last_clear = None
    pending = {}  # size variable -> (kind, container)
    awaiting_brace = None
    rewritten = 0
    for line in text.split('\n'):
        if awaiting_brace is not None:
            if line.strip() != '{':
                sys.exit(f'{name}: unexpected reader loop: {line!r}')
            out.append(line)
            indent = line[: len(line) - len(line.lstrip())] + '  '
            container, size = awaiting_brace
            out.append(f'{indent}::cloud::quill::grow_decoded(_budget{size}, {container});')
            awaiting_brace = None
            rewritten += 1
            continue
        m = CLEAR.match(line)
        if m:
            last_clear = m.group(1)
        m = BEGIN.match(line)
        if m:
            if last_clear is None:
                sys.exit(f'{name}: container without clear before: {line!r}')
            indent, kind, size = m.groups()
            pending[size] = (kind, last_clear)
            last_clear = None
            out.append(line)
            out.append(f'{indent}auto _budget{size} = ::cloud::quill::decoded_budget_of(iprot);')
            continue
        m = RESIZE.match(line)
        if m and m.group(2) in pending:
            if pending[m.group(2)] != ('List', m.group(1)):
                sys.exit(f'{name}: resize of an unexpected container: {line!r}')
            continue  # grown element by element instead
        m = LOOP.match(line)
        if m and m.group(2) in pending:
            _, container = pending.pop(m.group(2))
            awaiting_brace = (container, m.group(2))
            out.append(line)
            continue
        if '.resize(_size' in line:
            sys.exit(f'{name}: resize left unrewritten: {line!r}')
        out.append(line)
    if pending or awaiting_brace is not None:
        sys.exit(f'{name}: containers without a reading loop: {sorted(pending)}')
    return '\n'.join(out), rewritten


def main():
    for path in sys.argv[1:]:
        with open(path, encoding='utf-8') as f:
            text = f.read()
        if 'grow_decoded' in text:
            continue  # already rewritten
        new, n = rewrite(text, path)
        if n:
            new = '#include "idl/decoded_budget.hpp"\n' + new
        with open(path, 'w', encoding='utf-8') as f:
            f.write(new)


if __name__ == '__main__':
    main()
