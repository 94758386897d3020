#!/usr/bin/env python3
"""Writes 18 skill folders shaped like published ones, the same bytes on every run.

Each skill holds a SKILL.md with its front matter (name, description, license), a LICENSE.txt,
scripts with the executable bit (Python and shell), a references/ folder of Markdown notes, and
for some an assets/ folder of binary files (fonts, images, templates): files from a few KiB to a
few hundred KiB, some 3.5 MiB and 100 files in all.

Usage: bench/skill_fixture.py <folder>   (the folder is made; it must not exist yet)
Prints the skill folders it wrote, one a line.
"""
import os
import random
import sys

# name, description, scripts, references, assets (sizes in KiB)
SKILLS = [
    ("pdf", "Read, fill and merge PDF files, and extract their text and tables.",
     [("fill_form.py", 12), ("extract_tables.py", 9), ("merge.sh", 2)], [("forms.md", 24), ("reference.md", 60)], []),
    ("docx", "Create and edit Word documents with tracked changes and comments.",
     [("document.py", 40), ("unpack.py", 4), ("pack.py", 5)], [("ooxml.md", 120), ("docx-js.md", 30)], [("schema.xsd", 180)]),
    ("xlsx", "Build spreadsheets with formulas, formatting and charts.",
     [("recalc.py", 8)], [("formulas.md", 18)], []),
    ("pptx", "Make slide decks from outlines and edit existing presentations.",
     [("thumbnail.py", 11), ("rearrange.py", 7), ("replace.py", 14), ("inventory.py", 20)], [("html2pptx.md", 40), ("ooxml.md", 70)], [("layout.pptx", 260)]),
    ("canvas-design", "Design posters and visual art as PNG and PDF files.",
     [], [("philosophy.md", 12)], [("Outfit-Regular.ttf", 96), ("Jura-Light.ttf", 140), ("Lora-Italic.ttf", 300), ("Tektur-Medium.ttf", 210)]),
    ("frontend-design", "Build distinctive, production-grade web interfaces.",
     [], [("typography.md", 9), ("motion.md", 7)], []),
    ("mcp-builder", "Write MCP servers that give models well-designed tools.",
     [("evaluation.py", 22), ("connections.py", 10)], [("best_practices.md", 45), ("python_mcp_server.md", 38), ("node_mcp_server.md", 36), ("evaluation.md", 25)], []),
    ("webapp-testing", "Test local web applications with a scripted browser.",
     [("with_server.py", 6)], [("examples.md", 8)], []),
    ("skill-creator", "Create new skills and improve existing ones.",
     [("init_skill.py", 10), ("package_skill.py", 5), ("quick_validate.py", 3)], [("workflows.md", 11), ("output-patterns.md", 6)], []),
    ("brand-guidelines", "Apply a brand's colours and type to any artifact.",
     [], [], [("logo.png", 48)]),
    ("algorithmic-art", "Make generative art with p5.js from seeded randomness.",
     [], [("templates.md", 14)], [("viewer.html", 20), ("generator_template.js", 12)]),
    ("internal-comms", "Write status reports, newsletters and incident notes.",
     [], [("3p-updates.md", 5), ("company-newsletter.md", 6), ("faq-answers.md", 4), ("general-comms.md", 3)], []),
    ("slack-gif-creator", "Make small animated GIFs tuned for chat.",
     [("make_gif.py", 18), ("validators.py", 6), ("easing.py", 7), ("frame_composer.py", 15)], [], []),
    ("theme-factory", "Style documents and slides with one of ten themes.",
     [], [("themes.md", 16)], [("theme-showcase.pdf", 380)]),
    ("web-artifacts-builder", "Bundle React and Tailwind front ends into one HTML file.",
     [("init-artifact.sh", 9), ("bundle-artifact.sh", 3)], [], [("shadcn-components.tar.gz", 220)]),
    ("doc-coauthoring", "Co-write documents through a structured three-stage flow.",
     [], [], []),
    ("changelog-writer", "Turn a range of commits into a readable changelog.",
     [("collect_commits.sh", 3)], [("style.md", 4)], []),
    ("data-explorer", "Explore CSV and Parquet data and summarise what is in it.",
     [("profile.py", 16), ("sample.py", 4)], [("pandas-recipes.md", 28), ("sql.md", 12)], [("example.parquet", 150)]),
]

WORDS = (
    "the a skill file script folder reference agent model tool output input check step run value "
    "table row column page section note example use when each not only read write make keep "
    "format text data test build open close start end first last next before after always never"
).split()


def prose(rng, size):
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 14))).capitalize() + ".\n"
        out.append(line)
        length += len(line)
    return "".join(out)[:size]


def code(rng, size, shell):
    head = "#!/usr/bin/env bash\nset -euo pipefail\n" if shell else "#!/usr/bin/env python3\n"
    out, length, n = [head], len(head), 0
    while length < size:
        n += 1
        if shell:
            line = f'step_{n}() {{ echo "{rng.choice(WORDS)} {rng.choice(WORDS)}" >&2; }}\n'
        else:
            line = (f"def step_{n}(value):\n    \"\"\"{prose(rng, 40).strip()}\"\"\"\n"
                    f"    return value * {rng.randint(2, 99)}\n\n")
        out.append(line)
        length += len(line)
    return "".join(out)[:size]


def write(path, data, mode):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    root = sys.argv[1]
    os.makedirs(root)
    rng = random.Random(18)
    license_text = prose(random.Random(0), 11 * 1024).encode()
    for name, description, scripts, references, assets in SKILLS:
        folder = os.path.join(root, name)
        front = f"---\nname: {name}\ndescription: {description}\nlicense: Complete terms in LICENSE.txt\n---\n\n"
        body = f"# {name}\n\n## Overview\n\n" + prose(rng, rng.randint(2, 18) * 1024)
        write(os.path.join(folder, "SKILL.md"), (front + body).encode(), 0o644)
        write(os.path.join(folder, "LICENSE.txt"), license_text, 0o644)
        for file, kib in scripts:
            text = code(rng, kib * 1024, file.endswith(".sh"))
            write(os.path.join(folder, "scripts", file), text.encode(), 0o755)
        for file, kib in references:
            write(os.path.join(folder, "references", file), prose(rng, kib * 1024).encode(), 0o644)
        for file, kib in assets:
            write(os.path.join(folder, "assets", file), rng.randbytes(kib * 1024), 0o644)
        print(folder)


if __name__ == "__main__":
    main()
