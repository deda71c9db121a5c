#!/usr/bin/env bash
# Checks that the C and C++ lines changed since the commit named in
# scripts/format-base follow .clang-format (git clang-format, with Debian
# 12's clang-format 14: another version may lay out a few constructs
# differently). Prints what clang-format would change and fails; exits 77
# (skipped) without clang-format or without that commit (a shallow clone).
# `git clang-format $(cat scripts/format-base)` formats those lines.
set -euo pipefail
cd "$(dirname "$0")/.."
base=$(tr -d '[:space:]' < scripts/format-base)
tool=$(command -v git-clang-format-14 || command -v git-clang-format || true)
format=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "${tool}" ] || [ -z "${format}" ]; then
  echo "check-format: skipped: git-clang-format is not installed (Debian: clang-format-14)"
  exit 77
fi
if ! git rev-parse -q --verify "${base}^{commit}" >/dev/null; then
  echo "check-format: skipped: commit ${base} of scripts/format-base is not in this clone"
  exit 77
fi
out=$("${tool}" --binary "${format}" --diff --extensions c,cpp,h "${base}" 2>&1 || true)
case "${out}" in
  ""|*"no modified files to format"*|*"clang-format did not modify any files"*)
    echo "check-format: the lines changed since ${base:0:12} follow .clang-format"
    exit 0 ;;
esac
printf '%s\n' "${out}"
echo "check-format: lines changed since ${base:0:12} do not follow .clang-format;" \
     "git clang-format ${base:0:12} formats them" >&2
exit 1
