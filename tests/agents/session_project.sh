#!/usr/bin/env bash
# Prepares the folder a recorded agent session works in: a git origin with a small C program
# whose build fails, a local Python package, a local npm package and an archive to fetch, so
# that the session's commands run offline and print what real ones print.
set -euo pipefail
root=$1
mkdir -p "$root/seed/src" "$root/seed/vendor/minipkg/minipkg" "$root/seed/vendor/leftpad"
cd "$root/seed"
cat > Makefile <<'MAKE'
CFLAGS ?= -Wall -Wextra -O1
build/app: src/main.c src/util.c src/util.h
	mkdir -p build
	$(CC) $(CFLAGS) -o $@ src/main.c src/util.c
clean:
	rm -rf build
MAKE
cat > src/util.h <<'C'
#pragma once
int count_words(const char *text);
const char *longest_word(const char *text, int *length);
C
cat > src/util.c <<'C'
#include <ctype.h>
#include "util.h"

int count_words(const char *text) {
  int count = "x";
  int in_word = 0;
  for (; *text; ++text) {
    if (isspace((unsigned char)*text)) in_word = 0;
    else if (!in_word) { in_word = 1; ++count; }
  }
  retrun count;
}
C
cat > src/main.c <<'C'
#include <stdio.h>
#include "util.h"

int main(int argc, char **argv) {
  const char *text = argc > 1 ? argv[1] : "the quick brown fox";
  int unused;
  printf("%d words\n", count_words(text));
  int length = 0;
  printf("longest: %s (%d)\n", longest_word(text, &length), length);
  return 0;
}
C
cat > vendor/minipkg/setup.py <<'PY'
from setuptools import setup
setup(name="minipkg", version="1.4.2", packages=["minipkg"])
PY
printf 'def hello():\n    return "hello"\n' > vendor/minipkg/minipkg/__init__.py
echo '{"name":"leftpad","version":"1.3.0","main":"index.js"}' > vendor/leftpad/package.json
echo 'module.exports = (s, n, c = " ") => String(s).padStart(n, c);' > vendor/leftpad/index.js
echo '{"name":"app","version":"0.1.0","private":true}' > package.json
mkdir -p data
for i in $(seq 1 120); do head -c 2000 /dev/urandom | base64 > "data/sample_$i.txt"; done
tar -czf vendor/data.tar.gz data && rm -rf data
git init -q -b main .
git -c user.name=dev -c user.email=dev@example.com add -A
git -c user.name=dev -c user.email=dev@example.com commit -q -m "Word counter with a broken build"
for i in 1 2 3 4 5 6; do
  echo "// note $i" >> src/main.c
  git -c user.name=dev -c user.email=dev@example.com commit -q -am "Note $i in main"
done
git clone -q --bare "$root/seed" "$root/origin.git"
rm -rf "$root/seed"
mkdir -p "$root/work"
