#!/usr/bin/env bash
# Installs the pinned npm packages of an independent peer check, in the folder
# given, from the npm registry exactly as its package-lock.json records them;
# does nothing when that install is current. Package install scripts are not
# run: the checks need none of them.
set -euo pipefail
cd "$1"
stamp=node_modules/.installed-package-lock.json
# One install at a time, when several builds test at once.
exec 9<package.json
flock 9
if cmp -s package-lock.json "$stamp"; then
  exit 0
fi
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
