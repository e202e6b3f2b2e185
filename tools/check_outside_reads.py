#!/usr/bin/env python3
"""Checks that the user-interface code reads no outside bytes in its own process.

A file a user picks, bytes another program offers: they reach a reader only in
a decoder process (io/iedecoderload.h: IELoadInDecoder, IELoadFittedInDecoder,
IEReadFileImagesInDecoder, IEClipboardConvertInDecoder). Code in views/,
dialogs/ and app/ that calls an in-process reader, a header parse, a frame
counter, a media open or a type sniffer is an offence, unless ALLOWED names
the file and the reader with the reason the bytes are the program's own.

Prints "file:line: reason" for every offence (and for an allowance that no
longer matches anything) and exits 1 when there is one. --self-test plants
reads into copies of the tree's files and checks that they are caught.
"""
import os
import re
import shutil
import sys
import tempfile

FOLDERS = ('views', 'dialogs', 'app')
SOURCES = ('.h', '.hpp', '.cc', '.cpp')

# The in-process readers of the imaging library, by name (called as a
# function or a method). The decoder-side entries end in "InDecoder" and do
# not match: the name must be followed by "(".
READERS = re.compile(
    r'(?<![A-Za-z0-9_])('
    r'[A-Za-z0-9_]*LoadFrom(?:File|Stream|Buffer|URL|MediaFile|AVI)[A-Za-z0-9_]*'
    r'|ParamsFrom(?:File|Stream|Buffer)[A-Za-z0-9_]*'
    r'|[A-Za-z0-9_]*FileImageCount'
    r'|IEReadFileImages'
    r'|Open(?:MediaFile|AVIFile)'
    r'|ImportMetafile[A-Za-z0-9_]*'
    r'|Load(?:File|Stream)ByType'
    r'|FindFileFormat(?:Both)?'
    r'|FindStreamFormat'
    r'|IEGetFromURL'
    r')\s*\(')

# (file, reader): why the bytes it reads are the program's own. Keep short.
ALLOWED = {
    ('dialogs/iopreviews.cpp', 'LoadFromStreamJpeg'):
        'the save preview decodes what it has just encoded itself, to show the loss',
    ('dialogs/iopreviews.cpp', 'LoadFromStreamJ2K'):
        'the save preview decodes what it has just encoded itself, to show the loss',
    ('views/ievectstream.cpp', 'LoadFromStreamPNG'):
        'pictures inside the view\'s own object stream (undo snapshots the program wrote)',
    ('views/ievectstream.cpp', 'LoadFromStreamBMP'):
        'pictures inside the view\'s own object stream (undo snapshots the program wrote)',
    ('views/ievectstream.cpp', 'LoadFromStream'):
        'a custom object\'s own record inside the view\'s object stream',
    ('views/ievectstream_view.cpp', 'LayersLoadFromStream'):
        'the view\'s own layer stream (undo snapshots the program wrote)',
    ('views/vizidadview_layersstream.cpp', 'LayersLoadFromStream'):
        'the view\'s own layer stream (undo snapshots the program wrote)',
    ('views/iemview.cpp', 'LoadFromFileAuto'):
        'a file item of a library caller\'s thumbnail view; the program\'s views hold none (the open dialog\'s '
        'strip holds frames, read in decoders)',
    ('views/iemview.cpp', 'ImportMetafile'):
        'a file item of a library caller\'s thumbnail view; the program\'s views hold none',
    ('views/iemview_load.cpp', 'LoadFromFileAuto'):
        'a file item of a library caller\'s thumbnail view; the program\'s views hold none',
    ('views/iemview_load.cpp', 'ImportMetafile'):
        'a file item of a library caller\'s thumbnail view; the program\'s views hold none',
}


def strip_comments_and_strings(text):
    """The text with comments and string and character literals blanked
    (newlines kept, so that line numbers stay)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(''.join('\n' if ch == '\n' else ' ' for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            m = re.match(r'R"([^(]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = ')' + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append(''.join('\n' if ch == '\n' else ' ' for ch in text[i:j]))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(' ' * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def is_definition(line, start):
    """A match that defines the function (Class::Name( at the start of a
    line, after its return type) rather than calling it."""
    head = line[:start]
    return not line[:1].isspace() and re.search(r'[A-Za-z0-9_>]+::$', head) is not None


def check(root):
    problems = []
    used = set()
    for folder in FOLDERS:
        base = os.path.join(root, folder)
        for dirpath, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root).replace(os.sep, '/')
                with open(path, encoding='utf-8', errors='replace') as f:
                    code = strip_comments_and_strings(f.read())
                for number, line in enumerate(code.split('\n'), 1):
                    for m in READERS.finditer(line):
                        reader = m.group(1)
                        if is_definition(line, m.start()):
                            continue
                        if line[:m.start()].rstrip().endswith(('~', 'virtual', 'override')):
                            continue
                        # A declaration in a header: a return type right before it.
                        if rel.endswith(('.h', '.hpp')) and re.search(
                                r'(?:^|\s)(?:bool|void|int32_t|int|auto|static|virtual)\s+$', line[:m.start()]):
                            continue
                        if (rel, reader) in ALLOWED:
                            used.add((rel, reader))
                            continue
                        problems.append(f'{rel}:{number}: in-process read {reader}() of outside input in the '
                                        f'user interface (read it in a decoder: io/iedecoderload.h)')
    for (rel, reader), why in sorted(ALLOWED.items()):
        if (rel, reader) not in used and os.path.isdir(os.path.join(root, rel.split('/')[0])):
            problems.append(f'{rel}: allowance for {reader}() matches nothing any more (drop it: {why})')
    return problems


def self_test():
    here = os.path.dirname(os.path.abspath(__file__))
    tree = os.path.dirname(here)
    failures = []

    def run(files, want_offences, label, copy_tree=False):
        with tempfile.TemporaryDirectory() as tmp:
            if copy_tree:
                for folder in FOLDERS:
                    shutil.copytree(os.path.join(tree, folder), os.path.join(tmp, folder))
            for rel, text in files.items():
                path = os.path.join(tmp, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                mode = 'a' if copy_tree and os.path.exists(path) else 'w'
                with open(path, mode) as f:
                    f.write(text)
            got = [p for p in check(tmp) if 'matches nothing' not in p]
            if bool(got) != want_offences:
                failures.append(f'{label}: wanted {"offences" if want_offences else "none"}, got {got}')
            return got

    # The tree as it is passes; one planted read in a copy of a views/ file fails.
    run({}, False, 'the tree as it is', copy_tree=True)
    planted = run({'views/iemview.cpp': '\nvoid Planted(TVizidAdIO& io, const std::string& f) { io.LoadFromFile(f); }\n'},
                  True, 'a read planted in views/iemview.cpp', copy_tree=True)
    if planted and not planted[0].startswith('views/iemview.cpp:'):
        failures.append(f'planted read reported at {planted[0]}')
    cases = [
        ('views/a.cpp', 'void f(TVizidAdIO& io) { io.LoadFromFileAuto(name); }\n', True),
        ('dialogs/a.cpp', 'int n = GIFFileImageCount(name);\n', True),
        ('dialogs/a.cpp', 'void f() { io->ParamsFromFile(name); }\n', True),
        ('app/a.cpp', 'auto t = FindFileFormat(path, false);\n', True),
        ('app/a.cpp', 'auto r = IEReadFileImages(path, options);\n', True),
        ('views/a.cpp', 'void f() { io.OpenMediaFile(path); io.LoadFromMediaFile(3); }\n', True),
        ('views/a.cpp', 'void f() { io->LoadFromBuffer(p, n, 0); }\n', True),
        ('views/a.cpp', 'void f() {\n  io.LoadFromStream(\n      stream);\n}\n', True),
        # The decoder's entries, comments, strings and format look-ups are no reads.
        ('app/a.cpp', 'auto r = IEReadFileImagesInDecoder(path, options);\n', False),
        ('views/a.cpp', '// io.LoadFromFile(name) would parse here\nconst char* s = "LoadFromFile(x)";\n', False),
        ('views/a.cpp', '/* ParamsFromFile(name);\n GIFFileImageCount(n); */\n', False),
        ('dialogs/a.cpp', 'auto* e = FindFileFormatInfo(ioGIF);\nauto* g = FindFileFormatInfoByExtension(x);\n', False),
        ('views/a.cpp', 'bool TVizidAdMView::LoadImageFromFile(int32_t index) {\n  return true;\n}\n', False),
        # An allowance covers its file and reader only.
        ('dialogs/iopreviews.cpp', 'void f() { io2->LoadFromStreamJpeg(memory); }\n', False),
        ('dialogs/iopreviews.cpp', 'void f() { io2->LoadFromFile(name); }\n', True),
    ]
    for rel, text, bad in cases:
        run({rel: text}, bad, f'{rel}: {text.strip()!r}')
    if failures:
        print('\n'.join(failures))
        return 1
    print('self-test passed')
    return 0


def main(argv):
    if len(argv) > 1 and argv[1] == '--self-test':
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    problems = check(root)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
