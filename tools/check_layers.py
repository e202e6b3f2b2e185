#!/usr/bin/env python3
"""Checks that every #include of the tree points down the layers.

Layers, lowest first; a file may include its own folder and the folders of lower
layers. io/ and processing/ share a layer: one may include the other in one
direction only (the exception named in ALLOWED_SIDEWAYS). Only platform/
includes system headers of Qt, POSIX, Linux or device libraries; the codec
libraries are allowed in formats/ (and zlib in core/), and the user-interface
folders (views/, dialogs/, app/) are Qt Widgets code and may include Qt.
Prints "file:line: reason" for every offence and exits 1 when there is one.
"""
import os
import re
import sys

LAYERS = {
    'platform/base': 0, 'platform/graphics': 1, 'platform/devices': 2, 'platform': 2,
    'core': 3, 'formats': 4, 'io': 5, 'processing': 5, 'startup': 6,
    'views': 7, 'dialogs': 8, 'app': 9,
}
# Folders above every layer: they may include anything.
TOP = ('tests', 'fuzz', 'bench', 'tools')
# Folders built on Qt Widgets: Qt headers are allowed there, other system headers are not.
QT_FOLDERS = ('views', 'dialogs', 'app')
QT_HEADERS = [r'Q[A-Za-z0-9]*(\.h)?$', r'Qt[A-Za-z]*/']
# Same-layer folders that may include one another, in this direction only.
ALLOWED_SIDEWAYS = {('io', 'processing')}

# System headers only platform/ may include (prefixes of the included path).
SYSTEM_HEADERS = [
    r'Q[A-Za-z0-9]*(\.h)?$', r'Qt[A-Za-z]*/', r'qpa/',
    r'unistd\.h$', r'fcntl\.h$', r'sys/', r'pthread\.h$', r'dlfcn\.h$', r'dirent\.h$',
    r'poll\.h$', r'semaphore\.h$', r'signal\.h$', r'termios\.h$', r'spawn\.h$', r'pwd\.h$',
    r'grp\.h$', r'netdb\.h$', r'arpa/', r'netinet/', r'linux/', r'asm/', r'X11/', r'xcb/',
    r'lcms2[a-z_]*\.h$', r'sane/', r'libav[a-z]*/', r'libsw[a-z]*/', r'curl/', r'magic\.h$', r'gphoto2/',
    r'wayland', r'glib', r'gio/', r'cups/', r'strings\.h$', r'sched\.h$', r'syslog\.h$', r'sanitizer/',
    r'libusb', r'usb\.h$', r'ieee1284\.h$', r'libexif/', r'ltdl\.h$',
]
# Codec libraries the format readers and writers call directly.
CODEC_HEADERS = [r'jpeglib\.h$', r'jerror\.h$', r'jconfig\.h$', r'jmorecfg\.h$', r'png\.h$',
                 r'pngconf\.h$', r'zlib\.h$', r'zconf\.h$', r'openjpeg[-0-9.]*/', r'openjpeg\.h$',
                 r'libraw/', r'JXR', r'jxrlib/', r'tiffio\.h$', r'libdeflate\.h$']
CODEC_FOLDERS = ('formats',)
# zlib is also the core's own stream classes' library.
CORE_CODECS = [r'zlib\.h$', r'zconf\.h$']

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCES = ('.h', '.hpp', '.c', '.cc', '.cpp')


def folder_of(path):
    parts = path.split('/')
    if parts[0] == 'platform' and len(parts) > 2:
        return 'platform/' + parts[1]
    return parts[0]


def layer_of(folder):
    return LAYERS.get(folder)


def matches(patterns, name):
    return any(re.match(p, name) for p in patterns)


def project_path(root, rel_dir, kind, name):
    """The tree-relative path an include names, or None for a system header.

    Quoted names are looked up beside the including file first ("../io/x.h",
    "x.h"), then from the tree's root; names in angle brackets count as the
    tree's own when they start with one of its folders (<io/x.h>)."""
    first = name.split('/')[0]
    if kind == '"':
        beside = os.path.normpath(os.path.join(rel_dir, name)).replace(os.sep, '/')
        relative = name.startswith('./') or name.startswith('../')
        if not beside.startswith('../') and (relative or os.path.isfile(os.path.join(root, beside))):
            return beside
    if first in LAYERS or first == 'platform' or first in TOP:
        return os.path.normpath(name).replace(os.sep, '/')
    return None


def check(root):
    offences = []
    edges = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        dirnames[:] = [d for d in dirnames
                       if not d.startswith('.') and not d.startswith('build') and d != 'corpus']
        if rel_dir == '.':
            continue
        for fn in sorted(filenames):
            if not fn.endswith(SOURCES):
                continue
            rel = os.path.join(rel_dir, fn).replace(os.sep, '/')
            src = folder_of(rel)
            if src.split('/')[0] in TOP:
                continue
            src_layer = layer_of(src)
            if src_layer is None:
                continue
            with open(os.path.join(root, rel), encoding='utf-8', errors='replace') as f:
                for lineno, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    kind, name = m.groups()
                    resolved = project_path(root, rel_dir, kind, name)
                    first = resolved.split('/')[0] if resolved else None
                    if resolved and (first in LAYERS or first == 'platform'):
                        dst = folder_of(resolved)
                        dst_layer = layer_of(dst)
                        if dst_layer is None:
                            continue
                        if dst != src:
                            edges.setdefault((src, dst), (rel, lineno))
                        if dst_layer > src_layer:
                            offences.append(f'{rel}:{lineno}: {src}/ includes {name}, a layer above it')
                        elif dst_layer == src_layer and dst != src and \
                                (src, dst) not in ALLOWED_SIDEWAYS and \
                                not (src.startswith('platform') and dst.startswith('platform')):
                            offences.append(f'{rel}:{lineno}: {src}/ includes {name} of the same layer')
                        continue
                    if resolved and first in TOP:
                        offences.append(f'{rel}:{lineno}: {src}/ includes {name} of {first}/')
                        continue
                    if resolved:
                        continue
                    if src.startswith('platform'):
                        continue
                    if src in QT_FOLDERS and matches(QT_HEADERS, name):
                        continue
                    if matches(SYSTEM_HEADERS, name):
                        offences.append(f'{rel}:{lineno}: {name} is a system header; only platform/ includes it')
                    elif matches(CODEC_HEADERS, name):
                        allowed = src in CODEC_FOLDERS or (src == 'core' and matches(CORE_CODECS, name))
                        if not allowed:
                            offences.append(f'{rel}:{lineno}: codec header {name} outside formats/')
    for (a, b), (rel, lineno) in sorted(edges.items()):
        if a < b and (b, a) in edges:
            rel2, lineno2 = edges[(b, a)]
            offences.append(f'{rel}:{lineno}: {a}/ and {b}/ include each other '
                            f'(also {rel2}:{lineno2})')
    return offences


def self_test():
    """The check must catch each kind of offence on a small tree of its own."""
    import tempfile
    cases = [
        ('core/a.cpp', '#include "io/b.h"\n', 'a layer above it'),
        ('formats/a.cpp', '#include <unistd.h>\n', 'system header'),
        ('core/a.cpp', '#include <QImage>\n', 'system header'),
        ('io/a.cpp', '#include <png.h>\n', 'codec header'),
        ('processing/a.cpp', '#include "io/b.h"\n', 'same layer'),
        ('core/a.cpp', '#include "tests/common/testutil.h"\n', 'of tests/'),
        ('core/a.cpp', '#include <io/b.h>\n', 'a layer above it'),
        ('core/a.cpp', '#include "../io/b.h"\n', 'a layer above it'),
        ('formats/x/a.cpp', '#include "../../views/b.h"\n', 'a layer above it'),
        ('formats/a.cpp', '#include <strings.h>\n', 'system header'),
        ('core/a.cpp', '#include <sched.h>\n', 'system header'),
        ('io/a.cpp', '#include <syslog.h>\n', 'system header'),
        ('core/a.cpp', '#include <sanitizer/lsan_interface.h>\n', 'system header'),
        ('io/a.cpp', '#include <libusb-1.0/libusb.h>\n', 'system header'),
    ]
    good = [('views/a.cpp', '#include <QWidget>\n#include "core/b.h"\n'),
            ('formats/a.cpp', '#include <png.h>\n#include "core/b.h"\n'),
            ('io/a.cpp', '#include "processing/b.h"\n'),
            ('platform/base/a.cpp', '#include <unistd.h>\n'),
            ('core/c.cpp', '#include "c.h"\n#include <platform/base/b.h>\n#include "../platform/base/b.h"\n'),
            ('platform/base/b.h', '#include <sanitizer/lsan_interface.h>\n')]
    failures = 0
    for rel, text, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, os.path.dirname(rel)))
            with open(os.path.join(root, rel), 'w') as f:
                f.write(text)
            found = check(root)
            if not any(expected in o for o in found):
                print(f'self-test: {rel} with {text.strip()} not reported as "{expected}": {found}')
                failures += 1
    with tempfile.TemporaryDirectory() as root:
        for rel, text in good:
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), 'w') as f:
                f.write(text)
        found = check(root)
        if found:
            print(f'self-test: allowed includes reported: {found}')
            failures += 1
    with tempfile.TemporaryDirectory() as root:
        for rel, text in [('io/a.cpp', '#include "processing/b.h"\n'),
                          ('processing/b.cpp', '#include "io/a.h"\n')]:
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), 'w') as f:
                f.write(text)
        if not any('include each other' in o for o in check(root)):
            print('self-test: io/ and processing/ including each other not reported')
            failures += 1
    print('self-test: ' + ('failed' if failures else 'every offence is caught'))
    return 1 if failures else 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--self-test':
        return self_test()
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
    offences = check(os.path.abspath(root))
    for o in offences:
        print(o)
    if offences:
        print(f'{len(offences)} include(s) break the layers', file=sys.stderr)
        return 1
    print('layers: every include points down')
    return 0


if __name__ == '__main__':
    sys.exit(main())
