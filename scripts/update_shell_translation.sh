#!/bin/sh
# Refreshes the English translation of one area of the window from its sources:
#   scripts/update_shell_translation.sh AREA SOURCE...
#   scripts/update_shell_translation.sh window src/shell/mainwindow.h src/shell/mainwindow.cpp ...
# New texts arrive unfinished in src/shell/translations/AREA_en.ts; write their English there.
# Give the headers of the classes too, so that the translation contexts carry their namespaces.
set -e
area=$1
shift
lupdate=$(command -v lupdate6 || true)
[ -n "$lupdate" ] || lupdate=/usr/lib/qt6/bin/lupdate
exec "$lupdate" -I src -no-obsolete -locations none -source-language zh_CN -target-language en \
  "$@" -ts "src/shell/translations/${area}_en.ts"
