#!/usr/bin/env python3
"""Of the sources of one target, names those to compile apart in a unity build.

    python3 unity_apart.py SOURCE... [-- SOURCE...]...    (each group the sources of one target)

A unity batch compiles several sources as one translation unit, so two of them that each define a
file-local name of their own (a helper in an anonymous namespace, a static function, a constant,
a type, a macro) clash. This looks at each source's top-level definitions (written from the first
column, as the house style writes them inside namespaces) and keeps sources apart, the one with
the most shared names first, until no two that remain share a name, counting the names of the
tree's test helper headers each includes (a name two sources take from the same header is no clash). Printed
as a CMake list. A clash it cannot see goes to KELVO_UNITY_APART by hand.
"""

import collections
import os
import re
import sys

PATTERNS = [
    re.compile(r'^(?:template\s*<[^>]*>\s*)?(?:struct|class|union|enum(?:\s+class)?)\s+(\w+)\b(?!\s*;)'),
    re.compile(r'^using\s+(\w+)\s*='),
    re.compile(r'^#define\s+(\w+)'),
    re.compile(r'^(?:static\s+|inline\s+|const\s+|constexpr\s+)+[\w:<>,\s*&\[\]]*?\b(\w+)\s*(?:\[[^\]]*\])?\s*(?:=|\{|;)'),
    re.compile(r'^(?!return|if|for|while|switch|namespace|using|typedef|#|//|TEST|case|default)'
               r'[\w:<>,*&\s]+?[\s*&]+(\w+)\s*\('),
]
NOT_NAMES = {'main', 'operator'}


ENUMERATORS = re.compile(r'^enum\b(?!\s+class)[^{]*\{([^}]*)\}')


def top_level_names(path):
    names = set()
    with open(path, errors='replace') as f:
        for line in f:
            if not line or line[0] in ' \t}':
                continue
            m = ENUMERATORS.match(line)
            if m:
                names |= {e.split('=')[0].strip() for e in m.group(1).split(',') if e.strip()}
            for pattern in PATTERNS:
                m = pattern.match(line)
                if m:
                    if m.group(1) not in NOT_NAMES:
                        names.add(m.group(1))
                    break
    return names


INCLUDE = re.compile(r'^#include\s+"([^"]+)"')


def helper_names(path, top, headers):
    """(where, name) of the names in the tree's test helper headers a file includes, and in those
    they include. Only test helpers' headers define loose helpers; the libraries' headers declare
    what their sources define."""
    found = set()
    with open(path, errors='replace') as f:
        for line in f:
            m = INCLUDE.match(line)
            if not m or ('/tests/' not in m.group(1) and '/testing/' not in m.group(1)):
                continue
            header = os.path.join(top, m.group(1))
            if header not in headers:
                headers[header] = set()  # guards against an include cycle
                if os.path.isfile(header):
                    headers[header] = ({(header, n) for n in top_level_names(header)} |
                                       helper_names(header, top, headers))
            found |= headers[header]
    return found


def defined_names(path, top, headers):
    """(where, name) of each name a source defines or takes from the test helpers it includes: two
    sources that take a name from the same header do not clash over it."""
    found = helper_names(path, top, headers)
    # A name its headers declare is theirs (a definition of what a header declares is no clash).
    taken = {n for _, n in found}
    return found | {(path, n) for n in top_level_names(path) if n not in taken}


def apart(sources, top, headers):
    names = {s: defined_names(s, top, headers) for s in sources}
    kept, out = list(sources), []
    while True:
        where = collections.defaultdict(set)
        for s in kept:
            for origin, n in names[s]:
                where[n].add(origin)
        shared = {n for n, origins in where.items() if len(origins) > 1}
        if not shared:
            return out
        worst = max(kept, key=lambda s: len({n for _, n in names[s]} & shared))
        kept.remove(worst)
        out.append(worst)


if __name__ == '__main__':
    groups, found = [[]], []
    for arg in sys.argv[1:]:
        if arg == '--':
            groups.append([])
        else:
            groups[-1].append(arg)
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    headers = {}
    for group in groups:
        found += [s for s in apart(group, top, headers) if s not in found]
    print(';'.join(found), end='')
