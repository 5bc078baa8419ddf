"""Checks which part of src/ includes which, by the rules of HACKING.md
("Which may include which"), and prints each include that breaks one as
FILE:LINE: the include, then the rule. Exits 1 if any does.

Usage: check_layers.py SRC_DIR
"""

import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')

# Headers of the operating system: only platform/ includes them, except
# <unistd.h> for STDIN_FILENO and its kin.
POSIX_HEADERS = {
    "aio.h", "dirent.h", "dlfcn.h", "err.h", "fcntl.h", "fnmatch.h", "ftw.h", "glob.h", "grp.h",
    "ifaddrs.h", "libgen.h", "mqueue.h", "netdb.h", "paths.h", "poll.h", "pthread.h", "pty.h",
    "pwd.h", "sched.h", "semaphore.h", "signal.h", "spawn.h", "strings.h", "syslog.h",
    "termios.h", "unistd.h", "utmp.h", "wordexp.h",
}
POSIX_PREFIXES = ("sys/", "netinet/", "arpa/", "net/", "linux/", "asm/", "bits/")
FILENO = re.compile(r"\bSTD(IN|OUT|ERR)_FILENO\b")

FOUNDATION = {"outcome", "try", "ascii", "unicode", "json", "text", "base64", "urls", "par",
              "overloaded", "url"}
CORE = {"error", "backend", "app", "command_output"}
# Generated at build time beside the sources of jq/.
GENERATED = {"jq_prelude_text.hpp": "jq"}


def part(path):
    """The part of src/ a file belongs to: its folder, or its name without
    the extension for a file at the top (jq.hpp belongs with jq/)."""
    if path in GENERATED:
        return GENERATED[path]
    if "/" in path:
        return path.split("/", 1)[0]
    return os.path.splitext(path)[0]


def stem(path):
    return os.path.splitext(path)[0]


def include_rules(source, target):
    """The rule that an include of `target` from `source` (both relative to
    src/) breaks, or None."""
    s, t = part(source), part(target)
    if s == t:
        return None
    if s == "platform":
        if t not in ("outcome", "try"):
            return "platform/ includes nothing above it but outcome.hpp and try.hpp"
        return None
    if s in FOUNDATION and t not in FOUNDATION and t != "platform":
        return "the foundation includes nothing above it"
    if s == "cli" and t not in FOUNDATION and t != "platform":
        return "cli/ includes nothing above the foundation"
    if s == "jq" and t not in ("error", "json", "unicode", "platform", "outcome", "try"):
        return "jq.hpp and jq/ use only error, json, unicode and platform/"
    if s in CORE and t not in CORE and t not in FOUNDATION and t != "platform":
        return "error, backend and app sit just above the foundation"
    if s == "ado" and t not in CORE and t not in FOUNDATION and t != "platform":
        return "ado/ builds on platform/, the foundation, error, backend and app alone"
    if t == "commands" and (source not in ("run.cpp", "rpc.cpp") or target != "commands/dispatch.hpp"):
        return "nothing below commands/ includes a command; run.cpp and rpc.cpp reach them through commands/dispatch.hpp"
    if t == "cli" and s == "daemon" and stem(source) != "daemon/command":
        return "of daemon/, only daemon/command.* includes cli/"
    if stem(target) == "daemon/command" and s != "commands":
        return "only the command layer includes daemon/command.hpp"
    if target in ("ado/in_process_backend.hpp", "daemon/daemon_backend.hpp") and source != "backend_choice.cpp":
        return "backend_choice.cpp alone knows both backends"
    return None


def system_rule(source, header, text):
    if part(source) == "platform":
        return None
    if header == "unistd.h":
        if FILENO.search(text):
            return None
        return "outside platform/, <unistd.h> is only for STDOUT_FILENO and its kin"
    if header in POSIX_HEADERS or header.startswith(POSIX_PREFIXES):
        return "no POSIX call outside platform/"
    return None


def violations(files):
    """Every broken rule in `files` (a map from a path relative to src/ to
    its text), as (path, line number, include line, rule)."""
    found = []
    for source in sorted(files):
        text = files[source]
        for number, line in enumerate(text.splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            kind, name = match.groups()
            if kind == "<":
                rule = system_rule(source, name, text)
            else:
                if name not in files and name not in GENERATED:
                    beside = os.path.normpath(os.path.join(os.path.dirname(source), name))
                    if beside in files:
                        name = beside
                rule = include_rules(source, name)
            if rule:
                found.append((source, number, line.strip(), rule))
    return found


def read_sources(src):
    files = {}
    for folder, _, names in os.walk(src):
        for name in names:
            if name.endswith((".hpp", ".cpp")):
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as f:
                    files[os.path.relpath(path, src)] = f.read()
    return files


def main(src):
    shown = os.path.relpath(src)
    broken = violations(read_sources(src))
    for source, number, line, rule in broken:
        print(f"{os.path.join(shown, source)}:{number}: {line}: {rule}")
    return 1 if broken else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    sys.exit(main(sys.argv[1]))
