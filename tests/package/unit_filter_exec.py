"""Runs a command under the system-call filter, umask and descriptor limit
that a systemd unit file sets, the way systemd would apply them, for checking
a program under its unit where no systemd manager runs.

Usage: unit_filter_exec.py UNIT [--nofile-soft N] -- COMMAND [ARG...]

The filter follows systemd's rules for SystemCallFilter=: when the first
line is an allow list, @default joins it, later plain lines add to it and
"~" lines take away; the calls left out fail with SystemCallErrorNumber=.
Groups are expanded with `systemd-analyze syscall-filter`. With
--nofile-soft the soft descriptor limit starts below LimitNOFILE=, so a
program that raises it to the hard limit does that under the filter too.
"""

import errno
import os
import resource
import subprocess
import sys

import seccomp


def unit_values(path, key):
    values = []
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if line.startswith(key + "="):
                values.append(line[len(key) + 1:])
    return values


def expand(name, seen):
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    out = subprocess.run(["systemd-analyze", "syscall-filter", name], check=True,
                         capture_output=True, text=True).stdout
    calls = set()
    for line in out.splitlines()[1:]:  # the first line names the group
        word = line.strip()
        if word and not word.startswith("#"):
            calls |= expand(word, seen)
    return calls


def allowed_calls(lines):
    allowed = None
    for line in lines:
        deny = line.startswith("~")
        names = set()
        for word in line.lstrip("~").split():
            names |= expand(word, set())
        if allowed is None:
            if deny:
                sys.exit("unit_filter_exec: a deny-list filter is not supported")
            allowed = expand("@default", set()) | names
        elif deny:
            allowed -= names
        else:
            allowed |= names
    return allowed


def main():
    args = sys.argv[1:]
    if len(args) < 3 or "--" not in args:
        sys.exit(__doc__)
    split = args.index("--")
    unit, options, command = args[0], args[1:split], args[split + 1:]
    nofile_soft = None
    if options[:1] == ["--nofile-soft"]:
        nofile_soft = int(options[1])

    umask = unit_values(unit, "UMask")
    if umask:
        os.umask(int(umask[-1], 8))
    nofile = unit_values(unit, "LimitNOFILE")
    if nofile:
        # A hard limit above the current one needs CAP_SYS_RESOURCE, which a
        # container may lack: then the current one stands in.
        hard = min(int(nofile[-1]), resource.getrlimit(resource.RLIMIT_NOFILE)[1])
        soft = hard if nofile_soft is None else min(nofile_soft, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    lines = unit_values(unit, "SystemCallFilter")
    if not lines:
        sys.exit("unit_filter_exec: the unit sets no SystemCallFilter")
    number = unit_values(unit, "SystemCallErrorNumber")
    code = getattr(errno, number[-1]) if number else errno.EPERM
    rules = seccomp.SyscallFilter(defaction=seccomp.ERRNO(code))
    for call in sorted(allowed_calls(lines)):
        try:
            rules.add_rule(seccomp.ALLOW, call)
        except (RuntimeError, ValueError, OSError):
            pass  # not a call of this architecture
    rules.load()  # sets no_new_privs, as NoNewPrivileges= does
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
