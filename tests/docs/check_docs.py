#!/usr/bin/env python3
"""Holds the README and the pages of docs/ to the code they describe.

  check_docs.py ROOT quotes
      Every code block after <!-- quote: PATH --> appears in PATH line for
      line, and every relative link (and #anchor into a page) leads somewhere.
  check_docs.py ROOT commands BIN
      Every block after <!-- runnable --> runs, page by page, in a new
      temporary folder with BIN (build/linux: zrv, zoravel_demo) first on PATH
      and copies of the project files its commands name. "$ " starts a
      command (a trailing backslash continues it); the lines after it are
      output it must print, each matching one line of its output, "..."
      standing for any text. A command shown with a "zrv: " error line must
      exit with status 2, any other with 0. And in every code block and
      inline code span of every page, run or not: a zrv or zoravel_demo
      command names only subcommands and options its --help lists, a bare
      option of the command-line pages is one of theirs, and no command
      writes into one of the project's own folders.

Exits 1 after listing every fault, 0 when there is none.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from functools import lru_cache

# Pages whose bare `--option` spans are options of zrv or the demo.
COMMAND_LINE_PAGES = {"README.md", "docs/importing.md", "docs/motion.md", "docs/zrv.md", "docs/formats.md",
                      "docs/demo.md", "docs/gallery.md", "docs/blender.md"}
# Options that name a file a command writes.
OUTPUT_OPTIONS = {"-o", "--output", "--out", "--gif", "--obj", "--write-rig", "--write-motion"}
# The project files a runnable block may copy in are small (the minetest
# character, the sample walk, a header): the doc test stays cheap.
MAX_COPY_BYTES = 2 << 20
ZRV_SUBCOMMANDS = ("check", "info", "import", "render", "motion")

faults = []


def fault(where, text):
    if f"{where}: {text}" not in faults:
        faults.append(f"{where}: {text}")


def pages(root):
    out = ["README.md"]
    out += sorted("docs/" + n for n in os.listdir(os.path.join(root, "docs")) if n.endswith(".md"))
    return out


class Block:
    def __init__(self, page, line, marker, lines, language):
        self.page, self.line, self.marker, self.lines, self.language = page, line, marker, lines, language

    def is_shell(self):
        return self.language in ("", "console", "sh", "bash", "shell")


def parse(text, page):
    """Code blocks (fenced, or indented after a blank line) with the HTML
    comment before them, and the prose lines outside them."""
    lines = text.split("\n")
    blocks, prose = [], []
    marker, i = None, 0
    while i < len(lines):
        line = lines[i]
        m = re.match(r"^\s*<!--\s*(.*?)\s*-->\s*$", line)
        if m:
            marker = m.group(1)
            i += 1
            continue
        if line.lstrip().startswith("```"):
            indent = len(line) - len(line.lstrip())
            j = i + 1
            while j < len(lines) and not lines[j].lstrip().startswith("```"):
                j += 1
            language = line.strip()[3:].strip()
            blocks.append(Block(page, i + 1, marker, [l[indent:] for l in lines[i + 1:j]], language))
            marker, i = None, j + 1
            continue
        if line.startswith("    ") and line.strip() and (i == 0 or not lines[i - 1].strip()):
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            body = lines[i:j]
            while body and not body[-1].strip():
                body.pop()
            blocks.append(Block(page, i + 1, marker, [l.strip() and l for l in body], ""))
            marker, i = None, j
            continue
        if line.strip():
            marker = None
        prose.append((i + 1, line))
        i += 1
    return blocks, prose


def inline_spans(prose):
    """Inline code spans of the prose, joined across line breaks."""
    text = "\n".join(l for _, l in prose)
    for m in re.finditer(r"(?<!`)`([^`]+)`(?!`)", text):
        yield prose[text.count("\n", 0, m.start())][0], " ".join(m.group(1).split())


# --------------------------------------------------------------- quotes, links

def slug(heading):
    h = heading.strip().lower().replace("`", "")
    h = re.sub(r"[^\w\- ]", "", h)
    return h.replace(" ", "-")


@lru_cache(maxsize=None)
def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    blocks, prose = parse(text, path)
    return {slug(l.lstrip("#")) for _, l in prose if re.match(r"^#{1,6} ", l)}


def check_quotes_and_links(root):
    for page in pages(root):
        with open(os.path.join(root, page), encoding="utf-8") as f:
            text = f.read()
        blocks, prose = parse(text, page)
        for b in blocks:
            m = re.match(r"^quote:\s*(\S+)$", b.marker or "")
            if not m:
                continue
            source = os.path.join(root, m.group(1))
            if not os.path.isfile(source):
                fault(f"{page}:{b.line}", f"quotes {m.group(1)}, which does not exist")
                continue
            with open(source, encoding="utf-8") as f:
                have = f.read().split("\n")
            want = b.lines
            if not any(have[k:k + len(want)] == want for k in range(len(have) - len(want) + 1)):
                fault(f"{page}:{b.line}", f"the quoted block is not in {m.group(1)} line for line: copy it again")
        folder = os.path.dirname(os.path.join(root, page))
        text_only = "\n".join(l for _, l in prose)
        text_only = re.sub(r"`[^`]*`", "", text_only)
        for m in re.finditer(r"!?\[[^\]]*\]\(([^)\s]+)\)", text_only):
            target = m.group(1)
            if re.match(r"^[a-z]+:", target):
                continue
            path, _, frag = target.partition("#")
            full = os.path.normpath(os.path.join(folder, path)) if path else os.path.join(root, page)
            if not os.path.exists(full):
                fault(page, f"link to {target}: no such file")
            elif frag and full.endswith(".md") and frag not in anchors(full):
                fault(page, f"link to {target}: no heading makes #{frag}")


# ----------------------------------------------------------------- commands

def help_options(argv):
    """The options a --help text lists: the names before each description."""
    out = subprocess.run(argv + ["--help"], capture_output=True, text=True, timeout=30).stdout
    names = set()
    for line in out.split("\n"):
        if not line.lstrip().startswith("-"):
            continue
        head = re.split(r"\s{2,}", line.strip())[0]
        names.update(re.findall(r"(?<![\w-])(--?[A-Za-z][\w-]*)", head))
    return names


class Tools:
    def __init__(self, bin_dir):
        zrv, demo = os.path.join(bin_dir, "zrv"), os.path.join(bin_dir, "zoravel_demo")
        self.options = {"zrv": help_options([zrv]), "zoravel_demo": help_options([demo])}
        for sub in ZRV_SUBCOMMANDS:
            self.options["zrv " + sub] = help_options([zrv, sub])
        self.every = set().union(*self.options.values())


PROGRAM = re.compile(r"(?:^|(?<=[\s;&|(`$]))(?:\S*/)?(zrv|zoravel_demo|demo\.sh)(?:\.exe)?(?=\s|$)")


def commands_in(text):
    """(program, words) for every zrv or demo command in a line of code."""
    for m in PROGRAM.finditer(text):
        rest = text[m.end():]
        rest = re.split(r"\s(?:&&|\|\||;|#)\s|\s\|\s+(?=[a-z])|\)", " " + rest + " ")[0]
        words = [w for w in re.split(r"[\s\[\]{}|]+", rest) if w]
        program = "zoravel_demo" if m.group(1) in ("zoravel_demo", "demo.sh") else "zrv"
        if program == "zrv" and words and not words[0].startswith("-"):
            words[0] = words[0].rstrip(";,.:'\")")
            if words[0] not in ZRV_SUBCOMMANDS:
                yield program, words, f"'zrv {words[0]}' is not a subcommand"
                continue
            program, words = "zrv " + words[0], words[1:]
        yield program, words, None


def project_folders(root):
    return {n for n in os.listdir(root) if os.path.isdir(os.path.join(root, n)) and not n.startswith(".")
            and n not in ("build", "out")}


def check_words(where, program, words, tools, folders):
    for k, w in enumerate(words):
        name = re.match(r"^(--?[A-Za-z][\w-]*)", w)
        if not name:
            continue
        if name.group(1) not in tools.options[program]:
            fault(where, f"`{program}` has no option {name.group(1)} (its --help does not list it)")
        if name.group(1) in OUTPUT_OPTIONS and k + 1 < len(words):
            first = words[k + 1].split("/")[0]
            if "/" in words[k + 1] and first in folders:
                fault(where, f"{' '.join([program, w, words[k + 1]])} writes into the project's folder {first}/")


def check_options(root, tools):
    folders = project_folders(root)
    for page in pages(root):
        with open(os.path.join(root, page), encoding="utf-8") as f:
            blocks, prose = parse(f.read(), page)
        for b in blocks:
            if not b.is_shell():
                continue
            joined = "\n".join(b.lines).replace("\\\n", " ")
            # A synopsis goes on in lines that start with an option in brackets.
            joined = re.sub(r"\n\s+(?=\[?--?[A-Za-z])", " ", joined)
            for n, line in enumerate(joined.split("\n")):
                code = line[2:] if line.startswith("$ ") else line
                code = re.split(r"(?:^|\s)#", code)[0]  # a shell comment
                for program, words, bad in commands_in(code):
                    if bad:
                        fault(f"{page}:{b.line}", bad)
                        continue
                    check_words(f"{page}:{b.line}", program, words, tools, folders)
                for m in re.finditer(r"(?:^|\s)(-o|--output|--out|--gif|--obj)\s+(\S+)", code):
                    first = m.group(2).split("/")[0]
                    if "/" in m.group(2) and first in folders:
                        fault(f"{page}:{b.line}", f"'{m.group(0).strip()}' writes into the project's folder {first}/")
        for line, span in inline_spans(prose):
            found = False
            for program, words, bad in commands_in(span):
                found = True
                if bad:
                    fault(f"{page}:{line}", f"`{span}`: {bad}")
                else:
                    check_words(f"{page}:{line}: `{span}`", program, words, tools, folders)
            bare = re.match(r"^(--?[A-Za-z][\w-]*)", span)
            if not found and bare and page in COMMAND_LINE_PAGES and bare.group(1) not in tools.every:
                fault(f"{page}:{line}", f"`{span}`: no option {bare.group(1)} in the --help of zrv or zoravel_demo")


def command_lines(block):
    """(command, [expected output lines]) of a runnable block."""
    out, i = [], 0
    while i < len(block.lines):
        line = block.lines[i]
        i += 1
        if not line.startswith("$ "):
            if line.strip():
                fault(f"{block.page}:{block.line}", f"output before any command: {line}")
            continue
        cmd = line[2:]
        while cmd.endswith("\\") and i < len(block.lines):
            cmd = cmd[:-1] + " " + block.lines[i].strip()
            i += 1
        expected = []
        while i < len(block.lines) and not block.lines[i].startswith("$ "):
            if block.lines[i].strip():
                expected.append(block.lines[i].rstrip())
            i += 1
        out.append((cmd, expected))
    return out


def bring_files(cmd, root, bin_dir, work, where):
    """Copies the project files a command names into the work folder, under
    the same relative paths; build/linux/ names come from BIN."""
    try:
        words = shlex.split(cmd)
    except ValueError:
        words = cmd.split()
    for w in words:
        w = w[2:] if w.startswith("-I") and len(w) > 2 else w
        if w.startswith("/"):
            if w.startswith("/usr/share/") and not os.path.exists(w):
                fault(where, f"{w} is missing (scripts/install-deps.sh installs it)")
            continue
        if w.startswith("build/linux/"):
            source = os.path.join(bin_dir, w[len("build/linux/"):])
        else:
            source = os.path.join(root, w)
        if not w or w.startswith("-") or ".." in w.split("/") or not os.path.exists(source):
            continue
        target = os.path.join(work, w)
        if os.path.exists(target):
            continue
        size = os.path.getsize(source) if os.path.isfile(source) else sum(
            os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(source) for f in fs)
        if size > MAX_COPY_BYTES:
            fault(where, f"{w} is {size} bytes: a runnable block uses only the project's small files")
            continue
        os.makedirs(os.path.dirname(target) or work, exist_ok=True)
        if os.path.isdir(source):
            shutil.copytree(source, target)
        else:
            shutil.copy(source, target)


def line_pattern(expected):
    return re.compile(".*".join(re.escape(part) for part in expected.split("...")))


def run_blocks(root, bin_dir):
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""), LC_ALL="C")
    count = 0
    for page in pages(root):
        with open(os.path.join(root, page), encoding="utf-8") as f:
            blocks, _ = parse(f.read(), page)
        runnable = [b for b in blocks if b.marker == "runnable"]
        if not runnable:
            continue
        with tempfile.TemporaryDirectory(prefix="zoravel-docs.") as work:
            for b in runnable:
                for cmd, expected in command_lines(b):
                    where = f"{page}:{b.line}: $ {cmd}"
                    bring_files(cmd, root, bin_dir, work, where)
                    try:
                        run = subprocess.run(["bash", "-c", cmd], cwd=work, env=env, capture_output=True,
                                             text=True, timeout=120)
                    except subprocess.TimeoutExpired:
                        fault(where, "did not finish within 120 s")
                        continue
                    count += 1
                    got = (run.stdout + run.stderr).split("\n")
                    want_status = 2 if any(e.startswith("zrv: ") for e in expected) else 0
                    if run.returncode != want_status:
                        fault(where, f"exit status {run.returncode}, the page shows {want_status}: "
                                     f"{(run.stderr or run.stdout).strip()[:400]}")
                    used = set()
                    for e in expected:
                        pattern = line_pattern(e)
                        k = next((k for k, g in enumerate(got) if k not in used and pattern.fullmatch(g.rstrip())),
                                 None)
                        if k is None:
                            fault(where, f"printed no line like the page's\n    {e}\n  it printed:\n    " +
                                  "\n    ".join(g for g in got if g.strip())[:3000])
                        else:
                            used.add(k)
    return count


def main():
    if len(sys.argv) < 3 or sys.argv[2] not in ("quotes", "commands") or (sys.argv[2] == "commands") != (
            len(sys.argv) == 4):
        sys.exit("usage: check_docs.py ROOT quotes | check_docs.py ROOT commands BIN")
    root = os.path.abspath(sys.argv[1])
    if sys.argv[2] == "quotes":
        check_quotes_and_links(root)
        what = "quoted code and links"
    else:
        bin_dir = os.path.abspath(sys.argv[3])
        check_options(root, Tools(bin_dir))
        ran = run_blocks(root, bin_dir)
        what = f"options of every zrv and demo command, {ran} commands of runnable blocks"
    for f in faults:
        print("FAILED:", f)
    print(f"{len(pages(root))} pages, {what}: {len(faults)} faults")
    sys.exit(1 if faults else 0)


if __name__ == "__main__":
    main()
