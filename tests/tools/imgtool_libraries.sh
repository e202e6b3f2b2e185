#!/bin/sh
# imgtool reads and writes pictures without loading a widget or printing
# library at start-up: none may be in its NEEDED list, nor among the libraries
# the loader maps for it. imgtool-ui, which links them on purpose, shows that
# the check sees them.
#   imgtool_libraries.sh IMGTOOL IMGTOOL_UI
tool="$1"
ui="$2"
pattern='libQt6Widgets|libQt6PrintSupport|libcups'
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

list=$(needed "$tool") || exit 1
[ -n "$list" ] || { echo "no NEEDED entries read from $tool"; exit 1; }
bad=$(printf '%s\n' "$list" | grep -E "$pattern")
[ -z "$bad" ] || { echo "imgtool needs a widget or printing library:" $bad; exit 1; }
loaded=$(ldd "$tool") || exit 1
bad=$(printf '%s\n' "$loaded" | grep -E "$pattern")
[ -z "$bad" ] || { echo "imgtool loads a widget or printing library through another:"; echo "$bad"; exit 1; }
needed "$ui" | grep -Eq "$pattern" || { echo "the check finds no widget library in imgtool-ui either"; exit 1; }
echo "imgtool needs:" $list
